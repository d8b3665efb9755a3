#include "hook/inline_hook.h"

#include <cstdlib>
#include <cstring>

#include "hook/inline_hook_internal.h"
#include "hook/trampoline.h"
#include "os/memory.h"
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

/// jmp qword ptr [rip+0]: FF 25 00000000, followed by the destination (dq)
struct AbsoluteJump {
  std::uint8_t opcode[2];
  std::int32_t displacement;
  std::uint64_t destination;
};
static_assert(sizeof(AbsoluteJump) == 14);
#pragma pack(pop)

static_assert(sizeof(RelativeJump) == hook::kPatchSize);

/// Longest patch: a jmp rel32 cut into the middle of a longest instruction.
constexpr std::size_t kMaxPatch = 32;
/// Each slot starts with its relay; the trampoline follows at this offset.
constexpr std::size_t kTrampolineOffset = 16;
static_assert(kTrampolineOffset >= sizeof(AbsoluteJump));
/// Entry bytes handed to the trampoline builder, when readable.
constexpr std::size_t kEntryWindow = 64;

/// Memory of the engine near some targets: `slot_count` slots of one page
/// each, written once while read-write and then made read-execute.
struct Block {
  std::uint8_t* base;
  std::size_t used_slots;
  bool keep;  ///< at Uninitialize: a thread may still run in it, so it is not released
};

/// A created hook. Removed hooks stay listed (retired) so that a thread
/// found inside their trampolines at Uninitialize can be sent back to the
/// original code.
struct Hook {
  std::uint8_t* target;
  void* detour;
  std::uint8_t* slot;  ///< relay at slot, trampoline at slot + kTrampolineOffset
  hook::Trampoline trampoline;
  std::uint8_t original[kMaxPatch];
  bool enabled;
  bool retired;
};

/// The engine's one process-wide record. Zero-initialised and trivially
/// destructible: nothing runs when the module is loaded or unloaded.
struct Engine {
  os::Lock lock;
  bool initialized;
  std::size_t page;
  std::size_t block_size;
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

/// Holds the engine's lock for one scope.
class Locked {
 public:
  Locked() noexcept { os::acquire(engine.lock); }
  ~Locked() { os::release(engine.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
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
    if (!h.retired && h.target == target) return &h;
  }
  return nullptr;
}

bool overlaps_live_patch_locked(const std::uint8_t* target, std::size_t size) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (h.retired) continue;
    if (target < h.target + h.trampoline.patch_size && h.target < target + size) return true;
  }
  return false;
}

std::size_t slots_per_block() noexcept {
  return engine.block_size / engine.page;
}

// The next unused slot within reach of `target`, taking a new block when no
// block near it has one left. Null when no near memory can be had.
std::uint8_t* near_slot_locked(const void* target, Block*& block_out) noexcept {
  const std::uint64_t t = address_of(target);
  for (std::size_t i = 0; i < engine.block_count; ++i) {
    Block& b = engine.blocks[i];
    if (b.used_slots < slots_per_block() && os::is_near(t, address_of(b.base), engine.block_size)) {
      block_out = &b;
      return b.base + b.used_slots * engine.page;
    }
  }
  if (!reserve_one(engine.blocks, engine.block_count, engine.block_capacity)) return nullptr;
  void* memory = os::allocate_near(t, engine.block_size);
  if (memory == nullptr) return nullptr;
  Block& b = engine.blocks[engine.block_count++];
  b = Block{static_cast<std::uint8_t*>(memory), 0, false};
  block_out = &b;
  return b.base;
}

// Access for a target's pages while they are written. Executable as well: a
// thread the freeze could not hold (its suspension failed, or it started after
// the snapshot), or the calling thread itself, may run other code on the same
// page during the write, and a page without execute access would fault it.
// The page's own protection comes back right after.
constexpr Access kTargetWriteAccess = Access::read_write_execute;

enum class Rewrite { done, not_writable, protection_left };

// Writes `size` bytes at `at` under a temporary protection change of each
// page it spans, then gives each page its own earlier protection back.
// Runs while every other thread is frozen: no heap, no loader.
Rewrite rewrite_frozen_locked(std::uint8_t* at, const std::uint8_t* bytes,
                              std::size_t size) noexcept {
  const std::uint64_t page = engine.page;
  std::uint8_t* pages[2];
  pages[0] = reinterpret_cast<std::uint8_t*>(address_of(at) / page * page);
  pages[1] = reinterpret_cast<std::uint8_t*>((address_of(at) + size - 1) / page * page);
  const std::size_t page_count = pages[0] == pages[1] ? 1 : 2;
  os::Protection old[2];
  for (std::size_t i = 0; i < page_count; ++i) {
    if (os::protect(pages[i], 1, kTargetWriteAccess, old[i])) continue;
    if (i == 1) os::restore(pages[0], 1, old[0]);
    return Rewrite::not_writable;
  }
  for (std::size_t i = 0; i < size; ++i) at[i] = bytes[i];
  bool restored = true;
  for (std::size_t i = page_count; i-- > 0;)
    restored = os::restore(pages[i], 1, old[i]) && restored;
  return restored ? Rewrite::done : Rewrite::protection_left;
}

