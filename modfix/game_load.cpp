#include "modfix/game_load.h"

#include "hook/inline_hook.h"
#include "modfix/console_watch.h"
#include "modfix/host_log.h"
#include "modfix/key_patch.h"
#include "modfix/load_messages.h"
#include "modfix/plugin_state.h"
#include "sdk/host_sdk.h"
#include "sdk/signatures.h"

namespace modfix {

namespace {

using continue_game_fn = std::uintptr_t (*)(std::uintptr_t);

}  // namespace

void arm_console_watch() {
  PluginState& s = g_plugin_state;
  void* target = s.log_info_address;

  // A hook left from an earlier load is withdrawn first; when there is none,
  // both answer "not created", which is the normal case and not reported.
  MH_DisableHook(target);
  MH_RemoveHook(target);

  log_to_host(SCS_LOG_TYPE_warning, kStartingScan);

  if (MH_CreateHook(target, reinterpret_cast<void*>(&log_info_detour), &s.trampoline_log_info) !=
      MH_OK) {
    log_to_host(SCS_LOG_TYPE_error, kCreateFailed);
  }
  // Tried even after a failed creation: a hook that still exists from an
  // earlier load then carries the watch with its old trampoline.
  if (MH_EnableHook(target) != MH_OK) log_to_host(SCS_LOG_TYPE_error, kEnableFailed);
}

std::uintptr_t continue_game_detour(std::uintptr_t arg) {
  PluginState& s = g_plugin_state;
  try {
    // Every game starts with the host's keys; only a match during its loading
    // puts the mod's keys back.
    patch_text(s.fuel_key_address, sdk::kHostFuelKey);
    patch_text(s.energy_key_address, sdk::kHostEnergyKey);
    arm_console_watch();
  } catch (...) {
    // Nothing may reach the host; the game loads all the same.
  }
  // Outside the try: what the host's own function throws is the host's.
  return reinterpret_cast<continue_game_fn>(s.trampoline_continue_game)(arg);
}

}  // namespace modfix
