#include "hook/thread_moves.h"

#include "hook/x64_decoder.h"
#include "os/safe_read.h"

namespace hook {
namespace {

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

}  // namespace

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
bool return_address_into_frozen(const Hook& h, os::Frozen& frozen) noexcept {
  if (h.return_site_count == 0) return false;
  os::read_stacks_frozen(frozen);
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

}  // namespace hook
