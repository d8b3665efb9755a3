# End-to-end tests on the simulated host: run hostsim.exe (under Wine) with a
# scenario and compare its standard output with an expected transcript.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/scenario_test.cmake)   # once per CMakeLists
#   kovi_add_scenario_test(NAME name SCENARIO file.jsonl EXPECTED file.txt
#                          [PLUGIN path-or-target] [EXIT code] [STDERR regex]
#                          [HOST target] [STDIN] [UNORDERED])
#
#   NAME       the CTest name.
#   SCENARIO   the scenario (relative paths: to the calling CMakeLists' folder).
#              It may use placeholders for the facts of sdk/signatures.h a
#              poke needs, for NAME continue_game and log_info:
#              ${NAME_first} the entry's first byte, ${NAME_other} a byte that
#              is not it, ${NAME_poked} the entry's fixed bytes with the last
#              one changed (cmake/signatures.cmake), so the scenario follows
#              the header when a port rewrites it.
#   EXPECTED   the expected standard output, byte for byte (same folder rule).
#              It may use placeholders for the values of the run's own
#              `{"op":"image"}` line: ${base} ${size} ${continue_game}
#              ${log_info} ${fuel_key} ${energy_key} (lower-case hex offsets,
#              as the plugin prints them after "eurotrucks2.exe+"). A
#              transcript with placeholders needs an image op in its scenario.
#   PLUGIN     a CMake target (its built file) or a path; passed as --plugin.
#              Without it hostsim looks for KOVI-RovIzo.dll next to itself.
#   EXIT       the expected exit code (default 0).
#   STDERR     a regular expression standard error must match (default: any).
#   HOST       the hostsim target to run (default hostsim; e.g. hostsim_padded).
#   STDIN      feed the scenario on standard input ("-") instead of a path.
#   UNORDERED  compare the lines as sorted sets (for scenarios with threads).
#
# On a mismatch the test fails with a unified diff of expected and actual
# output (the actual output is kept next to the test in the build tree).
# Windows tree only: in the native tree the function does nothing.
#
# The same file is the driver: CTest runs it with `cmake -P`.

if(CMAKE_SCRIPT_MODE_FILE)
  # A script has no policies of its own: without them the sort below warns
  # about CMP0007 and prints each list it sorts, the whole transcript twice.
  cmake_policy(VERSION 3.25)
  # ---- driver: -DHOST= -DSCENARIO= -DEXPECTED= -DACTUAL= -DEMULATOR= -DSIGNATURES= [-DPLUGIN=] [-DEXIT=]
  #              [-DSTDERR_REGEX=] [-DSTDIN=ON] [-DUNORDERED=ON]
  string(REPLACE "|" ";" _emulator "${EMULATOR}")
  set(_scenario "")
  if(EXISTS "${SCENARIO}")
    file(READ "${SCENARIO}" _scenario)
  endif()
  if(_scenario MATCHES "\\$\\{")
    include("${CMAKE_CURRENT_LIST_DIR}/signatures.cmake")
    kovi_read_signatures("${SIGNATURES}" _sig)
    foreach(_name continue_game log_info)
      foreach(_fact first other poked)
        string(TOUPPER "${_fact}" _upper)
        string(REPLACE "\${${_name}_${_fact}}" "${_sig_${_name}_${_upper}}" _scenario "${_scenario}")
      endforeach()
    endforeach()
    set(SCENARIO "${ACTUAL}.jsonl")
    file(WRITE "${SCENARIO}" "${_scenario}")
  endif()
  set(_cmd ${_emulator} "${HOST}")
  if(PLUGIN)
    list(APPEND _cmd --plugin "${PLUGIN}")
  endif()
  if(STDIN)
    list(APPEND _cmd -)
    set(_input INPUT_FILE "${SCENARIO}")
  else()
    list(APPEND _cmd "${SCENARIO}")
    set(_input)
  endif()
  include("${CMAKE_CURRENT_LIST_DIR}/wine_start.cmake")
  kovi_run_host(OUT _out ERR _err RC _rc COMMAND ${_cmd} ${_input})
  if(NOT EXIT)
    set(EXIT 0)
  endif()
  file(READ "${EXPECTED}" _expected)
  if(_out MATCHES "host\timage base=([0-9a-f]+) size=([0-9a-f]+) continue_game=([0-9a-f]+) log_info=([0-9a-f]+) fuel_key=([0-9a-f]+) energy_key=([0-9a-f]+)")
    set(_i 1)
    foreach(_name base size continue_game log_info fuel_key energy_key)
      string(REPLACE "\${${_name}}" "${CMAKE_MATCH_${_i}}" _expected "${_expected}")
      math(EXPR _i "${_i} + 1")
    endforeach()
  endif()
  set(_actual "${_out}")
  if(UNORDERED)
    foreach(_v _expected _actual)
      string(REPLACE ";" "\\;" _lines "${${_v}}")
      string(REPLACE "\n" ";" _lines "${_lines}")
      list(SORT _lines)
      list(JOIN _lines "\n" ${_v})
    endforeach()
  endif()
  file(WRITE "${ACTUAL}" "${_out}")
  set(_failed "")
  if(NOT _actual STREQUAL _expected)
    file(WRITE "${ACTUAL}.expected" "${_expected}")
    file(WRITE "${ACTUAL}.compared" "${_actual}")
    execute_process(COMMAND diff -u --label expected --label actual "${ACTUAL}.expected" "${ACTUAL}.compared"
                    OUTPUT_VARIABLE _diff)
    string(APPEND _failed "standard output differs from ${EXPECTED}:\n${_diff}\n")
  endif()
  if(NOT _rc STREQUAL EXIT)
    string(APPEND _failed "exit code ${_rc}, expected ${EXIT}\n")
  endif()
  if(DEFINED STDERR_REGEX AND NOT _err MATCHES "${STDERR_REGEX}")
    string(APPEND _failed "standard error does not match '${STDERR_REGEX}':\n${_err}\n")
  endif()
  if(_failed)
    # Plain message() keeps the diff as it is; FATAL_ERROR would re-wrap it.
    message("${_failed}standard error was:\n${_err}")
    message(FATAL_ERROR "scenario test failed: ${SCENARIO}")
  endif()
  return()
