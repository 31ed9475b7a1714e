# Debian packages, made by `cpack -G DEB` in a Release tree configured with
# CMAKE_INSTALL_PREFIX=/usr and QM_DEBIAN_PACKAGES=ON (scripts/release does
# both):
#   libquelmarn1     the shared library, under its soname
#   libquelmarn-dev  headers, the CMake package and the pkg-config file
#   quelmarn-tools   qm, the command-line host
option(QM_DEBIAN_PACKAGES "Install the Debian documentation files of the packages" OFF)
set(QM_PACKAGE_MAINTAINER "${QM_MAINTAINER}" CACHE STRING "Maintainer field of the Debian packages")

set(qm_runtime_package libquelmarn${PROJECT_VERSION_MAJOR})
set(qm_dev_package libquelmarn-dev)
set(qm_tools_package quelmarn-tools)

if(QM_DEBIAN_PACKAGES)
  # Each package carries its copyright file and, in Debian's format, the
  # changelog that CHANGELOG.md records.
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(qm_deb_doc ${PROJECT_BINARY_DIR}/debian-doc)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.py
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION} "${QM_PACKAGE_MAINTAINER}"
            ${qm_deb_doc}/changelog.gz
    COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
               ${PROJECT_SOURCE_DIR}/LICENSE)
  # The copyright file in Debian's machine-readable form, with LICENSE's
  # text (" ." for an empty line).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE qm_license)
  string(REGEX REPLACE "\n+$" "" qm_license "${qm_license}")
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" qm_license "${qm_license}")
  string(REPLACE "\n\n" "\n.\n" qm_license "${qm_license}")
  string(REPLACE "\n" "\n " QM_LICENSE_DEB " ${qm_license}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${qm_deb_doc}/copyright @ONLY)
  foreach(pair IN ITEMS Runtime:${qm_runtime_package} Development:${qm_dev_package}
                        Tools:${qm_tools_package})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${qm_deb_doc}/copyright ${qm_deb_doc}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  # The -dev package carries what a host's author reads: the README, the
  # documents and the example hosts.
  set(qm_dev_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qm_dev_package})
  file(GLOB qm_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${qm_docs} DESTINATION ${qm_dev_doc}
          COMPONENT Development)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${qm_dev_doc}/examples
          COMPONENT Development FILES_MATCHING PATTERN "*.c")
  install(DIRECTORY ${PROJECT_BINARY_DIR}/man/html DESTINATION ${qm_dev_doc} COMPONENT Development)
  # The declarations for Delphi, VB6 and VBA7 hosts, each in its folder.
  foreach(language delphi vb6 vba7)
    if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${language})
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/${language} DESTINATION ${qm_dev_doc}/examples
              COMPONENT Development)
    endif()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps finds the library in the build tree; it knows no package
# for it, so the packages that need it say so themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

set(qm_summary "communication and utility functions for host applications")
# Descriptions: the synopsis, then the long text; CPack indents it.
set(qm_about
"quelmarn gives host programs a flat set of C functions: reliable datagrams
over UDP with file transfer, a TCP message server and client, ping, an
active-mode FTP client, serial and parallel port I/O, two ciphers,
GB2312/UTF-8 conversion and host identity queries.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qm_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${qm_summary}\n${qm_about}\n\nThis package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${qm_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${qm_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${qm_summary} (development files)\n${qm_about}\n\nThis package holds the headers, the CMake package (find_package(quelmarn)),\nthe pkg-config file, the reference pages (section 3) and, under\n/usr/share/doc/libquelmarn-dev, the documents, example hosts and the\nreference pages in HTML.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${qm_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qm_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line host of the quelmarn library\nqm talks to a device or a peer that runs quelmarn, moves a file over a\ndatagram channel or FTP, checks a cipher text or tells what a code\nmeans, without writing a host program first.")

include(CPack)
