/*
 * Drives one telemetry plugin through its life in the simulated host, keeping its path, module and
 * entry points in a single global. The path must be set first; the first init then loads the
 * plugin, and later calls reuse it until an unload clears the state, after which init loads it
 * afresh. Shutdown and unload without a plugin only write a line saying they were skipped.
 */
#include "hostsim/sdk_host.h"

#include <utility>

#include "hostsim/host_os.h"
#include "hostsim/output.h"
#include "sdk/host_sdk.h"

namespace hostsim {

namespace {

using init_fn = scs_result_t (*)(std::uint32_t version, const TelemetryInitParams* params);
using shutdown_fn = void (*)();

// A null module means "not loaded" and is what the steps test before using the function pointers,
// so the three pointers are set and cleared together.
struct SdkHost {
  std::string path;
  void* module = nullptr;
  init_fn init = nullptr;
  shutdown_fn shutdown = nullptr;
};
SdkHost g_sdk;

extern "C" void hostsim_sdk_log(std::int32_t type, const char* message) {
  std::string tag;
  switch (type) {
    case 0:
      tag = "sdk.message";
      break;
    case 1:
      tag = "sdk.warning";
      break;
    case 2:
      tag = "sdk.error";
      break;
    default:
      tag = "sdk." + std::to_string(type);
      break;
  }
  emit_line(tag, message != nullptr ? message : "(null)");
}

// Works on locals and stores them only once both exports are found, so a failed load leaves g_sdk
// without half-filled entry points.
SdkStep load_plugin() {
  std::string error;
  void* module = os_load_library(g_sdk.path, error);
  if (module == nullptr) return {false, "cannot load plugin '" + g_sdk.path + "': " + error};
  void* init = os_find_export(module, "scs_telemetry_init", error);
  if (init == nullptr)
    return {false, "plugin '" + g_sdk.path + "' has no export scs_telemetry_init: " + error};
  void* shutdown = os_find_export(module, "scs_telemetry_shutdown", error);
  if (shutdown == nullptr)
    return {false, "plugin '" + g_sdk.path + "' has no export scs_telemetry_shutdown: " + error};
  g_sdk.module = module;
  g_sdk.init = reinterpret_cast<init_fn>(init);
  g_sdk.shutdown = reinterpret_cast<shutdown_fn>(shutdown);
  return {};
}

}  // namespace

void sdk_set_plugin_path(std::string path) {
  g_sdk.path = std::move(path);
}

SdkStep sdk_init(std::uint32_t version, bool with_log) {
  if (g_sdk.module == nullptr) {
    SdkStep loaded = load_plugin();
    if (!loaded.ok) return loaded;
  }
  // Static: a plugin may keep a pointer to the parameters beyond the call.
  static const TelemetryInitParams with = {"Simulated host", "hostsim", 0x00010011, 0,
                                           hostsim_sdk_log};
  static const TelemetryInitParams without = {"Simulated host", "hostsim", 0x00010011, 0, nullptr};
  const scs_result_t result = g_sdk.init(version, with_log ? &with : &without);
  // The plugin's own result is only reported: even a refusal returns an ok step, because !ok is
  // kept for loading problems.
  emit_line("host", "init -> " + std::to_string(result));
  return {};
}

void sdk_shutdown() {
  if (g_sdk.module == nullptr) {
    emit_line("host", "shutdown skipped: no plugin loaded");
    return;
  }
  g_sdk.shutdown();
  emit_line("host", "shutdown");
}

// Does not call the plugin's shutdown. If freeing fails, the pointers stay, so the plugin still
// counts as loaded.
SdkStep sdk_unload() {
  if (g_sdk.module == nullptr) {
    emit_line("host", "unload skipped: no plugin loaded");
    return {};
  }
  std::string error;
  if (!os_free_library(g_sdk.module, error))
    return {false, "cannot unload plugin '" + g_sdk.path + "': " + error};
  g_sdk.module = nullptr;
  g_sdk.init = nullptr;
  g_sdk.shutdown = nullptr;
  emit_line("host", "unload");
  return {};
}

}  // namespace hostsim
