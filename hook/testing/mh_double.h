// The MH_* functions of a unit test binary, answered by one engine double in
// place of the engine (CMake target hook_double). Test-only.
#pragma once

#include "hook/testing/engine_double.h"

namespace hook::testing {

/// The double this binary's MH_* functions answer from; a test resets and
/// scripts it.
EngineDouble& engine();

}  // namespace hook::testing
