#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "hook/inline_hook.h"
#include "os/testing/code_page.h"

namespace {

using Unary = std::uint64_t (*)(std::uint64_t);

// f(x) = x + 1; its entry spans two instructions, so a caller stopped at the
// second one must be moved by every rewrite.
const os::testing::CodePage::Bytes kIncrement = {
    0x48, 0x89, 0xC8,  // mov rax, rcx
    0x48, 0xFF, 0xC0,  // inc rax
    0xC3,              // ret
};

std::atomic<Unary> trampoline{nullptr};
std::atomic<std::uint64_t> detour_calls{0};

std::uint64_t pass_through(std::uint64_t x) {
  detour_calls.fetch_add(1, std::memory_order_relaxed);
  return trampoline.load(std::memory_order_relaxed)(x);
}

// The detour of the hook that Uninitialize takes away under load: it answers
// for the target itself. The callers still inside pass_through meanwhile call
// the last trampoline the loop handed out, which the engine keeps for them.
std::uint64_t answer_itself(std::uint64_t x) {
  detour_calls.fetch_add(1, std::memory_order_relaxed);
  return x + 1;
}

struct Caller {
  Unary f;
  std::atomic<bool>* stop;
  std::uint64_t calls;
  std::uint64_t wrong;
};

DWORD WINAPI call_in_a_loop(void* p) {
  auto* c = static_cast<Caller*>(p);
  const Unary volatile f = c->f;
  for (std::uint64_t x = 0; !c->stop->load(std::memory_order_relaxed); ++x) {
    if (f(x) != x + 1) ++c->wrong;
    ++c->calls;
  }
  return 0;
}

TEST(HookStress, EightCallersWhileHooksComeAndGo) {
  const os::testing::CodePage target(kIncrement);
  void* const t = target.at();
  std::atomic<bool> stop{false};
  Caller callers[8];
  HANDLE threads[8];
  for (int i = 0; i < 8; ++i) {
    callers[i] = Caller{target.fn<Unary>(), &stop, 0, 0};
    threads[i] = CreateThread(nullptr, 0, &call_in_a_loop, &callers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }

  ASSERT_EQ(MH_Initialize(), MH_OK);
  int failures = 0;
  for (int cycle = 0; cycle < 2000; ++cycle) {
    void* original = nullptr;
    failures += MH_CreateHook(t, reinterpret_cast<void*>(&pass_through), &original) != MH_OK;
    trampoline.store(reinterpret_cast<Unary>(original), std::memory_order_relaxed);
    failures += MH_EnableHook(t) != MH_OK;
    failures += MH_DisableHook(t) != MH_OK;
    failures += MH_RemoveHook(t) != MH_OK;
  }
  // Finally with the hook in place, taken away by Uninitialize under load.
  failures += MH_CreateHook(t, reinterpret_cast<void*>(&answer_itself), nullptr) != MH_OK;
  failures += MH_EnableHook(t) != MH_OK;
  Sleep(50);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
  Sleep(50);

  stop = true;
  WaitForMultipleObjects(8, threads, TRUE, INFINITE);
  EXPECT_EQ(failures, 0);
  std::uint64_t calls = 0;
  for (int i = 0; i < 8; ++i) {
    CloseHandle(threads[i]);
    EXPECT_EQ(callers[i].wrong, 0u) << "thread " << i;
    calls += callers[i].calls;
  }
  EXPECT_GT(calls, 0u);
  EXPECT_GT(detour_calls.load(), 0u);
  EXPECT_EQ(target.bytes(kIncrement.size()), kIncrement);
  std::printf("%llu calls, %llu through the detour\n", static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(detour_calls.load()));
}

}  // namespace
