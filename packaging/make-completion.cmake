# Writes the drivers' bash completion from its template, with the command names
# that NAMES_PROGRAM prints, one a line.
#   cmake -DNAMES_PROGRAM=... -DTEMPLATE=... -DOUTPUT=... -P make-completion.cmake
execute_process(COMMAND ${NAMES_PROGRAM} OUTPUT_VARIABLE names RESULT_VARIABLE result)
string(STRIP "${names}" names)
if(NOT result EQUAL 0 OR names STREQUAL "")
  message(FATAL_ERROR "${NAMES_PROGRAM} gave no command names (status ${result})")
endif()
string(REPLACE "\n" " " KDR_COMMAND_NAMES "${names}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
