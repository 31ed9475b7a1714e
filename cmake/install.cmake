# cmake --install: the header, the library, a CMake package
# (find_package(quelmarn) gives quelmarn::quelmarn), and per system the
# import library and module definition (Windows) or a pkg-config file
# (Linux).
include(CMakePackageConfigHelpers)

install(TARGETS quelmarn EXPORT quelmarnTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quelmarn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(qm_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quelmarn)
install(EXPORT quelmarnTargets NAMESPACE quelmarn:: DESTINATION ${qm_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelmarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quelmarnConfig.cmake INSTALL_DESTINATION ${qm_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelmarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quelmarnConfig.cmake
              ${PROJECT_BINARY_DIR}/quelmarnConfigVersion.cmake
        DESTINATION ${qm_cmake_dir})

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/frame/quelmarn.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quelmarn.pc.in ${PROJECT_BINARY_DIR}/quelmarn.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quelmarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
