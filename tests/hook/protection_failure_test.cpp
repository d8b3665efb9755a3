// The engine over the OS layer whose protection change fails on demand: a
// call that answers an error leaves the entry and the hook as they were.
#include <windows.h>

#include <gtest/gtest.h>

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

}  // namespace
