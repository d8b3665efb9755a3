#include "probe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hook/inline_hook.h"
#include "os/testing/code_page.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using os::testing::CodePage;

void* slot = nullptr;

struct ProbeTest : testing::Test {
  void SetUp() override { ASSERT_EQ(MH_Initialize(), MH_OK); }
  void TearDown() override { EXPECT_EQ(MH_Uninitialize(), MH_OK); }
};

TEST_F(ProbeTest, HooksRelocatableEntriesAndReportsRefusedOnesWithTheirReason) {
  void* stub = probe::make_pass_through_stub(&slot);
  ASSERT_NE(stub, nullptr);
  const Bytes relocatable = {
      0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00,  // mov rax, [rip+10h]
      0x74, 0x02,                                // je +2
      0xC3,                                      // ret
  };
  const Bytes refused = {
      0xE3, 0x10,        // jrcxz +10h
      0x90, 0x90, 0x90,  // nop x3
      0xC3,              // ret
  };
  const CodePage a(relocatable);
  const CodePage b(refused);
  const probe::ProbeResult hooked = probe::probe_function(a.at(), stub, &slot);
  EXPECT_EQ(hooked.outcome, probe::Outcome::hooked) << hooked.failure;
  const probe::ProbeResult unsupported = probe::probe_function(b.at(), stub, &slot);
  EXPECT_EQ(unsupported.outcome, probe::Outcome::unsupported) << unsupported.failure;
  EXPECT_EQ(unsupported.refusal, "loop/jrcxz out of the copied bytes");
}

// The engine's own limit beside the relocator's: a patch that would run past
// the last executable byte.
TEST_F(ProbeTest, APatchPastTheExecutableBytesIsRefusedWithTheEnginesReason) {
  void* stub = probe::make_pass_through_stub(&slot);
  ASSERT_NE(stub, nullptr);
  const CodePage page(CodePage::Bytes{}, 0x2000);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(page.at(0x1000), 0x1000, PAGE_READONLY, &old));
  // int3, int3, int3 and the read-only page: a flow end followed by padding,
  // but the patch's last two bytes are not executable.
  std::uint8_t* entry = page.at(0x1000 - 3);
  const probe::ProbeResult r = probe::probe_function(entry, stub, &slot);
  EXPECT_EQ(r.outcome, probe::Outcome::unsupported) << r.failure;
  EXPECT_EQ(r.refusal, "patch runs out of executable memory");
}

TEST_F(ProbeTest, TrampolineCheckFindsADifference) {
  const Bytes entry = {
      0x48, 0x89, 0x5C, 0x24, 0x08,              // mov [rsp+8], rbx
      0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00,  // mov rax, [rip+10h]
      0xC3,                                      // ret
  };
  const CodePage page(entry);
  std::uint8_t* target = page.at();
  void* original = nullptr;
  ASSERT_EQ(MH_CreateHook(target, target + 0x100, &original), MH_OK);
  hook::internal::HookView view{};
  ASSERT_TRUE(hook::internal::hook_view(target, view));
  EXPECT_EQ(probe::check_trampoline(target, view), "");

  // The same trampoline bytes seen at another address: the copied
  // instruction still matches, the jump back does too (absolute), but a
  // changed byte does not.
  std::uint8_t copy[hook::kMaxTrampolineSize];
  std::memcpy(copy, view.trampoline, view.built.size);
  view.trampoline = copy;
  EXPECT_EQ(probe::check_trampoline(target, view), "");
  copy[3] = 0x10;
  EXPECT_EQ(probe::check_trampoline(target, view), "instruction 0: bytes differ");
  view.built.count = 2;
  EXPECT_NE(probe::check_trampoline(target, view), "");
  ASSERT_EQ(MH_RemoveHook(target), MH_OK);
}

}  // namespace
