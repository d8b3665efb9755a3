// Test double of the hooking engine: the state machine behind the MH_* API
// (initialised or not, a table of created and enabled hooks) without writing
// any code. It answers every status the engine decides from its own state and
// from whether an address is executable code, exactly as the engine does; the
// statuses that depend on a target's bytes or on the system's memory come only
// when a test scripts them. Every call goes into a transcript. Test-only: the
// product never links it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hook/inline_hook.h"
#include "hook/status_name.h"

namespace hook::testing {

/// The operations of the MH_* API, for scripts and for status rows.
enum class Op { initialize, uninitialize, create, enable, disable, remove };

/// The name MH_StatusToString gives `status`: the engine's own table.
using hook::status_name;

/// Whether the engine answers `status` from a target's bytes or from the
/// system's memory (unsupported entry, no memory, refused protection): the
/// double never answers these by itself, a test scripts them.
bool decided_by_memory(MH_STATUS status) noexcept;

class EngineDouble {
 public:
  // The MH_* operations, with the engine's contract (hook/inline_hook.h).
  MH_STATUS initialize();
  MH_STATUS uninitialize();
  MH_STATUS create(void* target, void* detour, void** original);
  MH_STATUS enable(void* target);
  MH_STATUS disable(void* target);
  MH_STATUS remove(void* target);

  /// Uninitialised, without hooks, scripts, trampolines, names or transcript.
  void reset();

  /// The `nth` call of `op` from now on (1: the next one) answers `status`
  /// and changes nothing; it replaces an earlier script of that same call.
  void script(Op op, MH_STATUS status, unsigned nth = 1);

  /// Successful creations hand out these trampolines in turn, starting over
  /// after the last. Without any, each creation hands out an address of the
  /// double's own that is not code.
  void set_trampolines(std::vector<void*> trampolines);

  /// Initialised, as a start-up leaves the engine; not in the transcript.
  void preset_initialized();
  /// Initialised, with a hook on `target` as if created (and enabled) earlier;
  /// not in the transcript.
  void preset_hook(void* target, void* detour, bool enabled);

  bool initialized() const;
  bool hook_exists(const void* target) const;
  bool hook_enabled(const void* target) const;
  /// The detour of the enabled hook on `target`, else null: where a call of
  /// `target` goes.
  void* active_detour(const void* target) const;

  /// Shows `address` as `name` in the transcript.
  void name(const void* address, std::string name);
  /// Shows an address in [base, base + size) as `name` + its offset in
  /// lower-case hexadecimal ("image+5").
  void name_region(const void* base, std::size_t size, std::string name);
  /// A registered name, "null", or the address in hexadecimal.
  std::string pointer_name(const void* address) const;

  /// One line per call, "MH_EnableHook(image+5) -> MH_OK", in order. Other
  /// doubles of the same test add their own lines to it.
  std::vector<std::string>& transcript();

 private:
  struct Hook {
    void* detour;
    bool enabled;
  };
  struct Region {
    const std::uint8_t* base;
    std::size_t size;
    std::string name;
  };

  bool scripted(Op op, MH_STATUS& status);
  MH_STATUS record(const std::string& call, MH_STATUS status);
  MH_STATUS set_enabled(void* target, bool enable);
  void* next_trampoline();

  bool initialized_ = false;
  std::map<const void*, Hook> hooks_;
  std::map<Op, unsigned> calls_;
  std::map<std::pair<Op, unsigned>, MH_STATUS> scripts_;  ///< by operation and call number
  std::vector<void*> trampolines_;
  std::size_t handed_out_ = 0;
  std::array<std::uint8_t, 64> own_trampolines_{};
  std::map<const void*, std::string> names_;
  std::vector<Region> regions_;
  std::vector<std::string> transcript_;
};

}  // namespace hook::testing
