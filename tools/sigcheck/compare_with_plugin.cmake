# cmake -DSIGCHECK= -DEMULATOR= -DHOST= -DPLUGIN= -DPOKE=none|continue_game|mod_keys|unreadable_text -DWORK=
#       -DSIGNATURES=<tree>/sdk/signatures.h [-DREPORT=regex] -P compare_with_plugin.cmake
# Runs hostsim with the plugin (the scenario pokes the running host as POKE
# says, then inits), pokes a copy of the host's file the same way, runs
# sigcheck on that copy, and compares sigcheck's predicted lines with the
# plugin's sdk.* lines, byte for byte, and sigcheck's exit code with init's
# result (0 for 0, 1 otherwise). With REPORT, sigcheck's report must also
# match that regular expression, in which @continue_game@ and @log_info@
# stand for the offsets the host's image line gives.
find_program(PERL perl REQUIRED)
file(MAKE_DIRECTORY ${WORK})
get_filename_component(_host_name ${HOST} NAME)
set(_copy ${WORK}/${_host_name})
file(COPY_FILE ${HOST} ${_copy})

# The continue game signature, read from its one source: the fixed bytes it
# begins with and the same bytes with the last one changed (as the
# scenario's poke takes them), and the rest of it, as perl patterns.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/signatures.cmake)
kovi_read_signatures(${SIGNATURES} _sig)
string(REPLACE " " ";" _poked "${_sig_continue_game_POKED}")
list(LENGTH _poked _fixed)
string(REPLACE " " ";" _elements "${_sig_continue_game}")
list(SUBLIST _elements 0 ${_fixed} _head)
set(_rest "")
if(_fixed LESS _sig_continue_game_LENGTH)
  list(SUBLIST _elements ${_fixed} -1 _rest)
endif()
function(perl_bytes elements out)
  set(_p "")
  foreach(_e IN LISTS elements)
    if(_e STREQUAL "??")
      string(APPEND _p "[\\s\\S]")
    else()
      string(APPEND _p "\\x${_e}")
    endif()
  endforeach()
  set(${out} "${_p}" PARENT_SCOPE)
endfunction()
set(_scenario "")
set(_edits "")
if(POKE STREQUAL "continue_game")
  string(APPEND _scenario "{\"op\":\"poke\",\"target\":\"continue_game\",\"hex\":\"${_sig_continue_game_POKED}\"}\n")
  perl_bytes("${_head}" _from)
  perl_bytes("${_rest}" _then)
  perl_bytes("${_poked}" _to)
  list(APPEND _edits "${_from}(?=${_then})/${_to}")
elseif(POKE STREQUAL "unreadable_text")
  # The read flag of .text (bit 30 of Characteristics, 36 bytes into its
  # section header: 60 in the top byte becomes 20) cleared in the copy, which
  # hostsim then runs: the loader maps the code execute-only.
  list(APPEND _edits "(\\.text\\0\\0\\0[\\s\\S]{31})\\x60/\${1}\\x20")
elseif(POKE STREQUAL "mod_keys")
  string(APPEND _scenario "{\"op\":\"poke\",\"target\":\"fuel_key\",\"text\":\"txt.kovifuel\"}\n"
                          "{\"op\":\"poke\",\"target\":\"energy_key\",\"text\":\"txt.kovi_efuel\"}\n")
  list(APPEND _edits "txt\\.adv_fuel\\0/txt.kovifuel\\0" "txt\\.adv_energy\\0/txt.kovi_efuel\\0")
endif()
string(APPEND _scenario "{\"op\":\"image\"}\n{\"op\":\"init\"}\n")
file(WRITE ${WORK}/scenario.jsonl "${_scenario}")
# Each edit must hit exactly one place of the file.
foreach(_edit ${_edits})
  execute_process(COMMAND ${PERL} -0777 -i -pe "\$n = s/${_edit}/g; die \"\$n matches of ${_edit}\\n\" if \$n != 1"
                          ${_copy} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "poking ${_copy}: ${_err}")
  endif()
endforeach()

string(REPLACE "|" ";" _emulator "${EMULATOR}")
set(_run ${HOST})
if(POKE STREQUAL "unreadable_text")
  set(_run ${_copy})
endif()
execute_process(COMMAND ${_emulator} ${_run} --plugin ${PLUGIN} ${WORK}/scenario.jsonl
                OUTPUT_VARIABLE _host_out ERROR_VARIABLE _host_err RESULT_VARIABLE _host_rc)
if(NOT _host_rc EQUAL 0 OR NOT _host_out MATCHES "host\tinit -> (-?[0-9]+)")
  message(FATAL_ERROR "hostsim failed (${_host_rc}):\n${_host_out}${_host_err}")
endif()
set(_init ${CMAKE_MATCH_1})
if(NOT _host_out MATCHES "host\timage [^\n]* continue_game=([0-9a-f]+) log_info=([0-9a-f]+)")
  message(FATAL_ERROR "hostsim printed no image line:\n${_host_out}")
endif()
set(_continue_game ${CMAKE_MATCH_1})
set(_log_info ${CMAKE_MATCH_2})
set(_logged "")
string(REGEX MATCHALL "sdk\\.[a-z0-9]+\t[^\n]*" _lines "${_host_out}")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^sdk\\.[a-z0-9]+\t" "" _text "${_line}")
  string(APPEND _logged "${_text}\n")
endforeach()

execute_process(COMMAND ${SIGCHECK} ${_copy} OUTPUT_VARIABLE _check_out ERROR_VARIABLE _check_err
                RESULT_VARIABLE _check_rc)
string(FIND "${_check_out}" "\n\n" _end)
if(_end LESS 0)
  message(FATAL_ERROR "sigcheck printed no prediction (${_check_rc}):\n${_check_out}${_check_err}")
endif()
math(EXPR _end "${_end} + 1")
string(SUBSTRING "${_check_out}" 0 ${_end} _predicted)

message("hostsim:\n${_host_out}\nsigcheck:\n${_check_out}${_check_err}")
if(NOT _predicted STREQUAL _logged)
  file(WRITE ${WORK}/logged.txt "${_logged}")
  file(WRITE ${WORK}/predicted.txt "${_predicted}")
  execute_process(COMMAND diff -u --label plugin --label sigcheck ${WORK}/logged.txt
                          ${WORK}/predicted.txt OUTPUT_VARIABLE _diff)
  message(FATAL_ERROR "sigcheck's prediction differs from the plugin's log:\n${_diff}")
endif()
if(DEFINED REPORT)
  string(REPLACE "@continue_game@" "${_continue_game}" _report "${REPORT}")
  string(REPLACE "@log_info@" "${_log_info}" _report "${_report}")
  if(NOT _check_out MATCHES "${_report}")
    message(FATAL_ERROR "sigcheck's report does not say: ${_report}")
  endif()
endif()
if(_init EQUAL 0)
  set(_expected_rc 0)
else()
  set(_expected_rc 1)
endif()
if(NOT _check_rc EQUAL _expected_rc)
  message(FATAL_ERROR "sigcheck exited ${_check_rc}; init answered ${_init}")
endif()
