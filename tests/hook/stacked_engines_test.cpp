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

// The two plugins' engine copies, for one test: freed at its end, B first.
struct TwoEngines {
  HMODULE module_a = LoadLibraryW(L"engine_copy_a.dll");
  HMODULE module_b = LoadLibraryW(L"engine_copy_b.dll");
  const EngineCopy* a = load(module_a);
  const EngineCopy* b = load(module_b);
  TwoEngines() = default;
  TwoEngines(const TwoEngines&) = delete;
  TwoEngines& operator=(const TwoEngines&) = delete;
  ~TwoEngines() {
    if (module_b != nullptr) FreeLibrary(module_b);
    unload_a();
  }
  // A host that unloads the first plugin.
  void unload_a() {
    if (module_a != nullptr) FreeLibrary(module_a);
    module_a = nullptr;
  }
};

// Plugin A hooks f first, plugin B on top (B's trampoline begins with A's
// jump). A's changes must leave B's hook working, and B's last disable jumps
// into A's memory after A has gone.
TEST(StackedEngines, AHookUnderAnotherEnginesHookStepsAsideAndOutlivesItsEngine) {
  TwoEngines engines;
  const EngineCopy* const a = engines.a;
  const EngineCopy* const b = engines.b;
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
  engines.unload_a();
  EXPECT_EQ(f(1), 1002u);
  EXPECT_EQ(b->disable(t), MH_OK);  // writes back A's jump, into A's kept memory
  EXPECT_EQ(f(1), 2u);
  EXPECT_EQ(b->uninitialize(), MH_OK);
  EXPECT_EQ(f(1), 2u);
}

// A's hook of an entry it switched (int3 padding before it, a 2-byte store
// at the entry): B finds a jmp rel8 into the padding there, followed by the
// rest of a live instruction (here nop fill, which looks like padding), and
// refuses the entry with a status instead of writing over it. A goes on.
TEST(StackedEngines, AnEntrySwitchedByAnotherEngineIsRefused) {
  const TwoEngines engines;
  const EngineCopy* const a = engines.a;
  const EngineCopy* const b = engines.b;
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
}

}  // namespace

namespace {

// Two plugins whose engines enable and disable their own hooks at the same
// moments, on two threads: each freeze holds the other thread, so without
// turns each would suspend the other's freezing thread and both would wait for
// good.
constexpr LONG kToggles = 300;

struct Toggler {
  const EngineCopy* engine;
  void* target;
  volatile LONG cycles;
  int failures;
  LONG toggles = kToggles;
};

DWORD WINAPI toggle(void* p) {
  auto* t = static_cast<Toggler*>(p);
  for (LONG i = 0; i < t->toggles; ++i) {
    t->failures += t->engine->enable(t->target) != MH_OK;
    t->failures += t->engine->disable(t->target) != MH_OK;
    InterlockedIncrement(&t->cycles);
  }
  return 0;
}

TEST(StackedEngines, TwoEnginesFreezingAtTheSameMomentTakeTurns) {
  const TwoEngines engines;
  const EngineCopy* const a = engines.a;
  const EngineCopy* const b = engines.b;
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
}

}  // namespace

