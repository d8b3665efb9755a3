#include "hook/inline_hook.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hook/inline_hook_internal.h"
#include "hook/status_name.h"
#include "hook/trampoline.h"
#include "hook/x64_decoder.h"
#include "os/function_table.h"
#include "os/memory.h"
#include "os/safe_read.h"
#include "os/threads.h"

namespace {

using os::Access;

#pragma pack(push, 1)
/// jmp rel32: E9 rel32
struct RelativeJump {
  std::uint8_t opcode;
  std::int32_t displacement;
};
static_assert(sizeof(RelativeJump) == 5);

/// jmp rel8: EB rel8, at the entry of a hook with a lead, to its jmp rel32 in the padding
struct ShortJump {
  std::uint8_t opcode;
  std::int8_t displacement;
};
static_assert(sizeof(ShortJump) == 2);

/// The relay at the start of each slot, where the patch jumps:
/// FF 25 00000000   jmp qword ptr [rip+0]
/// dq destination   the detour, or the trampoline once the hook is bypassed; switched by
///                  one locked store
struct Relay {
  std::uint8_t opcode[2];
  std::int32_t displacement;
  std::uint64_t destination;
};
static_assert(sizeof(Relay) == 14);
#pragma pack(pop)

static_assert(sizeof(RelativeJump) == hook::kPatchSize);
static_assert(sizeof(ShortJump) == hook::kShortJumpSize);
constexpr std::size_t kRelayDestination = offsetof(Relay, destination);

/// Each slot starts with its relay; the trampoline follows at this offset.
constexpr std::size_t kTrampolineOffset = 16;
static_assert(kTrampolineOffset >= sizeof(Relay));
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
/// (no thread in it, no return address into it) or, when it is pinned, for good.
struct Hook {
  State state;
  std::uint8_t* target;
  std::uint64_t target_allocation;  ///< base of the module (or allocation) holding the target
  void* detour;
  std::uint8_t* slot;  ///< relay at slot, trampoline at slot + kTrampolineOffset
  std::size_t block;   ///< index into engine.blocks
  hook::Trampoline trampoline;
  std::uint8_t original[hook::kMaxPatchSize];
  std::uint8_t lead_original[hook::kPatchSize];  ///< the padding's bytes, for a hook with a lead
  /// Where a call among the relocated instructions returns to in the trampoline.
  std::uint64_t return_sites[hook::kMaxRelocated];
  std::size_t return_site_count;
  bool enabled;
  bool bypassed;  ///< another hook holds the entry; the relay goes straight to the trampoline
  bool pinned;    ///< the slot stays mapped for the life of the process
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
};

Engine engine;

std::uint64_t address_of(const void* p) noexcept {
  return reinterpret_cast<std::uint64_t>(p);
}

std::uint8_t* trampoline_of(const Hook& h) noexcept {
  return h.slot + kTrampolineOffset;
}

/// Where the hook's jmp rel32 to its relay lies: at the entry, or in the padding before it.
std::uint8_t* jump_site(const Hook& h) noexcept {
  return h.target - h.trampoline.lead;
}

std::uint32_t slot_bit(const Hook& h) noexcept {
  const auto index = static_cast<std::size_t>(h.slot - engine.blocks[h.block].base) / engine.page;
  return std::uint32_t{1} << index;
}

/// Holds the engine's lock for one scope, unless the calling thread holds it
/// already (a detour of a function the engine calls while it works).
class Locked {
 public:
  Locked() noexcept : held_(os::acquire(engine.lock).ok()) {}
  ~Locked() {
    if (held_) os::release(engine.lock);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_;
};

// Grows a malloc'd array to hold one more element; false when memory is short.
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

Hook* find_live_locked(const void* target) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state == State::live && h.target == target) return &h;
  }
  return nullptr;
}

// Whether a live hook writes any of the bytes [begin, begin + size): its
// entry's patch or the jump in the padding before it.
bool overlaps_live_patch_locked(const std::uint8_t* begin, std::size_t size) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (h.state != State::live) continue;
    if (begin < h.target + h.trampoline.patch_size && jump_site(h) < begin + size) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Writing code that other threads may run

// Stores two bytes at once; a locked exchange is atomic at any alignment.
void store_pair(std::uint8_t* at, const std::uint8_t* bytes) noexcept {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  __atomic_exchange_n(reinterpret_cast<std::uint16_t*>(at), value, __ATOMIC_SEQ_CST);
}

