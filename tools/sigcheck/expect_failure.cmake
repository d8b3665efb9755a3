# cmake -DSIGCHECK=... -DFILE=... -P expect_failure.cmake
# sigcheck on a file without the host's functions: exit 1, start-up's failure
# line for the first search, and the report saying so.
execute_process(COMMAND ${SIGCHECK} ${FILE} OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                RESULT_VARIABLE _rc)
message("${_out}${_err}")
if(NOT _rc EQUAL 1)
  message(FATAL_ERROR "sigcheck exited ${_rc}, expected 1")
endif()
if(NOT _out MATCHES "^\\[KOVI-RovIzo\\] [^\n]*\n\\[KOVI-RovIzo\\] Unexpected Error \\| Unable to find the continue game function\n\n")
  message(FATAL_ERROR "sigcheck did not predict the continue game failure")
endif()
if(NOT _out MATCHES "result: the plugin would not work on this build: no match for the continue_game signature")
  message(FATAL_ERROR "sigcheck's report does not name the failing step")
endif()
