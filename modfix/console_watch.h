// The console watch: the `log_info` detour that looks for the target mod in the
// host's mod-list lines and withdraws itself at the end-of-loading line.
#pragma once

#include <cstdint>

namespace modfix {

/// The host's `log_info` as the detour calls it: the format text and 15 plain
/// 64-bit slots. See console_watch.cpp for why this reaches a variadic host
/// function intact.
using log_info_fn = std::uint64_t (*)(const char* format, std::uint64_t slot2, std::uint64_t slot3,
                                      std::uint64_t slot4, std::uint64_t slot5, std::uint64_t slot6,
                                      std::uint64_t slot7, std::uint64_t slot8, std::uint64_t slot9,
                                      std::uint64_t slot10, std::uint64_t slot11,
                                      std::uint64_t slot12, std::uint64_t slot13,
                                      std::uint64_t slot14, std::uint64_t slot15,
                                      std::uint64_t slot16);

/// Replaces the host's variadic `log_info` while the watch is armed. Runs the
/// host's `log_info` through `g_plugin_state.trampoline_log_info` first, with
/// every slot unchanged, then watches the line; returns the host's answer on
/// every path; the watch's own work never throws into the host. Not
/// `noexcept`, so an exception of the host's own `log_info` unwinds through it
/// to the host's handler. Reads only the format text and slot 3 (the display
/// name on "[mods]" lines).
std::uint64_t log_info_detour(const char* format, std::uint64_t slot2, std::uint64_t slot3,
                              std::uint64_t slot4, std::uint64_t slot5, std::uint64_t slot6,
                              std::uint64_t slot7, std::uint64_t slot8, std::uint64_t slot9,
                              std::uint64_t slot10, std::uint64_t slot11, std::uint64_t slot12,
                              std::uint64_t slot13, std::uint64_t slot14, std::uint64_t slot15,
                              std::uint64_t slot16);

/// Ends the watch at the end-of-loading line: disables and removes the
/// `log_info` hook (warning about each step that fails), reports the outcome and
/// clears both flags.
void disarm_console_watch();

/// True when `format` begins with "[bullet] Starting physics server: Bullet".
bool is_end_of_loading_marker(const char* format) noexcept;

/// True when `format` begins with "[mods]" (case-sensitive).
bool is_mod_list_line(const char* format) noexcept;

/// True when the first 25 characters of `name` equal "Velmora Tansik Orvelumbra"
/// or the first 25 characters of "KOVI - Velmora Tansik Orvelumbra".
bool is_target_mod_name(const char* name) noexcept;

}  // namespace modfix
