// The host's main executable image as a search region.
#pragma once

#include <cstdint>

namespace plugin {

/// Base and size of the host's main module: where its image starts in memory
/// and its `SizeOfImage` from its own PE header. Taken by start-up, not kept.
struct HostImage {
  const std::uint8_t* base;
  std::uint64_t size;
};

/// Reads the size of the mapped image that starts at `base`: the 32-bit
/// `SizeOfImage` at offset 0x50 of the NT headers, which begin at the signed
/// 32-bit `e_lfanew` at offset 0x3C. `base` must be a mapped PE image.
HostImage host_image_at(const void* base) noexcept;

/// The image of the process's main executable.
HostImage main_host_image() noexcept;

}  // namespace plugin
