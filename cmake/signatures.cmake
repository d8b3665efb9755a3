# The facts of sdk/signatures.h that tests written in CMake state, read from
# the header itself, so they follow it when a port rewrites it:
#
#   include(<tree>/cmake/signatures.cmake)
#   kovi_read_signatures(<tree>/sdk/signatures.h SIG)
#
# For each NAME of sdk::kStartupSignatures (continue_game, log_info,
# host_fuel_key, host_energy_key, mod_fuel_key, mod_energy_key) it sets in the
# caller's scope:
#   SIG_<NAME>             its text, the literal's pieces joined, upper case,
#                          one space between elements ("48 89 ?? 55")
#   SIG_<NAME>_CONSTANT    the constant: kContinueGameSignature
#   SIG_<NAME>_DEFINITION  its definition as the header writes it, from the
#                          constant to the "}" (the literal split or not;
#                          without the ';', which CMake would take for a
#                          list's separator)
#   SIG_<NAME>_LENGTH      its number of elements
#   SIG_<NAME>_FIRST       its first byte, which must be fixed ("48")
#   SIG_<NAME>_OTHER       a byte that is not its first (every bit flipped)
#   SIG_<NAME>_POKED       the fixed bytes it begins with, the last of them
#                          with every bit flipped: the entry "differing in one
#                          byte", as a poke writes it
# and SIG_NAMES, the names in start-up's order. A header not in this form
# stops the caller with FATAL_ERROR.

# _kovi_flip(HEX OUT): the byte HEX (two hex digits) with every bit flipped.
function(_kovi_flip hex out)
  math(EXPR _v "0x${hex} ^ 0xFF" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${_v}" 2 -1 _v)
  string(TOUPPER "${_v}" _v)
  string(LENGTH "${_v}" _n)
  if(_n EQUAL 1)
    set(_v "0${_v}")
  endif()
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

function(kovi_read_signatures header prefix)
  file(READ "${header}" _text)
  string(REGEX MATCHALL "\\{\"[a-z_]+\", k[A-Za-z]+Signature\\}" _table "${_text}")
  if(NOT _table)
    message(FATAL_ERROR "${header}: no table of start-up signatures ({\"name\", kXSignature})")
  endif()
  set(_names "")
  foreach(_row IN LISTS _table)
    string(REGEX MATCH "\\{\"([a-z_]+)\", (k[A-Za-z]+Signature)\\}" _ "${_row}")
    set(_name "${CMAKE_MATCH_1}")
    set(_constant "${CMAKE_MATCH_2}")
    list(APPEND _names ${_name})
    # A signature text holds no ';', so its definition ends at the first "};".
    if(NOT _text MATCHES "inline constexpr scan::Signature (${_constant}\\{[^;]*\\});")
      message(FATAL_ERROR "${header}: no definition of ${_constant} in the form "
                          "'inline constexpr scan::Signature ${_constant}{\"...\"};'")
    endif()
    set(_definition "${CMAKE_MATCH_1}")
    string(REGEX MATCHALL "\"[^\"]*\"" _pieces "${_definition}")
    string(REPLACE "\"" "" _joined "${_pieces}")
    string(REPLACE ";" "" _joined "${_joined}")
    string(TOUPPER "${_joined}" _joined)
    string(REGEX REPLACE "[ \t]+" " " _joined "${_joined}")
    string(STRIP "${_joined}" _joined)
    string(REPLACE " " ";" _elements "${_joined}")
    list(LENGTH _elements _length)
    list(GET _elements 0 _first)
    if(NOT _first MATCHES "^[0-9A-F][0-9A-F]$")
      message(FATAL_ERROR "${header}: ${_constant} begins with '${_first}', not a fixed byte")
    endif()
    _kovi_flip(${_first} _other)
    set(_fixed "")
    foreach(_e IN LISTS _elements)
      if(NOT _e MATCHES "^[0-9A-F][0-9A-F]$")
        break()
      endif()
      list(APPEND _fixed ${_e})
    endforeach()
    list(POP_BACK _fixed _last)
    _kovi_flip(${_last} _last)
    list(APPEND _fixed ${_last})
    list(JOIN _fixed " " _poked)

    set(${prefix}_${_name} "${_joined}" PARENT_SCOPE)
    set(${prefix}_${_name}_CONSTANT "${_constant}" PARENT_SCOPE)
    set(${prefix}_${_name}_DEFINITION "${_definition}" PARENT_SCOPE)
    set(${prefix}_${_name}_LENGTH ${_length} PARENT_SCOPE)
    set(${prefix}_${_name}_FIRST ${_first} PARENT_SCOPE)
    set(${prefix}_${_name}_OTHER ${_other} PARENT_SCOPE)
    set(${prefix}_${_name}_POKED "${_poked}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_NAMES "${_names}" PARENT_SCOPE)
endfunction()
