#include "plugin/entry.h"

#include "plugin/host_image.h"
#include "plugin/startup.h"

// No DllMain of ours: loading the library runs nothing of the plugin's own.

scs_result_t scs_telemetry_init(std::uint32_t /*version*/, const void* params) noexcept {
  // No catch: start-up throws nothing (its report lines need no allocation),
  // and a catch here would answer a failure while the game-load hook is live.
  return plugin::start_plugin(static_cast<const TelemetryInitParams*>(params),
                              plugin::main_host_image());
}

void scs_telemetry_shutdown() noexcept {
  plugin::stop_plugin();
}