// Writes `size` bytes so that a thread that runs into `at` meanwhile finds the
// old bytes, the new ones, or `jmp $` (EB FE), which holds it until the write
// is done, and never a mix: eight bytes within one cache line go in one locked
// exchange; otherwise the first two bytes become `jmp $`, then the rest is
// written, then the first two.
void write_code(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept {
  if (size == 8 && address_of(at) % 64 <= 56) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    __atomic_exchange_n(reinterpret_cast<std::uint64_t*>(at), value, __ATOMIC_SEQ_CST);
    return;
  }
  static constexpr std::uint8_t kSpin[2] = {0xEB, 0xFE};  // jmp $
  store_pair(at, kSpin);
  volatile std::uint8_t* rest = at;
  for (std::size_t i = 2; i < size; ++i) rest[i] = bytes[i];
  store_pair(at, bytes);
}

// Access for a page while it is written. Executable as well: a thread the
// freeze could not hold, or the calling thread itself, may run other code on
// the same page during the write, and a page without execute access would
// fault it. The page's own protection comes back right after.
constexpr Access kWriteAccess = Access::read_write_execute;

enum class Rewrite {
  done,
  unchanged,  ///< refused, or rolled back: the bytes are as they were
  changed,    ///< written, but neither the protection nor the old bytes could be put back
};

// Puts back the protection of the pages a rewrite made writable; the last
// one first. With `tries` > 1, a refusal is tried again.
bool restore_pages(std::uint8_t* const* pages, const os::Protection* old, std::size_t count,
                   int tries) noexcept {
  bool all = true;
  for (std::size_t i = count; i-- > 0;) {
    bool back = false;
    for (int t = 0; t < tries && !back; ++t) back = os::restore(pages[i], 1, old[i]).ok();
    all = all && back;
  }
  return all;
}

