// Threads in the engine's memory and in the bytes it rewrites: moving a
// frozen thread between an entry and its trampoline, and finding whether a
// thread stands in a slot or a stack returns into one.
#pragma once

#include <cstdint>

#include "hook/records.h"
#include "os/threads.h"

namespace hook {

/// On enable, before the jump is written: a thread stopped on a relocated
/// instruction after the first is moved to its copy in the trampoline. Answers
/// whether every such thread was moved.
bool move_threads_into_trampoline_frozen(const Hook& h, os::Frozen& frozen) noexcept;

/// On disable and at Uninitialize: a thread stopped on a relocated instruction
/// in the trampoline goes back to the original instruction; at Uninitialize
/// (`leaving`) also one about to take the relay. Answers whether a thread stays
/// inside the slot at a place that has no counterpart in the original code.
bool move_threads_out_of_slot_frozen(const Hook& h, os::Frozen& frozen, bool leaving) noexcept;

/// Before a hook with a lead is taken out: a thread on the jmp rel32 in the
/// padding goes back to the entry. Answers whether every such thread moved.
bool move_threads_off_lead_frozen(const Hook& h, os::Frozen& frozen) noexcept;

/// Fills h.return_sites: the addresses in the trampoline that a replayed call returns to.
void find_return_sites(Hook& h) noexcept;

/// Whether a stored value in [low, high) equals one of the hook's return sites.
bool stack_holds(std::uint64_t low, std::uint64_t high, const Hook& h) noexcept;

/// Whether a stack of the process (the calling thread's included) may hold a
/// return address into the hook's trampoline; true when the freeze is not complete.
bool return_address_into_frozen(const Hook& h, os::Frozen& frozen) noexcept;

/// Whether a held thread stands in the hook's slot.
bool thread_in_slot_frozen(const Hook& h, const os::Frozen& frozen) noexcept;

}  // namespace hook