endif()

set(_KOVI_SCENARIO_DRIVER "${CMAKE_CURRENT_LIST_FILE}")

function(kovi_add_scenario_test)
  cmake_parse_arguments(S "STDIN;UNORDERED" "NAME;SCENARIO;EXPECTED;PLUGIN;EXIT;STDERR;HOST" "" ${ARGN})
  if(NOT KOVI_WINDOWS)
    return()
  endif()
  foreach(_req NAME SCENARIO EXPECTED)
    if(NOT S_${_req})
      message(FATAL_ERROR "kovi_add_scenario_test: ${_req} is required")
    endif()
  endforeach()
  if(NOT S_HOST)
    set(S_HOST hostsim)
  endif()
  cmake_path(ABSOLUTE_PATH S_SCENARIO BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  cmake_path(ABSOLUTE_PATH S_EXPECTED BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_args -DHOST=$<TARGET_FILE:${S_HOST}> -DSCENARIO=${S_SCENARIO} -DEXPECTED=${S_EXPECTED}
            -DACTUAL=${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}.out
            -DSIGNATURES=${PROJECT_SOURCE_DIR}/sdk/signatures.h)
  # The emulator is a list; it travels as one argument with '|' between items.
  string(REPLACE ";" "|" _emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  list(APPEND _args "-DEMULATOR=${_emulator}")
  if(S_PLUGIN)
    if(TARGET ${S_PLUGIN})
      list(APPEND _args -DPLUGIN=$<TARGET_FILE:${S_PLUGIN}>)
    else()
      list(APPEND _args -DPLUGIN=${S_PLUGIN})
    endif()
  endif()
  if(DEFINED S_EXIT)
    list(APPEND _args -DEXIT=${S_EXIT})
  endif()
  if(DEFINED S_STDERR)
    list(APPEND _args "-DSTDERR_REGEX=${S_STDERR}")
  endif()
  if(S_STDIN)
    list(APPEND _args -DSTDIN=ON)
  endif()
  if(S_UNORDERED)
    list(APPEND _args -DUNORDERED=ON)
  endif()
  add_test(NAME ${S_NAME} COMMAND ${CMAKE_COMMAND} ${_args} -P ${_KOVI_SCENARIO_DRIVER})
  set_tests_properties(${S_NAME} PROPERTIES TIMEOUT 120)
endfunction()