// Writes `size` bytes at `at` under a temporary protection change of each
// page it spans, then gives each page its own earlier protection back. When
// that fails, the old bytes go back while the page is still writable and the
// protection is tried again, so that a refusal leaves everything as it was.
// No heap, no loader: other threads may be frozen.
Rewrite rewrite_locked(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept {
  const std::uint64_t page = engine.page;
  std::uint8_t* pages[2];
  pages[0] = reinterpret_cast<std::uint8_t*>(address_of(at) / page * page);
  pages[1] = reinterpret_cast<std::uint8_t*>((address_of(at) + size - 1) / page * page);
  const std::size_t page_count = pages[0] == pages[1] ? 1 : 2;
  os::Protection old[2];
  for (std::size_t i = 0; i < page_count; ++i) {
    if (os::protect(pages[i], 1, kWriteAccess, old[i])) continue;
    restore_pages(pages, old, i, 3);
    return Rewrite::unchanged;
  }
  std::uint8_t before[hook::kMaxPatchSize];
  std::memcpy(before, at, size);
  write_code(at, bytes, size);
  if (restore_pages(pages, old, page_count, 1)) return Rewrite::done;

  for (std::size_t i = 0; i < page_count; ++i) {
    os::Protection again;
    if (!os::protect(pages[i], 1, kWriteAccess, again)) return Rewrite::changed;
  }
  write_code(at, before, size);
  restore_pages(pages, old, page_count, 3);
  return Rewrite::unchanged;
}

// The jmp rel32 to the relay, as it lies at the jump site.
RelativeJump jump_to_relay(const Hook& h) noexcept {
  const std::int64_t rel =
      static_cast<std::int64_t>(address_of(h.slot)) -
      static_cast<std::int64_t>(address_of(jump_site(h)) + sizeof(RelativeJump));
  return RelativeJump{0xE9, static_cast<std::int32_t>(rel)};
}

// The patch at the entry: the jmp rel32 to the relay, or with a lead the
// jmp rel8 to it.
void compose_patch(const Hook& h, std::uint8_t* out) noexcept {
  std::size_t size = sizeof(RelativeJump);
  if (h.trampoline.lead == 0) {
    const RelativeJump jump = jump_to_relay(h);
    std::memcpy(out, &jump, sizeof jump);
  } else {
    const auto back = -static_cast<std::int64_t>(h.trampoline.lead + sizeof(ShortJump));
    const ShortJump jump{0xEB, static_cast<std::int8_t>(back)};
    std::memcpy(out, &jump, sizeof jump);
    size = sizeof jump;
  }
  // Bytes left of an instruction cut by the jump; nothing may run them.
  for (std::size_t i = size; i < h.trampoline.patch_size; ++i) out[i] = 0xCC;
}

// Whether the target's entry (and the padding before it, with a lead) still
// holds this hook's own jump; when another hook was placed on top, it holds
// that one's.
bool entry_holds_patch(const Hook& h) noexcept {
  std::uint8_t patch[hook::kMaxPatchSize];
  compose_patch(h, patch);
  if (std::memcmp(h.target, patch, h.trampoline.patch_size) != 0) return false;
  if (h.trampoline.lead == 0) return true;
  const RelativeJump jump = jump_to_relay(h);
  return std::memcmp(jump_site(h), &jump, sizeof jump) == 0;
}

// Whether the entry (and the padding before it) still holds the bytes the
// hook was created over.
bool entry_as_created(const Hook& h) noexcept {
  if (std::memcmp(h.target, h.original, h.trampoline.patch_size) != 0) return false;
  return h.trampoline.lead == 0 ||
         std::memcmp(jump_site(h), h.lead_original, sizeof h.lead_original) == 0;
}

// Whether the target's entry is still the memory the hook was created over:
// after its module is unloaded the entry is unmapped, or another allocation
// holds its place. Nothing reads or writes an entry that is not.
bool entry_mapped(const Hook& h) noexcept {
  os::RegionInfo info;
  const std::size_t size = h.trampoline.lead + h.trampoline.patch_size;
  return os::query(jump_site(h), info) && info.committed &&
         info.allocation_base == h.target_allocation &&
         os::readable_bytes(jump_site(h), size) == size;
}

// Points the relay at `destination` (the detour, or the trampoline).
Rewrite set_relay_locked(const Hook& h, const void* destination) noexcept {
  std::uint8_t bytes[8];
  const std::uint64_t to = address_of(destination);
  std::memcpy(bytes, &to, sizeof to);
  const Rewrite r = rewrite_locked(h.slot + kRelayDestination, bytes, sizeof bytes);
  if (r != Rewrite::unchanged) os::flush_instruction_cache(h.slot, sizeof(Relay));
  return r;
}

// ---------------------------------------------------------------------------
// Threads in the engine's memory

// Instruction index i of the hook whose entry offset is `offset`, or -1.
int relocated_index_at_target(const Hook& h, std::uint64_t offset) noexcept {
  for (std::size_t i = 0; i < h.trampoline.count; ++i) {
    if (h.trampoline.old_offset[i] == offset) return static_cast<int>(i);
  }
  return -1;
}

int relocated_index_at_trampoline(const Hook& h, std::uint64_t offset) noexcept {
  for (std::size_t i = 0; i < h.trampoline.count; ++i) {
    if (h.trampoline.new_offset[i] == offset) return static_cast<int>(i);
  }
  return -1;
}

// On enable, before the jump is written: a thread stopped on a relocated
// instruction after the first is moved to its copy in the trampoline (the
// first one is where the new jump begins, which is right for it). Answers
// whether every such thread was moved; one left inside the patched bytes would
// run the middle of the jump.
bool move_threads_into_trampoline_frozen(const Hook& h, os::Frozen& frozen) noexcept {
  const std::uint64_t t = address_of(h.target);
  bool all = true;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    os::FrozenThread& thread = frozen.threads[k];
    if (!thread.has_ip || thread.ip <= t || thread.ip >= t + h.trampoline.patch_size) continue;
    const int i = relocated_index_at_target(h, thread.ip - t);
    if (i < 0) continue;
    if (!os::set_ip(thread, address_of(trampoline_of(h)) + h.trampoline.new_offset[i])) all = false;
  }
  return all;
}

// On disable and at Uninitialize: a thread stopped on a relocated instruction
// in the trampoline goes back to the original instruction; at Uninitialize
// (`leaving`) also one about to take the relay, which then runs the unhooked
// function. Answers whether a thread stays inside the slot at a place that
// has no counterpart in the original code.
bool move_threads_out_of_slot_frozen(const Hook& h, os::Frozen& frozen, bool leaving) noexcept {
  const std::uint64_t slot = address_of(h.slot);
  const std::uint64_t trampoline = address_of(trampoline_of(h));
  bool stranded = false;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    os::FrozenThread& thread = frozen.threads[k];
    if (!thread.has_ip || thread.ip < slot || thread.ip >= slot + engine.page) continue;
    if (leaving && thread.ip == slot) {
      if (!os::set_ip(thread, address_of(h.target))) stranded = true;
      continue;
    }
    const int i =
        thread.ip >= trampoline ? relocated_index_at_trampoline(h, thread.ip - trampoline) : -1;
    if (i < 0 || !os::set_ip(thread, address_of(h.target) + h.trampoline.old_offset[i])) {
      stranded = true;
    }
  }
  return stranded;
}

