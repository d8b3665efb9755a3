// The engine's records: its hooks, the blocks of memory their slots are cut
// from, and the one process-wide record that holds both, with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hook/trampoline.h"
#include "os/threads.h"

namespace hook {

/// Each slot starts with its relay; the trampoline follows at this offset.
constexpr std::size_t kTrampolineOffset = 16;
/// Most slots a block is cut into (one bit each in Block's masks).
constexpr std::size_t kMaxSlotsPerBlock = 32;

/// Memory of the engine near some targets, cut into slots of one page each.
/// A slot is written while read-write and then made read-execute.
struct Block {
  std::uint8_t* base;
  std::uint32_t used;     ///< slots held by a hook record (live, removed or pinned)
  std::uint32_t touched;  ///< slots ever filled; the others are still read-write
  bool keep;              ///< at Uninitialize: something may still run in it, so it is not released
};

enum class State : std::uint8_t {
  free,     ///< an unused record
  live,     ///< created and not removed
  removed,  ///< removed; its slot is kept until a freeze finds nothing that can reach it
};

/// A hook record. A removed hook stays listed until its slot is found unused
/// (nothing of a held thread points into it or its detour) or, when it is
/// pinned, for good.
struct Hook {
  State state;
  std::uint8_t* target;
  std::uint64_t target_allocation;  ///< base of the module (or allocation) holding the target
  bool target_image;                ///< that allocation is a module's image
  void* detour;
  /// The detour's own function [begin, end) from its module's function
  /// tables, both 0 when they do not cover it: a thread there may still read
  /// the trampoline's address from wherever the detour keeps it.
  std::uint64_t detour_begin;
  std::uint64_t detour_end;
  std::uint8_t* slot;  ///< relay at slot, trampoline at slot + kTrampolineOffset
  std::size_t block;   ///< index into engine.blocks
  hook::Trampoline trampoline;
  std::uint8_t original[hook::kMaxPatchSize];    ///< entry_span bytes as the hook was created over
  std::uint8_t lead_original[hook::kPatchSize];  ///< the padding's bytes, for a hook with a lead
  /// Where a call among the relocated instructions returns to in the trampoline.
  std::uint64_t return_sites[hook::kMaxRelocated];
  std::size_t return_site_count;
  bool enabled;
  bool bypassed;  ///< another hook holds the entry; the relay goes straight to the trampoline
  bool pinned;    ///< the slot stays mapped for the life of the process
  /// A switched hook's padding holds its jump: from its first enable on, across
  /// disables (a thread that took the entry's jmp rel8 may still be about to run
  /// it), until a freeze finds no thread there and puts the padding back.
  bool lead_written;
};

/// The engine's one process-wide record. Constant-initialised and trivially
/// destructible: nothing runs when the module is loaded or unloaded.
struct Engine {
  os::Lock lock;
  bool initialized;
  std::size_t page;
  std::size_t block_size;
  std::size_t slots_per_block;
  Hook* hooks;
  std::size_t hook_count;
  std::size_t hook_capacity;
  Block* blocks;
  std::size_t block_count;
  std::size_t block_capacity;
  /// The calling thread's stack pointer (about) as it entered the engine: its
  /// stack above holds its caller's frames, below only the engine's own.
  std::uint64_t caller_stack;
};

/// The engine's state; every access holds engine.lock.
extern Engine engine;

inline std::uint64_t address_of(const void* p) noexcept {
  return reinterpret_cast<std::uint64_t>(p);
}

/// Where the hook's trampoline lies in its slot.
inline std::uint8_t* trampoline_of(const Hook& h) noexcept {
  return h.slot + kTrampolineOffset;
}

/// Where the hook's jmp rel32 to its relay lies: at the entry, or in the padding before it.
inline std::uint8_t* jump_site(const Hook& h) noexcept {
  return h.target - h.trampoline.lead;
}

/// Bytes from the entry on that the hook depends on: those it overwrites and
/// those its trampoline copies (more than it overwrites for a switched entry).
/// No other hook of ours may write them, and they must still read as created.
inline std::size_t entry_span(const hook::Trampoline& t) noexcept {
  return t.copied > t.patch_size ? t.copied : t.patch_size;
}
// The instructions copied start within the first kPatchSize bytes.
static_assert(hook::kPatchSize - 1 + hook::kMaxInstructionLength <= hook::kMaxPatchSize);

/// Whether the hook's entry is switched by one 2-byte store, without holding
/// a thread: its jump lies in the padding before the entry, and the entry's
/// jmp rel8 covers the front of its first instruction, which no thread can
/// stand inside.
inline bool switches(const Hook& h) noexcept {
  return h.trampoline.lead != 0 && h.trampoline.copied >= hook::kShortJumpSize;
}

/// The hook's slot's bit in its block's masks.
std::uint32_t slot_bit(const Hook& h) noexcept;

/// Holds the engine's lock for one scope, unless the calling thread holds it
/// already (a detour of a function the engine calls while it works).
class Locked {
 public:
  Locked() noexcept : held_(os::acquire(engine.lock).ok()) {
    std::uint64_t base = 0;
    if (held_) os::own_stack(engine.caller_stack, base);
  }
  ~Locked() {
    if (held_) os::release(engine.lock);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_;
};

/// Grows a malloc'd array to hold one more element; false when memory is short.
template <typename T>
bool reserve_one(T*& items, std::size_t count, std::size_t& capacity) noexcept {
  if (count < capacity) return true;
  const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
  void* p = std::realloc(items, grown * sizeof(T));
  if (p == nullptr) return false;
  items = static_cast<T*>(p);
  capacity = grown;
  return true;
}

/// The live hook of `target`, or null.
Hook* find_live_locked(const void* target) noexcept;

/// Whether a live hook writes or relies on any of the bytes [begin, begin +
/// size): the jump in the padding before its entry, its entry's patch and the
/// bytes its trampoline copies (entry_span); or a removed switched hook's jump
/// still lies among them.
/// `except` (a removed hook about to be taken back) does not count.
bool overlaps_live_patch_locked(const std::uint8_t* begin, std::size_t size,
                                const Hook* except = nullptr) noexcept;

/// Lists a whole record, in a free one or after the last; false when memory is short.
bool list_record_locked(const Hook& whole) noexcept;

}  // namespace hook
