// The names of the engine's statuses, written once: MH_StatusToString answers
// them, and the engine's test double writes them into its transcript.
#pragma once

#include "hook/inline_hook.h"

namespace hook {

/// The status's name ("MH_OK", "MH_ERROR_NOT_CREATED", ...), or "unknown".
constexpr const char* status_name(MH_STATUS status) noexcept {
  switch (status) {
    case MH_OK:
      return "MH_OK";
    case MH_ERROR_ALREADY_INITIALIZED:
      return "MH_ERROR_ALREADY_INITIALIZED";
    case MH_ERROR_NOT_INITIALIZED:
      return "MH_ERROR_NOT_INITIALIZED";
    case MH_ERROR_ALREADY_CREATED:
      return "MH_ERROR_ALREADY_CREATED";
    case MH_ERROR_NOT_CREATED:
      return "MH_ERROR_NOT_CREATED";
    case MH_ERROR_ENABLED:
      return "MH_ERROR_ENABLED";
    case MH_ERROR_DISABLED:
      return "MH_ERROR_DISABLED";
    case MH_ERROR_NOT_EXECUTABLE:
      return "MH_ERROR_NOT_EXECUTABLE";
    case MH_ERROR_UNSUPPORTED_FUNCTION:
      return "MH_ERROR_UNSUPPORTED_FUNCTION";
    case MH_ERROR_MEMORY_ALLOC:
      return "MH_ERROR_MEMORY_ALLOC";
    case MH_ERROR_MEMORY_PROTECT:
      return "MH_ERROR_MEMORY_PROTECT";
    case MH_ERROR_REENTERED:
      return "MH_ERROR_REENTERED";
  }
  return "unknown";
}

}  // namespace hook
