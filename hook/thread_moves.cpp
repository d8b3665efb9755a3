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

namespace {

bool in_spans(std::uint64_t value, const Span* spans, std::size_t count) noexcept {
  for (std::size_t s = 0; s < count; ++s) {
    if (value >= spans[s].low && value < spans[s].high) return true;
  }
  return false;
}

}  // namespace

bool words_reach(std::uint64_t low, std::uint64_t high, const Span* spans,
                 std::size_t count) noexcept {
  constexpr std::size_t kPieceWords = 512;
  std::uint64_t piece[kPieceWords];
  for (std::uint64_t at = low & ~std::uint64_t{7}; at + 8 <= high;) {
    std::uint64_t n = (high - at) / 8;
    if (n > kPieceWords) n = kPieceWords;
    if (!os::read_memory(at, piece, static_cast<std::size_t>(n * 8))) return true;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (in_spans(piece[i], spans, count)) return true;
    }
    at += n * 8;
  }
  return false;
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

namespace {

// Where a hook's slot may be reached from, as spans of addresses.
struct Reach {
  Span at[2];  ///< where a thread may stand: the slot, the detour's function
  std::size_t at_count;
  Span held[1];  ///< what a register may hold: the slot
  /// What a stack word may be: an address into the slot, or a return address
  /// into the detour's function (never its first byte: that is a pointer to it).
  Span stacked[2];
  std::size_t stacked_count;
};

Reach reach_of(const Hook& h) noexcept {
  const Span slot{address_of(h.slot), address_of(h.slot) + engine.page};
  Reach r{{slot, {}}, 1, {slot}, {slot, {}}, 1};
  if (h.detour_end > h.detour_begin + 1) {
    r.at[r.at_count++] = Span{h.detour_begin, h.detour_end};
    r.stacked[r.stacked_count++] = Span{h.detour_begin + 1, h.detour_end};
  }
  return r;
}

// A held thread that stands in the slot or the detour, holds an address into
// the slot in a register, or has one of them on its stack in use.
bool thread_reaches(const os::FrozenThread& thread, const Reach& r) noexcept {
  if (!thread.has_ip) return false;  // it has run no code yet
  if (in_spans(thread.ip, r.at, r.at_count)) return true;
  for (const std::uint64_t value : thread.integer) {
    if (in_spans(value, r.held, 1)) return true;
  }
  return words_reach(thread.stack_low, thread.stack_high, r.stacked, r.stacked_count);
}

// The calling thread's own frames, above where it entered the engine: a
// detour that called the engine returns into the detour, or into the
// trampoline through a replayed call. Its data are its own business: it was
// told when a removed trampoline stops being callable.
bool caller_reaches(const Hook& h, const Reach& r) noexcept {
  Span spans[1 + hook::kMaxRelocated];
  std::size_t count = 0;
  if (r.stacked_count > 1) spans[count++] = r.stacked[1];
  for (std::size_t i = 0; i < h.return_site_count; ++i) {
    spans[count++] = Span{h.return_sites[i], h.return_sites[i] + 1};
  }
  if (count == 0) return false;
  std::uint64_t here = 0;
  std::uint64_t high = 0;
  os::own_stack(here, high);
  return words_reach(engine.caller_stack, high, spans, count);
}

}  // namespace

// A thread inside the detour may not have read the trampoline's address yet,
// and one the detour called may return into it and read it then: the detour's
// own function holds the slot as the slot itself does.
bool slot_reachable_frozen(const Hook& h, os::Frozen& frozen) noexcept {
  os::read_stacks_frozen(frozen);
  if (!frozen.complete) return true;
  const Reach r = reach_of(h);
  if (caller_reaches(h, r)) return true;
  for (std::size_t k = 0; k < frozen.count; ++k) {
    // A complete freeze has every begun thread's stack.
    if (thread_reaches(frozen.threads[k], r)) return true;
  }
  return false;
}

}  // namespace hook
