#include "os/memory.h"

#include <windows.h>

#include <initializer_list>

#include "os/protection_change.h"

namespace os {
namespace {

// PAGE_EXECUTE stands here but not in kReadMask: an execute-only page is reported executable but
// not readable, and is_executable turns it down.
constexpr DWORD kExecuteMask =
    PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kReadMask = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
// Copy-on-write pages count as writable, since a write to them succeeds on a private copy.
constexpr DWORD kWriteMask =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

DWORD to_page_flags(Access access) noexcept {
  switch (access) {
    case Access::read_write:
      return PAGE_READWRITE;
    case Access::read_execute:
      return PAGE_EXECUTE_READ;
    case Access::read_write_execute:
      return PAGE_EXECUTE_READWRITE;
  }
  // Reached only by a value outside the enum; it asks for no access rather than too much.
  return PAGE_NOACCESS;
}

SYSTEM_INFO system_info() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info;
}

std::uint64_t address_of(const void* p) noexcept {
  return reinterpret_cast<std::uint64_t>(p);
}

void* pointer_to(std::uint64_t address) noexcept {
  return reinterpret_cast<void*>(address);
}

// Subtracts the smaller from the larger, as an unsigned difference the other way round would wrap
// to a huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : b - a;
}

// VirtualAlloc may hand back another address than the one asked for; only
// the distance of what came back counts.
void* try_commit_at(std::uint64_t target, std::uint64_t candidate, std::size_t size) noexcept {
  void* p = VirtualAlloc(pointer_to(candidate), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return nullptr;
  if (is_near(target, address_of(p), size)) return p;
  VirtualFree(p, 0, MEM_RELEASE);
  return nullptr;
}

}  // namespace

std::size_t page_size() noexcept {
  return system_info().dwPageSize;
}

std::size_t allocation_granularity() noexcept {
  return system_info().dwAllocationGranularity;
}

Status query(const void* address, RegionInfo& out) noexcept {
  // Cleared first, so a failed query leaves the defaults (no access at all) and not the answer of
  // an earlier call.
  out = RegionInfo{};
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi) return Status{GetLastError()};
  out.base = address_of(mbi.BaseAddress);
  out.size = mbi.RegionSize;
  out.allocation_base = address_of(mbi.AllocationBase);
  out.committed = mbi.State == MEM_COMMIT;
  out.image = mbi.Type == MEM_IMAGE;
  out.protection.raw = mbi.Protect;
  // PAGE_GUARD is a modifier bit set beside the base protection, so the masks below would still
  // match a guard page; it has to be ruled out separately.
  const bool usable = out.committed && (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
  out.readable = usable && (mbi.Protect & kReadMask) != 0;
  out.writable = usable && (mbi.Protect & kWriteMask) != 0;
  out.executable = usable && (mbi.Protect & kExecuteMask) != 0;
  return kOk;
}

bool is_executable(const void* address) noexcept {
  RegionInfo info;
  return address != nullptr && query(address, info) && info.executable && info.readable;
}

std::size_t readable_bytes(const void* address, std::size_t limit) noexcept {
  std::size_t total = 0;
  std::uint64_t at = address_of(address);
  while (total < limit) {
    RegionInfo info;
    if (!query(pointer_to(at), info) || !info.readable) break;
    // Counts from `at`, not from the region's base, as the start may lie inside a region. With 16
    // bytes left in one readable region and 0x1000 in the next, the total is 16 + 4096, which the
    // return cuts to a limit of 64.
    const std::uint64_t end = info.base + info.size;
    total += static_cast<std::size_t>(end - at);
    at = end;
  }
  return total < limit ? total : limit;
}

Occupant occupant(const void* address, std::size_t size, std::uint64_t allocation_base,
                  bool image) noexcept {
  Occupant found = Occupant::same;
  const std::uint64_t end = address_of(address) + size;
  std::uint64_t at = address_of(address);
  do {
    RegionInfo info;
    if (!query(pointer_to(at), info) || !info.committed ||
        info.allocation_base != allocation_base || info.image != image) {
      return Occupant::other;
    }
    if (!info.readable) found = Occupant::same_unreadable;
    at = info.base + info.size;
  } while (at < end);
  return found;
}