// Before a hook with a lead is taken out: a thread that took the entry's
// jmp rel8 and stopped on the jmp rel32 in the padding goes back to the entry,
// which runs the unhooked function once the bytes are back (or takes the hook
// again when they cannot be put back). Answers whether every such thread moved.
bool move_threads_off_lead_frozen(const Hook& h, os::Frozen& frozen) noexcept {
  if (h.trampoline.lead == 0) return true;
  bool moved = true;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    os::FrozenThread& thread = frozen.threads[k];
    if (!thread.has_ip || thread.ip != address_of(jump_site(h))) continue;
    if (!os::set_ip(thread, address_of(h.target))) moved = false;
  }
  return moved;
}

// The addresses in the trampoline that a replayed call returns to.
void find_return_sites(Hook& h) noexcept {
  h.return_site_count = 0;
  const std::uint64_t base = address_of(trampoline_of(h));
  for (std::size_t i = 0; i < h.trampoline.count; ++i) {
    const std::size_t at = h.trampoline.new_offset[i];
    hook::Instruction insn;
    if (hook::decode(h.trampoline.code + at, h.trampoline.size - at, base + at, insn) !=
            hook::DecodeStatus::ok ||
        !insn.calls) {
      continue;
    }
    h.return_sites[h.return_site_count++] = base + at + insn.length;
  }
}

// A stack that cannot be read (its thread's, which may release it) counts as holding one.
bool stack_holds(std::uint64_t low, std::uint64_t high, const Hook& h) noexcept {
  bool found = false;
  return !os::holds_word(low, high, h.return_sites, h.return_site_count, found) || found;
}

// Whether a stack of the process (the calling thread's included) may hold a
// return address into the hook's trampoline. Any stored value that equals one
// counts: a stale copy keeps the slot, never the other way round.
bool return_address_into_frozen(const Hook& h, const os::Frozen& frozen) noexcept {
  if (h.return_site_count == 0) return false;
  if (!frozen.complete) return true;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  os::own_stack(low, high);
  if (stack_holds(low, high, h)) return true;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    // A complete freeze has every thread's stack.
    const os::FrozenThread& thread = frozen.threads[k];
    if (stack_holds(thread.stack_low, thread.stack_high, h)) return true;
  }
  return false;
}

bool thread_in_slot_frozen(const Hook& h, const os::Frozen& frozen) noexcept {
  const std::uint64_t slot = address_of(h.slot);
  for (std::size_t k = 0; k < frozen.count; ++k) {
    const os::FrozenThread& thread = frozen.threads[k];
    if (thread.has_ip && thread.ip >= slot && thread.ip < slot + engine.page) return true;
  }
  return false;
}

// Frees a removed hook's slot; it is made non-executable until it is filled
// again, so that free slots waiting for reuse cost no executable memory.
void free_record_locked(Hook& h) noexcept {
  os::Protection old;
  os::protect(h.slot, engine.page, Access::read_write, old);
  engine.blocks[h.block].used &= ~slot_bit(h);
  h.state = State::free;
}

// A removed hook's slot that no thread runs in and no stack returns into is
// free again. Only when every thread is held and seen: one that is not might
// be inside.
void sweep_removed_frozen(const os::Frozen& frozen) noexcept {
  if (!frozen.complete) return;
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state != State::removed || h.pinned) continue;
    if (thread_in_slot_frozen(h, frozen) || return_address_into_frozen(h, frozen)) continue;
    free_record_locked(h);
  }
}

// ---------------------------------------------------------------------------
// The operations

MH_STATUS status_of(Rewrite r) noexcept {
  return r == Rewrite::done ? MH_OK : MH_ERROR_MEMORY_PROTECT;
}

// Takes the hook out of the chain inside its own memory: another hook was
// placed on the entry, and its trampoline jumps to our relay. The relay goes
// to our trampoline from now on; both stay mapped for good, since the other
// hook may call them at any time.
MH_STATUS bypass_locked(Hook& h) noexcept {
  const Rewrite r = set_relay_locked(h, trampoline_of(h));
  if (r == Rewrite::unchanged) return MH_ERROR_MEMORY_PROTECT;
  h.bypassed = true;
  h.pinned = true;
  h.enabled = false;
  return status_of(r);
}

