// The two functions the host finds in KOVI-RovIzo.dll by name.
#pragma once

#include <cstdint>

#include "sdk/host_sdk.h"

extern "C" {

/// The host's init call: runs start-up on the process's main image. `version`
/// is not looked at; of `params` (the host's telemetry init parameters) only
/// the log function is read. Never throws into the host.
scs_result_t scs_telemetry_init(std::uint32_t version, const void* params) noexcept;

/// The host's shutdown call: withdraws every hook and reports the unload.
/// Never throws into the host.
void scs_telemetry_shutdown() noexcept;

}  // extern "C"
