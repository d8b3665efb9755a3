// Virtual memory services of the plugin and its hooking engine: queries, protection changes
// and allocation near an address. The only place that sees PAGE_* values;
// everything above works with Access and the opaque Protection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/status.h"

namespace os {

/// Access wanted for pages, in our own terms.
enum class Access : std::uint8_t {
  read_write,
  read_execute,
  read_write_execute,  ///< only while every other thread is frozen
};

/// A page protection exactly as the system reported it, to be put back later.
struct Protection {
  std::uint32_t raw = 0;
};

/// What a query tells about the region around an address.
struct RegionInfo {
  std::uint64_t base = 0;             ///< first byte of the region of equal attributes
  std::uint64_t size = 0;             ///< bytes in that region
  std::uint64_t allocation_base = 0;  ///< base of the allocation (module, block) holding it
  bool committed = false;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool image = false;  ///< part of a loaded module's image
  Protection protection;
};

/// Size of a page.
std::size_t page_size() noexcept;

/// Alignment and smallest size of an allocation.
std::size_t allocation_granularity() noexcept;

/// Describes the region holding `address`.
Status query(const void* address, RegionInfo& out) noexcept;

/// Committed memory that can be executed (and read) right now.
bool is_executable(const void* address) noexcept;

/// Readable bytes from `address` on, following adjacent readable regions,
/// up to `limit`.
std::size_t readable_bytes(const void* address, std::size_t limit) noexcept;

/// What holds memory now that an allocation held when it was looked at before.
enum class Occupant : std::uint8_t {
  same,             ///< that allocation still, every byte readable
  same_unreadable,  ///< that allocation still, committed, but a page of it has no access now
  other,            ///< free or decommitted, or another allocation (another module) in its place
};

/// What holds [address, address + size) now, against the allocation that held
/// it before (its base, and whether it was a module's image): a page made
/// no-access for a moment is still that allocation; an unloaded module's is
/// free or another's. Any byte held by another counts for the whole range.
Occupant occupant(const void* address, std::size_t size, std::uint64_t allocation_base,
                  bool image) noexcept;

/// Largest distance kept between a target and any byte of a block serving it,
/// so that a rel32 from anywhere in a patch reaches anywhere in the block.
inline constexpr std::uint64_t kNearRange = 0x7FF00000;

/// Whether every byte of [base, base + size) lies within kNearRange of `target`.
bool is_near(std::uint64_t target, std::uint64_t base, std::uint64_t size) noexcept;

/// Commits `size` bytes (a multiple of the allocation granularity), read-write,
/// within kNearRange of `target`, walking the free regions from the target
/// downwards and upwards, into `out`. ERROR_NOT_ENOUGH_MEMORY (and null) when
/// no such place can be had.
Status allocate_near(std::uint64_t target, std::size_t size, void*& out) noexcept;

/// Releases memory of allocate_near.
Status release(void* base) noexcept;

/// Sets the access of the pages spanning [address, address + size); `old`
/// receives the first page's earlier protection.
Status protect(void* address, std::size_t size, Access access, Protection& old) noexcept;

/// Puts back a protection got from protect() or query().
Status restore(void* address, std::size_t size, Protection old) noexcept;

}  // namespace os
