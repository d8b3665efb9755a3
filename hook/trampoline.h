// Relocation of a function's entry into a trampoline. OS-free: the caller
// allocates the trampoline's memory (within +-2 GiB of the target) and copies
// the built bytes there; nothing here touches memory outside the arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hook/x64_decoder.h"

namespace hook {

/// Bytes of the `jmp rel32` written at a hooked target's entry.
inline constexpr std::size_t kPatchSize = 5;
/// Largest trampoline the builder emits, jump back included.
inline constexpr std::size_t kMaxTrampolineSize = 128;
/// Most entry instructions that can be relocated (5 bytes need at most 5).
inline constexpr std::size_t kMaxRelocated = 8;
/// Longest patch the engine writes: a jmp rel32 cut into the middle of a
/// longest instruction, the rest filled with int3. A longer one is refused.
inline constexpr std::size_t kMaxPatchSize = 32;
/// Entry bytes the engine hands the builder, when that many are readable.
inline constexpr std::size_t kEntryWindow = 64;
/// Bytes of the `jmp rel8` at the entry of a function too short for the
/// 5-byte jump; it jumps to the 5-byte jump placed in the padding before it.
inline constexpr std::size_t kShortJumpSize = 2;
/// Bytes before the entry that the builder reads for that: every instruction
/// that touches the kPatchSize bytes just before the entry starts within them.
inline constexpr std::size_t kLeadWindow = kPatchSize + kMaxInstructionLength - 1;

/// What the caller knows of the code just before a target's entry. A function
/// that ends within kShortJumpSize bytes is hooked through the kPatchSize bytes
/// before it when they are int3 padding that no code runs: int3 (CC), no
/// instruction that could start in the kLeadWindow bytes reaches into them (each
/// start there is an int3, ends before them, or traps: see check_padding_before;
/// nop fill does not count, a nop slide may run into the entry), and no function
/// of the system's tables covers them.
struct Lead {
  const std::uint8_t* bytes = nullptr;  ///< the `size` bytes that end at the entry
  std::size_t size = 0;                 ///< readable, executable; fewer than kLeadWindow: refused
  bool in_function = false;  ///< a function table puts one of the kPatchSize bytes in a function
  /// Take that padding for any function whose first instruction is at least
  /// kShortJumpSize long, not only for one too short for the 5-byte jump: the
  /// entry then changes by one 2-byte store over the front of that instruction,
  /// which no thread can stand inside. Whole instructions covering kPatchSize
  /// bytes are relocated all the same (fewer only where the flow ends, and then
  /// no relocated branch lands in the rest of those bytes), so that the
  /// trampoline returns past any 5-byte jump written at the entry later. When
  /// the padding does not qualify, or those instructions cannot be relocated
  /// so, the entry is built as without this.
  bool switch_entry = false;
};

/// What the padding check found in the kPatchSize bytes before an entry.
enum class PaddingVerdict : std::uint8_t {
  unreached,    ///< int3 padding that no code runs: the 5-byte jump may go there
  short_lead,   ///< fewer than kLeadWindow bytes before the entry are known
  in_function,  ///< a function table puts one of the bytes in a function
  not_int3,     ///< one of the bytes is not int3 (nop fill, code, fewer int3)
  reached,      ///< an instruction that starts before them runs into them
  unknown,      ///< a start before them decodes to an encoding the decoder does not know
};

/// The padding check's answer, and for `reached` and `unknown` the start it
/// refused at, as a count of bytes before the entry (kPatchSize + 1 to kLeadWindow).
struct PaddingCheck {
  PaddingVerdict verdict = PaddingVerdict::short_lead;
  std::size_t start = 0;
};

/// Checks the kPatchSize bytes before the entry that `lead` ends at: they
/// must be int3, outside every function of the tables, and each start in the
/// kLeadWindow bytes before them must be an int3, or decode to an instruction
/// that ends before them, or to one every processor rejects
/// (DecodeStatus::invalid): that one traps as an int3 does. An instruction
/// that reaches them (the decoder needs their bytes) or that the decoder does
/// not know (DecodeStatus::unknown) refuses them.
PaddingCheck check_padding_before(const Lead& lead) noexcept;

/// A short lower-case description of a padding verdict, for reports.
const char* padding_verdict_text(PaddingVerdict verdict) noexcept;

/// Why a trampoline could not be built.
enum class BuildStatus : std::uint8_t {
  ok,
  truncated,    ///< fewer readable bytes at the target than the entry needs
  invalid,      ///< the entry does not decode as x86-64 instructions
  unsupported,  ///< the entry cannot be relocated provably right
};

/// Why the builder refused an entry (BuildStatus::unsupported), one value per
/// refusal it makes; `none` for every other status.
enum class Refusal : std::uint8_t {
  none,
  no_padding_after_end,  ///< the function ends inside the patch and what follows is not padding
  no_padding_before,     ///< it ends within kShortJumpSize bytes, but what lies before the entry
                         ///< is not int3 padding that no code runs (see Lead)
  short_branch_out,      ///< loop, loope, loopne or jrcxz leaves the copied bytes (rel8 only)
  branch_into_patch,     ///< a relative branch lands in the overwritten bytes after the copied ones
  branch_mid_instruction,  ///< a relative branch lands inside a copied instruction
  call_into_entry,         ///< a call whose target lies in the copied bytes
  transaction_start,       ///< xbegin
  eip_relative,            ///< an operand addressed relative to EIP (0x67 prefix)
  reads_patch,             ///< a RIP-relative access, not lea, to the bytes the hook overwrites
  rip_out_of_reach,        ///< a RIP-relative target beyond +-2 GiB of the trampoline
  internal_out_of_reach,   ///< a re-targeted internal branch no longer fits its displacement
  too_long,                ///< the relocated entry does not fit kMaxTrampolineSize
};

/// A short lower-case description of a refusal ("" for none), for reports.
const char* refusal_text(Refusal why) noexcept;

/// A built trampoline: the relocated entry instructions followed by a jump
/// back to the first target byte after them.
struct Trampoline {
  std::uint8_t code[kMaxTrampolineSize];  ///< bytes to place at the trampoline's address
  std::size_t size;                       ///< used bytes of code
  std::size_t patch_size;  ///< target bytes the hook overwrites (kPatchSize, or more when the
                           ///< last relocated instruction runs past it, or kShortJumpSize with a
                           ///< lead); restore these on removal
  std::size_t copied;      ///< target bytes whose instructions were relocated (<= patch_size:
                           ///< a short function followed by padding copies only up to its end;
                           ///< more with Lead::switch_entry, whose 2-byte patch covers the front
                           ///< of the first of the instructions copied)
  std::size_t count;       ///< relocated instructions
  /// Instruction i starts at target + old_offset[i] and at trampoline + new_offset[i];
  /// used to move a suspended thread between the two.
  std::uint8_t old_offset[kMaxRelocated];
  std::uint8_t new_offset[kMaxRelocated];
  Refusal refusal;  ///< why, when the builder answered BuildStatus::unsupported
  /// 0: the 5-byte jump is at the entry. Else it lies this many bytes before
  /// the entry, in padding (restore those kPatchSize bytes too), and the entry
  /// holds a jmp rel8 to it.
  std::size_t lead;
};

/// Builds the trampoline for the function whose entry bytes are `entry`
/// (`available` readable bytes), which lives at `target_address`, for a
/// trampoline placed at `trampoline_address`; `lead` describes the bytes
/// before the entry (none given: a function too short for the 5-byte jump is
/// refused). On BuildStatus::unsupported only `out.refusal` is set; on any
/// other failure `out` is all zero.
BuildStatus build_trampoline(const std::uint8_t* entry, std::size_t available,
                             std::uint64_t target_address, std::uint64_t trampoline_address,
                             Trampoline& out, const Lead& lead = {}) noexcept;

}  // namespace hook
