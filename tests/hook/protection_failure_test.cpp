// The engine over the OS layer whose protection change fails on demand: a
// call that answers an error leaves the entry and the hook as they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "hook/inline_hook.h"
#include "os/testing/code_page.h"
#include "os/testing/protection_faults.h"

namespace {

using os::testing::CodePage;
using Unary = std::uint64_t (*)(std::uint64_t);

Unary trampoline;
std::uint64_t detour(std::uint64_t x) {
  return trampoline(x) + 100;
}

DWORD protection_of(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

TEST(ProtectionFailure, RefusedProtectionRestoreLeavesEntryAndHookAsTheyWere) {
  const CodePage code({
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  });
  void* const t = code.at();
  const auto f = code.fn<Unary>();
  const CodePage::Bytes unhooked = code.bytes(8);
  const DWORD protection = protection_of(t);
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(
      MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
      MH_OK);

  // The page is made writable; putting its protection back is refused once.
  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), unhooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(f(1), 2u);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_DISABLED);

  ASSERT_EQ(MH_EnableHook(t), MH_OK);
  const CodePage::Bytes hooked = code.bytes(8);
  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), hooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(f(1), 102u);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_ENABLED);

  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_RemoveHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(f(1), 102u);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_ENABLED);  // still created and enabled

  // The page cannot even be made writable: nothing to roll back.
  os::testing::fail_protection_changes(0);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), hooked);
  EXPECT_EQ(MH_RemoveHook(t), MH_OK);
  EXPECT_EQ(code.bytes(8), unhooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
}

// An entry that straddles a page boundary: each of the rewrite's protection
// changes (making the first page writable, the second, putting the second's
// back, the first's) refused in turn, on enable and on disable. The call
// answers an error and leaves both pages' protections and the bytes as they
// were. The two pages differ, so that one page's protection put on the other
// shows too.
TEST(ProtectionFailure, EntryAcrossTwoPagesIsLeftAsItWasWhicheverChangeIsRefused) {
  CodePage::Bytes code_bytes(0x1005, 0xCC);
  const CodePage::Bytes function = {
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1] (its last byte on the second page)
      0xC3,                    // ret
  };
  std::copy(function.begin(), function.end(), code_bytes.begin() + 0xFFD);
  const CodePage code(code_bytes, 0x2000);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code.at(0x1000), 0x1000, PAGE_EXECUTE_READWRITE, &old));
  void* const t = code.at(0xFFD);
  const auto f = code.fn<Unary>(0xFFD);
  const DWORD first = protection_of(code.at(0));
  const DWORD second = protection_of(code.at(0x1000));
  ASSERT_NE(first, second);
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(
      MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
      MH_OK);
  const CodePage::Bytes unhooked = code.bytes(8, 0xFFD);
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    const CodePage::Bytes as_it_was = code.bytes(8, 0xFFD);
    for (std::size_t refused = 0; refused < 4; ++refused) {
      SCOPED_TRACE(refused);
      os::testing::fail_protection_changes(refused);
      EXPECT_EQ(enable ? MH_EnableHook(t) : MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
      EXPECT_EQ(code.bytes(8, 0xFFD), as_it_was);
      EXPECT_EQ(protection_of(code.at(0)), first);
      EXPECT_EQ(protection_of(code.at(0x1000)), second);
      EXPECT_EQ(f(1), enable ? 2u : 102u);
    }
    ASSERT_EQ(enable ? MH_EnableHook(t) : MH_DisableHook(t), MH_OK);
    EXPECT_NE(code.bytes(8, 0xFFD), as_it_was);
  }
  EXPECT_EQ(code.bytes(8, 0xFFD), unhooked);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
}

}  // namespace
