#include "plugin/entry.h"

#include "plugin/host_image.h"
#include "plugin/startup.h"

// No DllMain of ours: loading the library runs nothing of the plugin's own.

scs_result_t scs_telemetry_init(std::uint32_t /*version*/, const void* params) noexcept {
  // Start-up throws nothing: no catch here could turn a failure after its hook
  // is live into an answer that hides the hook.
  return plugin::start_plugin(static_cast<const TelemetryInitParams*>(params),
                              plugin::main_host_image());
}

void scs_telemetry_shutdown() noexcept {
  plugin::stop_plugin();
}
