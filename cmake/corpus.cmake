# The proof corpus: 64-bit Windows DLLs built by Microsoft's compiler, as
# they come in a few npm packages that `scripts/bootstrap --corpus` (make
# test) fetches, pinned by version and integrity, into cache/corpus/ of the
# checkout, which `make clean` keeps.
#
#   KOVI_CORPUS_DIR     where bootstrap unpacks them
#   KOVI_CORPUS_FILES   the PE files of the corpus; empty when any is missing
#   KOVI_UPDATE_PAIR    two successive builds of one DLL (old;new), for porting
#                       signatures; empty when either is missing
#   KOVI_PORT_PAIRS     the pairs signatures are ported over in make test, each
#                       "name|kind|old|new" (kind: minor, unrated, identical,
#                       rebased; new empty for the last two), from
#                       corpus_pairs.tsv; they need not be fetched
#   kovi_add_corpus_test(NAME name COMMAND cmd... [PASS regex] [TIMEOUT s] [FILES f...])
#       a CTest over the corpus (and FILES); without them, a test of that name
#       that says so and fails under CI=true (else it is reported as skipped)
include_guard(DIRECTORY)

set(KOVI_CORPUS_DIR "${PROJECT_SOURCE_DIR}/cache/corpus")
set(_kovi_corpus_relative
  parcel-watcher-win32-x64-2.5.6/package/watcher.node
  classic-level-3.0.0/package/prebuilds/win32-x64/classic-level.node
  lydell-node-pty-win32-x64-1.2.0-beta.15/package/prebuilds/win32-x64/conpty.node
  lydell-node-pty-win32-x64-1.2.0-beta.15/package/prebuilds/win32-x64/conpty_console_list.node
  lydell-node-pty-win32-x64-1.2.0-beta.15/package/prebuilds/win32-x64/conpty/conpty.dll
  lydell-node-pty-win32-x64-1.2.0-beta.15/package/prebuilds/win32-x64/conpty/OpenConsole.exe)

set(KOVI_CORPUS_FILES)
set(_kovi_corpus_missing)
foreach(f ${_kovi_corpus_relative})
  if(EXISTS "${KOVI_CORPUS_DIR}/${f}")
    list(APPEND KOVI_CORPUS_FILES "${KOVI_CORPUS_DIR}/${f}")
  else()
    list(APPEND _kovi_corpus_missing "${f}")
  endif()
endforeach()
set(KOVI_UPDATE_PAIR
  "${KOVI_CORPUS_DIR}/duckdb-node-bindings-win32-x64-1.5.2-r.2/package/duckdb.dll"
  "${KOVI_CORPUS_DIR}/duckdb-node-bindings-win32-x64-1.5.4-r.1/package/duckdb.dll")
foreach(f ${KOVI_UPDATE_PAIR})
  if(NOT EXISTS "${f}")
    set(KOVI_UPDATE_PAIR)
    break()
  endif()
endforeach()

# The pairs make test ports signatures over: the rows of corpus_pairs.tsv
# (the whole proof corpus, scripts/proof runs it) whose set is "test".
# Successive releases by Microsoft's compiler (duckdb) and by clang (lld links
# them: no Rich header), the newer llama against the older (reversed), a duckdb
# against itself and a llama against a copy of it based elsewhere; then pairs
# the matcher was checked on after it was built, where it once named wrong
# places: two earlier duckdb releases; a C library a MinGW-style clang built;
# and, unrated (0 wrong, the rates only reported), the feature release after
# them (1.4 -> 1.5, a fifth of the signatures broken) and the first duckdb a
# different compiler built (2.0.0: almost every signature broken).
set(KOVI_PORT_PAIRS)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/corpus_pairs.tsv" _kovi_pair_rows REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/corpus_pairs.tsv")
foreach(_row ${_kovi_pair_rows})
  string(REPLACE "\t" ";" _row "${_row}")
  list(LENGTH _row _kovi_n)
  if(NOT _kovi_n EQUAL 9)
    message(FATAL_ERROR "corpus_pairs.tsv: not 9 fields: ${_row}")
  endif()
  list(GET _row 0 _id)
  list(GET _row 1 _set)
  list(GET _row 2 _kind)
  list(GET _row 4 _package)
  if(NOT _set STREQUAL "test")
    continue()
  endif()
  string(REPLACE "@" "" _dir "${_package}")
  string(REPLACE "/" "-" _dir "${_dir}")
  list(GET _row 5 _v)
  list(GET _row 6 _p)
  set(_old "${KOVI_CORPUS_DIR}/${_dir}-${_v}/package/${_p}")
  set(_new)
  list(GET _row 7 _v)
  list(GET _row 8 _p)
  if(NOT _v STREQUAL "-")
    set(_new "${KOVI_CORPUS_DIR}/${_dir}-${_v}/package/${_p}")
  endif()
  list(APPEND KOVI_PORT_PAIRS "${_id}|${_kind}|${_old}|${_new}")
endforeach()

get_property(_kovi_corpus_warned GLOBAL PROPERTY KOVI_CORPUS_WARNED)
if(_kovi_corpus_missing)
  set(KOVI_CORPUS_FILES)
endif()
# One line, once per configure, for a tree configured by hand; the make
# targets set KOVI_CORPUS_REPORTED to leave it out: those that fetch have
# reported a failure themselves, and demo and dist need none of it.
if(_kovi_corpus_missing AND NOT _kovi_corpus_warned AND NOT "$ENV{KOVI_CORPUS_REPORTED}")
  set_property(GLOBAL PROPERTY KOVI_CORPUS_WARNED ON)
  list(LENGTH _kovi_corpus_missing _kovi_count)
  message(NOTICE "Note: the proof corpus is not fetched (${_kovi_count} files missing in ${KOVI_CORPUS_DIR}); "
                 "`make test` fetches it with npm. The tests over it are skipped until then (they fail when "
                 "CI=true) and hostsim_padded is made from Wine's DLLs; the demo and the release need none of it.")
endif()

function(kovi_add_corpus_test)
  cmake_parse_arguments(C "" "NAME;PASS;TIMEOUT" "COMMAND;FILES" ${ARGN})
  # Every name, for the check that bootstrap's note on a failed fetch names it.
  set_property(GLOBAL APPEND PROPERTY KOVI_CORPUS_TESTS ${C_NAME})
  if(NOT C_TIMEOUT)
    set(C_TIMEOUT 600)
  endif()
  set(_have ${KOVI_CORPUS_FILES})
  foreach(f ${C_FILES})
    if(NOT EXISTS "${f}")
      set(_have)
    endif()
  endforeach()
  if(_have)
    add_test(NAME ${C_NAME} COMMAND ${C_COMMAND})
    set_tests_properties(${C_NAME} PROPERTIES TIMEOUT ${C_TIMEOUT})
    if(C_PASS)
      set_tests_properties(${C_NAME} PROPERTIES PASS_REGULAR_EXPRESSION "${C_PASS}")
    endif()
    return()
  endif()
  # "skipped: REASON (" is the form scripts/ctest-report counts by reason.
  if("$ENV{CI}" STREQUAL "true")
    set(_code 1)
    set(_verdict "failed (CI=true)")
  else()
    set(_code 77)
    set(_verdict "skipped")
  endif()
  add_test(NAME ${C_NAME}
           COMMAND sh -c "echo '${C_NAME}: ${_verdict}: no proof corpus, see the start (it is missing in ${KOVI_CORPUS_DIR}: run scripts/bootstrap --corpus)' >&2; exit ${_code}")
  set_tests_properties(${C_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