void compose_patch(const Hook& h, std::uint8_t* out) noexcept {
  const std::int64_t rel = static_cast<std::int64_t>(address_of(h.slot)) -
                           static_cast<std::int64_t>(address_of(h.target) + sizeof(RelativeJump));
  const RelativeJump jump{0xE9, static_cast<std::int32_t>(rel)};
  std::memcpy(out, &jump, sizeof jump);
  // Bytes left of an instruction cut by the jump; nothing may run them.
  for (std::size_t i = sizeof jump; i < h.trampoline.patch_size; ++i) out[i] = 0xCC;
}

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

// On enable: a thread stopped on a relocated instruction after the first is
// moved to its copy in the trampoline (the first one is where the new jump
// begins, which is right for it).
void move_threads_into_trampoline_frozen(const Hook& h, os::Frozen& frozen) noexcept {
  const std::uint64_t t = address_of(h.target);
  for (std::size_t k = 0; k < frozen.count; ++k) {
    os::FrozenThread& thread = frozen.threads[k];
    if (!thread.has_ip || thread.ip <= t || thread.ip >= t + h.trampoline.patch_size) continue;
    const int i = relocated_index_at_target(h, thread.ip - t);
    if (i < 0) continue;
    os::set_ip(thread, address_of(trampoline_of(h)) + h.trampoline.new_offset[i]);
  }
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

MH_STATUS status_of(Rewrite r) noexcept {
  return r == Rewrite::done ? MH_OK : MH_ERROR_MEMORY_PROTECT;
}

MH_STATUS set_enabled_locked(Hook& h, bool enable) noexcept {
  std::uint8_t bytes[kMaxPatch];
  if (enable) {
    compose_patch(h, bytes);
  } else {
    std::memcpy(bytes, h.original, h.trampoline.patch_size);
  }
  os::Frozen frozen;
  if (!os::freeze_other_threads(frozen)) return MH_ERROR_MEMORY_ALLOC;
  const Rewrite r = rewrite_frozen_locked(h.target, bytes, h.trampoline.patch_size);
  if (r != Rewrite::not_writable) {
    h.enabled = enable;
    if (enable) {
      move_threads_into_trampoline_frozen(h, frozen);
    } else {
      move_threads_out_of_slot_frozen(h, frozen, false);
    }
    os::flush_instruction_cache(h.target, h.trampoline.patch_size);
  }
  os::unfreeze(frozen);
  return status_of(r);
}

// Lays the relay and the trampoline into a fresh slot page and seals it.
MH_STATUS fill_slot_locked(std::uint8_t* slot, const void* detour,
                           const hook::Trampoline& trampoline) noexcept {
  const AbsoluteJump relay{{0xFF, 0x25}, 0, address_of(detour)};
  std::memcpy(slot, &relay, sizeof relay);
  std::memcpy(slot + kTrampolineOffset, trampoline.code, trampoline.size);
  os::Protection old;
  if (!os::protect(slot, engine.page, Access::read_execute, old)) {
    return MH_ERROR_MEMORY_PROTECT;
  }
  os::flush_instruction_cache(slot, engine.page);
  return MH_OK;
}

MH_STATUS create_locked(void* target, void* detour, void** original) noexcept {
  if (find_live_locked(target) != nullptr) return MH_ERROR_ALREADY_CREATED;
  if (!os::is_executable(target) || !os::is_executable(detour)) {
    return MH_ERROR_NOT_EXECUTABLE;
  }
  auto* entry = static_cast<std::uint8_t*>(target);
  const std::size_t available = os::readable_bytes(entry, kEntryWindow);

  Block* block = nullptr;
  std::uint8_t* slot = near_slot_locked(target, block);
  if (slot == nullptr) return MH_ERROR_MEMORY_ALLOC;
  hook::Trampoline trampoline;
  const hook::BuildStatus built = hook::build_trampoline(
      entry, available, address_of(entry), address_of(slot + kTrampolineOffset), trampoline);
  if (built != hook::BuildStatus::ok || trampoline.patch_size > kMaxPatch ||
      trampoline.size > engine.page - kTrampolineOffset ||
      overlaps_live_patch_locked(entry, trampoline.patch_size)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;
  }
  if (!os::is_executable(entry + trampoline.patch_size - 1)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;
  }
  if (!reserve_one(engine.hooks, engine.hook_count, engine.hook_capacity)) {
    return MH_ERROR_MEMORY_ALLOC;
  }
  // The slot is used up from here on, even if sealing it fails.
  ++block->used_slots;
  const MH_STATUS sealed = fill_slot_locked(slot, detour, trampoline);
  if (sealed != MH_OK) return sealed;

  Hook& h = engine.hooks[engine.hook_count++];
  h = Hook{};
  h.target = entry;
  h.detour = detour;
  h.slot = slot;
  h.trampoline = trampoline;
  std::memcpy(h.original, entry, trampoline.patch_size);
  if (original != nullptr) *original = slot + kTrampolineOffset;
  return MH_OK;
}

MH_STATUS uninitialize_locked() noexcept {
  os::Frozen frozen;
  if (!os::freeze_other_threads(frozen)) return MH_ERROR_MEMORY_ALLOC;
  MH_STATUS status = MH_OK;
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    bool still_hooked = false;
    if (h.enabled) {
      const Rewrite r = rewrite_frozen_locked(h.target, h.original, h.trampoline.patch_size);
      if (r != Rewrite::done) status = MH_ERROR_MEMORY_PROTECT;
      still_hooked = r == Rewrite::not_writable;
      if (!still_hooked) os::flush_instruction_cache(h.target, h.trampoline.patch_size);
    }
    const bool stranded = !still_hooked && move_threads_out_of_slot_frozen(h, frozen, true);
    if (still_hooked || stranded) {
      for (std::size_t b = 0; b < engine.block_count; ++b) {
        Block& block = engine.blocks[b];
        if (h.slot >= block.base && h.slot < block.base + engine.block_size) block.keep = true;
      }
    }
  }
  os::unfreeze(frozen);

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
  if (engine.initialized) return MH_ERROR_ALREADY_INITIALIZED;
  engine.page = os::page_size();
  engine.block_size = os::allocation_granularity();
  if (engine.page == 0 || engine.block_size < engine.page) return MH_ERROR_MEMORY_ALLOC;
  engine.initialized = true;
  return MH_OK;
}

