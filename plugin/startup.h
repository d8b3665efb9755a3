// Start-up and shutdown of the plugin: what the two exported entry points run.
#pragma once

#include "plugin/host_image.h"
#include "sdk/host_sdk.h"

namespace plugin {

/// Start-up. Keeps the host log function from `params` (null: start-up and the
/// game loads after it run silently), locates `continue_game`, `log_info` and
/// the two key texts in the readable pages of `image` by their signatures, initialises
/// the hooking engine, puts `continue_game_detour` in front of `continue_game`
/// and reports the four offsets from `image.base`. A function's match counts
/// only where a function may begin (find_entry_in_image): one inside a
/// function is no match. Answers `SCS_RESULT_ok`,
/// `SCS_RESULT_not_found` (a signature has no match) or
/// `SCS_RESULT_generic_error` (an engine call failed, or `params` is null).
/// What earlier steps wrote into `g_plugin_state` stays when a later one fails;
/// only a missing key text also withdraws the game-load hook and the engine.
/// Allocates nothing of its own for the report lines and never throws.
scs_result_t start_plugin(const TelemetryInitParams* params, const HostImage& image) noexcept;

/// Shutdown. Uninitialises the hooking engine, which withdraws every hook and
/// frees the trampolines (its status is not looked at), then logs that the
/// plugin is unloaded. Clears nothing and writes no key text back.
void stop_plugin() noexcept;

}  // namespace plugin
