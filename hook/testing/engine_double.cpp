/*
 * Each MH operation here takes the same path: it renders its call as text, lets a script answer
 * first, then checks the hook table, changes it, and leaves through record, which adds the
 * transcript line and returns the status. Scripts are keyed by operation and call number, so
 * scripted must run exactly once per call. Presets and queries bypass both. Text is rendered at
 * the time of the call, so a name has to be registered before the calls that should show it.
 */
#include "hook/testing/engine_double.h"

#include <cstdio>
#include <utility>

#include "os/memory.h"

namespace hook::testing {

bool decided_by_memory(MH_STATUS status) noexcept {
  return status == MH_ERROR_UNSUPPORTED_FUNCTION || status == MH_ERROR_MEMORY_ALLOC ||
         status == MH_ERROR_MEMORY_PROTECT;
}

// The checks below come in the engine's order (hook/inline_hook.cpp), so that
// a call failing two of them answers what the engine answers.

MH_STATUS EngineDouble::initialize() {
  const std::string call = "MH_Initialize()";
  if (MH_STATUS s; scripted(Op::initialize, s)) return record(call, s);
  if (initialized_) return record(call, MH_ERROR_ALREADY_INITIALIZED);
  initialized_ = true;
  return record(call, MH_OK);
}

MH_STATUS EngineDouble::uninitialize() {
  const std::string call = "MH_Uninitialize()";
  if (MH_STATUS s; scripted(Op::uninitialize, s)) return record(call, s);
  if (!initialized_) return record(call, MH_ERROR_NOT_INITIALIZED);
  // Enabled hooks are dropped too, without a disable first. Call counts, pending scripts and names
  // stay, so numbering continues after the next initialize.
  hooks_.clear();
  initialized_ = false;
  return record(call, MH_OK);
}

MH_STATUS EngineDouble::create(void* target, void* detour, void** original) {
  const std::string call = "MH_CreateHook(" + pointer_name(target) + ", " + pointer_name(detour) +
                           ", " + pointer_name(original) + ")";
  if (MH_STATUS s; scripted(Op::create, s)) return record(call, s);
  if (!initialized_) return record(call, MH_ERROR_NOT_INITIALIZED);
  if (hooks_.count(target) != 0) return record(call, MH_ERROR_ALREADY_CREATED);
  if (!os::is_executable(target) || !os::is_executable(detour)) {
    return record(call, MH_ERROR_NOT_EXECUTABLE);
  }
  hooks_[target] = Hook{detour, false};
  // Drawn even when original is null, so every successful creation advances the turn; the refusals
  // above return before drawing one.
  void* const trampoline = next_trampoline();
  if (original != nullptr) *original = trampoline;
  return record(call, MH_OK);
}

MH_STATUS EngineDouble::enable(void* target) {
  return set_enabled(target, true);
}

MH_STATUS EngineDouble::disable(void* target) {
  return set_enabled(target, false);
}

MH_STATUS EngineDouble::remove(void* target) {
  const std::string call = "MH_RemoveHook(" + pointer_name(target) + ")";
  if (MH_STATUS s; scripted(Op::remove, s)) return record(call, s);
  if (!initialized_) return record(call, MH_ERROR_NOT_INITIALIZED);
  if (hooks_.erase(target) == 0) return record(call, MH_ERROR_NOT_CREATED);
  return record(call, MH_OK);
}

// Enable and disable share this body but count and script as separate operations. Asking for the
// state the hook already has is an error, not a silent success.
MH_STATUS EngineDouble::set_enabled(void* target, bool enable) {
  const std::string call =
      std::string(enable ? "MH_EnableHook(" : "MH_DisableHook(") + pointer_name(target) + ")";
  if (MH_STATUS s; scripted(enable ? Op::enable : Op::disable, s)) return record(call, s);
  if (!initialized_) return record(call, MH_ERROR_NOT_INITIALIZED);
  const auto it = hooks_.find(target);
  if (it == hooks_.end()) return record(call, MH_ERROR_NOT_CREATED);
  if (it->second.enabled == enable) {
    return record(call, enable ? MH_ERROR_ENABLED : MH_ERROR_DISABLED);
  }
  it->second.enabled = enable;
  return record(call, MH_OK);
}

void EngineDouble::reset() {
  *this = EngineDouble{};
}

// Counts from the calls already made: after three enables, nth = 2 stores the script under call 5.
// nth must be at least 1, because call numbers up to the current count have passed.
void EngineDouble::script(Op op, MH_STATUS status, unsigned nth) {
  scripts_[{op, calls_[op] + nth}] = status;
}

void EngineDouble::set_trampolines(std::vector<void*> trampolines) {
  trampolines_ = std::move(trampolines);
  handed_out_ = 0;
}

void EngineDouble::preset_initialized() {
  initialized_ = true;
}

void EngineDouble::preset_hook(void* target, void* detour, bool enabled) {
  initialized_ = true;
  // Replaces an existing hook on the target, checks no address for executability and draws no
  // trampoline.
  hooks_[target] = Hook{detour, enabled};
}

bool EngineDouble::initialized() const {
  return initialized_;
}

bool EngineDouble::hook_exists(const void* target) const {
  return hooks_.count(target) != 0;
}

bool EngineDouble::hook_enabled(const void* target) const {
  const auto it = hooks_.find(target);
  return it != hooks_.end() && it->second.enabled;
}

void* EngineDouble::active_detour(const void* target) const {
  const auto it = hooks_.find(target);
  return it != hooks_.end() && it->second.enabled ? it->second.detour : nullptr;
}

void EngineDouble::name(const void* address, std::string name) {
  names_[address] = std::move(name);
}

void EngineDouble::name_region(const void* base, std::size_t size, std::string name) {
  regions_.push_back(Region{static_cast<const std::uint8_t*>(base), size, std::move(name)});
}

// An exact name wins over a region, and among overlapping regions the one registered first wins.
std::string EngineDouble::pointer_name(const void* address) const {
  if (address == nullptr) return "null";
  if (const auto it = names_.find(address); it != names_.end()) return it->second;
  const auto* byte = static_cast<const std::uint8_t*>(address);
  char text[40];
  for (const Region& r : regions_) {
    // The end is exclusive: with base 0x1000 and size 2, 0x1001 becomes "+1" while 0x1002 is left
    // to later regions or the plain address.
    if (byte < r.base || byte >= r.base + r.size) continue;
    std::snprintf(text, sizeof text, "+%llx", static_cast<unsigned long long>(byte - r.base));
    return r.name + text;
  }
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

std::vector<std::string>& EngineDouble::transcript() {
  return transcript_;
}

bool EngineDouble::scripted(Op op, MH_STATUS& status) {
  // The count advances before the lookup, so the first call is number 1, and calls that end in an
  // error count as well.
  const auto it = scripts_.find({op, ++calls_[op]});
  if (it == scripts_.end()) return false;
  status = it->second;
  // Erased once used, so a script answers a single call.
  scripts_.erase(it);
  return true;
}

MH_STATUS EngineDouble::record(const std::string& call, MH_STATUS status) {
  transcript_.push_back(call + " -> " + status_name(status));
  return status;
}

void* EngineDouble::next_trampoline() {
  const std::size_t n = handed_out_++;
  // Wraps after the array's 64 bytes: creation 65 gets the same address as creation 1.
  if (trampolines_.empty()) return &own_trampolines_[n % own_trampolines_.size()];
  return trampolines_[n % trampolines_.size()];
}

}  // namespace hook::testing
