#include "os/threads.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "os/context_reader.h"
#include "os/testing/code_page.h"
#include "os/testing/import_swap.h"

namespace {

// A spin loop in fresh code: `jmp $` at offset 0, `ret` at offset 2.
const os::testing::CodePage::Bytes kSpin = {
    0xEB, 0xFE,  // jmp $
    0xC3,        // ret
};

struct Worker {
  void (*spin)();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

DWORD WINAPI run_worker(void* p) {
  auto* w = static_cast<Worker*>(p);
  w->started = true;
  w->spin();  // returns only once its instruction pointer is moved to the ret
  w->finished = true;
  return 0;
}

TEST(OsThreads, FreezeSeesAndMovesAnotherThreadsInstructionPointer) {
  const os::testing::CodePage code(kSpin);
  Worker worker;
  worker.spin = code.fn<void (*)()>();
  HANDLE thread = CreateThread(nullptr, 0, &run_worker, &worker, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!worker.started) Sleep(1);

  // Wait until the worker is really in the loop.
  const auto spin_ip = reinterpret_cast<std::uint64_t>(code.at());
  os::FrozenThread* spinner = nullptr;
  os::Frozen frozen;
  for (int tries = 0; tries < 1000 && spinner == nullptr; ++tries) {
    ASSERT_TRUE(os::freeze_other_threads(frozen));
    for (std::size_t i = 0; i < frozen.count; ++i) {
      if (frozen.threads[i].has_ip && frozen.threads[i].ip == spin_ip) spinner = &frozen.threads[i];
    }
    if (spinner == nullptr) {
      os::unfreeze(frozen);
      Sleep(1);
    }
  }
  ASSERT_NE(spinner, nullptr);
  os::read_stacks_frozen(frozen);
  EXPECT_TRUE(frozen.complete);
  EXPECT_TRUE(spinner->has_stack);
  EXPECT_LT(spinner->stack_low, spinner->stack_high);
  // Frozen: a while later it still has not left the loop, and is still listed once.
  Sleep(20);
  EXPECT_FALSE(worker.finished);
  ASSERT_TRUE(os::set_ip(*spinner, spin_ip + 2));
  os::unfreeze(frozen);
  EXPECT_EQ(frozen.count, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(worker.finished);
  CloseHandle(thread);
}

TEST(OsThreads, FreezeLeavesTheCallingThreadOut) {
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  // This thread still runs (it got here), and no listed thread is at this code.
  const auto here = reinterpret_cast<std::uint64_t>(&os::freeze_other_threads);
  for (std::size_t i = 0; i < frozen.count; ++i) EXPECT_NE(frozen.threads[i].ip, here);
  os::unfreeze(frozen);
}

DWORD WINAPI return_at_once(void*) {
  return 0;
}

DWORD WINAPI wait_on(void* event) {
  WaitForSingleObject(event, INFINITE);
  return 0;
}

// A thread that says it has begun, then waits to be told to stop.
struct Begun {
  HANDLE begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Begun() {
    CloseHandle(begun);
    CloseHandle(stop);
  }
};
DWORD WINAPI begin_then_wait(void* p) {
  auto* b = static_cast<Begun*>(p);
  SetEvent(b->begun);
  WaitForSingleObject(b->stop, INFINITE);
  return 0;
}

TEST(OsThreads, ThreadThatHasExitedIsNotHeldAndLeavesTheFreezeComplete) {
  // Its handle stays open, as a game keeps some: the thread is still listed.
  HANDLE exited = CreateThread(nullptr, 0, &return_at_once, nullptr, 0, nullptr);
  ASSERT_NE(exited, nullptr);
  ASSERT_EQ(WaitForSingleObject(exited, 10000), WAIT_OBJECT_0);
  const DWORD id = GetThreadId(exited);
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  EXPECT_TRUE(frozen.all_held);
  os::read_stacks_frozen(frozen);
  EXPECT_TRUE(frozen.complete);
  for (std::size_t i = 0; i < frozen.count; ++i) EXPECT_NE(frozen.threads[i].id, id);
  os::unfreeze(frozen);
  CloseHandle(exited);
}

// Ids are given out again (under Wine after some hundreds of threads). The
// next freeze holds the threads the last one read through the handles it
// kept, and tells the others it walks to from them by their ids: while those
// handles are open, no thread born meanwhile is given one of their ids. (The
// thread has begun before the freeze: one held before it began is not read,
// so not kept, and the next freeze reads it with care as a new one.)
TEST(OsThreads, NoThreadBornAfterAFreezeTakesTheIdOfOneItHeld) {
  Begun gate;
  HANDLE held = CreateThread(nullptr, 0, &begin_then_wait, &gate, 0, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(WaitForSingleObject(gate.begun, 10000), WAIT_OBJECT_0);
  const DWORD id = GetThreadId(held);
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  os::unfreeze(frozen);
  SetEvent(gate.stop);
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  CloseHandle(held);
  int born = 0;
  for (; born < 2000; ++born) {
    DWORD new_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &return_at_once, nullptr, 0, &new_id);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    if (new_id == id) break;
  }
  EXPECT_EQ(born, 2000) << "thread " << born << " was given the held thread's id";
  os::end_freeze_helper();
}

// A thread that waits on its own stack, then on a fiber's, as told.
struct Fibered {
  void* thread_fiber = nullptr;
  void* fiber = nullptr;
  std::uint64_t thread_base = 0;
  std::uint64_t fiber_base = 0;
  std::atomic<int> on{0};  ///< 1: waits on its own stack, 2: on the fiber's
  std::atomic<bool> to_fiber{false};
  std::atomic<bool> leave{false};
};

void WINAPI wait_on_fiber(void* p) {
  auto* f = static_cast<Fibered*>(p);
  std::uint64_t low = 0;
  os::own_stack(low, f->fiber_base);
  f->on = 2;
  while (!f->leave) Sleep(1);
  SwitchToFiber(f->thread_fiber);
}

DWORD WINAPI wait_then_switch(void* p) {
  auto* f = static_cast<Fibered*>(p);
  f->thread_fiber = ConvertThreadToFiber(nullptr);
  if (f->thread_fiber == nullptr) return 1;
  std::uint64_t low = 0;
  os::own_stack(low, f->thread_base);
  f->on = 1;
  while (!f->to_fiber) Sleep(1);
  SwitchToFiber(f->fiber);
  ConvertFiberToThread();
  return 0;
}

// The stack a freeze finds for the thread `id`: [low, high), high 0 when none.
void stack_found(DWORD id, std::uint64_t& low, std::uint64_t& high) {
  low = 0;
  high = 0;
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  os::read_stacks_frozen(frozen);
  EXPECT_TRUE(frozen.complete);
  for (std::size_t i = 0; i < frozen.count; ++i) {
    if (frozen.threads[i].id != id || !frozen.threads[i].has_stack) continue;
    low = frozen.threads[i].stack_low;
    high = frozen.threads[i].stack_high;
  }
  os::unfreeze(frozen);
}

TEST(OsThreads, StackFollowsAThreadOntoAFiberBetweenFreezes) {
  Fibered f;
  f.fiber = CreateFiber(64 * 1024, &wait_on_fiber, &f);
  ASSERT_NE(f.fiber, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, &wait_then_switch, &f, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD id = GetThreadId(thread);
  while (f.on != 1) Sleep(1);
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  // Twice on its own stack (the second freeze knows the thread from the first).
  for (int i = 0; i < 2; ++i) {
    stack_found(id, low, high);
    EXPECT_EQ(high, f.thread_base);
    EXPECT_LT(low, high);
  }
  f.to_fiber = true;
  while (f.on != 2) Sleep(1);
  for (int i = 0; i < 2; ++i) {
    stack_found(id, low, high);
    EXPECT_EQ(high, f.fiber_base);
    EXPECT_LT(low, high);
  }
  f.leave = true;
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  DeleteFiber(f.fiber);
}

os::Lock test_lock;  // zero: usable without initialisation
int guarded;

DWORD WINAPI add_under_lock(void*) {
  for (int i = 0; i < 100000; ++i) {
    if (!os::acquire(test_lock)) return 1;
    guarded = guarded + 1;
    os::release(test_lock);
  }
  return 0;
}

TEST(OsThreads, LockRefusesTheThreadThatHoldsIt) {
  os::Lock lock{};
  ASSERT_TRUE(os::acquire(lock));
  const os::Status again = os::acquire(lock);
  EXPECT_EQ(again.error, static_cast<std::uint32_t>(ERROR_POSSIBLE_DEADLOCK));
  os::release(lock);
  ASSERT_TRUE(os::acquire(lock));
  os::release(lock);
}

TEST(OsThreads, LockSerialises) {
  HANDLE threads[4];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, &add_under_lock, nullptr, 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(guarded, 400000);
}

}  // namespace

namespace {

// The value a new handle gets: it grows only while more handles are open.
std::uintptr_t next_handle_value() {
  HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto value = reinterpret_cast<std::uintptr_t>(probe);
  CloseHandle(probe);
  return value;
}

// Threads of this process that the system lists (those that exited included,
// while a handle keeps them).
std::size_t threads_listed() {
  using NextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
  const auto next = reinterpret_cast<NextThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  std::size_t count = 0;
  HANDLE current = nullptr;
  for (;;) {
    HANDLE following = nullptr;
    const LONG status =
        next(GetCurrentProcess(), current, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &following);
    if (current != nullptr) CloseHandle(current);
    if (status != 0) return count;
    current = following;
    ++count;
  }
}

// The next freeze keeps the handles of the threads a freeze held: one that
// exits in between is let go of there, never kept for good.
TEST(OsThreads, ThreadsThatExitBetweenFreezesAreNotKept) {
  const auto round = [] {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE fresh = CreateThread(nullptr, 0, &wait_on, stop, 0, nullptr);
    os::Frozen frozen;
    ASSERT_TRUE(os::freeze_other_threads(frozen));
    bool held = false;
    for (std::size_t i = 0; i < frozen.count; ++i)
      held |= frozen.threads[i].id == GetThreadId(fresh);
    EXPECT_TRUE(held);
    os::unfreeze(frozen);
    SetEvent(stop);
    WaitForSingleObject(fresh, INFINITE);
    CloseHandle(fresh);
    CloseHandle(stop);
  };
  round();
  const std::size_t before = threads_listed();
  for (int i = 0; i < 20; ++i) round();
  os::Frozen frozen;
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  EXPECT_TRUE(frozen.all_held);
  os::unfreeze(frozen);
  // At most the last round's thread, which only the next freeze lets go of.
  EXPECT_LE(threads_listed(), before);
}

struct FreezeFromThere {
  HANDLE go = nullptr;
  DWORD main_id = 0;
  std::atomic<bool> done{false};
  bool held_main = false;
};

DWORD WINAPI freeze_from_there(void* p) {
  auto* f = static_cast<FreezeFromThere*>(p);
  WaitForSingleObject(f->go, INFINITE);
  os::Frozen frozen;
  if (!os::freeze_other_threads(frozen)) return 1;
  for (std::size_t i = 0; i < frozen.count; ++i) f->held_main |= frozen.threads[i].id == f->main_id;
  os::unfreeze(frozen);
  f->done = true;
  return 0;
}

// A thread that the last freeze held freezes the others in turn: it leaves
// itself out (held by itself it would wait for good), and holds the thread
// that froze before.
TEST(OsThreads, ThreadHeldByOneFreezeMakesTheNext) {
  FreezeFromThere there;
  there.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  there.main_id = GetCurrentThreadId();
  HANDLE thread = CreateThread(nullptr, 0, &freeze_from_there, &there, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  bool held = false;
  for (int tries = 0; tries < 100 && !held; ++tries) {
    os::Frozen frozen;
    ASSERT_TRUE(os::freeze_other_threads(frozen));
    for (std::size_t i = 0; i < frozen.count; ++i) {
      held |= frozen.threads[i].id == GetThreadId(thread) && frozen.threads[i].has_ip;
    }
    os::unfreeze(frozen);
  }
  ASSERT_TRUE(held);
  SetEvent(there.go);
  EXPECT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  if (!there.done) ResumeThread(thread);  // it held itself: let it go
  EXPECT_TRUE(there.done);
  EXPECT_TRUE(there.held_main);
  WaitForSingleObject(thread, 10'000);
  CloseHandle(thread);
  CloseHandle(there.go);
}

TEST(OsThreads, FreezesAndTheirReadersEndedLeaveNoHandleBehind) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idle = CreateThread(nullptr, 0, &wait_on, stop, 0, nullptr);
  ASSERT_NE(idle, nullptr);
  const auto round = [] {
    // A new thread each round, read by the reader; then the reader ends.
    HANDLE fresh = CreateThread(nullptr, 0, &return_at_once, nullptr, CREATE_SUSPENDED, nullptr);
    os::Frozen frozen;
    ASSERT_TRUE(os::freeze_other_threads(frozen));
    os::unfreeze(frozen);
    os::end_freeze_helper();
    ResumeThread(fresh);
    WaitForSingleObject(fresh, INFINITE);
    CloseHandle(fresh);
  };
  for (int i = 0; i < 5; ++i) round();
  const std::uintptr_t before = next_handle_value();
  for (int i = 0; i < 200; ++i) round();
  EXPECT_LE(next_handle_value(), before);
  SetEvent(stop);
  WaitForSingleObject(idle, INFINITE);
  CloseHandle(idle);
  CloseHandle(stop);
}

}  // namespace

// Spins on a stack of the caller's making until *flag is set, then returns on
// its own stack again: called as fn(top, flag).
const os::testing::CodePage::Bytes kOnAnotherStack = {
    0x48, 0x89, 0xE0,  // mov rax, rsp
    0x48, 0x89, 0xCC,  // mov rsp, rcx
    0x50,              // push rax
    0x80, 0x3A, 0x00,  // cmp byte [rdx], 0
    0x74, 0xFB,        // je back to the cmp
    0x5C,              // pop rsp
    0xC3,              // ret
};

struct Elsewhere {
  void (*fn)(void* top, volatile std::uint8_t* flag);
  void* top;
  volatile std::uint8_t flag;
  std::atomic<bool> started{false};
};

DWORD WINAPI spin_elsewhere(void* p) {
  auto* e = static_cast<Elsewhere*>(p);
  e->started = true;
  e->fn(e->top, &e->flag);
  return 0;
}

// A thread on a stack that its thread block does not describe: where its
// stack lies is unknown, so no freeze that holds it is complete, the first
// (which reads its thread block as it holds it) nor a later one.
TEST(OsThreads, ThreadOnAStackItsThreadBlockDoesNotDescribeLeavesTheFreezeIncomplete) {
  const os::testing::CodePage code(kOnAnotherStack);
  void* stack = VirtualAlloc(nullptr, 64 * 1024, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(stack, nullptr);
  Elsewhere e;
  e.fn = code.fn<void (*)(void*, volatile std::uint8_t*)>();
  e.top = static_cast<std::uint8_t*>(stack) + 60 * 1024;
  e.flag = 0;
  HANDLE thread = CreateThread(nullptr, 0, &spin_elsewhere, &e, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!e.started) Sleep(1);
  os::end_freeze_helper();
  const auto sp = [&](const os::FrozenThread& t) {
    return t.sp >= reinterpret_cast<std::uint64_t>(stack) &&
           t.sp < reinterpret_cast<std::uint64_t>(stack) + 64 * 1024;
  };
  for (int freeze = 0; freeze < 2; ++freeze) {
    SCOPED_TRACE(freeze == 0 ? "first freeze" : "later freeze");
    bool there = false;
    for (int tries = 0; tries < 500 && !there; ++tries) {
      os::Frozen frozen;
      ASSERT_TRUE(os::freeze_other_threads(frozen));
      os::read_stacks_frozen(frozen);
      for (std::size_t i = 0; i < frozen.count; ++i) {
        const os::FrozenThread& t = frozen.threads[i];
        if (t.id != GetThreadId(thread) || !t.has_ip || !sp(t)) continue;
        there = true;
        EXPECT_FALSE(t.has_stack);
        EXPECT_FALSE(frozen.complete);
      }
      os::unfreeze(frozen);
      if (there) break;
      if (freeze == 0) os::end_freeze_helper();  // forget it: the next try meets it as new
      Sleep(2);
    }
    EXPECT_TRUE(there);
  }
  e.flag = 1;
  EXPECT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  CloseHandle(thread);
  VirtualFree(stack, 0, MEM_RELEASE);
}

// Every handle closed through this program's import while it is replaced;
// nothing allocated, since it runs while other threads are held.
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
CloseHandleFn system_close;
HANDLE closed[4096];
std::atomic<std::size_t> closed_count{0};
BOOL WINAPI recording_close(HANDLE h) {
  const std::size_t i = closed_count.fetch_add(1);
  if (i < sizeof closed / sizeof closed[0]) closed[i] = h;
  return system_close(h);
}

// A freeze that finds more new threads than it made room for lets them go and
// starts over with more room; the handles it kept from the freeze before stay
// open through that, so it and the next freeze still hold every thread.
TEST(OsThreads, FreezeThatStartsOverForRoomKeepsTheHandlesOfTheThreadsItKnew) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  constexpr int kFirst = 4;
  constexpr int kMore = 80;  // far more than the room made for the threads known
  HANDLE threads[kFirst + kMore];
  for (int i = 0; i < kFirst; ++i) {
    threads[i] = CreateThread(nullptr, 0, &wait_on, stop, 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  os::end_freeze_helper();
  os::Frozen frozen;
  // The first freeze after end_freeze_helper starts a new reader; on a loaded
  // machine it may not run within kReaderStartMs, or a read may not come within
  // kContextWaitMs, and that freeze is not all held. The engine freezes again
  // then (a few times), and so does this set-up: what is tested is the freeze
  // that starts over, below.
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  for (int again = 0; again < 2 && !frozen.all_held; ++again) {
    os::unfreeze(frozen);
    ASSERT_TRUE(os::freeze_other_threads(frozen));
  }
  const std::size_t first = frozen.count;
  // When not all are held, the count tells a context read given up from the other causes.
  EXPECT_TRUE(frozen.all_held) << os::given_up_readers() << " readers given up";
  // The handles the freeze keeps for the next one, and whose threads they are.
  std::vector<std::pair<void*, DWORD>> kept;
  for (std::size_t i = 0; i < frozen.count; ++i) {
    if (!frozen.threads[i].owns_handle)
      kept.emplace_back(frozen.threads[i].handle, frozen.threads[i].id);
  }
  os::unfreeze(frozen);
  for (int i = kFirst; i < kFirst + kMore; ++i) {
    threads[i] = CreateThread(nullptr, 0, &wait_on, stop, 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  void** slot = os::testing::import_slot("kernel32.dll", "CloseHandle");
  ASSERT_NE(slot, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the freeze that starts over" : "the next freeze");
    {
      const os::testing::ImportSwap swap(slot, reinterpret_cast<void*>(&recording_close));
      system_close = reinterpret_cast<CloseHandleFn>(swap.was());
      closed_count = 0;
      ASSERT_TRUE(os::freeze_other_threads(frozen));
      EXPECT_TRUE(frozen.all_held);
      EXPECT_GE(frozen.count, first + kMore);
      os::unfreeze(frozen);
    }
    ASSERT_LE(closed_count.load(), sizeof closed / sizeof closed[0]);
    for (const auto& [handle, id] : kept) {
      for (std::size_t i = 0; i < closed_count.load(); ++i) {
        EXPECT_NE(closed[i], handle) << "the kept handle of thread " << id << " was closed";
      }
    }
  }
  SetEvent(stop);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  CloseHandle(stop);
}
