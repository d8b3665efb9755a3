/*
 * Runs patch_text on pages from VirtualAlloc, so the protection changes are those of Windows
 * itself. Each row places the old text inside a filled page, takes a snapshot, sets the row's
 * protection and patches; comparing with the snapshot shows which bytes changed. Two further cases
 * cover a null address and a page whose protection cannot be changed.
 */
#include "modfix/key_patch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace modfix;

namespace {

DWORD protection_of(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(address, &info, sizeof info);
  return info.Protect;
}

struct PatchRow {
  DWORD protection;
  const char* before;
  const char* text;
};

// Both texts of a row have the same length, 12 or 14 characters. With unequal lengths the byte
// after the new text would not be the old NUL.
const PatchRow kRows[] = {
    {PAGE_READONLY, "txt.adv_fuel", "txt.kovifuel"},
    {PAGE_READONLY, "txt.kovi_efuel", "txt.adv_energy"},
    {PAGE_READWRITE, "txt.adv_energy", "txt.kovi_efuel"},
    {PAGE_EXECUTE_READ, "txt.kovifuel", "txt.adv_fuel"},
};

// Only the text's own bytes change; its NUL, everything after it and the
// page's protection stay as they were.
TEST(PatchText, WritesExactlyTheTextAndRestoresProtection) {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  for (const PatchRow& row : kRows) {
    SCOPED_TRACE(row.text);
    auto* base = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    // A non-zero fill makes a stray NUL visible, which the zeroed memory from VirtualAlloc would
    // hide.
    std::memset(base, 0xA5, page);
    std::uint8_t* key = base + 100;
    std::memcpy(key, row.before, std::strlen(row.before) + 1);
    // Taken once the old text is in place, so its NUL is among the bytes that must survive.
    const std::vector<std::uint8_t> original(base, base + page);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(base, page, row.protection, &old));

    EXPECT_TRUE(patch_text(key, row.text).ok());

    const std::size_t length = std::strlen(row.text);
    EXPECT_EQ(protection_of(base), row.protection);
    EXPECT_EQ(std::memcmp(key, row.text, length), 0);
    EXPECT_EQ(key[length], 0);
    EXPECT_EQ(std::memcmp(base, original.data(), 100), 0);
    // Starts at the old NUL: for a 12-character text this compares from offset 112 to the end of
    // the page.
    EXPECT_EQ(std::memcmp(key + length, original.data() + 100 + length, page - 100 - length), 0);
    VirtualFree(base, 0, MEM_RELEASE);
  }
}

TEST(PatchText, NullAddressDoesNothing) {
  EXPECT_TRUE(patch_text(nullptr, "txt.kovifuel").ok());
}

// Reserved but uncommitted: the protection cannot be changed, so nothing is
// written, the page stays reserved and the Windows error comes back.
TEST(PatchText, UnchangeableProtectionWritesNothing) {
  auto* reserved =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(patch_text(reserved + 16, "txt.kovifuel").error,
            static_cast<std::uint32_t>(ERROR_INVALID_ADDRESS));
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(reserved, &info, sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  VirtualFree(reserved, 0, MEM_RELEASE);
}

}  // namespace
