#include "os/memory.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using os::Access;

std::uint64_t address_of(const void* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

TEST(OsMemory, AllocatesNearTargetsAllOverTheAddressSpace) {
  // One granularity unit is the smallest size that allocate_near's contract accepts.
  const std::size_t size = os::allocation_granularity();
  ASSERT_GE(size, os::page_size());
  void* own_code = reinterpret_cast<void*>(&os::allocate_near);
  void* heap_block = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  // The two targets lie in different kinds of memory, a module's code and a private block, so the
  // walk starts among different neighbours.
  for (const void* target : {own_code, heap_block}) {
    void* p = nullptr;
    ASSERT_TRUE(os::allocate_near(address_of(target), size, p));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(os::is_near(address_of(target), address_of(p), size));
    os::RegionInfo info;
    ASSERT_TRUE(os::query(p, info));
    EXPECT_TRUE(info.committed);
    EXPECT_TRUE(info.writable);
    // Blocks arrive read-write; making them executable is a separate step through protect.
    EXPECT_FALSE(info.executable);
    EXPECT_TRUE(os::release(p));
  }
  VirtualFree(heap_block, 0, MEM_RELEASE);
}

TEST(OsMemory, NearRangeIsCheckedAtBothEnds) {
  const std::uint64_t t = 0x7FF600000000;
  // A distance of exactly kNearRange still counts as near.
  EXPECT_TRUE(os::is_near(t, t - os::kNearRange, 1));
  // The last byte is at base + 0xFFFF, exactly t + kNearRange; one more byte of size, in the next
  // check, puts it one past the limit.
  EXPECT_TRUE(os::is_near(t, t + os::kNearRange - 0xFFFF, 0x10000));
  EXPECT_FALSE(os::is_near(t, t + os::kNearRange - 0xFFFF, 0x10001));
  // Here the last byte is well within range and the first is one byte too far, so the lower end
  // alone must cause the refusal.
  EXPECT_FALSE(os::is_near(t, t - os::kNearRange - 1, 0x10000));
  EXPECT_FALSE(os::is_near(t, t, 0));
}

TEST(OsMemory, ProtectionChangesAndIsPutBackExactly) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ));
  DWORD guard_old = 0;
  // A second page with a modifier bit that must survive the round trip.
  ASSERT_TRUE(VirtualProtect(p + 0x1000, 0x1000, PAGE_READONLY | PAGE_GUARD, &guard_old));
  EXPECT_TRUE(os::is_executable(p));
  EXPECT_FALSE(os::is_executable(p + 0x1000));

  os::Protection old;
  // A size of 1 is enough: protection changes whole pages, so the first page changes and the
  // second keeps its guard bit.
  ASSERT_TRUE(os::protect(p, 1, Access::read_write, old));
  os::RegionInfo info;
  ASSERT_TRUE(os::query(p, info));
  EXPECT_TRUE(info.writable);
  EXPECT_FALSE(info.executable);
  // A real write, which would fault if the page were writable only by its reported flags.
  p[0] = 0xC3;
  ASSERT_TRUE(os::restore(p, 1, old));
  ASSERT_TRUE(os::query(p, info));
  EXPECT_EQ(info.protection.raw, static_cast<std::uint32_t>(PAGE_EXECUTE_READ));

  os::Protection guard;
  // Setting read-write drops the guard bit, so it can come back only from the value saved in
  // `guard`.
  ASSERT_TRUE(os::protect(p + 0x1000, 1, Access::read_write, guard));
  ASSERT_TRUE(os::restore(p + 0x1000, 1, guard));
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p + 0x1000, &mbi, sizeof mbi);
  EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_READONLY | PAGE_GUARD));
  VirtualFree(p, 0, MEM_RELEASE);
}

// A guard page raises an exception at its first touch: nothing may count it
// as readable, or a search would run into it.
TEST(OsMemory, GuardPageIsNotReadable) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x3000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  DWORD old = 0;
  // The base protection allows reading and executing, so those two flags can be false below only
  // because of the guard bit.
  ASSERT_TRUE(VirtualProtect(p + 0x1000, 0x1000, PAGE_EXECUTE_READ | PAGE_GUARD, &old));
  os::RegionInfo info;
  ASSERT_TRUE(os::query(p + 0x1000, info));
  EXPECT_TRUE(info.committed);
  EXPECT_FALSE(info.readable);
  EXPECT_FALSE(info.writable);
  EXPECT_FALSE(info.executable);
  EXPECT_EQ(os::readable_bytes(p + 0x0FF0, 64), 16u);  // up to the guard page
  EXPECT_EQ(os::readable_bytes(p + 0x1000, 64), 0u);
  // Still a guard page: nothing above touched it.
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p + 0x1000, &mbi, sizeof mbi);
  EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ | PAGE_GUARD));
  VirtualFree(p, 0, MEM_RELEASE);
}

