# Writes the module definitions of the x64 DLL from src/frame/quelmarn.def,
# so that a row added there is exported by both DLLs with the same ordinal.
# x64 has one calling convention and decorates no C name, so every export
# is its plain name. An export that the 32-bit DLL has only under an MSVC
# C++ name ("?Name@@YG... = Name @N") is exported twice on x64: under its
# plain name and under the name MSVC gives the same declaration in x64 C++
# (__stdcall code G becomes the one convention's A, and a pointer PA gains
# the 64-bit marker E: PEA), both at ordinal N.
#
#   OUT           the module definition that ships: what the DLL exports
#   LINK_OUT      what the linker takes: ld gives one ordinal to one name
#                 only, so a second name is linked at an ordinal past the
#                 last one and cmake/share_export_ordinal.py then points it
#                 at its function's ordinal and drops the extra slot
#   IMPLIB_OUT    names only, for the import libraries (each name its own
#                 import, so a host links whichever name it asks for)
# Usage: cmake -DDEF=... -DOUT=... -DLINK_OUT=... -DIMPLIB_OUT=... -P make_def_x64.cmake
file(STRINGS ${DEF} lines)
set(in_exports FALSE)
set(rows "")
set(aliases "")
set(last 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^LIBRARY")
    continue()
  endif()
  if(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
    continue()
  endif()
  if(NOT in_exports)
    continue()
  endif()
  if(line MATCHES "^([^ =]+)[ ]*=[ ]*([A-Za-z_][A-Za-z0-9_]*)[ ]+@([0-9]+)$")
    set(export ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(ordinal ${CMAKE_MATCH_3})
    if(NOT export MATCHES "^\\?${name}@@YG(.*)$")
      message(FATAL_ERROR "export ${export}: no x64 form known for this kind of name")
    endif()
    string(REPLACE "PA" "PEA" x64_args "${CMAKE_MATCH_1}")
    list(APPEND aliases "?${name}@@YA${x64_args}|${name}|${ordinal}")
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ ]+@([0-9]+)$")
    set(name ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_2})
  else()
    message(FATAL_ERROR "cannot read export line: ${line}")
  endif()
  list(APPEND rows "${name}|${ordinal}")
  if(ordinal GREATER last)
    set(last ${ordinal})
  endif()
endforeach()

set(head "; Generated from src/frame/quelmarn.def by cmake/make_def_x64.cmake: the\n; exports of the x64 quelmarn.dll, every function under its plain name with\n; the ordinal of the 32-bit DLL.\nLIBRARY quelmarn.dll\nEXPORTS\n")
set(shipped "${head}")
set(linked "LIBRARY quelmarn.dll\nEXPORTS\n")
set(implib "LIBRARY quelmarn.dll\nEXPORTS\n")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 ordinal)
  string(APPEND shipped "  ${name} @${ordinal}\n")
  string(APPEND linked "  ${name} @${ordinal}\n")
  string(APPEND implib "  ${name}\n")
endforeach()
set(extra ${last})
foreach(alias IN LISTS aliases)
  string(REPLACE "|" ";" alias "${alias}")
  list(GET alias 0 export)
  list(GET alias 1 name)
  list(GET alias 2 ordinal)
  math(EXPR extra "${extra} + 1")
  string(APPEND shipped "  ${export} = ${name} @${ordinal}\n")
  string(APPEND linked "  ${export} = ${name} @${extra}\n")
  string(APPEND implib "  \"${export}\"\n")
endforeach()

foreach(pair IN ITEMS "OUT|shipped" "LINK_OUT|linked" "IMPLIB_OUT|implib")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 var)
  list(GET pair 1 content)
  set(path ${${var}})
  set(content "${${content}}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      continue()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endforeach()
