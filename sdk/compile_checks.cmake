# Proof that sdk/signatures.h checks its texts when compiled: copies of the
# header with one text spoilt must fail to compile, at the check meant to
# catch it, and the header as it stands must compile. CTest runs this file:
#
#   cmake -DCOMPILER=c++ -DSOURCE_DIR=<tree> -DWORK_DIR=<dir> -P compile_checks.cmake
#
# Each spoilt copy lands in WORK_DIR/sdk/signatures.h, which shadows the real
# one (scan/byte_pattern.h still comes from SOURCE_DIR); only the syntax is
# checked, nothing is linked or run.
foreach(var COMPILER SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_checks.cmake: -D${var}=... is required")
  endif()
endforeach()

file(READ "${SOURCE_DIR}/sdk/signatures.h" _header)
set(_failures "")
# What the checks below spoil, as the header holds it today.
include("${SOURCE_DIR}/cmake/signatures.cmake")
kovi_read_signatures("${SOURCE_DIR}/sdk/signatures.h" SIG)

# Compiles `code` with WORK_DIR first on the include path; sets `ok` and `out`.
function(_compile name code ok out)
  set(_dir "${WORK_DIR}/${name}")
  file(MAKE_DIRECTORY "${_dir}")
  file(WRITE "${_dir}/check.cpp" "${code}")
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -I "${WORK_DIR}" -I "${SOURCE_DIR}"
            "${_dir}/check.cpp"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
  if(_rc EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
  endif()
  set(${out} "${_stdout}${_stderr}" PARENT_SCOPE)
endfunction()

function(_fail text)
  set(_failures "${_failures}${text}\n" PARENT_SCOPE)
endfunction()

# spoil(NAME n FROM text TO text AT marker MATCH regex): the header with FROM
# replaced by TO must fail to compile; the diagnostics must point at the line
# of the header that holds `marker` (the check that should catch it) and match
# `regex` (what that check says).
function(spoil)
  cmake_parse_arguments(S "" "NAME;FROM;TO;AT;MATCH" "" ${ARGN})
  string(FIND "${_header}" "${S_FROM}" _at)
  if(_at EQUAL -1)
    _fail("${S_NAME}: '${S_FROM}' is no longer in sdk/signatures.h; update this check")
    set(_failures "${_failures}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "${S_FROM}" "${S_TO}" _spoilt "${_header}")
  # Line of the check that must fire, 1-based, in the spoilt copy.
  string(FIND "${_spoilt}" "${S_AT}" _marker)
  if(_marker EQUAL -1)
    _fail("${S_NAME}: the check '${S_AT}' is no longer in sdk/signatures.h; update this check")
    set(_failures "${_failures}" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${_spoilt}" 0 ${_marker} _before)
  string(REGEX MATCHALL "\n" _newlines "${_before}")
  list(LENGTH _newlines _line)
  math(EXPR _line "${_line} + 1")

  file(MAKE_DIRECTORY "${WORK_DIR}/sdk")
  file(WRITE "${WORK_DIR}/sdk/signatures.h" "${_spoilt}")
  _compile(${S_NAME} "#include \"sdk/signatures.h\"\n" _ok _out)
  file(REMOVE "${WORK_DIR}/sdk/signatures.h")
  if(_ok)
    _fail("${S_NAME}: compiled, but must not")
  elseif(NOT _out MATCHES "signatures\\.h:${_line}:" OR NOT _out MATCHES "${S_MATCH}")
    _fail("${S_NAME}: failed, but not at sdk/signatures.h:${_line} ('${S_AT}') with "
          "'${S_MATCH}':\n${_out}")
  endif()
  set(_failures "${_failures}" PARENT_SCOPE)
endfunction()

# code(NAME n COMPILES|FAILS [MATCH regex]): the translation unit in the
# variable `_code` (a variable, as CMake would split an argument at each ';').
function(code)
  cmake_parse_arguments(C "COMPILES;FAILS" "NAME;MATCH" "" ${ARGN})
  _compile(${C_NAME} "${_code}" _ok _out)
  if(C_COMPILES AND NOT _ok)
    _fail("${C_NAME}: must compile:\n${_out}")
  elseif(C_FAILS AND _ok)
    _fail("${C_NAME}: compiled, but must not")
  elseif(C_FAILS AND C_MATCH AND NOT _out MATCHES "${C_MATCH}")
    _fail("${C_NAME}: failed, but not with '${C_MATCH}':\n${_out}")
  endif()
  set(_failures "${_failures}" PARENT_SCOPE)
endfunction()

set(_code [[
#include "sdk/signatures.h"
static_assert(sdk::kStartupSignatures[1].signature.length() == @SIG_log_info_LENGTH@);
constexpr scan::Signature kWithWildcards{"48 ?? 8b ?x9\t0d"};
static_assert(kWithWildcards.length() == 5 && !kWithWildcards.spells("H\x01\x8b\x02\x0d"));
]])
string(CONFIGURE "${_code}" _code @ONLY)
code(NAME as_it_stands COMPILES)
set(_code [[
#include "scan/byte_pattern.h"
std::size_t length_of(const char* text) { return scan::Signature{text}.length(); }
]])
code(NAME text_known_only_at_run_time FAILS MATCH "not a constant expression")

# The code signatures' definitions, their last element spoilt or dropped.
string(REGEX REPLACE "[0-9A-Fa-f?][0-9A-Fa-f?]\"}$" "CG\"}" _invalid
       "${SIG_continue_game_DEFINITION}")
string(REGEX REPLACE " ?[0-9A-Fa-f?][0-9A-Fa-f?]\"}$" "\"}" _shorter
       "${SIG_log_info_DEFINITION}")
spoil(NAME invalid_token
      FROM "${SIG_continue_game_DEFINITION}" TO "${_invalid}"
      AT [[kContinueGameSignature{]] MATCH "invalid_signature_text")
spoil(NAME signature_of_wrong_length
      FROM "${SIG_log_info_DEFINITION}" TO "${_shorter}"
      AT "kLogInfoSignature.length() == ${SIG_log_info_LENGTH}" MATCH "static.assert")
spoil(NAME key_signature_not_spelling_its_text
      FROM [[76 5F 66 75 65 6C"]] TO [[76 5F 66 75 65 6D"]]
      AT [[kHostFuelKeySignature.spells(kHostFuelKey)]] MATCH "static.assert")
spoil(NAME key_text_of_wrong_length
      FROM [["txt.kovifuel"]] TO [["txt.kovifuels"]]
      AT [[sizeof kHostFuelKey == sizeof kModFuelKey]] MATCH "static.assert")

if(_failures)
  message(FATAL_ERROR "${_failures}")
endif()
message(STATUS "every spoilt text fails to compile at its check; the header compiles")