namespace {

DWORD protection_of(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

// How an entry is laid in the fixtures below: after int3 padding (switched by
// one 2-byte store, no thread held), or right after the previous function's
// ret (frozen: a 5-byte jump with every other thread held).
struct EntryKind {
  std::uint8_t before;  // the byte just before each entry
  LONG toggles;         // enough for two stores to meet most runs: a switch is cheap, a freeze not
  const char* text;
};
constexpr EntryKind kEntryKinds[] = {{0xCC, 5000, "switched"}, {0xC3, 300, "frozen"}};

// lea rax, [rcx+1]; ret, at `at` in `bytes`, after `before`.
void lay_function(os::testing::CodePage::Bytes& bytes, std::size_t at, std::uint8_t before) {
  const os::testing::CodePage::Bytes function = {
      0x89, 0xC8,        // mov eax, ecx: 2 bytes, so a switched entry relocates the next one too
      0x8D, 0x40, 0x01,  // lea eax, [rax+1]
      0xC3,              // ret
  };
  std::copy(function.begin(), function.end(), bytes.begin() + static_cast<long>(at));
  bytes[at - 1] = before;
}

// Two plugins switching functions of one code page at the same moments: each
// makes the page writable for its store and puts back what it found. Without
// one turn for both, one puts back read-execute under the other's store (an
// access violation there) or the temporary protection is put back last and
// stays (a page left writable and executable).
TEST(StackedEngines, TwoEnginesChangingOnePageAtOnceTakeTurnsAndLeaveItAsItWas) {
  const TwoEngines engines;
  const EngineCopy* const a = engines.a;
  const EngineCopy* const b = engines.b;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (const EntryKind& kind : kEntryKinds) {
    SCOPED_TRACE(kind.text);
    os::testing::CodePage::Bytes bytes(0x100, 0xCC);
    lay_function(bytes, 0x40, kind.before);
    lay_function(bytes, 0x80, kind.before);
    const os::testing::CodePage code(bytes);
    ASSERT_EQ(a->initialize(), MH_OK);
    ASSERT_EQ(b->initialize(), MH_OK);
    ASSERT_EQ(a->create(code.at(0x40), reinterpret_cast<void*>(&a_detour),
                        reinterpret_cast<void**>(&a_trampoline)),
              MH_OK);
    ASSERT_EQ(b->create(code.at(0x80), reinterpret_cast<void*>(&b_detour),
                        reinterpret_cast<void**>(&b_trampoline)),
              MH_OK);
    Toggler togglers[2] = {{a, code.at(0x40), 0, 0, kind.toggles},
                           {b, code.at(0x80), 0, 0, kind.toggles}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = CreateThread(nullptr, 0, &toggle, &togglers[i], 0, nullptr);
      ASSERT_NE(threads[i], nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(togglers[0].failures + togglers[1].failures, 0);
    EXPECT_EQ(protection_of(code.at(0x40)), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(code.fn<Unary>(0x40)(1), 2u);
    EXPECT_EQ(code.fn<Unary>(0x80)(1), 2u);
    ASSERT_EQ(a->enable(code.at(0x40)), MH_OK);
    ASSERT_EQ(b->enable(code.at(0x80)), MH_OK);
    EXPECT_EQ(code.fn<Unary>(0x40)(1), 102u);
    EXPECT_EQ(code.fn<Unary>(0x80)(1), 1002u);
    EXPECT_EQ(a->uninitialize(), MH_OK);
    EXPECT_EQ(b->uninitialize(), MH_OK);
    EXPECT_EQ(protection_of(code.at(0x40)), static_cast<DWORD>(PAGE_EXECUTE_READ));
  }
}

// Both plugins enable their hooks of one fresh entry at the same moment. One
// gets it; the other finds the entry changed and answers so, writing nothing.
// Without one turn in which each reads and writes the entry, both find it as
// created and both write: a crash, or both MH_OK with only one detour run.
struct Enabler {
  const EngineCopy* engine;
  void* target;
  volatile LONG* go;
  MH_STATUS status;
};

DWORD WINAPI enable_at_once(void* p) {
  auto* e = static_cast<Enabler*>(p);
  InterlockedDecrement(e->go);
  while (*e->go > 0) YieldProcessor();
  e->status = e->engine->enable(e->target);
  return 0;
}

TEST(StackedEngines, TwoEnginesEnablingOneEntryAtOnceGiveItToOne) {
  const TwoEngines engines;
  const EngineCopy* const a = engines.a;
  const EngineCopy* const b = engines.b;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  constexpr std::size_t kStride = 0x40;  // a fresh entry each round, never one hooked before
  constexpr std::size_t kRounds = 0x2000 / kStride - 1;
  for (const EntryKind& kind : kEntryKinds) {
    SCOPED_TRACE(kind.text);
    os::testing::CodePage::Bytes bytes(0x2000, 0xCC);
    for (std::size_t round = 1; round <= kRounds; ++round) {
      lay_function(bytes, round * kStride, kind.before);
    }
    const os::testing::CodePage code(bytes, bytes.size());
    ASSERT_EQ(a->initialize(), MH_OK);
    ASSERT_EQ(b->initialize(), MH_OK);
    for (std::size_t round = 1; round <= kRounds && !HasFailure(); ++round) {
      SCOPED_TRACE(round);
      void* const t = code.at(round * kStride);
      ASSERT_EQ(
          a->create(t, reinterpret_cast<void*>(&a_detour), reinterpret_cast<void**>(&a_trampoline)),
          MH_OK);
      ASSERT_EQ(
          b->create(t, reinterpret_cast<void*>(&b_detour), reinterpret_cast<void**>(&b_trampoline)),
          MH_OK);
      volatile LONG go = 2;
      Enabler enablers[2] = {{a, t, &go, MH_OK}, {b, t, &go, MH_OK}};
      HANDLE threads[2];
      for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, &enable_at_once, &enablers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
      }
      EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
      for (HANDLE h : threads) CloseHandle(h);
      const bool a_has_it = enablers[0].status == MH_OK;
      ASSERT_NE(a_has_it, enablers[1].status == MH_OK);
      EXPECT_EQ(enablers[a_has_it ? 1 : 0].status, MH_ERROR_UNSUPPORTED_FUNCTION);
      EXPECT_EQ(code.fn<Unary>(round * kStride)(1), a_has_it ? 102u : 1002u);
      EXPECT_EQ((a_has_it ? a : b)->remove(t), MH_OK);
      EXPECT_EQ((a_has_it ? b : a)->remove(t), MH_OK);
      EXPECT_EQ(code.fn<Unary>(round * kStride)(1), 2u);
    }
    EXPECT_EQ(a->uninitialize(), MH_OK);
    EXPECT_EQ(b->uninitialize(), MH_OK);
  }
}

}  // namespace