extern "C" MH_STATUS MH_Uninitialize(void) {
  Locked locked;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  return uninitialize_locked();
}

extern "C" MH_STATUS MH_CreateHook(void* target, void* detour, void** original) {
  Locked locked;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  return create_locked(target, detour, original);
}

extern "C" MH_STATUS MH_EnableHook(void* target) {
  Locked locked;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  if (h->enabled) return MH_ERROR_ENABLED;
  return set_enabled_locked(*h, true);
}

extern "C" MH_STATUS MH_DisableHook(void* target) {
  Locked locked;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  if (!h->enabled) return MH_ERROR_DISABLED;
  return set_enabled_locked(*h, false);
}

extern "C" MH_STATUS MH_RemoveHook(void* target) {
  Locked locked;
  if (!engine.initialized) return MH_ERROR_NOT_INITIALIZED;
  Hook* h = find_live_locked(target);
  if (h == nullptr) return MH_ERROR_NOT_CREATED;
  if (h->enabled) {
    const MH_STATUS disabled = set_enabled_locked(*h, false);
    if (disabled != MH_OK) return disabled;
  }
  h->retired = true;
  return MH_OK;
}

extern "C" const char* MH_StatusToString(MH_STATUS status) {
  switch (status) {
    case MH_OK:
      return "MH_OK";
    case MH_ERROR_ALREADY_INITIALIZED:
      return "MH_ERROR_ALREADY_INITIALIZED";
    case MH_ERROR_NOT_INITIALIZED:
      return "MH_ERROR_NOT_INITIALIZED";
    case MH_ERROR_ALREADY_CREATED:
      return "MH_ERROR_ALREADY_CREATED";
    case MH_ERROR_NOT_CREATED:
      return "MH_ERROR_NOT_CREATED";
    case MH_ERROR_ENABLED:
      return "MH_ERROR_ENABLED";
    case MH_ERROR_DISABLED:
      return "MH_ERROR_DISABLED";
    case MH_ERROR_NOT_EXECUTABLE:
      return "MH_ERROR_NOT_EXECUTABLE";
    case MH_ERROR_UNSUPPORTED_FUNCTION:
      return "MH_ERROR_UNSUPPORTED_FUNCTION";
    case MH_ERROR_MEMORY_ALLOC:
      return "MH_ERROR_MEMORY_ALLOC";
    case MH_ERROR_MEMORY_PROTECT:
      return "MH_ERROR_MEMORY_PROTECT";
  }
  return "unknown";
}

namespace hook::internal {

std::size_t engine_blocks(BlockView* out, std::size_t capacity) noexcept {
  Locked locked;
  if (!engine.initialized) return 0;
  for (std::size_t i = 0; i < engine.block_count && i < capacity; ++i) {
    out[i] = BlockView{engine.blocks[i].base, engine.block_size};
  }
  return engine.block_count;
}

bool hook_view(const void* target, HookView& out) noexcept {
  Locked locked;
  if (!engine.initialized) return false;
  const Hook* h = find_live_locked(target);
  if (h == nullptr) return false;
  out = HookView{h->slot, trampoline_of(*h), h->trampoline, h->enabled};
  return true;
}

}  // namespace hook::internal
