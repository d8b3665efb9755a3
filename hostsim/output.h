// hostsim's standard output: one line per event, "<tag>\t<text>\n", written
// whole under one lock so lines from several threads never tear; and, when
// it plays an installed game, the game's log.
#pragma once

#include <string_view>

namespace hostsim {

/// Writes one output line: the tag, a tab, the text and a newline; a console
/// line or a plugin's log line also goes to the game's log, if one is set, as
/// its text and a newline.
void emit_line(std::string_view tag, std::string_view text) noexcept;

/// From now on also writes the game's log lines to `file` (from
/// os_create_file), as the game writes game.log.txt.
void set_game_log(void* file) noexcept;

/// Writes one diagnostic line to standard error.
void emit_error(std::string_view text) noexcept;

}  // namespace hostsim
