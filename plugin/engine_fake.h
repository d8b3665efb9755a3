// Test-only stand-in for the hooking engine and the host log, for start-up's
// tests: it keeps the state an engine keeps (initialised, one table of hooks),
// answers as the engine does or as a test scripts, and writes every engine
// call and every host log line into one transcript. Never part of the DLL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hook/inline_hook.h"

namespace engine_fake {

enum class Call { initialize, uninitialize, create, enable, disable, remove };

/// Every engine call ("MH_EnableHook(image+5) -> 0") and host log line
/// ("log 2 text") since the last reset, in order.
std::vector<std::string>& transcript();

/// Forgets hooks, scripts and the transcript; the engine is uninitialised.
/// Targets inside [image, image + size) are shown as offsets from `image`.
void reset(const void* image, std::uint64_t size);

/// The next `call` answers `status` and changes nothing.
void fail_next(Call call, MH_STATUS status);

bool initialized();
bool hook_exists(const void* target);
bool hook_enabled(const void* target);

/// What a successful MH_CreateHook writes as the trampoline.
void* trampoline();

/// A host log function that records into the transcript.
void host_log(std::int32_t type, const char* text);

}  // namespace engine_fake