bool is_near(std::uint64_t target, std::uint64_t base, std::uint64_t size) noexcept {
  // Refuses an empty block and one whose end wraps past the top of the address space. Checking the
  // first and last byte is then enough, as no byte between them can be farther away than both.
  if (size == 0 || base + size < base) return false;
  return distance(target, base) <= kNearRange && distance(target, base + size - 1) <= kNearRange;
}

Status allocate_near(std::uint64_t target, std::size_t size, void*& out) noexcept {
  out = nullptr;
  const SYSTEM_INFO info = system_info();
  const std::uint64_t granularity = info.dwAllocationGranularity;
  const std::uint64_t lowest = address_of(info.lpMinimumApplicationAddress);
  const std::uint64_t highest = address_of(info.lpMaximumApplicationAddress);
  // Both bounds are clamped to the application's address range. Comparing before subtracting keeps
  // a target lower than kNearRange from wrapping: 0x10000000 simply gets `lowest`.
  const std::uint64_t low_bound = target > kNearRange + lowest ? target - kNearRange : lowest;
  const std::uint64_t high_bound = highest - target > kNearRange ? target + kNearRange : highest;

  // Two cursors walk the regions outwards from the target, one step each in
  // turn, so the block found first is one of the nearest.
  std::uint64_t down = (target / granularity) * granularity;
  std::uint64_t up = down + granularity;
  bool down_open = true;
  bool up_open = true;
  while (down_open || up_open) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (down_open) {
      // The bound is tested first, so that `down - granularity` neither wraps nor falls below
      // low_bound when it is queried.
      if (down < low_bound + granularity ||
          VirtualQuery(pointer_to(down - granularity), &mbi, sizeof mbi) != sizeof mbi) {
        down_open = false;
      } else {
        const std::uint64_t region_base = address_of(mbi.BaseAddress);
        const std::uint64_t region_end = region_base + mbi.RegionSize;
        if (mbi.State == MEM_FREE && region_end >= size) {
          // The block's end goes at the cursor or at the region's end, whichever is lower, and its
          // start is then rounded down to the granularity. The test of region_end against size
          // keeps this subtraction from wrapping.
          std::uint64_t candidate = ((down < region_end ? down : region_end) - size);
          candidate = (candidate / granularity) * granularity;
          if (candidate >= region_base && candidate >= low_bound) {
            // The place may be taken between the query and the commit. A failure leaves `out` null
            // and the walk goes on.
            if ((out = try_commit_at(target, candidate, size)) != nullptr) return kOk;
          }
        }
        down = (region_base / granularity) * granularity;
      }
    }
    if (up_open) {
      if (up > high_bound || VirtualQuery(pointer_to(up), &mbi, sizeof mbi) != sizeof mbi) {
        up_open = false;
      } else {
        const std::uint64_t region_base = address_of(mbi.BaseAddress);
        const std::uint64_t region_end = region_base + mbi.RegionSize;
        if (mbi.State == MEM_FREE) {
          std::uint64_t candidate = up > region_base ? up : region_base;
          candidate = (candidate + granularity - 1) / granularity * granularity;
          if (candidate + size <= region_end && candidate + size - 1 <= high_bound) {
            if ((out = try_commit_at(target, candidate, size)) != nullptr) return kOk;
          }
        }
        // Rounded up, as an allocation can start only on a multiple of the granularity: with
        // 0x10000, a region ending at 0x35000 moves the cursor to 0x40000.
        up = (region_end + granularity - 1) / granularity * granularity;
      }
    }
  }
  return Status{ERROR_NOT_ENOUGH_MEMORY};
}

Status release(void* base) noexcept {
  // MEM_RELEASE needs a size of 0 and frees the whole allocation, so `base` must be the very
  // address allocate_near gave.
  if (VirtualFree(base, 0, MEM_RELEASE) == 0) return Status{GetLastError()};
  return kOk;
}

Status protect(void* address, std::size_t size, Access access, Protection& old) noexcept {
  std::uint32_t previous = 0;
  const Status changed{detail::change_protection(address, size, to_page_flags(access), previous)};
  // Written only on success, so a refused change doesn't overwrite a protection the caller already
  // holds.
  if (changed) old.raw = previous;
  return changed;
}

Status restore(void* address, std::size_t size, Protection old) noexcept {
  std::uint32_t previous = 0;
  // Passes the raw value on untranslated, which keeps modifiers such as PAGE_GUARD that Access
  // cannot express.
  return Status{detail::change_protection(address, size, old.raw, previous)};
}

}  // namespace os
