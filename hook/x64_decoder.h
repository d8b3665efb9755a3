// Length decoder and classifier for x86-64 instructions (64-bit mode only).
// OS-free: reads only the bytes it is given, never one past `available`.
//
// Covered: legacy prefixes (any number, repeated or mixed), REX, VEX (C5/C4),
// EVEX (62), XOP (8F with a non-zero ModRM.reg), the one-byte map, 0F, 0F 38,
// 0F 3A and 3DNow! (0F 0F, suffix byte), ModRM/SIB/displacement and every
// immediate form.
//
// Relative jumps and calls with an operand-size prefix (66 E8/E9, 66 0F 8x)
// are decoded as rel32, as Intel processors execute them in 64-bit mode.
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
  /// No x86-64 processor accepts it, nor any extension its makers have
  /// published, and the bytes read so far decide that (what follows them does
  /// not matter): opcodes invalid in 64-bit mode, reserved opcodes, ModRM
  /// forms and VEX maps (0 and 8 to 31), a legacy or REX prefix before VEX,
  /// EVEX or XOP, more than 15 bytes (#GP). Run, it traps at its first byte.
  invalid,
  /// Not decoded here, but taken by a published extension that gives it a
  /// length of its own (a REX2 prefix D5, EVEX map 4 and 7, EVEX with the bits
  /// that address more registers, VEX maps 4 to 7): no length is known, and
  /// a processor may run it.
  unknown,
};

/// Kind of relative branch.
enum class BranchKind : std::uint8_t {
  none,
  jmp,     ///< jmp rel8 / rel32
  jcc,     ///< jcc rel8 / rel32
  call,    ///< call rel32
  loop,    ///< loop / loope / loopne / jrcxz (rel8 only)
  xbegin,  ///< xbegin rel32 (rel16 with 66): the abort handler's address
};

/// Opcode map an instruction's opcode byte belongs to.
enum class OpcodeMap : std::uint8_t {
  legacy,    ///< one-byte opcodes
  map0f,     ///< 0F xx, or VEX/EVEX map 1
  map0f38,   ///< 0F 38 xx, or VEX/EVEX map 2
  map0f3a,   ///< 0F 3A xx, or VEX/EVEX map 3
  amd3dnow,  ///< 0F 0F modrm ... suffix (opcode holds the suffix)
  evex5,     ///< EVEX map 5
  evex6,     ///< EVEX map 6
  xop8,      ///< XOP map 8
  xop9,      ///< XOP map 9
  xopa,      ///< XOP map 10
};

/// One decoded instruction.
struct Instruction {
  std::uint8_t length = 0;
  OpcodeMap map = OpcodeMap::legacy;
  std::uint8_t opcode = 0;
  /// 0x67 prefix: 32-bit addressing (a RIP-relative operand is then EIP-relative).
  bool addr32 = false;
  /// Memory operand is [rip + disp32]; its displacement starts at rip_disp_offset.
  bool rip_relative = false;
  std::uint8_t rip_disp_offset = 0;
  /// Relative branch: kind, displacement size (1, 2 or 4) and offset, and the
  /// absolute target computed from the instruction's address.
  BranchKind branch = BranchKind::none;
  std::uint8_t branch_disp_size = 0;
  std::uint8_t branch_disp_offset = 0;
  std::uint64_t target = 0;
  /// Condition code (0..15) of a jcc, the low nibble of 70+cc / 0F 80+cc.
  std::uint8_t condition = 0;
  /// Execution never falls through to the next instruction: ret, retf, iret,
  /// jmp (any form), int3, ud2.
  bool ends_flow = false;
  /// A call of any form (E8, FF /2, FF /3): the callee returns to the next
  /// instruction.
  bool calls = false;
};

/// Decodes the instruction at `code` (`available` readable bytes), which lives at `address`.
/// On anything but ok, `out` is left zeroed.
DecodeStatus decode(const std::uint8_t* code, std::size_t available, std::uint64_t address,
                    Instruction& out) noexcept;

}  // namespace hook
