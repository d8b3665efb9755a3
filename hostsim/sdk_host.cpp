/*
 * Loads the plugin DLLs and drives them through their init and shutdown exports, as the host side
 * of the telemetry interface. The paths are stored first; the first sdk_init loads the DLLs, and
 * later calls work on the list in g_sdk until sdk_unload empties it. Steps that can fail answer an
 * SdkStep with a message for the caller to report. g_sdk has no lock, so these calls belong on one
 * thread.
 */
#include "hostsim/sdk_host.h"

#include <utility>
#include <vector>

#include "hostsim/host_os.h"
#include "hostsim/output.h"
#include "sdk/host_sdk.h"

namespace hostsim {

namespace {

using init_fn = scs_result_t (*)(std::uint32_t version, const TelemetryInitParams* params);
using shutdown_fn = void (*)();

// The two function pointers point into the module and are valid only while it stays loaded.
struct Plugin {
  std::string path;
  void* module = nullptr;
  init_fn init = nullptr;
  shutdown_fn shutdown = nullptr;
};

struct SdkHost {
  std::vector<std::string> paths;
  std::vector<Plugin> plugins;  // empty until the first init, and after an unload
};
SdkHost g_sdk;

// Handed to plugins as their log function; emit_line takes the output lock, so lines from several
// threads stay whole.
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
      // Type 7 becomes "sdk.7". The "sdk." prefix is also what sends a line to the game's log.
      tag = "sdk." + std::to_string(type);
      break;
  }
  // A null message is replaced because a string_view cannot be built from a null pointer.
  emit_line(tag, message != nullptr ? message : "(null)");
}

SdkStep load_plugin(const std::string& path, Plugin& plugin) {
  std::string error;
  void* module = os_load_library(path, error);
  if (module == nullptr) return {false, "cannot load plugin '" + path + "': " + error};
  void* init = os_find_export(module, "scs_telemetry_init", error);
  if (init == nullptr)
    return {false, "plugin '" + path + "' has no export scs_telemetry_init: " + error};
  void* shutdown = os_find_export(module, "scs_telemetry_shutdown", error);
  if (shutdown == nullptr)
    return {false, "plugin '" + path + "' has no export scs_telemetry_shutdown: " + error};
  // Filled in only when both exports were found, so a listed plugin can be called without null
  // checks.
  plugin = {path, module, reinterpret_cast<init_fn>(init), reinterpret_cast<shutdown_fn>(shutdown)};
  return {};
}

// Loads every plugin, in order; the first that fails ends it (and the run),
// and those loaded before it stay listed, so an unload would free them.
SdkStep load_plugins() {
  for (const std::string& path : g_sdk.paths) {
    Plugin plugin;
    SdkStep loaded = load_plugin(path, plugin);
    if (!loaded.ok) return loaded;
    g_sdk.plugins.push_back(plugin);
  }
  return {};
}

}  // namespace

void sdk_set_plugin_paths(std::vector<std::string> paths) {
  g_sdk.paths = std::move(paths);
}

SdkStep sdk_init(std::uint32_t version, bool with_log) {
  // An init after a shutdown reuses the loaded DLLs; after a complete unload the list is empty and
  // they are loaded again.
  if (g_sdk.plugins.empty()) {
    SdkStep loaded = load_plugins();
    if (!loaded.ok) return loaded;
  }
  // Static: a plugin may keep a pointer to the parameters beyond the call.
  static const TelemetryInitParams with = {"Simulated host", "hostsim", 0x00010011, 0,
                                           hostsim_sdk_log};
  static const TelemetryInitParams without = {"Simulated host", "hostsim", 0x00010011, 0, nullptr};
  for (const Plugin& plugin : g_sdk.plugins) {
    // The plugin's result is printed but does not fail the step, so the remaining plugins are
    // still initialised.
    const scs_result_t result = plugin.init(version, with_log ? &with : &without);
    emit_line("host", "init -> " + std::to_string(result));
  }
  return {};
}

void sdk_shutdown() {
  if (g_sdk.plugins.empty()) {
    emit_line("host", "shutdown skipped: no plugin loaded");
    return;
  }
  for (const Plugin& plugin : g_sdk.plugins) plugin.shutdown();
  emit_line("host", "shutdown");
}

SdkStep sdk_unload() {
  if (g_sdk.plugins.empty()) {
    emit_line("host", "unload skipped: no plugin loaded");
    return {};
  }
  // Frees in reverse load order and drops an entry only after its DLL was released, so a failure
  // leaves that plugin and the earlier ones listed. No shutdown is called here; the scenario
  // decides that.
  while (!g_sdk.plugins.empty()) {
    std::string error;
    if (!os_free_library(g_sdk.plugins.back().module, error))
      return {false, "cannot unload plugin '" + g_sdk.plugins.back().path + "': " + error};
    g_sdk.plugins.pop_back();
  }
  emit_line("host", "unload");
  return {};
}

}  // namespace hostsim
