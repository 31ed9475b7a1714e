# Installs the build into a scratch prefix and moves the prefix elsewhere, so
# that anything that kept an absolute path breaks; then, from the moved
# prefix, builds a consumer with find_package(quelmarn) and one with
# pkg-config, and runs both; on Linux also runs the installed qm.
# Cross builds take the package the way docs/packages.md tells users to.
# Arguments: BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR VERSION C_COMPILER,
# and for cross builds TOOLCHAIN EMULATOR.
if(TOOLCHAIN)
  set(exe_suffix .exe)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${staged} ${prefix})

function(require_files)
  foreach(f IN LISTS ARGN)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endfunction()

# Runs a built host; on Windows with the DLL beside it, as a host ships it.
function(run_host exe)
  if(TOOLCHAIN)
    get_filename_component(dir ${exe} DIRECTORY)
    file(COPY ${prefix}/bin/quelmarn.dll DESTINATION ${dir})
    execute_process(COMMAND ${EMULATOR} ${exe} RESULT_VARIABLE rc)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${exe} RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} failed: ${rc}")
  endif()
endfunction()

require_files(include/quelmarn.h include/quelmarn_version.h lib/pkgconfig/quelmarn.pc
              lib/cmake/quelmarn/quelmarnConfig.cmake)
if(TOOLCHAIN)
  require_files(bin/quelmarn.dll lib/libquelmarn.dll.a lib/quelmarn.lib lib/quelmarn.def)
endif()

# find_package. A cross build searches only below its system root, so it is
# pointed at the package folder itself.
set(args -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dquelmarn_DIR=${prefix}/lib/cmake/quelmarn)
else()
  list(APPEND args -DCMAKE_PREFIX_PATH=${prefix})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer COMMAND_ERROR_IS_FATAL ANY)
run_host(${WORK_DIR}/consumer/consumer${exe_suffix})

# pkg-config, with the search path limited to the moved prefix (as a cross
# build must, so that no .pc file of the build machine is taken).
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (scripts/setup installs it)")
endif()
set(pc_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig)
execute_process(COMMAND ${pc_env} ${PKG_CONFIG} --modversion quelmarn
                OUTPUT_VARIABLE pc_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion gave ${pc_version}, expected ${VERSION}")
endif()
execute_process(COMMAND ${pc_env} ${PKG_CONFIG} --cflags --libs quelmarn
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flag_list UNIX_COMMAND "${flags}")
foreach(flag IN LISTS flag_list)
  if(flag MATCHES "^-[IL](.*)$")
    get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
    if(NOT dir MATCHES "^${prefix}/")
      message(FATAL_ERROR "pkg-config points outside the moved prefix: ${flag}")
    endif()
  endif()
endforeach()
set(pc_host ${WORK_DIR}/pc-host/consumer${exe_suffix})
file(MAKE_DIRECTORY ${WORK_DIR}/pc-host)
execute_process(COMMAND ${C_COMPILER} "-DEXPECTED_VERSION=\"${pc_version}\""
                        ${CONSUMER_DIR}/consumer.c ${flag_list} -o ${pc_host}
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT TOOLCHAIN)
  # The host has no RUNPATH of its own: the loader is told where the
  # library is.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${pc_host}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the pkg-config host failed: ${rc}")
  endif()
else()
  run_host(${pc_host})
endif()

# The installed qm starts from the moved prefix without help, through a
# RUNPATH relative to itself.
if(NOT TOOLCHAIN AND EXISTS ${prefix}/bin/qm)
  find_program(READELF readelf REQUIRED)
  execute_process(COMMAND ${READELF} -d ${prefix}/bin/qm OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/\\.\\./lib\\]")
    message(FATAL_ERROR "qm has no RUNPATH of $ORIGIN/../lib:\n${dynamic}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/qm --help
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "tb")
    message(FATAL_ERROR "the installed qm did not start (${rc}): ${out}${err}")
  endif()
endif()
