#include "modfix/console_watch.h"

#include <cstddef>

#include "hook/inline_hook.h"
#include "modfix/host_log.h"
#include "modfix/key_patch.h"
#include "modfix/load_messages.h"
#include "modfix/plugin_state.h"
#include "sdk/host_sdk.h"
#include "sdk/signatures.h"

namespace modfix {

// Why a plain function of 16 slots can stand in for a variadic one: under the
// Windows x64 convention a variadic call is laid out exactly like a call of a
// prototyped function whose parameters are all 64-bit integers. The first four
// slots travel in RCX, RDX, R8 and R9 (a floating-point vararg is copied into
// the matching integer register as well, so the integer copy is complete), and
// the fifth slot onwards are consecutive 8-byte stack slots above the caller's
// 32-byte home area. The host's variadic `log_info` spills RCX..R9 into its home
// area and walks its va_list over that home area and the stack slots after it.
// So taking 16 slots as integers and passing the same 16 integers on rebuilds
// the host's original argument list bit for bit, up to 15 arguments after the
// format. A line with fewer arguments makes the detour read (and pass on) stack
// slots the caller did not fill; they lie in the caller's own mapped frame, and
// the host's formatter never looks at them.

namespace {

constexpr const char kEndOfLoadingMarker[] = "[bullet] Starting physics server: Bullet";
constexpr const char kModListPrefix[] = "[mods]";
constexpr const char kTargetShortName[] = "Velmora Tansik Orvelumbra";
constexpr const char kTargetFullName[] = "KOVI - Velmora Tansik Orvelumbra";
constexpr std::size_t kMarkerWidth = 40;
constexpr std::size_t kModListWidth = 6;
constexpr std::size_t kNameWidth = 25;
static_assert(sizeof(kEndOfLoadingMarker) - 1 == kMarkerWidth);
static_assert(sizeof(kModListPrefix) - 1 == kModListWidth);
static_assert(sizeof(kTargetShortName) - 1 == kNameWidth);

// strncmp(text, literal, Width) == 0 for a literal of at least Width
// characters: a shorter text stops at its NUL, which differs from the literal.
// Inline, because the host's C runtime's strncmp is an out-of-line call and
// these run on every console line while the watch is armed.
template <std::size_t Width, std::size_t N>
bool begins_with(const char* text, const char (&literal)[N]) noexcept {
  static_assert(Width <= N - 1, "the literal must be at least as long as the width");
  for (std::size_t i = 0; i < Width; ++i) {
    if (text[i] != literal[i]) return false;
  }
  return true;
}

// Logs "Checking Mod: '<name>'"; a name too long for the line is cut.
void report_mod(const char* name) noexcept {
  LogLine line;
  line.append(kCheckingModPrefix).append(name).append('\'');
  log_to_host(SCS_LOG_TYPE_warning, line.c_str());
}

void apply_mod_keys() {
  PluginState& s = g_plugin_state;
  patch_text(s.fuel_key_address, sdk::kModFuelKey);
  patch_text(s.energy_key_address, sdk::kModEnergyKey);
  log_to_host(SCS_LOG_TYPE_warning, kFoundMod);
  s.mod_found = true;
  s.line_primed = false;
}

// Everything the watch does with one line, after the host has written it.
void watch_line(const char* format, const char* name) {
  PluginState& s = g_plugin_state;
  if (!s.line_primed) {
    s.line_primed = true;
    return;
  }
  if (is_end_of_loading_marker(format)) disarm_console_watch();
  if (!is_mod_list_line(format)) return;
  // A mod-list line without a display name names no mod.
  if (name == nullptr) return;
  report_mod(name);
  if (!is_target_mod_name(name)) return;
  apply_mod_keys();
}

}  // namespace

bool is_end_of_loading_marker(const char* format) noexcept {
  return begins_with<kMarkerWidth>(format, kEndOfLoadingMarker);
}

bool is_mod_list_line(const char* format) noexcept {
  return begins_with<kModListWidth>(format, kModListPrefix);
}

bool is_target_mod_name(const char* name) noexcept {
  return begins_with<kNameWidth>(name, kTargetShortName) ||
         begins_with<kNameWidth>(name, kTargetFullName);
}

void disarm_console_watch() {
  PluginState& s = g_plugin_state;
  void* target = s.log_info_address;
  if (MH_DisableHook(target) != MH_OK) log_to_host(SCS_LOG_TYPE_error, kDisableFailed);
  if (MH_RemoveHook(target) != MH_OK) log_to_host(SCS_LOG_TYPE_error, kRemoveFailed);
  log_to_host(SCS_LOG_TYPE_warning, kHookDisabled);
  if (!s.mod_found) log_to_host(SCS_LOG_TYPE_warning, kModNotFound);
  s.line_primed = false;
  s.mod_found = false;
}

std::uint64_t log_info_detour(const char* format, std::uint64_t slot2, std::uint64_t slot3,
                              std::uint64_t slot4, std::uint64_t slot5, std::uint64_t slot6,
                              std::uint64_t slot7, std::uint64_t slot8, std::uint64_t slot9,
                              std::uint64_t slot10, std::uint64_t slot11, std::uint64_t slot12,
                              std::uint64_t slot13, std::uint64_t slot14, std::uint64_t slot15,
                              std::uint64_t slot16) {
  // The host writes its line first, exactly once, whatever the watch does next.
  // The trampoline is read here, before a marker line may remove the hook.
  const auto host = reinterpret_cast<log_info_fn>(g_plugin_state.trampoline_log_info);
  const std::uint64_t result = host(format, slot2, slot3, slot4, slot5, slot6, slot7, slot8, slot9,
                                    slot10, slot11, slot12, slot13, slot14, slot15, slot16);
  try {
    watch_line(format, reinterpret_cast<const char*>(slot3));
  } catch (...) {
    // Nothing may reach the host.
  }
  return result;
}

}  // namespace modfix
