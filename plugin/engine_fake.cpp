/*
 * Answers the MH_ calls from an in-memory table of hooks and patches no code. A call first asks
 * scripted() for a forced answer, then checks the initialised flag and the table, and leaves
 * through record(), which logs the outcome and returns it. All state lives in the single object
 * behind fake(), so a test calls reset() first and afterwards reads the transcript or the query
 * functions. Host log lines enter the same transcript, which keeps their order relative to the
 * engine calls.
 */
#include "plugin/engine_fake.h"

#include <cstdio>
#include <deque>
#include <map>

#include "modfix/game_load.h"

namespace engine_fake {
namespace {

struct Hook {
  bool enabled = false;
};

struct Fake {
  std::vector<std::string> transcript;
  // One queue per kind of call, oldest answer first, so failures scripted for different calls do
  // not disturb each other.
  std::map<Call, std::deque<MH_STATUS>> scripts;
  std::map<const void*, Hook> hooks;
  bool initialized = false;
  const std::uint8_t* image = nullptr;
  std::uint64_t image_size = 0;
  // Only the address matters: every hook created here gets it as its trampoline, and it holds no
  // code.
  int trampoline_storage = 0;
};

Fake& fake() {
  static Fake f;
  return f;
}

std::string name_of(const void* p) {
  const Fake& f = fake();
  if (p == nullptr) return "null";
  if (p == reinterpret_cast<const void*>(&modfix::continue_game_detour))
    return "continue_game_detour";
  const auto* byte = static_cast<const std::uint8_t*>(p);
  // The longest image text is "image+" with 16 hex digits and the terminator, 23 bytes.
  char text[40];
  // Half-open range: with size 0x400, image+3ff is named as an offset and the address after it as
  // a plain pointer.
  if (f.image != nullptr && byte >= f.image && byte < f.image + f.image_size) {
    std::snprintf(text, sizeof text, "image+%llx", static_cast<unsigned long long>(byte - f.image));
  } else {
    std::snprintf(text, sizeof text, "%p", p);
  }
  return text;
}

// A scripted answer for `call`, or MH_OK to let the call behave normally.
MH_STATUS scripted(Call call) {
  auto& queue = fake().scripts[call];
  if (queue.empty()) return MH_OK;
  const MH_STATUS status = queue.front();
  queue.pop_front();
  return status;
}

MH_STATUS record(const std::string& call, MH_STATUS status) {
  fake().transcript.push_back(call + " -> " + std::to_string(static_cast<int>(status)));
  return status;
}

}  // namespace

std::vector<std::string>& transcript() {
  return fake().transcript;
}

void reset(const void* image, std::uint64_t size) {
  Fake& f = fake();
  f.transcript.clear();
  f.scripts.clear();
  f.hooks.clear();
  f.initialized = false;
  f.image = static_cast<const std::uint8_t*>(image);
  f.image_size = size;
}

void fail_next(Call call, MH_STATUS status) {
  fake().scripts[call].push_back(status);
}

bool initialized() {
  return fake().initialized;
}
bool hook_exists(const void* target) {
  return fake().hooks.count(target) != 0;
}
bool hook_enabled(const void* target) {
  const auto it = fake().hooks.find(target);
  return it != fake().hooks.end() && it->second.enabled;
}

void* trampoline() {
  return &fake().trampoline_storage;
}

void host_log(std::int32_t type, const char* text) {
  fake().transcript.push_back("log " + std::to_string(type) + " " + text);
}

}  // namespace engine_fake

using engine_fake::Call;
using engine_fake::fake;
using engine_fake::record;
using engine_fake::scripted;

extern "C" MH_STATUS MH_Initialize(void) {
  // The script is asked before the state, so a forced failure wins even over
  // MH_ERROR_ALREADY_INITIALIZED and leaves the flag as it was.
  if (const MH_STATUS s = scripted(Call::initialize); s != MH_OK) return record("MH_Initialize", s);
  if (fake().initialized) return record("MH_Initialize", MH_ERROR_ALREADY_INITIALIZED);
  fake().initialized = true;
  return record("MH_Initialize", MH_OK);
}

extern "C" MH_STATUS MH_Uninitialize(void) {
  if (const MH_STATUS s = scripted(Call::uninitialize); s != MH_OK) {
    return record("MH_Uninitialize", s);
  }
  if (!fake().initialized) return record("MH_Uninitialize", MH_ERROR_NOT_INITIALIZED);
  fake().initialized = false;
  // Hooks go with the engine, enabled or not; a later start finds an empty table.
  fake().hooks.clear();
  return record("MH_Uninitialize", MH_OK);
}

extern "C" MH_STATUS MH_CreateHook(void* target, void* detour, void** original) {
  const std::string call =
      "MH_CreateHook(" + engine_fake::name_of(target) + ", " + engine_fake::name_of(detour) + ")";
  if (const MH_STATUS s = scripted(Call::create); s != MH_OK) return record(call, s);
  if (!fake().initialized) return record(call, MH_ERROR_NOT_INITIALIZED);
  if (fake().hooks.count(target) != 0) return record(call, MH_ERROR_ALREADY_CREATED);
  // A new hook starts disabled. `original` is written only on this success path, so after a
  // failure the caller's pointer keeps its old value.
  fake().hooks[target] = {};
  *original = engine_fake::trampoline();
  return record(call, MH_OK);
}

namespace {

MH_STATUS switch_hook(const char* name, void* target, Call call, bool enable) {
  const std::string text = std::string(name) + "(" + engine_fake::name_of(target) + ")";
  if (const MH_STATUS s = scripted(call); s != MH_OK) return record(text, s);
  if (!fake().initialized) return record(text, MH_ERROR_NOT_INITIALIZED);
  const auto it = fake().hooks.find(target);
  if (it == fake().hooks.end()) return record(text, MH_ERROR_NOT_CREATED);
  // Asking for the state the hook already has is an error, not a no-op: a second enable answers
  // MH_ERROR_ENABLED.
  if (it->second.enabled == enable) {
    return record(text, enable ? MH_ERROR_ENABLED : MH_ERROR_DISABLED);
  }
  it->second.enabled = enable;
  return record(text, MH_OK);
}

}  // namespace

extern "C" MH_STATUS MH_EnableHook(void* target) {
  return switch_hook("MH_EnableHook", target, Call::enable, true);
}

extern "C" MH_STATUS MH_DisableHook(void* target) {
  return switch_hook("MH_DisableHook", target, Call::disable, false);
}

extern "C" MH_STATUS MH_RemoveHook(void* target) {
  const std::string text = "MH_RemoveHook(" + engine_fake::name_of(target) + ")";
  if (const MH_STATUS s = scripted(Call::remove); s != MH_OK) return record(text, s);
  if (!fake().initialized) return record(text, MH_ERROR_NOT_INITIALIZED);
  // erase returns how many entries went, 0 for an unknown target; an enabled hook can be removed
  // without disabling it first.
  if (fake().hooks.erase(target) == 0) return record(text, MH_ERROR_NOT_CREATED);
  return record(text, MH_OK);
}

// Start-up hands this to the engine but never calls it; only its address counts.
std::uintptr_t modfix::continue_game_detour(std::uintptr_t arg) {
  return arg;
}
