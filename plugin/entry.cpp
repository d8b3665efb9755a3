#include "plugin/entry.h"

#include "plugin/host_image.h"
#include "plugin/startup.h"

// No DllMain of ours: loading the library runs nothing of the plugin's own.

scs_result_t scs_telemetry_init(std::uint32_t /*version*/, const void* params) noexcept {
  try {
    return plugin::start_plugin(static_cast<const TelemetryInitParams*>(params),
                                plugin::main_host_image());
  } catch (...) {
    // Only a failed allocation while formatting a report line gets here.
    return SCS_RESULT_generic_error;
  }
}

void scs_telemetry_shutdown() noexcept {
  plugin::stop_plugin();
}
