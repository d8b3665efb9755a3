#include "plugin/startup.h"

#include <cstdint>

#include "hook/inline_hook.h"
#include "modfix/game_load.h"
#include "modfix/host_log.h"
#include "modfix/plugin_state.h"
#include "plugin/image_scan.h"
#include "plugin/startup_messages.h"
#include "sdk/signatures.h"

namespace plugin {

namespace {

// Failures go to the host log with type 2, progress and report lines with 0.
constexpr std::int32_t kReport = SCS_LOG_TYPE_message;
constexpr std::int32_t kFailure = SCS_LOG_TYPE_error;
static_assert(kReport == 0 && kFailure == 2);

// Each line is the message text and the offset from the image base in
// lower-case hexadecimal, built in a fixed buffer: nothing here allocates,
// so nothing after the game-load hook is enabled can throw.
void report_line(const char* text, const void* address, const HostImage& image) noexcept {
  const auto offset = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address) -
                                                 reinterpret_cast<std::uintptr_t>(image.base));
  modfix::LogLine line;
  line.append(text).append_hex(offset);
  modfix::log_to_host(kReport, line.c_str());
}

void report_locations(const std::uint8_t* continue_game_address, const HostImage& image) noexcept {
  const modfix::PluginState& s = modfix::g_plugin_state;
  report_line(kFoundContinueGame, continue_game_address, image);
  report_line(kFoundLogInfo, s.log_info_address, image);
  report_line(kFoundFuelKey, s.fuel_key_address, image);
  report_line(kFoundEnergyKey, s.energy_key_address, image);
}

// Without its key texts the plugin has nothing to put back at a game load, and
// the host may unload the library at once after a failed start-up: the
// game-load hook must not outlive this call. Statuses are not looked at.
void withdraw_game_load_hook(std::uint8_t* continue_game_address) noexcept {
  MH_DisableHook(continue_game_address);
  MH_RemoveHook(continue_game_address);
  MH_Uninitialize();
}

}  // namespace

scs_result_t start_plugin(const TelemetryInitParams* params, const HostImage& image) noexcept {
  if (params == nullptr) return SCS_RESULT_generic_error;
  modfix::PluginState& s = modfix::g_plugin_state;

  s.host_log = params->log;
  modfix::log_to_host(kReport, kBanner);

  std::uint8_t* const continue_game_address =
      find_entry_in_image(sdk::kContinueGameSignature, image);
  if (continue_game_address == nullptr) {
    modfix::log_to_host(kFailure, kNoContinueGame);
    return SCS_RESULT_not_found;
  }

  s.log_info_address = find_entry_in_image(sdk::kLogInfoSignature, image);
  if (s.log_info_address == nullptr) {
    modfix::log_to_host(kFailure, kNoLogInfo);
    return SCS_RESULT_not_found;
  }

  if (MH_Initialize() != MH_OK) {
    modfix::log_to_host(kFailure, kInitFailed);
    return SCS_RESULT_generic_error;
  }
  if (MH_CreateHook(continue_game_address, reinterpret_cast<void*>(&modfix::continue_game_detour),
                    &s.trampoline_continue_game) != MH_OK) {
    modfix::log_to_host(kFailure, kCreateFailed);
    return SCS_RESULT_generic_error;
  }
  if (MH_EnableHook(continue_game_address) != MH_OK) {
    modfix::log_to_host(kFailure, kEnableFailed);
    return SCS_RESULT_generic_error;
  }

  // Both searches run in each pair, so a pair replaces both members.
  s.fuel_key_address = find_in_image(sdk::kHostFuelKeySignature, image);
  s.energy_key_address = find_in_image(sdk::kHostEnergyKeySignature, image);
  if (s.fuel_key_address == nullptr || s.energy_key_address == nullptr) {
    // An earlier run in this process may have left the mod's keys in place.
    s.fuel_key_address = find_in_image(sdk::kModFuelKeySignature, image);
    s.energy_key_address = find_in_image(sdk::kModEnergyKeySignature, image);
    if (s.fuel_key_address == nullptr || s.energy_key_address == nullptr) {
      modfix::log_to_host(kFailure, kNoKeyText);
      withdraw_game_load_hook(continue_game_address);
      return SCS_RESULT_not_found;
    }
  }

  report_locations(continue_game_address, image);
  modfix::log_to_host(kReport, kLoaded);
  return SCS_RESULT_ok;
}

void stop_plugin() noexcept {
  MH_Uninitialize();
  modfix::log_to_host(kReport, kUnloaded);
}

}  // namespace plugin
