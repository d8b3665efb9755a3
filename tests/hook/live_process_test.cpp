// The engine in a process like a game's: threads that start while hooks are
// written, threads that will return into a trampoline, many create/remove
// cycles, and detours of the system functions the engine itself calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hook/inline_hook.h"
#include "hook/inline_hook_internal.h"
#include "os/testing/code_page.h"
#include "os/testing/import_swap.h"
#include "os/testing/start_process.h"
#include "os/testing/thread_at.h"
#include "os/testing/thread_dump.h"
#include "os/threads.h"

namespace {

using os::testing::CodePage;
using Unary = std::uint64_t (*)(std::uint64_t);

// The engine initialised for one test.
struct Engine {
  Engine() { EXPECT_EQ(MH_Initialize(), MH_OK); }
  ~Engine() { EXPECT_EQ(MH_Uninitialize(), MH_OK); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// f(x) = x + 1 with an entry of two instructions.
const CodePage::Bytes kIncrement = {
    0x48, 0x89, 0xC8,  // mov rax, rcx
    0x48, 0xFF, 0xC0,  // inc rax
    0xC3,              // ret
};

std::atomic<Unary> pass_trampoline{nullptr};
std::uint64_t pass_through(std::uint64_t x) {
  return pass_trampoline.load(std::memory_order_relaxed)(x);
}

// ---------------------------------------------------------------------------
// Threads born while an entry is rewritten

struct Births {
  Unary f;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> born{0};
};

DWORD WINAPI call_a_few_times(void* p) {
  auto* births = static_cast<Births*>(p);
  const Unary volatile f = births->f;
  for (std::uint64_t x = 0; x < 2000; ++x) {
    if (f(x) != x + 1) births->wrong.fetch_add(1);
  }
  return 0;
}

// Keeps starting short-lived callers of f, one after the other.
DWORD WINAPI keep_starting_callers(void* p) {
  auto* births = static_cast<Births*>(p);
  while (!births->stop.load()) {
    HANDLE caller = CreateThread(nullptr, 0, &call_a_few_times, births, 0, nullptr);
    if (caller == nullptr) continue;
    births->born.fetch_add(1);
    WaitForSingleObject(caller, INFINITE);
    CloseHandle(caller);
  }
  return 0;
}

// Six spawners keep starting callers of a hooked target while this thread
// enables and disables the hook `cycles` times; `progress` counts the cycles.
void enable_disable_while_threads_are_born(int cycles, volatile LONG* progress) {
  const CodePage code(kIncrement);
  void* const t = code.at();
  Births births;
  births.f = code.fn<Unary>();
  const Engine engine;
  void* original = nullptr;
  ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&pass_through), &original), MH_OK);
  pass_trampoline = reinterpret_cast<Unary>(original);

  HANDLE spawners[6];
  for (HANDLE& s : spawners) {
    s = CreateThread(nullptr, 0, &keep_starting_callers, &births, 0, nullptr);
    ASSERT_NE(s, nullptr);
  }
  int failures = 0;
  int refused = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Refused (nothing written) when a thread being started could not be seen
    // in time, even after a few freezes: allowed, as long as it stays rare.
    const MH_STATUS enabled = MH_EnableHook(t);
    if (enabled == MH_ERROR_MEMORY_ALLOC) {
      ++refused;
    } else {
      failures += enabled != MH_OK;
      failures += MH_DisableHook(t) != MH_OK;
    }
    InterlockedIncrement(progress);
  }
  births.stop = true;
  WaitForMultipleObjects(6, spawners, TRUE, INFINITE);
  for (HANDLE s : spawners) CloseHandle(s);
  EXPECT_EQ(failures, 0);
  EXPECT_LT(refused, cycles / 20 + 1);
  EXPECT_EQ(births.wrong.load(), 0u);
  EXPECT_GT(births.born.load(), 0u);
  EXPECT_EQ(code.bytes(kIncrement.size()), kIncrement);
}

TEST(LiveProcess, ThreadsStartedWhileTheEntryIsWrittenNeverRunATornJump) {
  volatile LONG progress = 0;
  enable_disable_while_threads_are_born(400, &progress);
}

// The same on an entry switched by one store (int3 padding before it), where
// nothing is held: callers born all the time meet the old entry or the new
// one. Each cycle creates the hook again (the removed one taken back) and
// removes it, as the console watch does at every game load.
void switch_while_threads_are_born(int cycles) {
  CodePage::Bytes bytes(0x80, 0xCC);
  std::copy(kIncrement.begin(), kIncrement.end(), bytes.begin() + 0x40);
  const CodePage code(bytes);
  void* const t = code.at(0x40);
  Births births;
  births.f = code.fn<Unary>(0x40);
  const Engine engine;
  HANDLE spawners[6];
  for (HANDLE& s : spawners) {
    s = CreateThread(nullptr, 0, &keep_starting_callers, &births, 0, nullptr);
    ASSERT_NE(s, nullptr);
  }
  int failures = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    void* original = nullptr;
    failures += MH_CreateHook(t, reinterpret_cast<void*>(&pass_through), &original) != MH_OK;
    pass_trampoline = reinterpret_cast<Unary>(original);
    failures += MH_EnableHook(t) != MH_OK;
    failures += MH_DisableHook(t) != MH_OK;
    failures += MH_EnableHook(t) != MH_OK;
    failures += MH_RemoveHook(t) != MH_OK;
  }
  births.stop = true;
  WaitForMultipleObjects(6, spawners, TRUE, INFINITE);
  for (HANDLE s : spawners) CloseHandle(s);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(births.wrong.load(), 0u);
  EXPECT_GT(births.born.load(), 0u);
  EXPECT_EQ(code.bytes(kIncrement.size(), 0x40), kIncrement);
}

