// Threads in the engine's memory and in the bytes it rewrites: moving a
// frozen thread between an entry and its trampoline, and finding whether a
// thread stands in a slot or a stack returns into one.
#pragma once

#include <cstddef>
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

/// Addresses [low, high).
struct Span {
  std::uint64_t low;
  std::uint64_t high;
};

/// Whether an aligned 8-byte word of [low, high) (low rounded down to 8) lies
/// in one of spans[0, count); true as well when a part of the range cannot be
/// read (a stack that went away may have held one). Reads through os/safe_read.
bool words_reach(std::uint64_t low, std::uint64_t high, const Span* spans,
                 std::size_t count) noexcept;

/// Whether a thread of the process may still reach the hook's slot; true when
/// the freeze is not complete. A held thread reaches it when its instruction
/// pointer is in the slot or in the detour's own function, a register points
/// into the slot, or a word of its stack in use (from its stack pointer to its
/// base) points into the slot or into the detour's function past its first
/// byte; the calling thread, when its frames above the engine's return into
/// the detour's function or into the trampoline. Conservative: a stale copy of
/// such an address only keeps the slot.
bool slot_reachable_frozen(const Hook& h, os::Frozen& frozen) noexcept;

}  // namespace hook
