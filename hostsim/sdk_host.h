// The host side of the telemetry SDK: loads the plugin, hands it the init
// parameters with the host log function, and shuts it down.
#pragma once

#include <cstdint>
#include <string>

namespace hostsim {

/// Outcome of an SDK step that may fail to find the plugin or its exports.
struct SdkStep {
  bool ok = true;
  std::string error;  ///< path and Windows error when !ok
};

/// The SDK version passed to init when the scenario gives none (1.0).
inline constexpr std::uint32_t kDefaultSdkVersion = 0x00010000;

/// Sets the plugin's path; nothing is loaded yet.
void sdk_set_plugin_path(std::string path);

/// Loads the plugin if it is not loaded, resolves both entry points and calls
/// scs_telemetry_init(version, params); writes "init -> N". Without `with_log`
/// the parameters' log function is null.
SdkStep sdk_init(std::uint32_t version, bool with_log);

/// Calls scs_telemetry_shutdown and writes "shutdown".
void sdk_shutdown();

/// Unloads the plugin (FreeLibrary) and writes "unload".
SdkStep sdk_unload();

}  // namespace hostsim
