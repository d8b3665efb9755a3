#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "os/testing/code_page.h"
#include "tests/hook/engine_copy.h"

namespace {

using Unary = std::uint64_t (*)(std::uint64_t);

Unary a_trampoline;
Unary b_trampoline;
std::uint64_t a_detour(std::uint64_t x) {
  return a_trampoline(x) + 100;
}
std::uint64_t b_detour(std::uint64_t x) {
  return b_trampoline(x) + 1000;
}

const EngineCopy* load(HMODULE module) {
  if (module == nullptr) return nullptr;
  auto of = reinterpret_cast<EngineCopyOf>(
      reinterpret_cast<void*>(GetProcAddress(module, "engine_copy")));
  return of == nullptr ? nullptr : of();
}

// Plugin A hooks f first, plugin B on top (B's trampoline begins with A's
// jump). A's changes must leave B's hook working, and B's last disable jumps
// into A's memory after A has gone.
TEST(StackedEngines, AHookUnderAnotherEnginesHookStepsAsideAndOutlivesItsEngine) {
  HMODULE module_a = LoadLibraryW(L"engine_copy_a.dll");
  HMODULE module_b = LoadLibraryW(L"engine_copy_b.dll");
  const EngineCopy* a = load(module_a);
  const EngineCopy* b = load(module_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->initialize, b->initialize);  // two engines, not one
  const os::testing::CodePage code({
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  });
  void* const t = code.at();
  const auto f = code.fn<Unary>();

  ASSERT_EQ(a->initialize(), MH_OK);
  ASSERT_EQ(
      a->create(t, reinterpret_cast<void*>(&a_detour), reinterpret_cast<void**>(&a_trampoline)),
      MH_OK);
  ASSERT_EQ(a->enable(t), MH_OK);
  ASSERT_EQ(b->initialize(), MH_OK);
  ASSERT_EQ(
      b->create(t, reinterpret_cast<void*>(&b_detour), reinterpret_cast<void**>(&b_trampoline)),
      MH_OK);
  ASSERT_EQ(b->enable(t), MH_OK);
  EXPECT_EQ(f(1), 1102u);  // B, then A, then f

  EXPECT_EQ(a->disable(t), MH_OK);
  EXPECT_EQ(f(1), 1002u);  // through B's detour only
  EXPECT_EQ(a->enable(t), MH_OK);
  EXPECT_EQ(f(1), 1102u);  // A is back in the chain
  EXPECT_EQ(a->disable(t), MH_OK);
  EXPECT_EQ(a->remove(t), MH_OK);
  EXPECT_EQ(f(1), 1002u);

  EXPECT_EQ(a->uninitialize(), MH_OK);
  FreeLibrary(module_a);  // a host that unloads the first plugin
  EXPECT_EQ(f(1), 1002u);
  EXPECT_EQ(b->disable(t), MH_OK);  // writes back A's jump, into A's kept memory
  EXPECT_EQ(f(1), 2u);
  EXPECT_EQ(b->uninitialize(), MH_OK);
  EXPECT_EQ(f(1), 2u);
  FreeLibrary(module_b);
}

// A's hook of an entry it switched (int3 padding before it, a 2-byte store
// at the entry): B finds a jmp rel8 into the padding there, followed by the
// rest of a live instruction (here nop fill, which looks like padding), and
// refuses the entry with a status instead of writing over it. A goes on.
TEST(StackedEngines, AnEntrySwitchedByAnotherEngineIsRefused) {
  HMODULE module_a = LoadLibraryW(L"engine_copy_a.dll");
  HMODULE module_b = LoadLibraryW(L"engine_copy_b.dll");
  const EngineCopy* a = load(module_a);
  const EngineCopy* b = load(module_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  os::testing::CodePage::Bytes bytes(0x80, 0xCC);
  const os::testing::CodePage::Bytes function = {
      0x89, 0xC8,              // mov eax, ecx (the 2 bytes A switches)
      0x0F, 0x1F, 0x40, 0x00,  // nop dword [rax] (alignment inside the function)
      0xFF, 0xC0,              // inc eax
      0xC3,                    // ret
  };
  std::copy(function.begin(), function.end(), bytes.begin() + 0x40);
  const os::testing::CodePage code(bytes);
  void* const t = code.at(0x40);
  const auto f = code.fn<Unary>(0x40);

  ASSERT_EQ(a->initialize(), MH_OK);
  ASSERT_EQ(
      a->create(t, reinterpret_cast<void*>(&a_detour), reinterpret_cast<void**>(&a_trampoline)),
      MH_OK);
  ASSERT_EQ(a->enable(t), MH_OK);
  EXPECT_EQ(code.bytes(2, 0x40), (os::testing::CodePage::Bytes{0xEB, 0xF9}));
  ASSERT_EQ(b->initialize(), MH_OK);
  EXPECT_EQ(
      b->create(t, reinterpret_cast<void*>(&b_detour), reinterpret_cast<void**>(&b_trampoline)),
      MH_ERROR_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(f(1), 102u);
  EXPECT_EQ(a->disable(t), MH_OK);
  EXPECT_EQ(f(1), 2u);
  EXPECT_EQ(b->uninitialize(), MH_OK);
  EXPECT_EQ(a->uninitialize(), MH_OK);
  EXPECT_EQ(code.bytes(function.size(), 0x40), function);
  FreeLibrary(module_b);
  FreeLibrary(module_a);
}

}  // namespace

namespace {

// Two plugins whose engines enable and disable their own hooks at the same
// moments, on two threads: each freeze holds the other thread, so without
// turns each would suspend the other's freezing thread and both would wait for
// good.
struct Toggler {
  const EngineCopy* engine;
  void* target;
  volatile LONG cycles;
  int failures;
};

constexpr LONG kToggles = 300;

DWORD WINAPI toggle(void* p) {
  auto* t = static_cast<Toggler*>(p);
  for (LONG i = 0; i < kToggles; ++i) {
    t->failures += t->engine->enable(t->target) != MH_OK;
    t->failures += t->engine->disable(t->target) != MH_OK;
    InterlockedIncrement(&t->cycles);
  }
  return 0;
}

TEST(StackedEngines, TwoEnginesFreezingAtTheSameMomentTakeTurns) {
  HMODULE module_a = LoadLibraryW(L"engine_copy_a.dll");
  HMODULE module_b = LoadLibraryW(L"engine_copy_b.dll");
  const EngineCopy* a = load(module_a);
  const EngineCopy* b = load(module_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const os::testing::CodePage code_a({0x48, 0x8D, 0x41, 0x01, 0xC3});  // lea rax, [rcx+1]; ret
  const os::testing::CodePage code_b({0x48, 0x8D, 0x41, 0x02, 0xC3});  // lea rax, [rcx+2]; ret
  ASSERT_EQ(a->initialize(), MH_OK);
  ASSERT_EQ(b->initialize(), MH_OK);
  ASSERT_EQ(a->create(code_a.at(), reinterpret_cast<void*>(&a_detour),
                      reinterpret_cast<void**>(&a_trampoline)),
            MH_OK);
  ASSERT_EQ(b->create(code_b.at(), reinterpret_cast<void*>(&b_detour),
                      reinterpret_cast<void**>(&b_trampoline)),
            MH_OK);
  Toggler togglers[2] = {{a, code_a.at(), 0, 0}, {b, code_b.at(), 0, 0}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = CreateThread(nullptr, 0, &toggle, &togglers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // Both suspended for good holds this thread too (each freeze holds it): the
  // test's watchdog ends the process and prints where each thread stands.
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(togglers[0].cycles + togglers[1].cycles, 2 * kToggles);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(togglers[0].failures + togglers[1].failures, 0);
  EXPECT_EQ(a->remove(code_a.at()), MH_OK);
  EXPECT_EQ(b->remove(code_b.at()), MH_OK);
  EXPECT_EQ(a->uninitialize(), MH_OK);
  EXPECT_EQ(b->uninitialize(), MH_OK);
  FreeLibrary(module_b);
  FreeLibrary(module_a);
}

}  // namespace
