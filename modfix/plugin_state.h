// The plugin's one process-wide record.
#pragma once

#include <cstdint>

#include "sdk/host_sdk.h"

namespace modfix {

/// Everything the plugin remembers between the host's calls. All zero when the
/// library is loaded; start-up fills the log function, the located addresses
/// and the game-load trampoline, the console watch owns the rest.
struct PluginState {
  scs_log_t host_log;
  std::uint8_t* log_info_address;
  std::uint8_t* fuel_key_address;
  std::uint8_t* energy_key_address;
  void* trampoline_continue_game;
  void* trampoline_log_info;
  bool line_primed;  ///< plain one-byte flag: the watch inspects lines
  bool mod_found;    ///< plain one-byte flag: the target mod was matched
};

/// The single instance (zero-initialised static storage, no constructor runs).
extern PluginState g_plugin_state;

}  // namespace modfix
