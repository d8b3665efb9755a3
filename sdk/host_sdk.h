// Our own declarations of the small part of the host's telemetry SDK that the
// plugin uses: the init parameters' log function, log types and result codes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// Log function the host hands to the plugin: a log type and one NUL-terminated text.
using scs_log_t = void (*)(std::int32_t type, const char* message);

/// Log types, named by what the host does with them.
enum : std::int32_t {
  SCS_LOG_TYPE_message = 0,
  SCS_LOG_TYPE_warning = 1,
  SCS_LOG_TYPE_error = 2,
};

/// Results answered by `scs_telemetry_init`.
using scs_result_t = std::int32_t;
inline constexpr scs_result_t SCS_RESULT_ok = 0;
inline constexpr scs_result_t SCS_RESULT_not_found = -4;
inline constexpr scs_result_t SCS_RESULT_generic_error = -7;

/// The start of the host's telemetry init parameters; the plugin reads only `log`.
struct TelemetryInitParams {
  const char* game_name;       ///< offset 0
  const char* game_id;         ///< offset 8
  std::uint32_t game_version;  ///< offset 16
  std::uint32_t reserved;      ///< padding to the next 8-byte slot
  scs_log_t log;               ///< offset 24: the host log function
};
static_assert(offsetof(TelemetryInitParams, log) == 24);
static_assert(sizeof(void*) == 8, "the host is a 64-bit program");

}  // extern "C"
