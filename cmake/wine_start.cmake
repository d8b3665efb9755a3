# kovi_run_host(OUT out_var ERR err_var RC rc_var COMMAND cmd... [INPUT_FILE file])
# Runs hostsim (its command line in cmd, the emulator first) as
# execute_process does, and once more when Wine itself failed to start it.
#
# Why: Debian's wineserver wrapper starts every server that Wine starts on
# its own with -p0, so such a server stops the moment the prefix's last Wine
# process ends, and a program starting in that moment ends at once with exit
# 1 before any of its code ran: "wine client error:0: recvmsg: Connection
# reset by peer" on standard error, or nothing at all (the client then passes
# on the exit status of the server it tried to start). scripts/run-tests
# keeps one server running for its whole run, which rules this out there; a
# CTest run of its own can meet it.
# hostsim never exits 1 (hostsim/runner.h lists its codes), so exit 1 with
# nothing on standard output and, on standard error, nothing or only Wine's
# client errors is such a failed start and nothing of ours: the run is
# repeated once, and a line says so in the test's output. A second failed
# start is the result.
function(kovi_run_host)
  cmake_parse_arguments(R "" "OUT;ERR;RC;INPUT_FILE" "COMMAND" ${ARGN})
  set(_input)
  if(R_INPUT_FILE)
    set(_input INPUT_FILE "${R_INPUT_FILE}")
  endif()
  foreach(_try 1 2)
    execute_process(COMMAND ${R_COMMAND} ${_input} OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                    RESULT_VARIABLE _rc)
    string(REGEX REPLACE "(^|\n)wine client error:[^\n]*" "" _other "${_err}")
    string(STRIP "${_other}" _other)
    if(_try EQUAL 2 OR NOT _rc STREQUAL "1" OR NOT _out STREQUAL "" OR NOT _other STREQUAL "")
      break()
    endif()
    string(STRIP "${_err}" _said)
    if(_said STREQUAL "")
      set(_said "no output")
    endif()
    message("Wine itself did not start the host (exit 1 before it ran, ${_said}; its server was "
            "most likely stopping at that moment): running it once more")
  endforeach()
  set(${R_OUT} "${_out}" PARENT_SCOPE)
  set(${R_ERR} "${_err}" PARENT_SCOPE)
  set(${R_RC} "${_rc}" PARENT_SCOPE)
endfunction()
