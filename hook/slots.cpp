#include "hook/slots.h"

#include <cstring>

#include "hook/patch.h"
#include "hook/thread_moves.h"
#include "os/memory.h"

namespace hook {
namespace {

using os::Access;

// Frees a removed hook's slot; it is made non-executable until it is filled
// again, so that free slots waiting for reuse cost no executable memory.
void free_record_locked(Hook& h) noexcept {
  os::Protection old;
  os::protect(h.slot, engine.page, Access::read_write, old);
  engine.blocks[h.block].used &= ~slot_bit(h);
  h.state = State::free;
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

bool removed_slot_locked() noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (h.state == State::removed && !h.pinned) return true;
  }
  return false;
}

}  // namespace

bool put_padding_back_frozen(Hook& h, os::Frozen& frozen) noexcept {
  if (!h.lead_written) return true;
  os::read_stacks_frozen(frozen);
  if (!frozen.complete) return false;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    const os::FrozenThread& thread = frozen.threads[k];
    if (thread.has_ip && thread.ip == address_of(jump_site(h))) return false;
  }
  // A module unloaded since, or a jump written over ours, leaves nothing of it
  // there; padding without access for the moment may still lead here.
  const os::Occupant occupant = entry_occupant(h);
  if (occupant == os::Occupant::same_unreadable) return false;
  if (occupant == os::Occupant::same && padding_holds_jump(h)) {
    if (rewrite_locked(jump_site(h), h.lead_original, hook::kPatchSize) == Rewrite::unchanged) {
      return false;
    }
    os::flush_instruction_cache(jump_site(h), hook::kPatchSize);
  }
  h.lead_written = false;
  return true;
}

// A removed hook's slot that no held thread can still reach (see
// slot_reachable_frozen) is free again. Only when every thread is held and
// seen: one that is not might be inside. The stacks are read only when there
// is a slot to free.
void sweep_removed_frozen(os::Frozen& frozen) noexcept {
  if (!removed_slot_locked()) return;
  os::read_stacks_frozen(frozen);
  if (!frozen.complete) return;
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state != State::removed || h.pinned) continue;
    if (!put_padding_back_frozen(h, frozen)) continue;
    if (slot_reachable_frozen(h, frozen)) continue;
    free_record_locked(h);
  }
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
  const SlotMark mark = slot_mark(slot);
  std::memcpy(slot + engine.page - sizeof mark, &mark, sizeof mark);
  if (!os::protect(slot, engine.page, Access::read_execute, old)) {
    return MH_ERROR_MEMORY_PROTECT;
  }
  os::flush_instruction_cache(slot, engine.page);
  return MH_OK;
}

std::uint8_t* slot_address(const SlotChoice& c) noexcept {
  return engine.blocks[c.block].base + c.index * engine.page;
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

}  // namespace hook
