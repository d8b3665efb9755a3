// Read-only views of the hooking engine's state, and its write of code that
// other threads may run, for tests and tools that check them; not part of the
// MH_* API.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hook/trampoline.h"

namespace hook::internal {

/// One block of memory the engine holds for trampolines and relays.
struct BlockView {
  const void* base;
  std::size_t size;
};

/// Copies up to `capacity` of the engine's blocks into `out` and answers how
/// many blocks there are (0 when the engine is not initialised).
std::size_t engine_blocks(BlockView* out, std::size_t capacity) noexcept;

/// A live hook as the engine placed it.
struct HookView {
  const std::uint8_t* relay;       ///< absolute jump to the detour; the patch jumps here
  const std::uint8_t* trampoline;  ///< what MH_CreateHook handed out
  hook::Trampoline built;          ///< the builder's result the trampoline was laid from
  bool enabled;
};

/// Describes the live hook of `target`; false without one.
bool hook_view(const void* target, HookView& out) noexcept;

/// What the engine hands the trampoline builder about the bytes before
/// `entry`: kLeadWindow bytes when all of them are readable and executable
/// (none otherwise), and whether the system's function tables put one of the
/// kPatchSize bytes before the entry in a function.
hook::Lead lead_before(const void* entry) noexcept;

/// The engine's write of `size` bytes (at most kMaxPatchSize) of code at `at`,
/// which must be writable, as every rewrite of an entry does it: a thread that
/// runs into `at` meanwhile finds the old bytes, the new ones, or a two-byte
/// spin that lasts until the write is done, never a mix.
void write_entry(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace hook::internal
