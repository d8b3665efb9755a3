// Relocation of a function's entry into a trampoline. OS-free: the caller
// allocates the trampoline's memory (within +-2 GiB of the target) and copies
// the built bytes there; nothing here touches memory outside the arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hook {

/// Bytes of the `jmp rel32` written at a hooked target's entry.
inline constexpr std::size_t kPatchSize = 5;
/// Largest trampoline the builder emits, jump back included.
inline constexpr std::size_t kMaxTrampolineSize = 128;
/// Most entry instructions that can be relocated (5 bytes need at most 5).
inline constexpr std::size_t kMaxRelocated = 8;

/// Why a trampoline could not be built.
enum class BuildStatus : std::uint8_t {
  ok,
  truncated,    ///< fewer readable bytes at the target than the entry needs
  invalid,      ///< the entry does not decode as x86-64 instructions
  unsupported,  ///< the entry cannot be relocated provably right
};

/// A built trampoline: the relocated entry instructions followed by a jump
/// back to the first target byte after them.
struct Trampoline {
  std::uint8_t code[kMaxTrampolineSize];  ///< bytes to place at the trampoline's address
  std::size_t size;                       ///< used bytes of code
  std::size_t patch_size;  ///< target bytes the hook overwrites (kPatchSize, or more when the
                           ///< last relocated instruction runs past it); restore these on removal
  std::size_t copied;      ///< target bytes whose instructions were relocated (<= patch_size:
                           ///< a short function followed by padding copies only up to its end)
  std::size_t count;       ///< relocated instructions
  /// Instruction i starts at target + old_offset[i] and at trampoline + new_offset[i];
  /// used to move a suspended thread between the two.
  std::uint8_t old_offset[kMaxRelocated];
  std::uint8_t new_offset[kMaxRelocated];
};

/// Builds the trampoline for the function whose entry bytes are `entry`
/// (`available` readable bytes), which lives at `target_address`, for a
/// trampoline placed at `trampoline_address`.
BuildStatus build_trampoline(const std::uint8_t* entry, std::size_t available,
                             std::uint64_t target_address, std::uint64_t trampoline_address,
                             Trampoline& out) noexcept;

}  // namespace hook
