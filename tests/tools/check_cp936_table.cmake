# Regenerates the tables of code page 936 from the system's conversions
# (under wine) and compares them with the file in the tree.
#   cmake -DRUNNER=... -DGENERATOR=qm_cp936gen.exe -DEXPECTED=src/text/cp936_table.inc
#         -DOUT=scratch.inc -P check_cp936_table.cmake
execute_process(COMMAND ${RUNNER} ${GENERATOR} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${EXPECTED} RESULT_VARIABLE differs)
if(differs)
  execute_process(COMMAND diff ${EXPECTED} ${OUT} OUTPUT_VARIABLE diff)
  string(SUBSTRING "${diff}" 0 3000 diff)
  message(FATAL_ERROR "The system converts code page 936 otherwise than ${EXPECTED}:\n${diff}")
endif()
message(STATUS "${EXPECTED} is what the system gives")
