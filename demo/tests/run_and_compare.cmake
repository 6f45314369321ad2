# Runs PROGRAM and compares what it prints on standard output with the file GOLDEN, byte for
# byte; the test fails on any difference or a non-zero exit.
#   cmake -DPROGRAM=<program> -DGOLDEN=<file> -P run_and_compare.cmake
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}:\n${err}")
endif()
file(READ ${GOLDEN} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed:\n${out}\nexpected (${GOLDEN}):\n${expected}")
endif()
