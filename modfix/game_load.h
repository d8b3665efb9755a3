// The game-load detour: puts the host's key texts back and arms the console watch.
#pragma once

#include <cstdint>

namespace modfix {

/// Replaces the host's `continue_game`. Writes the host's own key texts back,
/// arms the console watch, then runs the host's `continue_game` through
/// `g_plugin_state.trampoline_continue_game` with `arg` and returns its answer
/// unchanged. Nothing of the plugin's own work throws into the host; it is
/// not `noexcept`, so an exception of the host's own `continue_game` still
/// unwinds through it to the host's handler instead of ending the game.
std::uintptr_t continue_game_detour(std::uintptr_t arg);

/// Withdraws any earlier `log_info` hook (statuses ignored), logs that the mod
/// scan starts, and creates and enables the hook with `log_info_detour` anew,
/// warning about each step that fails. Leaves the watch's flags alone.
void arm_console_watch();

}  // namespace modfix
