# Driver of plugin_memory_growth (run with `cmake -P`): runs hostsim with the
# plugin over SCENARIO, which holds two {"op":"memory"} lines, and checks that
# it ran to its end, that every game load was patched, and that each memory
# line has its shape. The figures are printed, and the executable part must
# not grow: each game load creates and removes the console hook, and the
# engine reuses the removed hook's memory.
#   -DHOST= -DPLUGIN= -DSCENARIO= -DEMULATOR= -DLOADS=
string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(COMMAND ${_emulator} "${HOST}" --plugin "${PLUGIN}" "${SCENARIO}"
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc STREQUAL "0")
  message(FATAL_ERROR "hostsim exited with ${_rc}; standard error:\n${_err}")
endif()
string(REGEX MATCHALL "Patch Applied\n" _patched "${_out}")
list(LENGTH _patched _patched)
if(NOT _patched EQUAL LOADS)
  message(FATAL_ERROR "${_patched} of ${LOADS} game loads were patched")
endif()
string(REGEX MATCHALL "host\tmemory[^\n]*\n" _lines "${_out}")
list(LENGTH _lines _count)
if(NOT _count EQUAL 2)
  message(FATAL_ERROR "expected two memory lines, got ${_count}:\n${_lines}")
endif()
set(_figures)
set(_executable)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^host\tmemory committed=([1-9][0-9]*) executable=(0|[1-9][0-9]*)\n$")
    message(FATAL_ERROR "memory line of the wrong shape: '${_line}'")
  endif()
  list(APPEND _figures "committed=${CMAKE_MATCH_1} executable=${CMAKE_MATCH_2}")
  list(APPEND _executable ${CMAKE_MATCH_2})
endforeach()
list(GET _figures 0 _first)
list(GET _figures 1 _last)
message("after 1 game load: ${_first}")
message("after ${LOADS} game loads: ${_last}")
list(GET _executable 0 _executable_first)
list(GET _executable 1 _executable_last)
if(NOT _executable_first EQUAL _executable_last)
  message(FATAL_ERROR "executable memory grew from ${_executable_first} to ${_executable_last} "
                      "bytes over ${LOADS} game loads")
endif()
