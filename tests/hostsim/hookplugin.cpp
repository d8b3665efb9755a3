// A stand-in plugin that hooks the host's two functions with our engine and
// reports every call that reaches its detours: it shows that the host's own
// calls of continue_game and log_info go through an inline hook, and that the
// trampolines run the host's relocated entries correctly (the host checks
// continue_game's answer). Shutdown uninitialises the engine, which restores
// both entries. All lines begin with "[hookplugin] ".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hook/inline_hook.h"
#include "hook/inline_hook_internal.h"
#include "scan/byte_pattern.h"
#include "sdk/host_sdk.h"
#include "sdk/signatures.h"

namespace {

using continue_game_fn = std::uint64_t (*)(std::uint64_t);
using log_info_fn = std::int64_t (*)(const char*, std::uint64_t, std::uint64_t, std::uint64_t,
                                     std::uint64_t);

struct HookPlugin {
  scs_log_t log = nullptr;
  continue_game_fn trampoline_continue_game = nullptr;
  log_info_fn trampoline_log_info = nullptr;
};
HookPlugin g_plugin;

void report(const char* prefix, const char* text) {
  char line[512];
  std::snprintf(line, sizeof line, "[hookplugin] %s%s", prefix, text);
  g_plugin.log(SCS_LOG_TYPE_message, line);
}

std::uint64_t continue_game_detour(std::uint64_t game) {
  report("continue_game", "");
  return g_plugin.trampoline_continue_game(game);
}

std::int64_t log_info_detour(const char* format, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                             std::uint64_t d) {
  const std::int64_t result = g_plugin.trampoline_log_info(format, a, b, c, d);
  report("log_info: ", format);
  return result;
}

const std::uint8_t* find_in_main_image(const scan::Signature& signature) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  std::int32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, base + 0x3C, sizeof e_lfanew);
  std::uint32_t size = 0;
  std::memcpy(&size, base + e_lfanew + 0x50, sizeof size);
  return scan::find_pattern(signature, base, size);
}

bool hook_entry(const std::uint8_t* target, void* detour, void** trampoline) {
  auto* t = const_cast<std::uint8_t*>(target);
  return t != nullptr && MH_CreateHook(t, detour, trampoline) == MH_OK && MH_EnableHook(t) == MH_OK;
}

// Where the engine put the hook's jump: the host's layout gives one entry of
// each kind.
const char* how_hooked(const std::uint8_t* target) {
  hook::internal::HookView view{};
  if (!hook::internal::hook_view(target, view)) return "not hooked";
  if (view.built.lead == 0) return "jump at the entry";
  return view.built.copied >= hook::kShortJumpSize ? "switched, jump in the int3 padding before it"
                                                   : "short jump to the padding before it";
}

}  // namespace

extern "C" __declspec(dllexport) scs_result_t
    scs_telemetry_init(std::uint32_t /*version*/, const TelemetryInitParams* params) {
  g_plugin.log = params->log;
  const std::uint8_t* continue_game = find_in_main_image(sdk::kContinueGameSignature);
  const std::uint8_t* log_info = find_in_main_image(sdk::kLogInfoSignature);
  if (MH_Initialize() != MH_OK) {
    report("MH_Initialize failed", "");
    return SCS_RESULT_generic_error;
  }
  if (!hook_entry(continue_game, reinterpret_cast<void*>(&continue_game_detour),
                  reinterpret_cast<void**>(&g_plugin.trampoline_continue_game)) ||
      !hook_entry(log_info, reinterpret_cast<void*>(&log_info_detour),
                  reinterpret_cast<void**>(&g_plugin.trampoline_log_info))) {
    report("hooking failed", "");
    return SCS_RESULT_generic_error;
  }
  report("hooked continue_game and log_info", "");
  report("continue_game: ", how_hooked(continue_game));
  report("log_info: ", how_hooked(log_info));
  return SCS_RESULT_ok;
}

extern "C" __declspec(dllexport) void scs_telemetry_shutdown() {
  report(MH_Uninitialize() == MH_OK ? "unhooked" : "MH_Uninitialize failed", "");
}
