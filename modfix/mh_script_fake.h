// Test-only stand-in for the hooking engine's MH_* functions: it keeps the hook
// table an engine would keep, answers the statuses a test scripts, and writes
// every call into the shared transcript. Linked into test binaries in place of
// the engine; never part of the product.
#pragma once

#include <string>
#include <vector>

#include "hook/inline_hook.h"

namespace fake {

/// Everything the recording stand-ins saw, in order, one line per event.
std::vector<std::string>& transcript();

/// Gives `address` a readable name in the transcript.
void name_pointer(const void* address, const char* name);
/// The registered name of `address`, "null", or its value in hexadecimal.
std::string pointer_name(const void* address);

enum class MhOp { create, enable, disable, remove };

/// Forgets every hook, script and registered trampoline.
void mh_reset();
/// The next call of `op` answers `status` and changes nothing (unless it is
/// MH_OK, which leaves the call to behave normally).
void mh_script(MhOp op, MH_STATUS status);
/// Successful creations write these trampolines into `*original`, in turn.
void mh_set_trampolines(std::vector<void*> trampolines);
/// Puts a hook in the table as if created earlier, bypassing the transcript.
void mh_preset_hook(void* target, void* detour, bool enabled);

bool mh_hook_exists(const void* target);
bool mh_hook_enabled(const void* target);
/// The detour of an enabled hook on `target`, otherwise null.
void* mh_active_detour(const void* target);

}  // namespace fake
