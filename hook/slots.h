// The engine's slots: one page each, cut from blocks near their targets,
// holding a hook's relay and trampoline; chosen for a new hook, filled and
// sealed, and freed again once nothing can reach a removed hook's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hook/inline_hook.h"
#include "hook/records.h"
#include "hook/trampoline.h"
#include "os/threads.h"

namespace hook {

/// Where a new hook's slot is to be.
struct SlotChoice {
  std::size_t block;
  std::size_t index;
  bool touched;  ///< filled before (read-execute), rather than fresh (read-write)
};

/// The address of the chosen slot.
std::uint8_t* slot_address(const SlotChoice& c) noexcept;

/// A slot for a hook of `target`: one used before and free again, else a
/// fresh one of a near block, else (after a freeze that frees the removed
/// hooks' slots nothing can reach) one of those, else one of a new block.
MH_STATUS choose_slot_locked(const void* target, SlotChoice& out) noexcept;

/// Lays the relay and the trampoline into a slot page and seals it.
MH_STATUS fill_slot_locked(std::uint8_t* slot, bool touched, const void* detour,
                           const hook::Trampoline& trampoline) noexcept;

/// Puts a switched hook's padding back (its int3) once no held thread stands
/// on its jump; nothing then reaches the slot through it. Answers whether
/// nothing of the hook is left in the padding. Only under a complete freeze.
bool put_padding_back_frozen(Hook& h, os::Frozen& frozen) noexcept;

/// A removed hook's slot that no thread can still reach (slot_reachable_frozen)
/// is freed, a switched one's padding put back first. Only when every thread
/// is held and seen.
void sweep_removed_frozen(os::Frozen& frozen) noexcept;

}  // namespace hook
