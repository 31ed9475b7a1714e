# cmake --install: the header, the library, a CMake package
# (find_package(quelmarn) gives quelmarn::quelmarn), a pkg-config file, and
# on Windows the import libraries and the module definition.
#
# Components, which the Debian packages follow:
#   Runtime      the shared library (libquelmarn.so.1, quelmarn.dll)
#   Development  headers, import libraries, CMake and pkg-config files
#   Tools        qm
#
# Nothing installed holds an absolute path: the CMake package, the .pc file
# and qm's RUNPATH are relative to where they lie, so a prefix can be moved
# or unpacked anywhere.
include(CMakePackageConfigHelpers)

install(TARGETS quelmarn EXPORT quelmarnTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quelmarn.h ${PROJECT_SOURCE_DIR}/include/quelmarn_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

set(qm_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quelmarn)
install(EXPORT quelmarnTargets NAMESPACE quelmarn:: DESTINATION ${qm_cmake_dir}
        COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelmarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quelmarnConfig.cmake INSTALL_DESTINATION ${qm_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelmarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quelmarnConfig.cmake
              ${PROJECT_BINARY_DIR}/quelmarnConfigVersion.cmake
        DESTINATION ${qm_cmake_dir} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own folder.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QM_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH qm_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" qm_pc_up "${qm_pc_up}")
  set(QM_PC_PREFIX "\${pcfiledir}/${qm_pc_up}")
  set(QM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelmarn.pc.in ${PROJECT_BINARY_DIR}/quelmarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelmarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

if(WIN32)
  get_target_property(qm_module_definition quelmarn QM_MODULE_DEFINITION)
  install(FILES ${qm_module_definition} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  get_target_property(qm_msvc_implib quelmarn QM_MSVC_IMPLIB)
  if(qm_msvc_implib)
    install(FILES ${qm_msvc_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  endif()
endif()

# qm finds the library from its own folder ($ORIGIN/../lib, or for the
# packages' /usr $ORIGIN/../lib/x86_64-linux-gnu), wherever the prefix or
# the unpacked packages lie; from /usr the loader would find it anyway.
if(TARGET qm AND NOT WIN32)
  file(RELATIVE_PATH qm_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(qm PROPERTIES INSTALL_RPATH "\$ORIGIN/${qm_bin_to_lib}")
  target_link_options(qm PRIVATE -Wl,--enable-new-dtags)
endif()
