// Length decoder and classifier for x86-64 (64-bit mode) instructions.
// OS-free: reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hook {

/// Longest instruction the processor accepts.
inline constexpr std::size_t kMaxInstructionLength = 15;

/// Outcome of decoding one instruction.
enum class DecodeStatus : std::uint8_t {
  ok,
  truncated,  ///< the buffer ends before the instruction does
  invalid,    ///< not a valid 64-bit mode instruction (or longer than 15 bytes)
};

/// Kind of relative branch.
enum class BranchKind : std::uint8_t {
  none,
  jmp,   ///< jmp rel8 / rel32
  jcc,   ///< jcc rel8 / rel32
  call,  ///< call rel32
  loop,  ///< loop / loope / loopne / jrcxz (rel8 only)
};

/// One decoded instruction.
struct Instruction {
  std::uint8_t length = 0;
  /// Offset of the 32-bit displacement of a RIP-relative memory operand, or 0.
  std::uint8_t rip_disp_offset = 0;
  bool rip_relative = false;
  BranchKind branch = BranchKind::none;
  /// Size in bytes of the branch displacement (1 or 4) and its offset.
  std::uint8_t branch_disp_size = 0;
  std::uint8_t branch_disp_offset = 0;
  /// Branch target (valid when branch != none), given the instruction's address.
  std::uint64_t target = 0;
  /// Condition code (0..15) of a jcc, as in the low nibble of 70+cc / 0F 80+cc.
  std::uint8_t condition = 0;
  /// Execution never continues at the next instruction (ret, jmp, int3, ud2, iret...).
  bool ends_flow = false;
};

/// Decodes the instruction at `code` (`available` readable bytes) located at `address`.
DecodeStatus decode(const std::uint8_t* code, std::size_t available, std::uint64_t address,
                    Instruction& out) noexcept;

}  // namespace hook
