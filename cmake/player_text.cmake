# The player's text of the release, README-player.txt filled in for one
# release. It names what the release names and says so plainly where it names
# nothing: a paragraph of the text (its lines up to a blank one) that begins
# with @KOVI_IF_HOME@ or @KOVI_IF_GAME_BUILD@ is kept (without the mark) only
# when that is named, one that begins with @KOVI_IF_NO_HOME@ or
# @KOVI_IF_NO_GAME_BUILD@ only when it is not; then @VAR@ is filled in.
#
#   kovi_player_text(SOURCE text OUTPUT file)
#       with KOVI_VERSION, KOVI_TEXTS_DIR, KOVI_HOME (the release page, or
#       empty) and KOVI_GAME_BUILD (the game version, or empty) set
#   kovi_changelog_game_build(CHANGELOG file VERSION v OUT var)
#       the `Game build:` line of the changelog's `## v` entry; empty when
#       there is none or it says "not named"
include_guard(GLOBAL)

function(kovi_player_text)
  cmake_parse_arguments(P "" "SOURCE;OUTPUT" "" ${ARGN})
  file(READ "${P_SOURCE}" _text)
  foreach(_what HOME GAME_BUILD)
    if(KOVI_${_what})
      set(_kept "KOVI_IF_${_what}")
      set(_dropped "KOVI_IF_NO_${_what}")
    else()
      set(_kept "KOVI_IF_NO_${_what}")
      set(_dropped "KOVI_IF_${_what}")
    endif()
    # The paragraph and the blank line after it.
    string(REGEX REPLACE "\n@${_dropped}@[^\n]*(\n[^\n]+)*\n\n?" "\n" _text "${_text}")
    string(REPLACE "\n@${_kept}@" "\n" _text "${_text}")
  endforeach()
  file(CONFIGURE OUTPUT "${P_OUTPUT}" CONTENT "${_text}" @ONLY)
endfunction()

function(kovi_changelog_game_build)
  cmake_parse_arguments(C "" "CHANGELOG;VERSION;OUT" "" ${ARGN})
  file(READ "${C_CHANGELOG}" _changelog)
  set(_build "")
  string(FIND "${_changelog}" "\n## ${C_VERSION}\n" _entry)
  if(_entry GREATER -1)
    string(SUBSTRING "${_changelog}" ${_entry} -1 _entry_text)
    string(REGEX REPLACE "^\n## [^\n]*\n" "" _entry_text "${_entry_text}")
    string(REGEX REPLACE "\n## .*" "" _entry_text "${_entry_text}")
    if(_entry_text MATCHES "\nGame build: ([^\n]+)" AND NOT CMAKE_MATCH_1 STREQUAL "not named")
      set(_build "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${C_OUT} "${_build}" PARENT_SCOPE)
endfunction()
