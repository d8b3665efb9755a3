# cmake -DSIGCHECK=... -DFILE=... -P expect_failure.cmake
# sigcheck on a file without the host's functions: exit 1, start-up's lines
# ending with one of its failure lines, and the report saying it would not
# work. Any step may be the one (a file foreign to the host may hold a short
# signature by chance, whatever the header holds today).
execute_process(COMMAND ${SIGCHECK} ${FILE} OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                RESULT_VARIABLE _rc)
message("${_out}${_err}")
if(NOT _rc EQUAL 1)
  message(FATAL_ERROR "sigcheck exited ${_rc}, expected 1")
endif()
set(_line "Unable to find [^\n]*|Failed to [^\n]*")
set(_result "[^\n]+")
if(NOT _out MATCHES "^\\[KOVI-RovIzo\\] [^\n]*\n(\\[KOVI-RovIzo\\] [^\n]*\n)*\\[KOVI-RovIzo\\] (Unexpected Error \\| )?(${_line})\n\n")
  message(FATAL_ERROR "sigcheck did not predict a start-up failure (${_line})")
endif()
if(NOT _out MATCHES "result: the plugin would not work on this build: ${_result}")
  message(FATAL_ERROR "sigcheck's report does not name the failing step")
endif()
