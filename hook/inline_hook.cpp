#include "hook/inline_hook.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hook/inline_hook_internal.h"
#include "hook/patch.h"
#include "hook/records.h"
#include "hook/slots.h"
#include "hook/status_name.h"
#include "hook/thread_moves.h"
#include "hook/trampoline.h"
#include "os/freeze_turn.h"
#include "os/function_table.h"
#include "os/memory.h"
#include "os/threads.h"

namespace hook {
namespace {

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

// Whether an enabled hook's entry holds the bytes it was created over instead
// of its patch: its module was unloaded and loaded again at the same place
// (or something wrote them back). No other hook sits on it then.
bool patch_gone(const Hook& h) noexcept {
  return !entry_holds_patch(h) && entry_as_created(h);
}

// Records that nothing of the hook is left at its entry: it is disabled, with
// nothing to write.
void forget_patch_locked(Hook& h) noexcept {
  h.enabled = false;
  h.lead_written = h.lead_written && padding_holds_jump(h);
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

// Enables or disables a switched hook without holding a thread. Its jump goes
// into the padding at the first enable and stays there: a thread that took the
// entry's jmp rel8 just before a disable still finds it, and it leads to a live
// slot until a freeze puts the padding back (see sweep_removed_frozen). The
// entry then changes by one 2-byte store over the front of its first
// instruction, through a protection that keeps the page executable, since
// threads keep running on it. What the entry holds is read again here, in the
// turn: another copy of the engine may have written it since it was last read.
MH_STATUS switch_in_turn_locked(Hook& h, bool enable) noexcept {
  if (!entry_mapped(h)) return MH_ERROR_MEMORY_PROTECT;
  if (enable && !entry_as_created(h)) return MH_ERROR_UNSUPPORTED_FUNCTION;
  if (!enable && !entry_holds_patch(h)) return bypass_locked(h);
  Rewrite padded = Rewrite::done;
  const bool padding_now = enable && !h.lead_written;
  if (padding_now) {
    // Nothing runs these bytes yet: the entry has not led here since they were int3.
    const RelativeJump jump = jump_to_relay(h);
    padded =
        rewrite_locked(jump_site(h), reinterpret_cast<const std::uint8_t*>(&jump), sizeof jump);
    if (padded == Rewrite::unchanged) return MH_ERROR_MEMORY_PROTECT;
    os::flush_instruction_cache(jump_site(h), sizeof jump);
  }
  std::uint8_t bytes[hook::kMaxPatchSize];
  if (enable) {
    compose_patch(h, bytes);
  } else {
    std::memcpy(bytes, h.original, hook::kShortJumpSize);
  }
  const Rewrite entry = rewrite_locked(h.target, bytes, hook::kShortJumpSize);
  if (entry == Rewrite::unchanged) {
    if (padding_now) rewrite_locked(jump_site(h), h.lead_original, hook::kPatchSize);
    return MH_ERROR_MEMORY_PROTECT;
  }
  if (padding_now) h.lead_written = true;
  h.enabled = enable;
  os::flush_instruction_cache(h.target, hook::kShortJumpSize);
  return entry == Rewrite::done && padded == Rewrite::done ? MH_OK : MH_ERROR_MEMORY_PROTECT;
}

// Every copy of the engine in the process (each plugin that carries it) reads
// and writes target code, and changes the protection of its pages, only in the
// process's one turn, the one its freezes take: two copies that switched
// entries on one page at once would each put back the protection it saw, one
// of them the other's temporary one (a page left writable, or made read-only
// under the other's store), and two that enabled one entry at once would both
// find it as created and write over each other.
MH_STATUS switch_locked(Hook& h, bool enable) noexcept {
  if (!os::take_freeze_turn()) return MH_ERROR_MEMORY_ALLOC;
  const MH_STATUS status = switch_in_turn_locked(h, enable);
  os::end_freeze_turn();
  return status;
}

MH_STATUS set_enabled_locked(Hook& h, bool enable) noexcept {
  if (enable && h.bypassed && entry_mapped(h) && entry_as_created(h)) {
    // The hook on top is gone with the entry's old copy: this one is hooked
    // afresh, its relay sent back to the detour first.
    if (set_relay_locked(h, h.detour) == Rewrite::unchanged) return MH_ERROR_MEMORY_PROTECT;
    h.bypassed = false;
  }
  if (enable && h.bypassed) {
    // Calls reach the relay through the other hook: sending it to the detour again is enough.
    const Rewrite r = set_relay_locked(h, h.detour);
    if (r == Rewrite::unchanged) return MH_ERROR_MEMORY_PROTECT;
    h.bypassed = false;
    h.enabled = true;
    return status_of(r);
  }
  if (!entry_mapped(h)) return MH_ERROR_MEMORY_PROTECT;
  // The padding's jump went with the module's old copy: the padding is int3 again.
  if (h.lead_written && !padding_holds_jump(h)) h.lead_written = false;
  if (!enable && patch_gone(h)) {
    forget_patch_locked(h);
    return MH_OK;
  }
  if (enable && !entry_as_created(h)) {
    return MH_ERROR_UNSUPPORTED_FUNCTION;  // the entry changed since the hook was created
  }
  if (switches(h)) return switch_locked(h, enable);
  os::Frozen frozen;
  if (!freeze_for_locked(enable, frozen)) return MH_ERROR_MEMORY_ALLOC;
  MH_STATUS status = MH_OK;
  if (!entry_mapped(h)) {
    status = MH_ERROR_MEMORY_PROTECT;  // unloaded by a thread that ran until the freeze
  } else if (enable && !entry_as_created(h)) {
    status = MH_ERROR_UNSUPPORTED_FUNCTION;  // written by another copy before its turn ended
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

bool same_trampoline(const hook::Trampoline& a, const hook::Trampoline& b) noexcept {
  return a.size == b.size && a.patch_size == b.patch_size && a.lead == b.lead &&
         std::memcmp(a.code, b.code, a.size) == 0;
}

// A removed hook of the same target and detour whose trampoline, built afresh
// for the entry as it is now, would come out byte for byte the same: it is
// taken back into use without writing anything (a thread still in its old
// trampoline runs the same bytes).
Hook* revivable_locked(std::uint8_t* entry, const std::uint8_t* bytes, std::size_t available,
                       const hook::Lead& lead, const void* detour) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state != State::removed || h.pinned || h.target != entry || h.detour != detour) continue;
    // A switched hook's jump in the padding reads as the int3 it replaced.
    std::uint8_t before[hook::kLeadWindow];
    hook::Lead as_created = lead;
    if (h.lead_written && lead.size == hook::kLeadWindow) {
      std::memcpy(before, lead.bytes, lead.size);
      std::memcpy(before + lead.size - hook::kPatchSize, h.lead_original, hook::kPatchSize);
      as_created.bytes = before;
    }
    hook::Trampoline again;
    if (hook::build_trampoline(bytes, available, address_of(entry), address_of(trampoline_of(h)),
                               again, as_created) != hook::BuildStatus::ok ||
        !same_trampoline(again, h.trampoline) || !entry_as_created(h)) {
      continue;
    }
    return &h;
  }
  return nullptr;
}

// What lies before the entry, for an entry that may be switched (its first
// 2 bytes in one cache line, so that one store changes both for every
// processor), or when it matters otherwise: to a function too short for the
// 5-byte jump (the system's function tables are not asked then).
hook::Lead lead_for(const std::uint8_t* entry, std::size_t available) noexcept {
  if (address_of(entry) % 64 != 63) {
    hook::Lead lead = hook::internal::lead_before(entry);
    lead.switch_entry = true;
    return lead;
  }
  hook::Trampoline plain;
  if (hook::build_trampoline(entry, available, address_of(entry), address_of(entry), plain) !=
          hook::BuildStatus::unsupported ||
      plain.refusal != hook::Refusal::no_padding_before) {
    return {};
  }
  return hook::internal::lead_before(entry);
}

// Whether `p` lies in the engine's own memory: a block of this instance, or a
// slot page of any instance (its mark at the page's end). A hook there would
// be cut away with the slot it lies in.
bool in_engine_memory_locked(const std::uint8_t* p) noexcept {
  for (std::size_t b = 0; b < engine.block_count; ++b) {
    if (p >= engine.blocks[b].base && p < engine.blocks[b].base + engine.block_size) return true;
  }
  const auto* page =
      reinterpret_cast<const std::uint8_t*>(address_of(p) / engine.page * engine.page);
  if (os::readable_bytes(page, engine.page) < engine.page) return false;
  const SlotMark mark = slot_mark(page);
  return std::memcmp(page + engine.page - sizeof mark, &mark, sizeof mark) == 0;
}

MH_STATUS create_locked(void* target, void* detour, void** original) noexcept {
  if (find_live_locked(target) != nullptr) return MH_ERROR_ALREADY_CREATED;
  if (!os::is_executable(target) || !os::is_executable(detour)) {
    return MH_ERROR_NOT_EXECUTABLE;
  }
  auto* entry = static_cast<std::uint8_t*>(target);
  if (in_engine_memory_locked(entry)) return MH_ERROR_UNSUPPORTED_FUNCTION;
  const std::size_t available = os::readable_bytes(entry, hook::kEntryWindow);
  const hook::Lead lead = lead_for(entry, available);
  std::uint8_t relocatable[hook::kEntryWindow];
  const std::uint8_t* bytes = hook::entry_to_relocate(entry, available, detour, relocatable);

  if (Hook* again = revivable_locked(entry, bytes, available, lead, detour)) {
    if (overlaps_live_patch_locked(jump_site(*again),
                                   again->trampoline.lead + entry_span(again->trampoline), again)) {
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
      bytes, available, address_of(entry), address_of(slot + kTrampolineOffset), trampoline, lead);
  if (built != hook::BuildStatus::ok || trampoline.patch_size > hook::kMaxPatchSize ||
      trampoline.size > engine.page - kTrampolineOffset - sizeof(hook::SlotMark) ||
      overlaps_live_patch_locked(entry - trampoline.lead,
                                 trampoline.lead + entry_span(trampoline))) {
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
  h.target_image = region.image;
  h.detour = detour;
  os::function_range(detour, h.detour_begin, h.detour_end);
  h.slot = slot;
  h.block = choice.block;
  h.trampoline = trampoline;
  // Put back, the entry leads through the earlier relay into this same detour,
  // which calls the trampoline handed out here: it stays for good.
  h.pinned = bytes != entry;
  std::memcpy(h.original, entry, entry_span(trampoline));
  std::memcpy(h.lead_original, entry - trampoline.lead, trampoline.lead);
  find_return_sites(h);
  // Not listed: the slot stays free, sealed for its next use.
  if (!list_record_locked(h)) return MH_ERROR_MEMORY_ALLOC;
  block.used |= bit;
  if (original != nullptr) *original = slot + kTrampolineOffset;
  return MH_OK;
}

// Takes an enabled hook's patch out at Uninitialize; answers false when the
// entry may still jump into its slot.
bool take_out_frozen(Hook& h, os::Frozen& frozen, MH_STATUS& status) noexcept {
  const os::Occupant occupant = entry_occupant(h);
  if (occupant == os::Occupant::other) {
    status = MH_ERROR_MEMORY_PROTECT;  // its module was unloaded: nothing jumps here any more
    return true;
  }
  if (occupant == os::Occupant::same_unreadable) {
    // Without access for the moment: it still jumps here, and cannot be written back.
    status = MH_ERROR_MEMORY_PROTECT;
    bypass_locked(h);
    return false;
  }
  if (patch_gone(h)) {
    forget_patch_locked(h);
    return true;
  }
  if (!entry_holds_patch(h)) {
    if (bypass_locked(h) != MH_OK) status = MH_ERROR_MEMORY_PROTECT;
    return false;
  }
  const Rewrite r = rewrite_patch_frozen(h, false, frozen);
  if (r != Rewrite::done) status = MH_ERROR_MEMORY_PROTECT;
  if (r == Rewrite::unchanged) {
    // Still jumping here: the relay goes to the trampoline instead of the
    // detour, whose module may be unloaded next, and the slot stays for good.
    bypass_locked(h);
    return false;
  }
  os::flush_instruction_cache(jump_site(h), h.trampoline.lead + h.trampoline.patch_size);
  h.lead_written = h.lead_written && padding_holds_jump(h);
  return true;
}

// Takes one hook out at Uninitialize; answers whether its slot must stay mapped.
bool withdraw_frozen(Hook& h, os::Frozen& frozen, MH_STATUS& status) noexcept {
  const bool keep = h.pinned;
  if (h.state == State::live && h.enabled && !take_out_frozen(h, frozen, status)) return true;
  if (keep) return true;
  // A thread on the padding's jump goes back to the entry, which no longer
  // leads here, so that the padding can be put back.
  if (h.lead_written) move_threads_off_lead_frozen(h, frozen);
  // A thread that could not be held may be inside (and put_padding_back_frozen
  // answers false then).
  const bool reachable = !put_padding_back_frozen(h, frozen) ||
                         move_threads_out_of_slot_frozen(h, frozen, true) ||
                         slot_reachable_frozen(h, frozen);
  // The padding still leads here: from there on, to the original code only.
  if (h.lead_written && set_relay_locked(h, trampoline_of(h)) != Rewrite::done) {
    status = MH_ERROR_MEMORY_PROTECT;
  }
  return reachable;
}

// Takes one hook out at an Uninitialize that holds no thread (no enabled hook
// needs the freeze): an enabled switched hook's entry goes back by one store.
// Nothing shows whether a thread is in a slot, so every slot stays mapped; the
// relay of a hook whose padding still leads there goes to the trampoline, so
// that a thread on that jump runs the original code, never the detour.
void withdraw_unfrozen(Hook& h, MH_STATUS& status) noexcept {
  if (h.state == State::live && h.enabled) {
    if (!entry_mapped(h)) {
      // Unloaded, or without access for the moment: the relay goes to the trampoline below.
      status = MH_ERROR_MEMORY_PROTECT;
    } else if (patch_gone(h)) {
      forget_patch_locked(h);
    } else if (switch_locked(h, false) != MH_OK) {
      status = MH_ERROR_MEMORY_PROTECT;
      if (h.enabled) bypass_locked(h);  // still jumping here
    }
  }
  if (h.lead_written && !h.bypassed && set_relay_locked(h, trampoline_of(h)) != Rewrite::done) {
    status = MH_ERROR_MEMORY_PROTECT;
  }
}

// Whether an enabled hook can be taken out only with the other threads held.
bool freeze_needed_locked() noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (h.state == State::live && h.enabled && !switches(h)) return true;
  }
  return false;
}

MH_STATUS uninitialize_locked() noexcept {
  MH_STATUS status = MH_OK;
  if (freeze_needed_locked()) {
    os::Frozen frozen;
    if (!os::freeze_other_threads(frozen)) return MH_ERROR_MEMORY_ALLOC;
    for (std::size_t i = 0; i < engine.hook_count; ++i) {
      Hook& h = engine.hooks[i];
      if (h.state == State::free) continue;
      if (withdraw_frozen(h, frozen, status)) engine.blocks[h.block].keep = true;
    }
    os::unfreeze(frozen);
  } else {
    for (std::size_t i = 0; i < engine.hook_count; ++i) {
      Hook& h = engine.hooks[i];
      if (h.state == State::free) continue;
      withdraw_unfrozen(h, status);
      engine.blocks[h.block].keep = true;
    }
  }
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
}  // namespace hook

using hook::create_locked;
using hook::engine;
using hook::entry_occupant;
using hook::find_live_locked;
using hook::Hook;
using hook::kMaxSlotsPerBlock;
using hook::Locked;
using hook::set_enabled_locked;
using hook::State;
using hook::uninitialize_locked;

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
    if (status != MH_OK && entry_occupant(*h) != os::Occupant::other) return status;
  }
  // Removed even when its entry is gone with its module: nothing of it is left
  // there. One without access for a moment may still jump into the slot, and
  // its detour still runs: it stays.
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
