# Runs cmake/check_layers.cmake over small trees, one per row, and compares
# its verdict with the row's:
#
#   cmake -DCHECK=<check_layers.cmake> -DWORK_DIR=<dir> -P check_layers_test.cmake
#
# A row's FILES are "path:include,include..." (an empty list after the colon
# makes a file that includes nothing); EXPECT is a regular expression the
# check's report must match, or `pass`; README, when given, is the tree's
# README.md.
cmake_minimum_required(VERSION 3.25)
set(_failures "")

function(row)
  cmake_parse_arguments(R "" "NAME;EXPECT;README" "FILES" ${ARGN})
  set(_tree "${WORK_DIR}/${R_NAME}")
  file(REMOVE_RECURSE "${_tree}")
  if(R_README)
    file(WRITE "${_tree}/README.md" "${R_README}")
  endif()
  foreach(entry IN LISTS R_FILES)
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${entry}")
    set(_text "")
    string(REPLACE "," ";" _includes "${CMAKE_MATCH_2}")
    foreach(inc IN LISTS _includes)
      string(APPEND _text "#include \"${inc}\"\n")
    endforeach()
    file(WRITE "${_tree}/${CMAKE_MATCH_1}" "${_text}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_tree} -P ${CHECK}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \t]*\n[ \t]*" " " _report "${_out}${_err}")
  if(R_EXPECT STREQUAL "pass")
    if(NOT _rc EQUAL 0)
      set(_failures "${_failures}${R_NAME}: must pass, but: ${_report}\n" PARENT_SCOPE)
    endif()
  elseif(_rc EQUAL 0)
    set(_failures "${_failures}${R_NAME}: passed, but must fail with '${R_EXPECT}'\n" PARENT_SCOPE)
  elseif(NOT _report MATCHES "${R_EXPECT}")
    set(_failures "${_failures}${R_NAME}: must fail with '${R_EXPECT}', but: ${_report}\n"
        PARENT_SCOPE)
  endif()
endfunction()

# Each folder on what it may include, directly or through a lower one; test
# code on the testing folders; relative includes resolved from the includer.
row(NAME downwards EXPECT pass FILES
    "scan/byte_pattern.h:" "sdk/signatures.h:scan/byte_pattern.h" "os/memory.h:"
    "hook/trampoline.h:" "hook/inline_hook.h:hook/trampoline.h,os/memory.h"
    "modfix/game_load.cpp:sdk/signatures.h,hook/inline_hook.h"
    "plugin/startup.cpp:modfix/game_load.h,scan/byte_pattern.h,hook/trampoline.h"
    "modfix/game_load.h:" "hostsim/game.cpp:sdk/signatures.h,scan/byte_pattern.h"
    "hook/testing/engine_double.h:hook/inline_hook.h" "os/testing/code_page.h:"
    "modfix/game_load_test.cpp:hook/testing/engine_double.h,modfix/testing/recording_host.h"
    "modfix/testing/recording_host.h:hook/testing/engine_double.h,modfix/plugin_state.h"
    "modfix/plugin_state.h:"
    "tests/plugin/a.cpp:plugin/startup.h,os/testing/code_page.h" "plugin/startup.h:"
    "tools/probe/probe.cpp:probe.h" "tools/probe/probe.h:hook/inline_hook.h")
row(NAME upwards EXPECT "scan/byte_pattern.h: includes modfix/game_load.h: scan may include only itself and nothing of ours"
    FILES "scan/byte_pattern.h:modfix/game_load.h" "modfix/game_load.h:")
row(NAME hostsim_beside_the_plugin EXPECT "hostsim/game.cpp: includes os/memory.h: hostsim may include only itself and sdk, scan"
    FILES "hostsim/game.cpp:os/memory.h" "os/memory.h:")
row(NAME hook_core_on_the_os EXPECT "hook/x64_decoder.cpp: includes os/memory.h"
    FILES "hook/x64_decoder.cpp:os/memory.h" "os/memory.h:")
row(NAME relative_upwards EXPECT "sdk/host_sdk.h: includes plugin/entry.h"
    FILES "sdk/host_sdk.h:../plugin/entry.h" "plugin/entry.h:")
row(NAME product_on_a_test_double EXPECT "modfix/game_load.cpp: includes hook/testing/engine_double.h, which is test code"
    FILES "modfix/game_load.cpp:hook/testing/engine_double.h" "hook/testing/engine_double.h:")
row(NAME product_on_a_recording_host EXPECT "plugin/startup.cpp: includes modfix/testing/recording_host.h, which is test code"
    FILES "plugin/startup.cpp:modfix/testing/recording_host.h" "modfix/testing/recording_host.h:")
row(NAME folder_without_a_layer EXPECT "extra/a.cpp: its folder has no place in the layer order"
    FILES "extra/a.cpp:")
row(NAME readme_says_otherwise EXPECT "README.md's layout table: hostsim may include 'os, sdk', the order here says 'sdk'"
    FILES "hostsim/game.cpp:" README [[
# A tree

## Layout

| folder | what it holds | may include |
|---|---|---|
| `hostsim/` | the simulated host | `sdk/`, `os/` |

## Builds
]])

if(_failures)
  message(FATAL_ERROR "${_failures}")
endif()