// A refused protection change answers the system's own error code (the one a
// player's report carries), whichever it is: here two different ones.
TEST(OsMemory, RefusedProtectionChangeAnswersTheSystemsCode) {
  // Reserves two pages and commits only the first, which gives two different reasons for a refusal
  // within one block.
  auto* p = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(p, nullptr);
  ASSERT_NE(VirtualAlloc(p, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  DWORD old = 0;
  // Cleared so that the code read afterwards must come from the call that follows.
  SetLastError(0);
  ASSERT_FALSE(VirtualProtect(p + 0x1000, 1, PAGE_READWRITE, &old));  // reserved, not committed
  const DWORD uncommitted = GetLastError();
  SetLastError(0);
  ASSERT_FALSE(VirtualProtect(p, 1, 0xFFFF, &old));  // no such protection
  const DWORD bad_flags = GetLastError();
  // If both codes were equal, an implementation answering one fixed code would pass.
  ASSERT_NE(uncommitted, bad_flags);

  os::Protection before;
  EXPECT_EQ(os::protect(p + 0x1000, 1, Access::read_write, before).error, uncommitted);
  // Goes through restore because it takes raw flags; protect accepts only an Access and could not
  // pass on an invalid value.
  EXPECT_EQ(os::restore(p, 1, os::Protection{0xFFFF}).error, bad_flags);
  VirtualFree(p, 0, MEM_RELEASE);
}

TEST(OsMemory, FailuresKeepTheWindowsErrorCode) {
  os::RegionInfo info;
  // The highest possible address lies beyond what a process may query, so VirtualQuery itself
  // fails.
  const os::Status beyond = os::query(reinterpret_cast<void*>(~std::uintptr_t{0}), info);
  EXPECT_FALSE(beyond);
  EXPECT_NE(beyond.error, 0u);
  os::Protection old;
  const os::Status unmapped = os::protect(nullptr, 1, Access::read_write, old);
  EXPECT_FALSE(unmapped);
  EXPECT_NE(unmapped.error, 0u);
  int not_allocated = 0;
  // A local variable's address is not the base of an allocation, so the system refuses to release
  // it.
  EXPECT_NE(os::release(&not_allocated).error, 0u);
}

// Three adjacent pages, read-write, read-execute and no-access, give one border that the count
// must cross and one where it must stop.
TEST(OsMemory, ReadableBytesStopAtAnInaccessiblePage) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x3000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(p + 0x1000, 0x1000, PAGE_EXECUTE_READ, &old));
  ASSERT_TRUE(VirtualProtect(p + 0x2000, 0x1000, PAGE_NOACCESS, &old));
  EXPECT_EQ(os::readable_bytes(p + 0x1FF0, 64), 16u);  // up to the no-access page
  // 16 bytes come from the first page and the other 48 from the second, whose protection differs
  // but is readable too.
  EXPECT_EQ(os::readable_bytes(p + 0x0FF0, 64), 64u);  // across the RW/RX border
  EXPECT_EQ(os::readable_bytes(p + 0x2000, 64), 0u);
  EXPECT_FALSE(os::is_executable(p));
  EXPECT_TRUE(os::is_executable(p + 0x1000));
  EXPECT_FALSE(os::is_executable(p + 0x2000));
  EXPECT_FALSE(os::is_executable(nullptr));
  VirtualFree(p, 0, MEM_RELEASE);
}

// An entry's memory for a moment without access is still its allocation; one
// that was freed, decommitted or taken by another allocation is not.
TEST(OsMemory, OccupantTellsAPageWithoutAccessFromMemoryThatIsGone) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x5000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ));
  ASSERT_NE(p, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(p + 0x1000, 0x1000, PAGE_NOACCESS, &old));
  ASSERT_TRUE(VirtualProtect(p + 0x2000, 0x1000, PAGE_EXECUTE_READ | PAGE_GUARD, &old));
  ASSERT_TRUE(VirtualFree(p + 0x3000, 0x1000, MEM_DECOMMIT));
  auto* q = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ));
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
  const auto* own = reinterpret_cast<const std::uint8_t*>(&os::occupant);
  MEMORY_BASIC_INFORMATION mbi{};
  ASSERT_EQ(VirtualQuery(own, &mbi, sizeof mbi), sizeof mbi);
  const std::uint64_t own_base = address_of(mbi.AllocationBase);
  using O = os::Occupant;
  struct Row {
    const char* name;
    const void* at;
    std::size_t size;
    std::uint64_t base;
    bool image;
    O expected;
  };
  const std::uint64_t base = address_of(p);
  const Row rows[] = {
      {"readable", p + 0xFF0, 16, base, false, O::same},
      {"into a no-access page", p + 0xFF8, 16, base, false, O::same_unreadable},
      {"a guard page", p + 0x2000, 5, base, false, O::same_unreadable},
      {"no access, then decommitted", p + 0x2FF8, 16, base, false, O::other},
      {"decommitted", p + 0x3000, 5, base, false, O::other},
      {"another allocation's base", p + 0x10, 5, base + 0x10000, false, O::other},
      {"an image before", p + 0x10, 5, base, true, O::other},
      {"released", q, 5, address_of(q), false, O::other},
      {"a module's code", own, 5, own_base, true, O::same},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(os::occupant(row.at, row.size, row.base, row.image), row.expected) << row.name;
  }
  VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace
