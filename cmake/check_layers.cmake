# The layer order of our sources, and its check: every `#include "..."` of a
# file of ours points to its own folder or to one its folder may include, and
# the folders' includes form no loop; the README's layout table gives each
# folder the same place. CTest runs this file (tests/layers):
#
#   cmake -DSOURCE_DIR=<tree> -P cmake/check_layers.cmake
#
# What a folder may include, it may also reach through them: plugin may
# include scan because modfix may. The test doubles and fixtures (the
# `testing` folders) lie outside the order: only test code includes them,
# and product code includes no test code at all.

cmake_minimum_required(VERSION 3.25)

# --- the layers -------------------------------------------------------------
# Which folder a file belongs to: the first rule whose regular expression
# matches its path (relative to the tree) names it.
set(_rules
  "^hook/testing/" hook/testing
  "^os/testing/" os/testing
  "^modfix/testing/" modfix/testing
  "^hook/(x64_decoder|trampoline)[._]" hook-core
  "^hook/" hook
  "^tools/pe/" tools/pe
  "^(scan|sdk|os|modfix|plugin|hostsim|tests|bench|tools|cmake)/" "\\1")

# What each folder may include besides itself, bottom up; `*` is anything.
set(_may_scan)                                     # byte patterns; OS-free
set(_may_sdk scan)                                 # host SDK declarations, signatures
set(_may_hook-core)                                # x64_decoder, trampoline; OS-free
set(_may_os)                                       # the Win32 layer
set(_may_hook hook-core os)                        # the engine: inline_hook and its modules
set(_may_modfix sdk scan hook os)                  # detours, console watch, key patch
set(_may_plugin modfix hook sdk scan os)           # start-up, shutdown, the exports
set(_may_hostsim sdk)                              # the simulated host
set(_may_os/testing os)                            # the code-page fixture
set(_may_hook/testing hook)                        # the engine's test double
set(_may_modfix/testing modfix hook/testing)       # the recording host
set(_may_tests *)
set(_may_bench *)
set(_may_tools/pe)                                 # the PE file reader; OS-free
set(_may_tools *)
set(_may_cmake)                                    # toolchain support headers
set(_folders scan sdk hook-core os hook modfix plugin hostsim os/testing hook/testing
             modfix/testing tools/pe tests bench tools cmake)

# Test code: may include the testing folders; product code may include no test code.
set(_testing_folders os/testing hook/testing modfix/testing)
set(_test_code "^(tests|bench|tools)/|/testing/|_test\\.cpp$|_fuzz\\.cpp$")

# --- the check --------------------------------------------------------------
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: -DSOURCE_DIR=... is required")
endif()
set(_problems "")