// KOVI_SWITCH_CYCLES=N runs the long form by hand.
TEST(LiveProcess, ThreadsStartedWhileASwitchedEntryFlipsNeverRunATornJump) {
  char cycles[16] = "2000";
  GetEnvironmentVariableA("KOVI_SWITCH_CYCLES", cycles, sizeof cycles);
  switch_while_threads_are_born(std::atoi(cycles));
}

// The same in several processes side by side, as on a busy machine, where a
// freeze that waits for a thread being started by a held one hung for good,
// and one that read a just-born thread's stack as it went away crashed.
// Each one counts its cycles in memory this process reads; one whose count
// stands still for kStandstillMs has hung: where its threads stand is printed.
// KOVI_BIRTHS_STRESS="PROCESSES CYCLES" sets its size (the long form, run by
// hand with more processes than cores); the short form runs in make test.
constexpr char kChildVariable[] = "KOVI_BIRTHS_CHILD_COUNTER";
constexpr char kChildCyclesVariable[] = "KOVI_BIRTHS_CHILD_CYCLES";
constexpr char kSizeVariable[] = "KOVI_BIRTHS_STRESS";
constexpr int kSideBySide = 4;
constexpr int kChildCycles = 150;
constexpr int kMaxSideBySide = 64;
constexpr DWORD kStandstillMs = 15'000;

// An integer environment variable, or `otherwise`.
int number_from(const char* variable, int otherwise) {
  char text[32];
  const DWORD n = GetEnvironmentVariableA(variable, text, sizeof text);
  if (n == 0 || n >= sizeof text) return otherwise;
  return std::atoi(text);
}

TEST(LiveProcess, ThreadsBornChild) {
  char name[64];
  if (GetEnvironmentVariableA(kChildVariable, name, sizeof name) == 0) {
    GTEST_SKIP() << "run by ThreadsStartedInSeveralProcessesSideBySideNeverStopProgress";
  }
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
  ASSERT_NE(mapping, nullptr);
  auto* counter = static_cast<volatile LONG*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  enable_disable_while_threads_are_born(number_from(kChildCyclesVariable, kChildCycles), counter);
  UnmapViewOfFile(const_cast<LONG*>(counter));
  CloseHandle(mapping);
}

