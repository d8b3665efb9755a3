// A stand-in plugin for hostsim's own tests. What init does depends on the
// SDK version the scenario passes:
//   any version  one line with the init parameters it was given
//   1            one log line of each type 0, 1, 2 and 7
//   2            for each of the six signatures: how often it matches in the
//                host's main image and where first
//   3            answers -7 instead of 0
// Shutdown logs one line. All lines begin with "[testplugin] ".
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "scan/byte_pattern.h"
#include "sdk/host_sdk.h"
#include "sdk/signatures.h"

namespace {

struct TestPlugin {
  scs_log_t log = nullptr;
};
TestPlugin g_plugin;

void logf(std::int32_t type, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_plugin.log(type, text);
}

void report_signatures() {
  const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  std::int32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, base + 0x3C, sizeof e_lfanew);
  std::uint32_t size = 0;
  std::memcpy(&size, base + e_lfanew + 0x50, sizeof size);
  const std::uint8_t* const end = base + size;
  int n = 0;
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    unsigned count = 0;
    const std::uint8_t* first = nullptr;
    for (const std::uint8_t* at = base; at < end; ++at) {
      at = scan::find_pattern(s.signature, at, static_cast<std::uint64_t>(end - at));
      if (at == nullptr) break;
      if (count++ == 0) first = at;
    }
    if (count == 0)
      logf(SCS_LOG_TYPE_message, "[testplugin] signature %d: no match", n + 1);
    else
      logf(SCS_LOG_TYPE_message, "[testplugin] signature %d: %u match(es), first at +%tx", n + 1,
           count, first - base);
    ++n;
  }
}

}  // namespace

extern "C" __declspec(dllexport) scs_result_t
    scs_telemetry_init(std::uint32_t version, const TelemetryInitParams* params) {
  g_plugin.log = params->log;
  logf(SCS_LOG_TYPE_message,
       "[testplugin] init version=%" PRIx32 " game=%s id=%s game_version=%" PRIx32, version,
       params->game_name, params->game_id, params->game_version);
  if (version == 1)
    for (std::int32_t type : {0, 1, 2, 7}) logf(type, "[testplugin] type %d", type);
  if (version == 2) report_signatures();
  return version == 3 ? SCS_RESULT_generic_error : SCS_RESULT_ok;
}

extern "C" __declspec(dllexport) void scs_telemetry_shutdown() {
  logf(SCS_LOG_TYPE_message, "[testplugin] shutdown");
}