function(_folder_of path out)
  set(${out} "" PARENT_SCOPE)
  list(LENGTH _rules _n)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET _rules ${i} _regex)
    list(GET _rules ${j} _name)
    if(path MATCHES "${_regex}")
      string(REGEX REPLACE "${_regex}.*" "${_name}" _folder "${path}")
      set(${out} "${_folder}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Everything `folder` may include, following the order down.
function(_reach folder out)
  set(_seen "")
  set(_todo ${_may_${folder}})
  while(_todo)
    list(POP_FRONT _todo _next)
    if(NOT _next IN_LIST _seen)
      list(APPEND _seen ${_next})
      list(APPEND _todo ${_may_${_next}})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# The folders of `nodes` that sit on a loop of `edges` ("from>to" pairs):
# what is left after taking away, again and again, every folder that includes
# none of the others left.
function(_on_loops nodes edges out)
  set(_left ${nodes})
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    foreach(n IN LISTS _left)
      set(_leaf TRUE)
      foreach(e IN LISTS edges)
        if(e MATCHES "^(.*)>(.*)$" AND CMAKE_MATCH_1 STREQUAL n AND CMAKE_MATCH_2 IN_LIST _left)
          set(_leaf FALSE)
          break()
        endif()
      endforeach()
      if(_leaf)
        list(REMOVE_ITEM _left ${n})
        set(_changed TRUE)
      endif()
    endforeach()
  endwhile()
  set(${out} ${_left} PARENT_SCOPE)
endfunction()

# The order itself has no loop.
set(_order_edges "")
foreach(f IN LISTS _folders)
  foreach(t IN LISTS _may_${f})
    if(NOT t STREQUAL "*")
      list(APPEND _order_edges "${f}>${t}")
    endif()
  endforeach()
endforeach()
_on_loops("${_folders}" "${_order_edges}" _loop)
if(_loop)
  string(APPEND _problems "the layer order itself has a loop through: ${_loop}\n")
endif()

# Our sources: every folder of the tree but build output, downloads and hidden ones.
file(GLOB _tops LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(_files "")
foreach(top IN LISTS _tops)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${top}" OR top MATCHES "^(\\.|build$|dist$|cache$)")
    continue()
  endif()
  file(GLOB_RECURSE _found RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${top}/*.h" "${SOURCE_DIR}/${top}/*.hpp" "${SOURCE_DIR}/${top}/*.c"
       "${SOURCE_DIR}/${top}/*.cc" "${SOURCE_DIR}/${top}/*.cpp" "${SOURCE_DIR}/${top}/*.S")
  list(APPEND _files ${_found})
endforeach()
list(SORT _files)

set(_edges "")
set(_count 0)
foreach(file IN LISTS _files)
  _folder_of("${file}" _from)
  if(_from STREQUAL "")
    string(APPEND _problems "${file}: its folder has no place in the layer order "
                            "(cmake/check_layers.cmake)\n")
    continue()
  endif()
  _reach(${_from} _allowed)
  set(_from_test_code FALSE)
  if(file MATCHES "${_test_code}")
    set(_from_test_code TRUE)
  endif()
  get_filename_component(_dir "${file}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS _lines)
    if(NOT line MATCHES "include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(_name "${CMAKE_MATCH_1}")
    # Ours when it names a file of the tree, from the root or from the
    # includer's folder; anything else is a system or library header.
    if(EXISTS "${SOURCE_DIR}/${_dir}/${_name}" AND NOT line MATCHES "<")
      cmake_path(NORMAL_PATH _dir OUTPUT_VARIABLE _base)
      cmake_path(APPEND _base "${_name}" OUTPUT_VARIABLE _target)
      cmake_path(NORMAL_PATH _target)
    elseif(EXISTS "${SOURCE_DIR}/${_name}" AND _name MATCHES "/")
      set(_target "${_name}")
    else()
      continue()
    endif()
    math(EXPR _count "${_count} + 1")
    _folder_of("${_target}" _to)
    if(_target MATCHES "${_test_code}" AND NOT _from_test_code)
      string(APPEND _problems "${file}: includes ${_target}, which is test code, "
                              "from product code\n")
    endif()
    if(_to STREQUAL "" OR _to STREQUAL _from)
      continue()
    endif()
    # Test code lies outside the order: a folder's tests may use its doubles.
    if(NOT _from_test_code)
      list(APPEND _edges "${_from}>${_to}")
    endif()
    if(_to IN_LIST _testing_folders)
      continue()
    endif()
    if(NOT "*" IN_LIST _allowed AND NOT _to IN_LIST _allowed)
      string(REPLACE ";" ", " _may "${_allowed}")
      if(_may STREQUAL "")
        set(_may "nothing of ours")
      endif()
      string(APPEND _problems "${file}: includes ${_target}: ${_from} may include only "
                              "itself and ${_may}\n")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES _edges)
_on_loops("${_folders}" "${_edges}" _loop)
if(_loop)
  string(APPEND _problems "the includes form a loop between the folders: ${_loop}\n")
endif()

# The README's layout table says the same: a row per folder, its last cell
# naming what the folder may include ("`hook/` core", "`os/`", "anything").
function(_folders_named cell out)
  set(_named "")
  if(cell MATCHES "anything")
    set(_named "*")
  endif()
  string(REGEX MATCHALL "`[^`]+/`( core| engine)?" _labels "${cell}")
  foreach(label IN LISTS _labels)
    string(REGEX REPLACE "^`(.*)/`$" "\\1" _name "${label}")
    string(REGEX REPLACE "^`hook/` core$" "hook-core" _name "${_name}")
    string(REGEX REPLACE "^`hook/` engine$" "hook" _name "${_name}")
    list(APPEND _named ${_name})
  endforeach()
  set(${out} ${_named} PARENT_SCOPE)
endfunction()

if(EXISTS "${SOURCE_DIR}/README.md")
  file(READ "${SOURCE_DIR}/README.md" _readme)
  string(REGEX MATCH "\n## Layout\n[^#]*" _layout "${_readme}")
  string(REPLACE ";" "," _layout "${_layout}")  # a list would split rows at each ";"
  string(REGEX MATCHALL "\n\\| `[^\n]*" _rows "${_layout}")
  set(_described "")
  foreach(row IN LISTS _rows)
    string(REGEX MATCH "^\n\\|([^|]*)\\|[^|]*\\|([^|]*)\\|$" _ "${row}")
    _folders_named("${CMAKE_MATCH_1}" _row_folders)
    _folders_named("${CMAKE_MATCH_2}" _row_may)
    list(SORT _row_may)
    foreach(f IN LISTS _row_folders)
      if(NOT f IN_LIST _folders)
        continue()
      endif()
      list(APPEND _described ${f})
      set(_order ${_may_${f}})
      list(SORT _order)
      if(NOT "${_order}" STREQUAL "${_row_may}")
        string(REPLACE ";" ", " _said "${_row_may}")
        string(REPLACE ";" ", " _order "${_order}")
        string(APPEND _problems "README.md's layout table: ${f} may include '${_said}', "
                                "the order here says '${_order}'\n")
      endif()
    endforeach()
  endforeach()
  foreach(f IN LISTS _folders)
    if(NOT f IN_LIST _described)
      string(APPEND _problems "README.md's layout table has no row for ${f}\n")
    endif()
  endforeach()
endif()

if(_problems)
  message(FATAL_ERROR "layer order broken:\n${_problems}")
endif()
list(LENGTH _files _file_count)
message(STATUS "${_count} includes of ours in ${_file_count} files follow the layer order")
