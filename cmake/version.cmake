# The version everywhere a user looks for it, all from project(VERSION):
# include/quelmarn_version.h (which quelmarn.h includes) and, on Windows,
# a version resource in each binary; python/quelmarn/_version.py.

# The header is written into the source tree and committed, so that a host
# compiled against include/ alone builds; configure_file rewrites it only
# when the version changes.
math(EXPR QM_VERSION_NUMBER
  "(${PROJECT_VERSION_MAJOR} << 16) | (${PROJECT_VERSION_MINOR} << 8) | ${PROJECT_VERSION_PATCH}"
  OUTPUT_FORMAT HEXADECIMAL)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelmarn_version.h.in
  ${PROJECT_SOURCE_DIR}/include/quelmarn_version.h @ONLY NEWLINE_STYLE LF)
# The Python package's version, the same way.
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelmarn_version.py.in
  ${PROJECT_SOURCE_DIR}/python/quelmarn/_version.py @ONLY NEWLINE_STYLE LF)

# qm_add_version_resource(<target> <description>): a VERSIONINFO resource
# with the project's version as file and product version.
function(qm_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QM_RC_FILETYPE VFT_APP)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  else()
    set(QM_RC_FILETYPE VFT_DLL)
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(QM_RC_INTERNAL_NAME ${name})
  set(QM_RC_FILENAME ${name}${suffix})
  set(QM_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
