// The patch at a target's entry: the instructions the engine emits there and
// in its slots, the write of code that other threads may run, and the checks
// of what an entry holds now.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hook/records.h"
#include "hook/trampoline.h"
#include "os/memory.h"

namespace hook {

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
static_assert(kTrampolineOffset >= sizeof(Relay));

/// The last bytes of every slot page: they tell a slot of this engine (of any
/// instance, in any module) from other code, so that a later instance
/// recognises a jump that an earlier one left at an entry.
struct SlotMark {
  char text[16];       ///< kSlotMarkText
  std::uint64_t slot;  ///< the slot's own address
};
inline constexpr char kSlotMarkText[sizeof SlotMark::text] = "hook/slot mark.";

/// The mark of the slot at `slot`.
SlotMark slot_mark(const std::uint8_t* slot) noexcept;

/// When `entry` begins with a jmp rel32 into slots of ours (an earlier
/// instance's, left after a restore it was refused) that lead, past relays
/// sent to their own trampolines and trampolines that begin with a jump, to a
/// relay that leads to `detour`: the entry's bytes with that jump aimed at
/// that relay's trampoline instead, copied into `out` (`available` bytes), for
/// the trampoline to be built from. A trampoline built over the jump as it is
/// would lead through the relay back into the detour that called it, for good.
/// Otherwise `entry`.
const std::uint8_t* entry_to_relocate(const std::uint8_t* entry, std::size_t available,
                                      const void* detour, std::uint8_t* out) noexcept;

/// Writes `size` bytes so that a thread that runs into `at` meanwhile finds the
/// old bytes, the new ones, or `jmp $` (EB FE), which holds it until the write
/// is done, and never a mix.
void write_code(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept;

enum class Rewrite {
  done,
  unchanged,  ///< refused, or rolled back: the bytes are as they were
  changed,    ///< written, but neither the protection nor the old bytes could be put back
};

/// Writes `size` bytes (at most kMaxPatchSize) at `at` under a temporary
/// protection change of each page it spans, then gives each page its own
/// earlier protection back; a refusal leaves everything as it was where it can.
Rewrite rewrite_locked(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept;

/// The jmp rel32 to the relay, as it lies at the jump site.
RelativeJump jump_to_relay(const Hook& h) noexcept;

/// The patch at the entry (h.trampoline.patch_size bytes): the jmp rel32 to
/// the relay, or with a lead the jmp rel8 to it.
void compose_patch(const Hook& h, std::uint8_t* out) noexcept;

/// Whether the target's entry (and the padding before it, with a lead) still
/// holds this hook's own jump.
bool entry_holds_patch(const Hook& h) noexcept;

/// Whether the padding before the entry holds the hook's jump to its relay.
bool padding_holds_jump(const Hook& h) noexcept;

/// Whether the entry (and the padding before it) still holds the bytes the
/// hook was created over, those its trampoline copies included (entry_span);
/// for a switched hook the padding may hold its jump.
bool entry_as_created(const Hook& h) noexcept;

/// Whether the target's entry is still the memory the hook was created over,
/// and readable.
bool entry_mapped(const Hook& h) noexcept;

/// What holds the entry (and the padding before it) now: the memory the hook
/// was created over, that memory without access for a moment, or another (its
/// module was unloaded).
os::Occupant entry_occupant(const Hook& h) noexcept;

/// Points the relay at `destination` (the detour, or the trampoline).
Rewrite set_relay_locked(const Hook& h, const void* destination) noexcept;

}  // namespace hook
