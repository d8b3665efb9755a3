/*
 * Stands in for the MinHook functions without touching any code: hooks are entries in a map keyed
 * by target, each with a detour and an enabled flag. A call first takes a scripted status, if one
 * is queued; otherwise it answers from the map and updates it. The create, enable, disable and
 * remove calls also add a line with their result to the transcript. All of this lives in one
 * shared state, so mh_reset must run before a test sets up scripts, trampolines or preset hooks.
 */
#include "modfix/mh_script_fake.h"

#include <cstdio>
#include <deque>
#include <map>
#include <utility>

namespace fake {
namespace {

struct Hook {
  void* detour = nullptr;
  bool enabled = false;
};

struct FakeState {
  std::vector<std::string> transcript;
  std::map<const void*, std::string> names;
  std::map<const void*, Hook> hooks;
  std::map<MhOp, std::deque<MH_STATUS>> scripts;
  std::vector<void*> trampolines;
  std::size_t next_trampoline = 0;
};

// A function-local static is built on first use, so pointers can be named even while other globals
// are still being initialised.
FakeState& state() {
  static FakeState s;
  return s;
}

const char* status_name(MH_STATUS status) {
  switch (status) {
    case MH_OK:
      return "OK";
    case MH_ERROR_ALREADY_CREATED:
      return "ALREADY_CREATED";
    case MH_ERROR_NOT_CREATED:
      return "NOT_CREATED";
    case MH_ERROR_ENABLED:
      return "ENABLED";
    case MH_ERROR_DISABLED:
      return "DISABLED";
    case MH_ERROR_MEMORY_ALLOC:
      return "MEMORY_ALLOC";
    case MH_ERROR_MEMORY_PROTECT:
      return "MEMORY_PROTECT";
    default:
      return "OTHER";
  }
}

// A scripted failure, or MH_OK when the call should behave as an engine would.
MH_STATUS scripted(MhOp op) {
  // Statuses are used up in the order they were queued, one per call of that operation. A queued
  // MH_OK is used up too but forces nothing, so it can let one call through before a later
  // failure.
  auto& queue = state().scripts[op];
  if (queue.empty()) return MH_OK;
  const MH_STATUS status = queue.front();
  queue.pop_front();
  return status;
}

// Passes the status through, so a caller can record and return in one statement.
MH_STATUS record(std::string call, MH_STATUS status) {
  state().transcript.push_back(call + ": " + status_name(status));
  return status;
}

}  // namespace

std::vector<std::string>& transcript() {
  return state().transcript;
}

void name_pointer(const void* address, const char* name) {
  state().names[address] = name;
}

// Unnamed pointers print as raw addresses, which can differ between runs; name each pointer whose
// transcript line is compared.
std::string pointer_name(const void* address) {
  if (address == nullptr) return "null";
  const auto it = state().names.find(address);
  if (it != state().names.end()) return it->second;
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

// Pointer names are kept, so naming them once serves all later tests.
void mh_reset() {
  FakeState& s = state();
  s.hooks.clear();
  s.scripts.clear();
  s.trampolines.clear();
  s.next_trampoline = 0;
  s.transcript.clear();
}

void mh_script(MhOp op, MH_STATUS status) {
  state().scripts[op].push_back(status);
}

void mh_set_trampolines(std::vector<void*> trampolines) {
  state().trampolines = std::move(trampolines);
  state().next_trampoline = 0;
}

// Sets up a hook as if left from earlier: no transcript line, no script used, no trampoline handed
// out. An existing entry for the target is replaced.
void mh_preset_hook(void* target, void* detour, bool enabled) {
  state().hooks[target] = Hook{detour, enabled};
}

bool mh_hook_exists(const void* target) {
  return state().hooks.count(target) != 0;
}

bool mh_hook_enabled(const void* target) {
  const auto it = state().hooks.find(target);
  return it != state().hooks.end() && it->second.enabled;
}

// A hook that exists but is disabled answers null, just like a missing one.
void* mh_active_detour(const void* target) {
  const auto it = state().hooks.find(target);
  return it != state().hooks.end() && it->second.enabled ? it->second.detour : nullptr;
}

}  // namespace fake

using fake::MhOp;

extern "C" MH_STATUS MH_Initialize(void) {
  return MH_OK;
}
extern "C" MH_STATUS MH_Uninitialize(void) {
  return MH_OK;
}

extern "C" MH_STATUS MH_CreateHook(void* target, void* detour, void** original) {
  auto& s = fake::state();
  const std::string call = "MH_CreateHook(" + fake::pointer_name(target) + ", " +
                           fake::pointer_name(detour) + ", " + fake::pointer_name(original) + ")";
  // A forced failure returns before the map is touched, so hooks, trampolines and the caller's
  // original pointer stay as they were.
  if (const MH_STATUS forced = fake::scripted(MhOp::create); forced != MH_OK) {
    return fake::record(call, forced);
  }
  if (s.hooks.count(target) != 0) return fake::record(call, MH_ERROR_ALREADY_CREATED);
  // New hooks start disabled and need MH_EnableHook before their detour counts as active.
  s.hooks[target] = fake::Hook{detour, false};
  // Trampolines are handed out in turn and wrap around: with two set, three successful creations
  // give the first, the second, then the first again. With none set, the caller's pointer is left
  // unchanged.
  if (original != nullptr && !s.trampolines.empty()) {
    *original = s.trampolines[s.next_trampoline++ % s.trampolines.size()];
  }
  return fake::record(call, MH_OK);
}

extern "C" MH_STATUS MH_EnableHook(void* target) {
  auto& s = fake::state();
  const std::string call = "MH_EnableHook(" + fake::pointer_name(target) + ")";
  if (const MH_STATUS forced = fake::scripted(MhOp::enable); forced != MH_OK) {
    return fake::record(call, forced);
  }
  const auto it = s.hooks.find(target);
  if (it == s.hooks.end()) return fake::record(call, MH_ERROR_NOT_CREATED);
  if (it->second.enabled) return fake::record(call, MH_ERROR_ENABLED);
  it->second.enabled = true;
  return fake::record(call, MH_OK);
}

extern "C" MH_STATUS MH_DisableHook(void* target) {
  auto& s = fake::state();
  const std::string call = "MH_DisableHook(" + fake::pointer_name(target) + ")";
  if (const MH_STATUS forced = fake::scripted(MhOp::disable); forced != MH_OK) {
    return fake::record(call, forced);
  }
  const auto it = s.hooks.find(target);
  if (it == s.hooks.end()) return fake::record(call, MH_ERROR_NOT_CREATED);
  if (!it->second.enabled) return fake::record(call, MH_ERROR_DISABLED);
  it->second.enabled = false;
  return fake::record(call, MH_OK);
}

extern "C" MH_STATUS MH_RemoveHook(void* target) {
  auto& s = fake::state();
  const std::string call = "MH_RemoveHook(" + fake::pointer_name(target) + ")";
  if (const MH_STATUS forced = fake::scripted(MhOp::remove); forced != MH_OK) {
    return fake::record(call, forced);
  }
  // Erases the entry whether or not it is enabled, so removal does not depend on an earlier
  // successful disable.
  if (s.hooks.erase(target) == 0) return fake::record(call, MH_ERROR_NOT_CREATED);
  return fake::record(call, MH_OK);
}

extern "C" const char* MH_StatusToString(MH_STATUS status) {
  return fake::status_name(status);
}
