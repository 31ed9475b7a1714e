# Installs the build into a scratch prefix, builds a consumer against it
# with find_package(quelmarn) and runs it; on Linux also asks pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                COMMAND_ERROR_IS_FATAL ANY)
set(args -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  # A cross build searches only its system root; point at the package.
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dquelmarn_DIR=${prefix}/lib/cmake/quelmarn)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer COMMAND_ERROR_IS_FATAL ANY)

if(TOOLCHAIN)
  foreach(f include/quelmarn.h bin/quelmarn.dll lib/libquelmarn.dll.a lib/quelmarn.def)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  file(COPY ${prefix}/bin/quelmarn.dll DESTINATION ${WORK_DIR}/consumer)
  execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer/consumer.exe COMMAND_ERROR_IS_FATAL ANY)
else()
  execute_process(COMMAND ${WORK_DIR}/consumer/consumer COMMAND_ERROR_IS_FATAL ANY)
  find_program(PKG_CONFIG pkg-config)
  if(PKG_CONFIG)
    file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdirs}
                    ${PKG_CONFIG} --libs --cflags quelmarn
                    OUTPUT_VARIABLE flags COMMAND_ERROR_IS_FATAL ANY)
    if(NOT flags MATCHES "-lquelmarn")
      message(FATAL_ERROR "pkg-config gave: ${flags}")
    endif()
  endif()
endif()
