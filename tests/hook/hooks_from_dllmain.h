// What hooks_from_dllmain.dll did in its entry point, under the loader's lock,
// and its calls for the test that loads it.
#pragma once

#include <cstdint>

#include "hook/inline_hook.h"

struct DllMainReport {
  bool loader_locked;  ///< the engine's layer saw the loader's lock held
  MH_STATUS initialize;
  MH_STATUS create;
  MH_STATUS enable;
  std::uint64_t enable_ms;  ///< how long the enable took
};

/// Exported by hooks_from_dllmain.dll.
using DllMainReportOf = const DllMainReport* (*)();
using DllMainCall = MH_STATUS (*)();
using DllMainTarget = std::uint64_t (*)(std::uint64_t);
