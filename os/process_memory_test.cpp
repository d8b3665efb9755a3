/*
 * Checks os::write_protected on real pages: a write goes through under three protections that
 * forbid it and leaves each in force, and a refused protection change hands its error back. The
 * outcome is read from the system and from the bytes themselves, not only from the returned
 * status.
 */
#include "os/process_memory.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

DWORD protection_of(const void* address) {
  // Stays zero when the query fails, and 0 equals none of the protections compared.
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(address, &info, sizeof info);
  return info.Protect;
}

// Even a page nothing may read is written, and left as it was.
TEST(WriteProtected, WritesUnderAnyProtectionAndPutsItBack) {
  for (const DWORD protection :
       {DWORD{PAGE_NOACCESS}, DWORD{PAGE_READONLY}, DWORD{PAGE_EXECUTE_READ}}) {
    SCOPED_TRACE(protection);
    auto* page = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    std::memset(page, 0xA5, 4096);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page, 4096, protection, &old));

    // Starting at offset 8 leaves filler on both sides, so a write one byte too wide shows below.
    EXPECT_TRUE(os::write_protected(page + 8, "abc", 3).ok());

    EXPECT_EQ(protection_of(page), protection);
    // The page may still be no-access here, and the comparison has to read it.
    ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &old));
    // The literal is in pieces because a hex escape would take a, b and c as further digits.
    EXPECT_EQ(std::memcmp(page + 7,
                          "\xA5"
                          "abc"
                          "\xA5",
                          5),
              0);
    VirtualFree(page, 0, MEM_RELEASE);
  }
}

// Reserved but not committed: the protection change fails, its Windows error
// comes back, and the region is not touched.
TEST(WriteProtected, FailedProtectionChangeAnswersItsErrorAndWritesNothing) {
  void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);

  const os::Status status = os::write_protected(reserved, "abc", 3);

  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error, static_cast<std::uint32_t>(ERROR_INVALID_ADDRESS));
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(reserved, &info, sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  VirtualFree(reserved, 0, MEM_RELEASE);
}

}  // namespace