// Writes the hook's patch (enable) or the bytes it was created over back.
// With a lead, the entry's jmp rel8 only ever leads to a whole jmp rel32: the
// padding is written first on enable and last on disable. The answer follows
// the entry's bytes: the padding's may stay changed when the system refuses,
// and nothing reaches them then. Answers Rewrite::unchanged, writing nothing,
// when a thread on the padding's jump cannot be moved off it.
Rewrite rewrite_patch_frozen(const Hook& h, bool enable, os::Frozen& frozen) noexcept {
  const hook::Trampoline& t = h.trampoline;
  std::uint8_t bytes[hook::kMaxPatchSize];
  if (enable) {
    compose_patch(h, bytes);
  } else {
    std::memcpy(bytes, h.original, t.patch_size);
  }
  if (t.lead == 0) return rewrite_locked(h.target, bytes, t.patch_size);

  const RelativeJump jump = jump_to_relay(h);
  if (enable) {
    const auto* to = reinterpret_cast<const std::uint8_t*>(&jump);
    const Rewrite padded = rewrite_locked(jump_site(h), to, sizeof jump);
    if (padded == Rewrite::unchanged) return padded;
    const Rewrite entry = rewrite_locked(h.target, bytes, t.patch_size);
    if (entry == Rewrite::unchanged) rewrite_locked(jump_site(h), h.lead_original, sizeof jump);
    if (entry != Rewrite::done) return entry;
    return padded;
  }
  if (!move_threads_off_lead_frozen(h, frozen)) return Rewrite::unchanged;
  const Rewrite entry = rewrite_locked(h.target, bytes, t.patch_size);
  if (entry == Rewrite::unchanged) return entry;
  const Rewrite padded = rewrite_locked(jump_site(h), h.lead_original, sizeof jump);
  return padded == Rewrite::done ? entry : Rewrite::changed;
}

// Freezes for a rewrite of an entry. An enable needs every thread held; a
// freeze that missed one (most often a thread being started, which runs once
// the others are let go) is tried again a few times.
bool freeze_for_locked(bool enable, os::Frozen& frozen) noexcept {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    if (!os::freeze_other_threads(frozen)) return false;
    if (!enable || frozen.all_held || i + 1 == kTries) return true;
    os::unfreeze(frozen);
  }
  return false;
}

MH_STATUS set_enabled_locked(Hook& h, bool enable) noexcept {
  if (enable && h.bypassed) {
    // Calls reach the relay through the other hook: sending it to the detour again is enough.
    const Rewrite r = set_relay_locked(h, h.detour);
    if (r == Rewrite::unchanged) return MH_ERROR_MEMORY_PROTECT;
    h.bypassed = false;
    h.enabled = true;
    return status_of(r);
  }
  if (!entry_mapped(h)) return MH_ERROR_MEMORY_PROTECT;
  if (enable && !entry_as_created(h)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;  // the entry changed since the hook was created
  }
  os::Frozen frozen;
  if (!freeze_for_locked(enable, frozen)) return MH_ERROR_MEMORY_ALLOC;
  MH_STATUS status = MH_OK;
  if (!entry_mapped(h)) {
    status = MH_ERROR_MEMORY_PROTECT;  // unloaded by a thread that ran until the freeze
  } else if (!enable && !entry_holds_patch(h)) {
    status = bypass_locked(h);
  } else if (enable && (!frozen.all_held || !move_threads_into_trampoline_frozen(h, frozen))) {
    // A thread that is not held, or one that could not be moved, may be inside
    // the bytes the jump would cover: nothing is written.
    status = MH_ERROR_MEMORY_ALLOC;
  } else {
    const Rewrite r = rewrite_patch_frozen(h, enable, frozen);
    if (r != Rewrite::unchanged) {
      h.enabled = enable;
      if (!enable) move_threads_out_of_slot_frozen(h, frozen, false);
      os::flush_instruction_cache(jump_site(h), h.trampoline.lead + h.trampoline.patch_size);
    }
    status = status_of(r);
  }
  sweep_removed_frozen(frozen);
  os::unfreeze(frozen);
  return status;
}

// Lays the relay and the trampoline into a slot page and seals it.
MH_STATUS fill_slot_locked(std::uint8_t* slot, bool touched, const void* detour,
                           const hook::Trampoline& trampoline) noexcept {
  os::Protection old;
  if (touched && !os::protect(slot, engine.page, Access::read_write, old)) {
    return MH_ERROR_MEMORY_PROTECT;
  }
  const Relay relay{{0xFF, 0x25}, 0, address_of(detour)};
  std::memcpy(slot, &relay, sizeof relay);
  std::memcpy(slot + kTrampolineOffset, trampoline.code, trampoline.size);
  if (!os::protect(slot, engine.page, Access::read_execute, old)) {
    return MH_ERROR_MEMORY_PROTECT;
  }
  os::flush_instruction_cache(slot, engine.page);
  return MH_OK;
}

/// Where a new hook's slot is to be.
struct SlotChoice {
  std::size_t block;
  std::size_t index;
  bool touched;  ///< filled before (read-execute), rather than fresh (read-write)
};

std::uint8_t* slot_address(const SlotChoice& c) noexcept {
  return engine.blocks[c.block].base + c.index * engine.page;
}

bool block_is_near(std::size_t b, const void* target) noexcept {
  return os::is_near(address_of(target), address_of(engine.blocks[b].base), engine.block_size);
}

// A slot near `target` that was filled before and is free again.
bool free_touched_slot_locked(const void* target, SlotChoice& out) noexcept {
  for (std::size_t b = 0; b < engine.block_count; ++b) {
    const Block& block = engine.blocks[b];
    const std::uint32_t free = block.touched & ~block.used;
    if (free == 0 || !block_is_near(b, target)) continue;
    std::size_t i = 0;
    while ((free & (std::uint32_t{1} << i)) == 0) ++i;
    out = SlotChoice{b, i, true};
    return true;
  }
  return false;
}

bool removed_slot_near_locked(const void* target) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (h.state == State::removed && !h.pinned && block_is_near(h.block, target)) return true;
  }
  return false;
}

// A slot for a hook of `target`: one used before and free again, else a
// fresh one of a near block, else (after a freeze that frees the removed
// hooks' slots nothing can reach) one of those, else one of a new block.
// Removed slots are otherwise freed by the freezes of enables and disables:
// a create holds no thread unless it would need a new block.
MH_STATUS choose_slot_locked(const void* target, SlotChoice& out) noexcept {
  if (free_touched_slot_locked(target, out)) return MH_OK;
  for (std::size_t b = 0; b < engine.block_count; ++b) {
    const Block& block = engine.blocks[b];
    const std::uint32_t fresh = ~block.touched & ~block.used;
    if (!block_is_near(b, target)) continue;
    for (std::size_t i = 0; i < engine.slots_per_block; ++i) {
      if ((fresh & (std::uint32_t{1} << i)) == 0) continue;
      out = SlotChoice{b, i, false};
      return MH_OK;
    }
  }
  if (removed_slot_near_locked(target)) {
    os::Frozen frozen;
    if (os::freeze_other_threads(frozen)) {
      sweep_removed_frozen(frozen);
      os::unfreeze(frozen);
    }
    if (free_touched_slot_locked(target, out)) return MH_OK;
  }
  if (!reserve_one(engine.blocks, engine.block_count, engine.block_capacity)) {
    return MH_ERROR_MEMORY_ALLOC;
  }
  void* memory = nullptr;
  if (!os::allocate_near(address_of(target), engine.block_size, memory)) {
    return MH_ERROR_MEMORY_ALLOC;
  }
  engine.blocks[engine.block_count] = Block{static_cast<std::uint8_t*>(memory), 0, 0, false};
  out = SlotChoice{engine.block_count++, 0, false};
  return MH_OK;
}

bool same_trampoline(const hook::Trampoline& a, const hook::Trampoline& b) noexcept {
  return a.size == b.size && a.patch_size == b.patch_size && a.lead == b.lead &&
         std::memcmp(a.code, b.code, a.size) == 0;
}

// A removed hook of the same target and detour whose trampoline, built afresh
// for the entry as it is now, would come out byte for byte the same: it is
// taken back into use without writing anything (a thread still in its old
// trampoline runs the same bytes).
Hook* revivable_locked(std::uint8_t* entry, std::size_t available, const hook::Lead& lead,
                       const void* detour) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state != State::removed || h.pinned || h.target != entry || h.detour != detour) continue;
    hook::Trampoline again;
    if (hook::build_trampoline(entry, available, address_of(entry), address_of(trampoline_of(h)),
                               again, lead) != hook::BuildStatus::ok ||
        !same_trampoline(again, h.trampoline) || !entry_as_created(h)) {
      continue;
    }
    return &h;
  }
  return nullptr;
}

// Lists a whole record, in a free one or after the last: every walk over the
// records reads each one listed, so none is listed before it is whole.
bool list_record_locked(const Hook& whole) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    if (engine.hooks[i].state != State::free) continue;
    engine.hooks[i] = whole;
    return true;
  }
  if (!reserve_one(engine.hooks, engine.hook_count, engine.hook_capacity)) return false;
  engine.hooks[engine.hook_count++] = whole;
  return true;
}

// What lies before the entry, when it matters: only to a function too short
// for the 5-byte jump (the system's function tables are not asked otherwise).
hook::Lead lead_for(const std::uint8_t* entry, std::size_t available) noexcept {
  hook::Trampoline plain;
  if (hook::build_trampoline(entry, available, address_of(entry), address_of(entry), plain) !=
          hook::BuildStatus::unsupported ||
      plain.refusal != hook::Refusal::no_padding_before) {
    return {};
  }
  return hook::internal::lead_before(entry);
}

MH_STATUS create_locked(void* target, void* detour, void** original) noexcept {
  if (find_live_locked(target) != nullptr) return MH_ERROR_ALREADY_CREATED;
  if (!os::is_executable(target) || !os::is_executable(detour)) {
    return MH_ERROR_NOT_EXECUTABLE;
  }
  auto* entry = static_cast<std::uint8_t*>(target);
  const std::size_t available = os::readable_bytes(entry, hook::kEntryWindow);
  const hook::Lead lead = lead_for(entry, available);

  if (Hook* again = revivable_locked(entry, available, lead, detour)) {
    if (overlaps_live_patch_locked(jump_site(*again),
                                   again->trampoline.lead + again->trampoline.patch_size)) {
      return MH_ERROR_UNSUPPORTED_FUNCTION;
    }
    again->state = State::live;
    again->enabled = false;
    if (original != nullptr) *original = trampoline_of(*again);
    return MH_OK;
  }

  SlotChoice choice{};
  const MH_STATUS chosen = choose_slot_locked(target, choice);
  if (chosen != MH_OK) return chosen;
  std::uint8_t* slot = slot_address(choice);
  hook::Trampoline trampoline;
  const hook::BuildStatus built = hook::build_trampoline(
      entry, available, address_of(entry), address_of(slot + kTrampolineOffset), trampoline, lead);
  if (built != hook::BuildStatus::ok || trampoline.patch_size > hook::kMaxPatchSize ||
      trampoline.size > engine.page - kTrampolineOffset ||
      overlaps_live_patch_locked(entry - trampoline.lead,
                                 trampoline.lead + trampoline.patch_size)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;
  }
  if (!os::is_executable(entry + trampoline.patch_size - 1)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;
  }
  os::RegionInfo region;
  if (!os::query(entry, region)) return MH_ERROR_NOT_EXECUTABLE;
  const MH_STATUS sealed = fill_slot_locked(slot, choice.touched, detour, trampoline);
  Block& block = engine.blocks[choice.block];
  const std::uint32_t bit = std::uint32_t{1} << choice.index;
  block.touched |= bit;  // its page may no longer be read-write, even when sealing failed
  if (sealed != MH_OK) return sealed;

  Hook h{};
  h.state = State::live;
  h.target = entry;
  h.target_allocation = region.allocation_base;
  h.detour = detour;
  h.slot = slot;
  h.block = choice.block;
  h.trampoline = trampoline;
  std::memcpy(h.original, entry, trampoline.patch_size);
  std::memcpy(h.lead_original, entry - trampoline.lead, trampoline.lead);
  find_return_sites(h);
  // Not listed: the slot stays free, sealed for its next use.
  if (!list_record_locked(h)) return MH_ERROR_MEMORY_ALLOC;
  block.used |= bit;
  if (original != nullptr) *original = slot + kTrampolineOffset;
  return MH_OK;
}

// Takes one hook out at Uninitialize; answers whether its slot must stay mapped.
bool withdraw_frozen(Hook& h, os::Frozen& frozen, MH_STATUS& status) noexcept {
  bool keep = h.pinned;
  // An entry whose module was unloaded cannot jump here any more.
  const bool mapped = h.state != State::live || !h.enabled || entry_mapped(h);
  if (!mapped) status = MH_ERROR_MEMORY_PROTECT;
  if (h.state == State::live && h.enabled && mapped) {
    if (!entry_holds_patch(h)) {
      if (bypass_locked(h) != MH_OK) status = MH_ERROR_MEMORY_PROTECT;
      return true;
    }
    const Rewrite r = rewrite_patch_frozen(h, false, frozen);
    if (r != Rewrite::done) status = MH_ERROR_MEMORY_PROTECT;
    if (r == Rewrite::unchanged) {
      // Still jumping here: the relay goes to the trampoline instead of the
      // detour, whose module may be unloaded next, and the slot stays for good.
      bypass_locked(h);
      return true;
    }
    os::flush_instruction_cache(jump_site(h), h.trampoline.lead + h.trampoline.patch_size);
  }
  if (keep) return true;
  // A thread that could not be held may be inside.
  if (!frozen.complete) return true;
  if (move_threads_out_of_slot_frozen(h, frozen, true)) return true;
  return return_address_into_frozen(h, frozen);
}