TEST(LiveProcess, ThreadsStartedInSeveralProcessesSideBySideNeverStopProgress) {
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  struct Child {
    HANDLE mapping;
    volatile LONG* counter;
    PROCESS_INFORMATION process;
    LONG seen;
    ULONGLONG moved;
  };
  int side_by_side = kSideBySide;
  int cycles = kChildCycles;
  char size[64];
  if (GetEnvironmentVariableA(kSizeVariable, size, sizeof size) != 0) {
    ASSERT_EQ(std::sscanf(size, "%d %d", &side_by_side, &cycles), 2) << kSizeVariable;
    ASSERT_TRUE(side_by_side > 0 && side_by_side <= kMaxSideBySide && cycles > 0);
  }
  char cycles_text[16];
  std::snprintf(cycles_text, sizeof cycles_text, "%d", cycles);
  SetEnvironmentVariableA(kChildCyclesVariable, cycles_text);
  Child children[kMaxSideBySide] = {};
  for (int i = 0; i < side_by_side; ++i) {
    Child& c = children[i];
    char name[64];
    std::snprintf(name, sizeof name, "kovi-births-%lu-%d", GetCurrentProcessId(), i);
    c.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(c.mapping, nullptr);
    c.counter = static_cast<volatile LONG*>(MapViewOfFile(c.mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(c.counter, nullptr);
    SetEnvironmentVariableA(kChildVariable, name);
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line,
                  "\"%s\" --gtest_filter=LiveProcess.ThreadsBornChild --gtest_brief=1", self);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(os::testing::start_process(line, FALSE, startup, c.process)) << GetLastError();
    c.moved = GetTickCount64();
  }
  SetEnvironmentVariableA(kChildVariable, nullptr);
  SetEnvironmentVariableA(kChildCyclesVariable, nullptr);
  int running = side_by_side;
  bool hung = false;
  while (running > 0 && !hung) {
    Sleep(100);
    running = 0;
    for (int i = 0; i < side_by_side; ++i) {
      Child& c = children[i];
      if (WaitForSingleObject(c.process.hProcess, 0) == WAIT_OBJECT_0) continue;
      ++running;
      const LONG now = *c.counter;
      if (now != c.seen) {
        c.seen = now;
        c.moved = GetTickCount64();
        continue;
      }
      if (GetTickCount64() - c.moved < kStandstillMs) continue;
      ADD_FAILURE() << "a process stopped at cycle " << now << " of " << cycles;
      std::fflush(stdout);
      os::testing::print_threads(c.process.dwProcessId, stdout);
      hung = true;
    }
  }
  for (int i = 0; i < side_by_side; ++i) {
    Child& c = children[i];
    if (hung) TerminateProcess(c.process.hProcess, 1);
    WaitForSingleObject(c.process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(c.process.hProcess, &code);
    if (!hung) {
      EXPECT_EQ(code, 0u);
    }
    EXPECT_TRUE(hung || *c.counter == cycles);
    CloseHandle(c.process.hProcess);
    CloseHandle(c.process.hThread);
    UnmapViewOfFile(const_cast<LONG*>(c.counter));
    CloseHandle(c.mapping);
  }
}

// A thread started while the freeze runs (by a detour of SuspendThread, which
// the freeze calls) that then spins inside the entry's patched bytes: unless
// the freeze holds it and moves it, it runs the jump's displacement.
using SuspendThreadFn = DWORD(WINAPI*)(HANDLE);
SuspendThreadFn suspend_trampoline;
std::atomic<bool> suspend_armed{false};
std::atomic<bool> spinner_started{false};
void (*spinner_entry)();
HANDLE spinner;

DWORD WINAPI spin_in_entry(void*) {
  spinner_started = true;
  spinner_entry();  // spins at entry+1 until moved to a ret
  return 0;
}

DWORD WINAPI suspend_detour(HANDLE thread) {
  if (suspend_armed.exchange(false)) {
    spinner = CreateThread(nullptr, 0, &spin_in_entry, nullptr, 0, nullptr);
    while (spinner != nullptr && !spinner_started) SwitchToThread();
    Sleep(20);  // well inside the spin by now
  }
  return suspend_trampoline(thread);
}

DWORD WINAPI wait_for(void* event) {
  WaitForSingleObject(event, INFINITE);
  return 0;
}

TEST(LiveProcess, ThreadStartedDuringTheFreezeIsHeldAndMovedOutOfTheEntry) {
  CodePage::Bytes entry = {
      0x90,        // nop
      0xEB, 0xFE,  // jmp $ (inside the patched bytes)
      0xCC, 0xCC,  // int3 x2 (padding)
  };
  entry.resize(0x20, 0xCC);
  entry[0x10] = 0xC3;  // ret: where the spinner is finally sent
  const CodePage code(entry);
  spinner_entry = code.fn<void (*)()>();
  void* const suspend =
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SuspendThread"));
  ASSERT_NE(suspend, nullptr);
  // One other thread, so that the freeze suspends one.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_for, stop, 0, nullptr);
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(suspend, reinterpret_cast<void*>(&suspend_detour),
                          reinterpret_cast<void**>(&suspend_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(suspend), MH_OK);
  void* trampoline = nullptr;
  ASSERT_EQ(MH_CreateHook(code.at(), code.at(0x10), &trampoline), MH_OK);

  suspend_armed = true;
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(os::testing::thread_at(static_cast<std::uint8_t*>(trampoline) + 1, code.at(0x10)));
  EXPECT_EQ(WaitForSingleObject(spinner, INFINITE), WAIT_OBJECT_0);
  CloseHandle(spinner);
  EXPECT_EQ(MH_RemoveHook(suspend), MH_OK);
  EXPECT_EQ(MH_RemoveHook(code.at()), MH_OK);
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

// A thread stopped inside the bytes the jump will cover, that cannot be moved
// out (SetThreadContext refused): the enable answers an error and writes
// nothing, instead of leaving it to run the middle of the jump.
using SetThreadContextFn = BOOL(WINAPI*)(HANDLE, const CONTEXT*);
SetThreadContextFn set_context_trampoline;
std::atomic<bool> refuse_set_context{false};

BOOL WINAPI set_context_detour(HANDLE thread, const CONTEXT* context) {
  if (refuse_set_context.load()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return set_context_trampoline(thread, context);
}

DWORD WINAPI run_entry(void* entry) {
  reinterpret_cast<void (*)()>(entry)();  // spins at entry+1 until moved to a ret
  return 0;
}

TEST(LiveProcess, EnableWithAThreadInsideThePatchedBytesThatCannotBeMovedWritesNothing) {
  const std::uint8_t head[] = {
      0x90,        // nop
      0xEB, 0xFE,  // jmp $ (inside the patched bytes)
  };
  CodePage::Bytes entry(0x20, 0xCC);  // int3 padding
  std::memcpy(entry.data(), head, sizeof head);
  entry[0x10] = 0xC3;  // ret: where the thread is finally sent
  const CodePage code(entry);
  void* const set_context = reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadContext"));
  ASSERT_NE(set_context, nullptr);
  HANDLE stuck = CreateThread(nullptr, 0, &run_entry, code.at(), 0, nullptr);
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(os::testing::thread_at(code.at(1)));
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(set_context, reinterpret_cast<void*>(&set_context_detour),
                          reinterpret_cast<void**>(&set_context_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(set_context), MH_OK);
  void* trampoline = nullptr;
  ASSERT_EQ(MH_CreateHook(code.at(), code.at(0x10), &trampoline), MH_OK);

  refuse_set_context = true;
  EXPECT_NE(MH_EnableHook(code.at()), MH_OK);
  refuse_set_context = false;
  EXPECT_EQ(code.bytes(entry.size()), entry);
  // Once the move works, the enable does too, and the thread goes on in the trampoline.
  EXPECT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_TRUE(os::testing::thread_at(static_cast<std::uint8_t*>(trampoline) + 1, code.at(0x10)));
  EXPECT_EQ(WaitForSingleObject(stuck, 10000), WAIT_OBJECT_0);
  CloseHandle(stuck);
  EXPECT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(MH_RemoveHook(set_context), MH_OK);
}

// ---------------------------------------------------------------------------
// A thread that will return into a trampoline

// gate[1] is set by the callee when a thread is inside it; gate[0] lets it return.
volatile std::uint8_t gate[2];

// target: `call helper` as its whole patched entry, so the trampoline replays
// the call and the helper returns into the trampoline; helper waits at the gate.
CodePage::Bytes call_then_seven() {
  CodePage::Bytes b(0x200, 0xCC);
  const CodePage::Bytes target = {
      0xE8, 0xFB, 0x00, 0x00, 0x00,  // call helper (+100h)
      0xB8, 0x07, 0x00, 0x00, 0x00,  // mov eax, 7
      0xC3,                          // ret
  };
  CodePage::Bytes helper = {
      0x48, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0,  // mov rax, imm64 (gate)
      0xC6, 0x40, 0x01, 0x01,                    // mov byte [rax+1], 1
      0xF3, 0x90,                                // pause
      0x80, 0x38, 0x00,                          // cmp byte [rax], 0
      0x74, 0xF9,                                // je back to pause
      0xC3,                                      // ret
  };
  const auto at = reinterpret_cast<std::uint64_t>(&gate[0]);
  std::memcpy(helper.data() + 2, &at, sizeof at);
  std::memcpy(b.data(), target.data(), target.size());
  std::memcpy(b.data() + 0x100, helper.data(), helper.size());
  return b;
}

std::uint64_t (*call_trampoline)();
std::uint64_t call_detour() {
  return call_trampoline() + 100;
}

struct Call {
  std::uint64_t (*f)();
  std::uint64_t result;
};

DWORD WINAPI call_once(void* p) {
  auto* c = static_cast<Call*>(p);
  c->result = c->f();
  return 0;
}

// Starts a thread that calls `f` and waits until it is inside the helper.
HANDLE start_caller_into_helper(Call& call) {
  gate[0] = 0;
  gate[1] = 0;
  HANDLE thread = CreateThread(nullptr, 0, &call_once, &call, 0, nullptr);
  while (thread != nullptr && gate[1] == 0) Sleep(1);
  return thread;
}

TEST(LiveProcess, TrampolineAThreadWillReturnIntoOutlivesUninitialize) {
  const CodePage code(call_then_seven());
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(MH_CreateHook(code.at(), reinterpret_cast<void*>(&call_detour),
                          reinterpret_cast<void**>(&call_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  Call call{code.fn<std::uint64_t (*)()>(), 0};
  HANDLE thread = start_caller_into_helper(call);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);  // the helper's return address is in the trampoline
  gate[0] = 1;
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(call.result, 107u);
  EXPECT_EQ(code.fn<std::uint64_t (*)()>()(), 7u);
}

// A thread held by MH_Uninitialize on its way to a detour: at a hook's relay,
// or on the jump a disabled switched hook leaves in the padding before its
// entry. Once MH_Uninitialize has answered MH_OK, that thread runs the
// original function, never the detour (whose module may be unloaded next).
struct WayIn {
  int (*entry)();
  int result;
};

DWORD WINAPI call_spinner(void* p) {
  auto* way = static_cast<WayIn*>(p);
  way->result = way->entry();  // spins until moved onto the way in
  return 0;
}

TEST(LiveProcess, ThreadOnItsWayToADetourAtUninitializeRunsTheOriginal) {
  constexpr std::size_t kEntry = 0x40;
  constexpr std::size_t kDetour = 0x80;
  constexpr std::size_t kSpin = 0xC0;
  struct Row {
    const char* name;
    bool switched;  // the padding before the entry is int3 (else a ret ends the function before)
  };
  for (const Row row : {Row{"at the relay", false}, Row{"on the padding's jump", true}}) {
    SCOPED_TRACE(row.name);
    CodePage::Bytes bytes(0x100, 0xCC);
    const CodePage::Bytes one = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 1; ret
    const CodePage::Bytes two = {0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 2; ret
    std::memcpy(bytes.data() + kEntry, one.data(), one.size());
    std::memcpy(bytes.data() + kDetour, two.data(), two.size());
    bytes[kSpin] = 0xEB;  // jmp $
    bytes[kSpin + 1] = 0xFE;
    if (!row.switched) bytes[kEntry - 1] = 0xC3;
    const CodePage code(bytes);
    const CodePage other(kIncrement);  // enabled, not switched: MH_Uninitialize freezes
    WayIn way{code.fn<int (*)()>(kSpin), 0};
    HANDLE thread = CreateThread(nullptr, 0, &call_spinner, &way, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(os::testing::thread_at(code.at(kSpin)));

    ASSERT_EQ(MH_Initialize(), MH_OK);
    void* const t = code.at(kEntry);
    ASSERT_EQ(MH_CreateHook(t, code.at(kDetour), nullptr), MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(t, view));
    ASSERT_EQ(view.built.lead != 0, row.switched);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    if (row.switched) {
      ASSERT_EQ(MH_DisableHook(t), MH_OK);  // its jump stays in the padding
    }
    ASSERT_EQ(MH_CreateHook(other.at(), code.at(kDetour), nullptr), MH_OK);
    ASSERT_EQ(MH_EnableHook(other.at()), MH_OK);

    // Held by the test there, as if stopped on its way in.
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    context.Rip =
        reinterpret_cast<DWORD64>(row.switched ? code.at(kEntry - hook::kPatchSize) : view.relay);
    ASSERT_TRUE(SetThreadContext(thread, &context));
    EXPECT_EQ(MH_Uninitialize(), MH_OK);
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(way.result, 1);
    EXPECT_EQ(code.fn<int (*)()>(kEntry)(), 1);
  }
}

// The detour of a hook removed while a thread is inside it, before it has read
// the trampoline's address: it reads it from a global afterwards, as a plugin
// keeps it, and no register or stack of that thread points into the slot yet.
void* kept_trampoline;
std::uint64_t wait_then_pass() {
  gate[1] = 1;
  while (gate[0] == 0) YieldProcessor();
  return reinterpret_cast<std::uint64_t (*)()>(kept_trampoline)() + 100;
}

bool executable(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
         (mbi.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE)) != 0;
}

// A removed hook's trampoline outlives a sweep (a freeze of another hook's
// enable) while a thread can still get to it: from inside the detour, which
// has yet to read its address, or by returning into it from a replayed call.
TEST(LiveProcess, RemovedTrampolineAThreadCanStillReachOutlivesTheNextSweep) {
  // A detour without unwind data that goes on into the trampoline: nothing but
  // the return address the trampoline's replayed call pushes leads there.
  CodePage::Bytes jump = {
      0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rax, imm64 (&kept_trampoline)
      0xFF, 0x20,                          // jmp [rax]
  };
  const auto kept = reinterpret_cast<std::uint64_t>(&kept_trampoline);
  std::memcpy(jump.data() + 2, &kept, sizeof kept);
  const CodePage jump_on(jump);
  struct Row {
    const char* name;
    void* detour;
    std::uint64_t result;
  };
  const Row rows[] = {
      {"a thread in the detour", reinterpret_cast<void*>(&wait_then_pass), 107},
      {"a return address into the trampoline", jump_on.at(), 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CodePage code(call_then_seven());
    const CodePage other(kIncrement);
    const CodePage ret({0xC3});
    const Engine engine;
    ASSERT_EQ(MH_CreateHook(code.at(), row.detour, &kept_trampoline), MH_OK);
    ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
    Call call{code.fn<std::uint64_t (*)()>(), 0};
    HANDLE thread = start_caller_into_helper(call);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);
    ASSERT_EQ(MH_CreateHook(other.at(), ret.at(), nullptr), MH_OK);
    ASSERT_EQ(MH_EnableHook(other.at()), MH_OK);  // a freeze, and its sweep
    ASSERT_EQ(MH_RemoveHook(other.at()), MH_OK);
    if (!executable(kept_trampoline)) {
      ADD_FAILURE() << "the trampoline was released under the thread";
      TerminateThread(thread, 1);  // it would fault there, and the process with it
      CloseHandle(thread);
      return;
    }
    gate[0] = 1;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(call.result, row.result);
  }
}

// ---------------------------------------------------------------------------
// Memory over many create/remove cycles

// Committed private memory that can be executed, in bytes.
std::uint64_t private_executable_bytes() {
  constexpr DWORD kExecute =
      PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  std::uint64_t total = 0;
  std::uint8_t* at = nullptr;
  MEMORY_BASIC_INFORMATION mbi{};
  while (VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE && (mbi.Protect & kExecute) != 0) {
      total += mbi.RegionSize;
    }
    at = static_cast<std::uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
  }
  return total;
}

DWORD WINAPI return_at_once(void*) {
  return 0;
}

TEST(LiveProcess, CreateRemoveCyclesKeepExecutableMemoryAtItsFirstCycleSize) {
  const CodePage code(kIncrement);
  const CodePage detours({0xC3});  // any of its addresses will do as a detour
  struct Case {
    const char* name;
    std::size_t detour_step;  // 0: the same detour every cycle
    bool exited_thread;       // a thread that has exited, its handle open (games keep some)
  };
  const Case cases[] = {
      {"same detour", 0, false},
      {"a new detour each cycle", 1, false},
      {"a new detour each cycle, an exited thread's handle open", 1, true},
  };
  for (const Case& c : cases) {
    HANDLE exited = nullptr;
    if (c.exited_thread) {
      exited = CreateThread(nullptr, 0, &return_at_once, nullptr, 0, nullptr);
      ASSERT_NE(exited, nullptr);
      ASSERT_EQ(WaitForSingleObject(exited, 10000), WAIT_OBJECT_0);
    }
    const Engine engine;
    std::uint64_t first = 0;
    for (std::size_t cycle = 0; cycle < 2000; ++cycle) {
      void* detour = detours.at((cycle * c.detour_step) % detours.size());
      ASSERT_EQ(MH_CreateHook(code.at(), detour, nullptr), MH_OK) << c.name << " " << cycle;
      ASSERT_EQ(MH_EnableHook(code.at()), MH_OK) << c.name;
      ASSERT_EQ(MH_DisableHook(code.at()), MH_OK) << c.name;
      ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK) << c.name;
      if (cycle == 0) first = private_executable_bytes();
    }
    EXPECT_EQ(private_executable_bytes(), first) << c.name;
    if (exited != nullptr) CloseHandle(exited);
  }
}

// A create next to a removed hook of the same target takes a fresh slot and
// holds no thread: removed slots are freed by the freezes of enables and
// disables. SuspendThread is hooked to count the threads held.
SuspendThreadFn counted_suspend_trampoline;
std::atomic<int> suspensions{0};
DWORD WINAPI counting_suspend(HANDLE thread) {
  suspensions.fetch_add(1);
  return counted_suspend_trampoline(thread);
}

TEST(LiveProcess, CreateNextToARemovedHookHoldsNoThread) {
  void* const suspend =
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SuspendThread"));
  ASSERT_NE(suspend, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_for, stop, 0, nullptr);
  const CodePage code(kIncrement);
  const CodePage detours({0xC3});  // any of its addresses will do as a detour
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(suspend, reinterpret_cast<void*>(&counting_suspend),
                          reinterpret_cast<void**>(&counted_suspend_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(suspend), MH_OK);
  ASSERT_EQ(MH_CreateHook(code.at(), detours.at(0), nullptr), MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_GT(suspensions.load(), 0);  // the count sees a freeze
  ASSERT_EQ(MH_DisableHook(code.at()), MH_OK);
  ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);

  suspensions = 0;
  ASSERT_EQ(MH_CreateHook(code.at(), detours.at(1), nullptr), MH_OK);
  EXPECT_EQ(suspensions.load(), 0);
  EXPECT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(MH_RemoveHook(suspend), MH_OK);
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

// ---------------------------------------------------------------------------
// Entries switched by one store hold no thread, and Uninitialize holds none
// when no enabled hook needs it. SuspendThread is counted through this
// module's import of it (the engine's own calls go there), so that no hook of
// the engine's own is left that would need a freeze to take out.

std::atomic<int> imported_suspensions{0};
SuspendThreadFn imported_suspend;
DWORD WINAPI count_imported_suspend(HANDLE thread) {
  imported_suspensions.fetch_add(1);
  return imported_suspend(thread);
}

Unary switched_trampoline;
std::uint64_t add_hundred(std::uint64_t x) {
  return switched_trampoline(x) + 100;
}

TEST(LiveProcess, SwitchedEntryHoldsNoThreadAndUninitializeHoldsNoneWithoutANeed) {
  void** const slot = os::testing::import_slot("kernel32.dll", "SuspendThread");
  ASSERT_NE(slot, nullptr);
  const os::testing::ImportSwap redirect(slot, reinterpret_cast<void*>(&count_imported_suspend));
  imported_suspend = reinterpret_cast<SuspendThreadFn>(redirect.was());
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_for, stop, 0, nullptr);
  ASSERT_NE(idle, nullptr);

  // The same function after int3 padding (switched) and after the end of the
  // function before it (the freeze path).
  CodePage::Bytes bytes(0x100, 0xCC);
  const CodePage::Bytes plus_one = {
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  };
  std::copy(plus_one.begin(), plus_one.end(), bytes.begin() + 0x40);
  std::copy(plus_one.begin(), plus_one.end(), bytes.begin() + 0x80);
  bytes[0x7F] = 0xC3;  // the function before the second one ends here
  const CodePage code(bytes);
  struct Row {
    std::size_t at;
    bool enabled_at_uninitialize;
    bool switched;
    const char* text;
  };
  const Row rows[] = {
      {0x40, true, true, "switched, enabled at Uninitialize"},
      {0x80, false, false, "freeze path, disabled before Uninitialize"},
      {0x80, true, false, "freeze path, enabled at Uninitialize"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    void* const t = code.at(row.at);
    const auto f = code.fn<Unary>(row.at);
    imported_suspensions = 0;
    ASSERT_EQ(MH_Initialize(), MH_OK);
    for (int round = 0; round < 2; ++round) {  // the second create takes the removed hook back
      ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&add_hundred),
                              reinterpret_cast<void**>(&switched_trampoline)),
                MH_OK);
      ASSERT_EQ(MH_EnableHook(t), MH_OK);
      EXPECT_EQ(f(1), 102u);
      ASSERT_EQ(MH_DisableHook(t), MH_OK);
      EXPECT_EQ(f(1), 2u);
      ASSERT_EQ(MH_RemoveHook(t), MH_OK);
    }
    ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&add_hundred),
                            reinterpret_cast<void**>(&switched_trampoline)),
              MH_OK);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    if (!row.enabled_at_uninitialize) {
      ASSERT_EQ(MH_DisableHook(t), MH_OK);
    }
    EXPECT_EQ(imported_suspensions.load() == 0, row.switched);
    imported_suspensions = 0;
    EXPECT_EQ(MH_Uninitialize(), MH_OK);
    EXPECT_EQ(imported_suspensions.load() == 0, row.switched || !row.enabled_at_uninitialize);
    EXPECT_EQ(f(1), 2u);
    EXPECT_EQ(code.bytes(8, row.at),
              CodePage::Bytes(bytes.begin() + static_cast<long>(row.at),
                              bytes.begin() + static_cast<long>(row.at) + 8));
  }
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

// ---------------------------------------------------------------------------
// A stack that goes away while the freeze reads it

// A thread whose thread block names a stack that is released right after the
// freeze has asked whether it is there (a detour of VirtualQuery releases it),
// as a just-born thread's stack can be released by a thread the freeze does
// not hold. Reading it must not fault: that thread is left unseen.
using VirtualQueryFn = SIZE_T(WINAPI*)(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
VirtualQueryFn query_trampoline;
constexpr std::size_t kFakeStack = 2 * 4096;
std::atomic<std::uint8_t*> vanishing{nullptr};

SIZE_T WINAPI query_detour(LPCVOID address, PMEMORY_BASIC_INFORMATION mbi, SIZE_T size) {
  const SIZE_T answer = query_trampoline(address, mbi, size);
  std::uint8_t* stack = vanishing.load();
  const auto* at = static_cast<const std::uint8_t*>(address);
  if (stack != nullptr && at >= stack && at < stack + kFakeStack &&
      vanishing.compare_exchange_strong(stack, nullptr)) {
    VirtualFree(stack, kFakeStack, MEM_DECOMMIT);
  }
  return answer;
}

struct LyingThread {
  std::uint8_t* stack;
  std::atomic<bool> lying{false};
  std::atomic<bool> stop{false};
};

// Names the fake stack in its own thread block while it spins (calling
// nothing), and puts its own back before it returns.
DWORD WINAPI spin_with_a_fake_stack(void* p) {
  auto* t = static_cast<LyingThread*>(p);
  std::uint64_t self = 0;
  __asm__("movq %%gs:0x30, %0" : "=r"(self));  // the thread block's own address, NT_TIB::Self
  auto* tib = reinterpret_cast<NT_TIB*>(self);
  void* const base = tib->StackBase;
  void* const limit = tib->StackLimit;
  tib->StackLimit = t->stack;
  tib->StackBase = t->stack + kFakeStack;
  t->lying = true;
  while (!t->stop.load()) {
  }
  tib->StackBase = base;
  tib->StackLimit = limit;
  return 0;
}

TEST(LiveProcess, StackReleasedWhileTheFreezeReadsItLeavesItsThreadUnseenNotAFault) {
  void* const query =
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "VirtualQuery"));
  ASSERT_NE(query, nullptr);
  LyingThread lying;
  lying.stack = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, kFakeStack, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(lying.stack, nullptr);
  std::memset(lying.stack + kFakeStack - 64, 0x5A, 64);  // frames: it has begun
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(query, reinterpret_cast<void*>(&query_detour),
                          reinterpret_cast<void**>(&query_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(query), MH_OK);
  // The freeze reads the stack of a thread no freeze held before: one freeze
  // right before it starts leaves its id out of the last freeze's list.
  os::Frozen before;
  ASSERT_TRUE(os::freeze_other_threads(before));
  os::unfreeze(before);
  HANDLE thread = CreateThread(nullptr, 0, &spin_with_a_fake_stack, &lying, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!lying.lying) Sleep(1);

  vanishing = lying.stack;
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  EXPECT_EQ(vanishing.load(), nullptr);  // the freeze asked, and the stack went
  // Unseen when its stack went: the freeze is not all held. (A later pass may
  // find its stack's top gone and hold it as a thread that has not begun.)
  EXPECT_FALSE(frozen.all_held);
  os::unfreeze(frozen);

  lying.stop = true;
  EXPECT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(MH_RemoveHook(query), MH_OK);
  VirtualFree(lying.stack, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------
// A thread that had not begun when the last freeze held it

// The last freeze held it without asking for its context (nothing on its
// stack yet), so nothing says it has begun since: asked for directly, its
// context may wait for good on a start that a held thread keeps from
// happening. The next freeze takes it as one new to freezes, and asks for
// its context directly only once a freeze has read it. A detour of
// GetThreadContext counts the direct asks (those of this thread, not the
// reader's) for the lying thread.
using GetThreadContextFn = BOOL(WINAPI*)(HANDLE, CONTEXT*);
GetThreadContextFn get_context_trampoline;
std::atomic<DWORD> watched_thread{0};
std::atomic<DWORD> freezing_thread{0};
std::atomic<int> direct_reads{0};

BOOL WINAPI get_context_detour(HANDLE thread, CONTEXT* context) {
  if (GetCurrentThreadId() == freezing_thread.load() &&
      GetThreadId(thread) == watched_thread.load()) {
    direct_reads.fetch_add(1);
  }
  return get_context_trampoline(thread, context);
}

// How one freeze held the watched thread.
struct Sight {
  bool held;
  bool has_ip;  // its context read
};

Sight freeze_and_look() {
  os::Frozen frozen;
  if (!os::freeze_other_threads(frozen)) return {};
  Sight sight{};
  for (std::size_t i = 0; i < frozen.count; ++i) {
    if (frozen.threads[i].id != watched_thread.load()) continue;
    sight = Sight{true, frozen.threads[i].has_ip};
  }
  os::unfreeze(frozen);
  return sight;
}

TEST(LiveProcess, ThreadNotBegunAtTheLastFreezeHasItsContextAskedForOnlyOnceItHasBegun) {
  void* const get_context = reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadContext"));
  ASSERT_NE(get_context, nullptr);
  LyingThread lying;
  lying.stack = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, kFakeStack, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(lying.stack, nullptr);  // all zero: it has not begun, by its stack
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(get_context, reinterpret_cast<void*>(&get_context_detour),
                          reinterpret_cast<void**>(&get_context_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(get_context), MH_OK);
  HANDLE thread = CreateThread(nullptr, 0, &spin_with_a_fake_stack, &lying, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!lying.lying) Sleep(1);
  watched_thread = GetThreadId(thread);
  freezing_thread = GetCurrentThreadId();

  // Not begun: held unread, freeze after freeze.
  for (int i = 0; i < 2; ++i) {
    const Sight sight = freeze_and_look();
    EXPECT_TRUE(sight.held);
    EXPECT_FALSE(sight.has_ip);
  }
  EXPECT_EQ(direct_reads.load(), 0);
  // Begun: read on the reader (late on a busy machine, it is let go unseen
  // and a later freeze asks again), never directly...
  std::memset(lying.stack + kFakeStack - 64, 0x5A, 64);
  bool read = false;
  for (int i = 0; i < 20 && !read; ++i) read = freeze_and_look().has_ip;
  EXPECT_TRUE(read);
  EXPECT_EQ(direct_reads.load(), 0);
  // ...and once a freeze has read it, directly (the asks the detour counts).
  EXPECT_TRUE(freeze_and_look().held);
  EXPECT_EQ(direct_reads.load(), 1);
  watched_thread = 0;
  lying.stop = true;
  EXPECT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(MH_RemoveHook(get_context), MH_OK);
  VirtualFree(lying.stack, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------
// A thread walk that does not reach the end of the list

// NtGetNextThread as ntdll exports it.
using NextThreadFn = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
NextThreadFn next_thread_trampoline;
enum class WalkFault { none, access_denied, handle_of_no_thread };
// While set, the first step of every walk goes wrong this way.
std::atomic<WalkFault> walk_fault{WalkFault::none};
HANDLE not_a_thread;

LONG NTAPI next_thread_detour(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                              ULONG flags, PHANDLE next) {
  if (thread != nullptr)
    return next_thread_trampoline(process, thread, access, attributes, flags, next);
  switch (walk_fault.load()) {
    case WalkFault::none:
      break;
    case WalkFault::access_denied:
      return static_cast<LONG>(0xC0000022);  // STATUS_ACCESS_DENIED: one thread not opened
    case WalkFault::handle_of_no_thread:
      // A handle whose thread id reads as 0 (here: an event's), handed out as
      // the next thread; the walk closes it, so each walk gets its own.
      if (!DuplicateHandle(GetCurrentProcess(), not_a_thread, GetCurrentProcess(), next, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return static_cast<LONG>(0xC0000001);
      }
      return 0;
  }
  return next_thread_trampoline(process, thread, access, attributes, flags, next);
}

TEST(LiveProcess, FreezeWhoseThreadWalkIsCutShortIsIncompleteAndEnablesNothing) {
  void* const next_thread =
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread"));
  ASSERT_NE(next_thread, nullptr);
  const CodePage code(kIncrement);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_for, stop, 0, nullptr);
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(next_thread, reinterpret_cast<void*>(&next_thread_detour),
                          reinterpret_cast<void**>(&next_thread_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(next_thread), MH_OK);
  ASSERT_EQ(MH_CreateHook(code.at(), reinterpret_cast<void*>(&pass_through), nullptr), MH_OK);
  const struct {
    const char* name;
    WalkFault fault;
  } rows[] = {
      {"an error other than the end of the list", WalkFault::access_denied},
      {"a handle whose thread id is 0", WalkFault::handle_of_no_thread},
  };
  not_a_thread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (const auto& row : rows) {
    walk_fault = row.fault;
    os::Frozen frozen;
    ASSERT_TRUE(os::freeze_other_threads(frozen)) << row.name;
    EXPECT_FALSE(frozen.all_held) << row.name;
    os::read_stacks_frozen(frozen);
    EXPECT_FALSE(frozen.complete) << row.name;
    os::unfreeze(frozen);
    // An enable whose freezes are all cut short writes nothing; once the
    // walks reach their end, it works.
    EXPECT_EQ(MH_EnableHook(code.at()), MH_ERROR_MEMORY_ALLOC) << row.name;
    walk_fault = WalkFault::none;
    EXPECT_EQ(code.bytes(kIncrement.size()), kIncrement) << row.name;
    EXPECT_EQ(MH_EnableHook(code.at()), MH_OK) << row.name;
    EXPECT_EQ(MH_DisableHook(code.at()), MH_OK) << row.name;
  }
  CloseHandle(not_a_thread);
  EXPECT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(MH_RemoveHook(next_thread), MH_OK);
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

// ---------------------------------------------------------------------------
// A detour of a function the engine calls while it works

using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
CloseHandleFn close_trampoline;
void* close_target;
std::atomic<bool> close_armed{false};
std::atomic<int> reentered_status{-1};

BOOL WINAPI close_detour(HANDLE handle) {
  if (close_armed.exchange(false)) reentered_status = MH_DisableHook(close_target);
  return close_trampoline(handle);
}

TEST(LiveProcess, DetourCallingInFromInsideTheEnginesOwnCallGetsReenteredAtOnce) {
  close_target =
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CloseHandle"));
  ASSERT_NE(close_target, nullptr);
  // Another thread, so that the freeze holds and releases one.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_for, stop, 0, nullptr);
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(close_target, reinterpret_cast<void*>(&close_detour),
                          reinterpret_cast<void**>(&close_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(close_target), MH_OK);
  close_armed = true;
  EXPECT_EQ(MH_DisableHook(close_target), MH_OK);  // the engine closes handles meanwhile
  EXPECT_FALSE(close_armed.load());
  EXPECT_EQ(reentered_status.load(), MH_ERROR_REENTERED);
  EXPECT_EQ(MH_EnableHook(close_target), MH_OK);
  EXPECT_EQ(MH_RemoveHook(close_target), MH_OK);
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

}  // namespace
