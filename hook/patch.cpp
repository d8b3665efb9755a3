#include "hook/patch.h"

#include <cstdint>
#include <cstring>

#include "os/memory.h"
#include "os/threads.h"

namespace hook {
namespace {

using os::Access;

// Stores two bytes at once; a locked exchange is atomic at any alignment.
void store_pair(std::uint8_t* at, const std::uint8_t* bytes) noexcept {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  __atomic_exchange_n(reinterpret_cast<std::uint16_t*>(at), value, __ATOMIC_SEQ_CST);
}

// Access for a page while it is written. Executable as well: a thread the
// freeze could not hold, or the calling thread itself, may run other code on
// the same page during the write, and a page without execute access would
// fault it. The page's own protection comes back right after.
constexpr Access kWriteAccess = Access::read_write_execute;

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

}  // namespace

// Writes `size` bytes so that a thread that runs into `at` meanwhile finds the
// old bytes, the new ones, or `jmp $` (EB FE), which holds it until the write
// is done, and never a mix: two bytes go in one locked exchange, as do eight
// within one cache line; otherwise the first two bytes become `jmp $`, then
// the rest is written, then the first two.
void write_code(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept {
  if (size == sizeof(std::uint16_t)) {
    store_pair(at, bytes);
    return;
  }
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

bool padding_holds_jump(const Hook& h) noexcept {
  if (h.trampoline.lead == 0) return false;
  const RelativeJump jump = jump_to_relay(h);
  return std::memcmp(jump_site(h), &jump, sizeof jump) == 0;
}

// Whether the entry (and the padding before it) still holds the bytes the
// hook was created over, those its trampoline copies included.
bool entry_as_created(const Hook& h) noexcept {
  if (std::memcmp(h.target, h.original, entry_span(h.trampoline)) != 0) return false;
  return h.trampoline.lead == 0 ||
         std::memcmp(jump_site(h), h.lead_original, sizeof h.lead_original) == 0 ||
         (h.lead_written && padding_holds_jump(h));
}

// Whether the target's entry is still the memory the hook was created over:
// after its module is unloaded the entry is unmapped, or another allocation
// holds its place. Nothing reads or writes an entry that is not, nor one
// without access for the moment.
bool entry_mapped(const Hook& h) noexcept {
  return entry_occupant(h) == os::Occupant::same;
}

os::Occupant entry_occupant(const Hook& h) noexcept {
  return os::occupant(jump_site(h), h.trampoline.lead + h.trampoline.patch_size,
                      h.target_allocation, h.target_image);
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

SlotMark slot_mark(const std::uint8_t* slot) noexcept {
  SlotMark mark{};
  std::memcpy(mark.text, kSlotMarkText, sizeof mark.text);
  mark.slot = address_of(slot);
  return mark;
}

namespace {

// The slot page of ours (of any instance) that `address` lies in, by its
// mark; null for other memory.
const std::uint8_t* marked_slot(std::uint64_t address) noexcept {
  const std::size_t page = engine.page;
  if (page < sizeof(SlotMark) + kTrampolineOffset) return nullptr;
  const auto* at = reinterpret_cast<const std::uint8_t*>(address / page * page);
  if (!os::is_executable(at) || os::readable_bytes(at, page) < page) return nullptr;
  const SlotMark expected = slot_mark(at);
  if (std::memcmp(at + page - sizeof expected, &expected, sizeof expected) != 0) return nullptr;
  return at;
}

}  // namespace

// Follows the entry's jump through slots of ours: a relay that leads to its
// own trampoline (a hook taken out of the chain), and a trampoline that
// begins with a jump (one built over such an entry), are passed through; a
// relay that leads to `detour` is skipped, the entry's jump aimed at its
// trampoline instead. A relay that leads to another detour, or anything else,
// ends the walk with the entry as it is.
const std::uint8_t* entry_to_relocate(const std::uint8_t* entry, std::size_t available,
                                      const void* detour, std::uint8_t* out) noexcept {
  RelativeJump jump{};
  if (available < sizeof jump || available > kEntryWindow) return entry;
  std::memcpy(&jump, entry, sizeof jump);
  if (jump.opcode != 0xE9) return entry;
  std::uint64_t at =
      address_of(entry) + sizeof jump + static_cast<std::uint64_t>(std::int64_t{jump.displacement});
  constexpr int kMostHops = 16;
  for (int hop = 0; hop < kMostHops; ++hop) {
    const std::uint8_t* slot = marked_slot(at);
    if (slot == nullptr) return entry;
    const std::uint64_t trampoline = address_of(slot) + kTrampolineOffset;
    if (at == trampoline) {
      // The builder relocates a jmp rel32 as one, or as an absolute jump like the relay.
      RelativeJump near{};
      Relay far{};
      std::memcpy(&near, slot + kTrampolineOffset, sizeof near);
      std::memcpy(&far, slot + kTrampolineOffset, sizeof far);
      if (near.opcode == 0xE9) {
        at = trampoline + sizeof near + static_cast<std::uint64_t>(std::int64_t{near.displacement});
      } else if (far.opcode[0] == 0xFF && far.opcode[1] == 0x25 && far.displacement == 0) {
        at = far.destination;
      } else {
        return entry;
      }
      continue;
    }
    if (at != address_of(slot)) return entry;
    Relay relay{};
    std::memcpy(&relay, slot, sizeof relay);
    if (relay.opcode[0] != 0xFF || relay.opcode[1] != 0x25 || relay.displacement != 0) {
      return entry;
    }
    if (relay.destination == trampoline) {
      at = trampoline;
      continue;
    }
    if (relay.destination != address_of(detour)) return entry;
    const std::int64_t rel = static_cast<std::int64_t>(trampoline) -
                             static_cast<std::int64_t>(address_of(entry) + sizeof jump);
    if (rel < INT32_MIN || rel > INT32_MAX) return entry;
    std::memcpy(out, entry, available);
    jump.displacement = static_cast<std::int32_t>(rel);
    std::memcpy(out, &jump, sizeof jump);
    return out;
  }
  return entry;
}

}  // namespace hook
