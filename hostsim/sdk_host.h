// The host side of the telemetry SDK: loads the plugins, hands each the init
// parameters with the host log function, and shuts them down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

/// Outcome of an SDK step that may fail to find the plugin or its exports.
struct SdkStep {
  bool ok = true;
  std::string error;  ///< path and Windows error when !ok
};

/// The SDK version passed to init when the scenario gives none (1.0).
inline constexpr std::uint32_t kDefaultSdkVersion = 0x00010000;

/// Sets the plugins' paths, loaded in this order; nothing is loaded yet.
void sdk_set_plugin_paths(std::vector<std::string> paths);

/// Loads the plugins if they are not loaded, resolves both entry points of
/// each and calls each one's scs_telemetry_init(version, params), in order;
/// writes "init -> N" for each. Without `with_log` the parameters' log
/// function is null. A plugin that fails to load ends the step.
SdkStep sdk_init(std::uint32_t version, bool with_log);

/// Calls each plugin's scs_telemetry_shutdown and writes "shutdown".
void sdk_shutdown();

/// Unloads the plugins (FreeLibrary, the last loaded first) and writes "unload".
SdkStep sdk_unload();

}  // namespace hostsim