MH_STATUS uninitialize_locked() noexcept {
  os::Frozen frozen;
  if (!os::freeze_other_threads(frozen)) return MH_ERROR_MEMORY_ALLOC;
  MH_STATUS status = MH_OK;
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state == State::free) continue;
    if (withdraw_frozen(h, frozen, status)) engine.blocks[h.block].keep = true;
  }
  os::unfreeze(frozen);
  os::end_freeze_helper();

  // A block still in use stays mapped (read-execute) for good; the rest go.
  for (std::size_t b = 0; b < engine.block_count; ++b) {
    if (!engine.blocks[b].keep) os::release(engine.blocks[b].base);
  }
  std::free(engine.hooks);
  std::free(engine.blocks);
  engine.hooks = nullptr;
  engine.hook_count = engine.hook_capacity = 0;
  engine.blocks = nullptr;
  engine.block_count = engine.block_capacity = 0;
  engine.initialized = false;
  return status;
}

}  // namespace

extern "C" MH_STATUS MH_Initialize(void) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (engine.initialized) return MH_ERROR_ALREADY_INITIALIZED;
  engine.page = os::page_size();
  engine.block_size = os::allocation_granularity();
  if (engine.page == 0 || engine.block_size < engine.page) return MH_ERROR_MEMORY_ALLOC;
  const std::size_t slots = engine.block_size / engine.page;
  engine.slots_per_block = slots < kMaxSlotsPerBlock ? slots : kMaxSlotsPerBlock;
  engine.initialized = true;
  return MH_OK;
}

extern "C" MH_STATUS MH_Uninitialize(void) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  return uninitialize_locked();
}

extern "C" MH_STATUS MH_CreateHook(void* target, void* detour, void** original) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  return create_locked(target, detour, original);
}

extern "C" MH_STATUS MH_EnableHook(void* target) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  if (h->enabled) return MH_ERROR_ENABLED;
  return set_enabled_locked(*h, true);
}

extern "C" MH_STATUS MH_DisableHook(void* target) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  if (!h->enabled) return MH_ERROR_DISABLED;
  return set_enabled_locked(*h, false);
}

extern "C" MH_STATUS MH_RemoveHook(void* target) {
  Locked locked;
  if (!locked.held()) return MH_ERROR_REENTERED;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  MH_STATUS status = MH_OK;
  if (h->enabled) {
    status = set_enabled_locked(*h, false);
    if (status != MH_OK && entry_mapped(*h)) return status;
  }
  // Removed even when its entry is gone with its module: nothing of it is left there.
  h->enabled = false;
  h->state = State::removed;
  return status;
}

extern "C" const char* MH_StatusToString(MH_STATUS status) {
  return hook::status_name(status);
}

namespace hook::internal {

void write_entry(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept {
  write_code(at, bytes, size);
}

hook::Lead lead_before(const void* entry) noexcept {
  const auto* at = static_cast<const std::uint8_t*>(entry);
  if (address_of(at) < hook::kLeadWindow) return {};
  const std::uint8_t* from = at - hook::kLeadWindow;
  // Both ends executable, and readable all through: 19 bytes span at most two regions.
  if (!os::is_executable(from) || !os::is_executable(at - 1) ||
      os::readable_bytes(from, hook::kLeadWindow) < hook::kLeadWindow) {
    return {};
  }
  return hook::Lead{from, hook::kLeadWindow,
                    os::in_function_table(at - hook::kPatchSize, hook::kPatchSize)};
}

std::size_t engine_blocks(BlockView* out, std::size_t capacity) noexcept {
  Locked locked;
  if (!locked.held() || !engine.initialized) return 0;
  for (std::size_t i = 0; i < engine.block_count && i < capacity; ++i) {
    out[i] = BlockView{engine.blocks[i].base, engine.block_size};
  }
  return engine.block_count;
}

bool hook_view(const void* target, HookView& out) noexcept {
  Locked locked;
  if (!locked.held() || !engine.initialized) return false;
  const Hook* h = find_live_locked(target);
  if (h == nullptr) return false;
  out = HookView{h->slot, trampoline_of(*h), h->trampoline, h->enabled};
  return true;
}

}  // namespace hook::internal
