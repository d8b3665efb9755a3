#include "probe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hook/inline_hook.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t* lay_code(const Bytes& bytes) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  std::memset(p, 0xCC, 0x1000);
  std::memcpy(p, bytes.data(), bytes.size());
  DWORD old = 0;
  VirtualProtect(p, 0x1000, PAGE_EXECUTE_READ, &old);
  return p;
}

void* slot = nullptr;

struct ProbeTest : testing::Test {
  void SetUp() override { ASSERT_EQ(MH_Initialize(), MH_OK); }
  void TearDown() override { EXPECT_EQ(MH_Uninitialize(), MH_OK); }
};

TEST_F(ProbeTest, HooksRelocatableEntriesAndReportsRefusedOnes) {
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
  std::uint8_t* a = lay_code(relocatable);
  std::uint8_t* b = lay_code(refused);
  const probe::ProbeResult hooked = probe::probe_function(a, stub, &slot);
  EXPECT_EQ(hooked.outcome, probe::Outcome::hooked) << hooked.failure;
  EXPECT_EQ(probe::probe_function(b, stub, &slot).outcome, probe::Outcome::unsupported);
  VirtualFree(a, 0, MEM_RELEASE);
  VirtualFree(b, 0, MEM_RELEASE);
}

TEST_F(ProbeTest, TrampolineCheckFindsADifference) {
  const Bytes entry = {
      0x48, 0x89, 0x5C, 0x24, 0x08,              // mov [rsp+8], rbx
      0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00,  // mov rax, [rip+10h]
      0xC3,                                      // ret
  };
  std::uint8_t* target = lay_code(entry);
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
  VirtualFree(target, 0, MEM_RELEASE);
}

}  // namespace
