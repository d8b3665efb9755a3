// Read-only views of the hooking engine's state, for tests and tools that
// check its memory; not part of the MH_* API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hook::internal {

/// One block of memory the engine holds for trampolines and relays.
struct BlockView {
  const void* base;
  std::size_t size;
};

/// Copies up to `capacity` of the engine's blocks into `out` and answers how
/// many blocks there are (0 when the engine is not initialised).
std::size_t engine_blocks(BlockView* out, std::size_t capacity) noexcept;

/// Bytes at the entry of `target` that its live hook overwrites when enabled
/// (0 without hook).
std::size_t patch_size(const void* target) noexcept;

}  // namespace hook::internal
