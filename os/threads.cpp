#include "os/threads.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace os {
namespace {

static_assert(offsetof(Lock, word) == 0 && sizeof(Lock::word) == sizeof(SRWLOCK),
              "Lock must begin with an SRWLOCK exactly");

PSRWLOCK srw(Lock& lock) noexcept {
  return reinterpret_cast<PSRWLOCK>(&lock.word);
}

constexpr DWORD kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                THREAD_QUERY_INFORMATION | SYNCHRONIZE;

// ntdll's thread walk hands out a handle to each thread of a process in turn
// and, unlike a toolhelp snapshot, allocates nothing: it may run while other
// threads are held, one of which may hold the heap's lock.
using NextThread = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                ULONG flags, PHANDLE next);
using QueryThread = LONG(NTAPI*)(HANDLE thread, ULONG info_class, PVOID info, ULONG size,
                                 PULONG returned);

struct ThreadBasicInformation {
  LONG exit_status;
  NT_TIB* teb;
  void* process_id;
  void* thread_id;
  ULONG_PTR affinity;
  LONG priority;
  LONG base_priority;
};

struct Ntdll {
  NextThread next_thread;
  QueryThread query_thread;
};

// Looked up before any thread is held: GetProcAddress takes the loader's lock.
Ntdll ntdll() noexcept {
  HMODULE module = GetModuleHandleW(L"ntdll.dll");
  if (module == nullptr) return {};
  return Ntdll{reinterpret_cast<NextThread>(
                   reinterpret_cast<void*>(GetProcAddress(module, "NtGetNextThread"))),
               reinterpret_cast<QueryThread>(
                   reinterpret_cast<void*>(GetProcAddress(module, "NtQueryInformationThread")))};
}

// The status with which NtGetNextThread says that no thread follows.
constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);

// Calls visit(handle) for each thread of this process; visit answers whether
// it keeps the handle (otherwise it is closed here). Answers whether the walk
// reached the end of the list: any other status of the walk (a thread that
// cannot be opened with the access asked for) leaves threads unvisited.
template <typename Visit>
bool for_each_thread(const Ntdll& nt, Visit visit) noexcept {
  HANDLE current = nullptr;
  bool kept = false;
  for (;;) {
    HANDLE next = nullptr;
    const LONG status = nt.next_thread(GetCurrentProcess(), current, kThreadAccess, 0, 0, &next);
    if (current != nullptr && !kept) CloseHandle(current);
    if (status == kNoMoreEntries) return true;
    if (status != 0) return false;
    current = next;
    kept = visit(next);
  }
}

bool listed(const Frozen& frozen, DWORD id) noexcept {
  for (std::size_t i = 0; i < frozen.count; ++i) {
    if (frozen.threads[i].id == id) return true;
  }
  return false;
}

// The exit status of a thread that still runs.
constexpr LONG kStillActive = 0x103;

// How much of a stack, down from its base, a thread that has begun to run has
// written to for certain: its start frames and its first context lie there.
constexpr std::uint64_t kStartFrames = 16 * 1024;

// Whether the thread with this thread block has written nothing on its stack
// yet: it has not reached its first instruction, and asking for its context
// would wait for a start that a held thread (its creator, under Wine) may never
// let it make. Held, it runs nothing until it is let go. For a thread that has
// begun, the search down from the base ends within its first frames. A stack
// whose top is not readable memory (not made yet, or already released by a
// thread on its way out) has no frame of a running thread either.
bool not_begun(const NT_TIB& tib) noexcept {
  const auto base = reinterpret_cast<std::uint64_t>(tib.StackBase);
  const auto limit = reinterpret_cast<std::uint64_t>(tib.StackLimit);
  if (base == 0 || limit >= base) return true;
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<void*>(base - 8), &mbi, sizeof mbi) != sizeof mbi) return true;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & kReadable) == 0 ||
      (mbi.Protect & PAGE_GUARD) != 0) {
    return true;
  }
  std::uint64_t end = reinterpret_cast<std::uint64_t>(mbi.BaseAddress);
  if (end < limit) end = limit;
  if (base - end > kStartFrames) end = base - kStartFrames;
  const auto* low = reinterpret_cast<const volatile std::uint64_t*>(end);
  for (const auto* at = reinterpret_cast<const volatile std::uint64_t*>(base); at-- > low;) {
    if (*at != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bounded context reads

// Under Wine, GetThreadContext on a held thread that is still being started can
// wait for good, on a start that a held thread keeps from happening, even once
// the thread has written its first frames. A thread that the last freeze did
// not hold has its context read by this reader thread instead, and the freeze
// waits for it a bounded time. A reader that does not answer is given up (it
// leaves once its read returns) and the thread is let go unseen.
struct ContextReader {
  HANDLE thread;
  DWORD id;
  HANDLE request;  ///< auto-reset: a read is asked for
  HANDLE done;     ///< auto-reset: the read is over
  HANDLE target;
  CONTEXT context;
  BOOL read;
  std::atomic<bool> quit;
};

// How long a freeze waits for the context of a thread it has not held before.
constexpr DWORD kContextWaitMs = 200;

// How long a freeze waits for a new reader to be running before it holds anything.
constexpr DWORD kReaderStartMs = 1'000;

ContextReader* reader = nullptr;

DWORD WINAPI read_contexts(void* p) {
  auto* r = static_cast<ContextReader*>(p);
  SetEvent(r->done);  // running: past its start, which takes the loader's lock
  for (;;) {
    if (WaitForSingleObject(r->request, INFINITE) != WAIT_OBJECT_0) return 1;
    if (r->quit.load()) return 0;
    r->read = GetThreadContext(r->target, &r->context);
    if (r->quit.load()) return 0;
    SetEvent(r->done);
  }
}

// Starts the reader unless it runs; before any thread is held (it allocates).
bool start_reader() noexcept {
  if (reader != nullptr) return true;
  auto* r = static_cast<ContextReader*>(std::calloc(1, sizeof(ContextReader)));
  if (r == nullptr) return false;
  r->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (r->request != nullptr && r->done != nullptr) {
    r->thread = CreateThread(nullptr, 0, &read_contexts, r, 0, &r->id);
  }
  if (r->thread == nullptr) {
    if (r->request != nullptr) CloseHandle(r->request);
    if (r->done != nullptr) CloseHandle(r->done);
    std::free(r);
    return false;
  }
  // Its start must not fall into a freeze: a held thread may hold the
  // loader's lock. Started late, it is given up at its first read.
  WaitForSingleObject(r->done, kReaderStartMs);
  reader = r;
  return true;
}

// The context of a held thread, read by the reader within kContextWaitMs.
bool read_context_bounded(HANDLE thread, CONTEXT& out) noexcept {
  ContextReader* r = reader;
  if (r == nullptr) return false;
  r->target = thread;
  r->context = CONTEXT{};
  r->context.ContextFlags = CONTEXT_CONTROL;
  SetEvent(r->request);
  if (WaitForSingleObject(r->done, kContextWaitMs) != WAIT_OBJECT_0) {
    // Given up: it ends by itself once its read returns; its record stays.
    r->quit.store(true);
    reader = nullptr;
    return false;
  }
  if (!r->read) return false;
  out = r->context;
  return true;
}

enum class Held {
  seen,      ///< instruction pointer and stack read, or not begun
  no_stack,  ///< instruction pointer read; its stack is not the one its thread block describes
  unseen,    ///< nothing of it could be read
};

// Reads where a held thread's stack lies, then its instruction pointer
// (GetThreadContext returns only once the suspension has taken effect). A
// thread without a thread block, or one that has not begun, has run no code
// and will start held; its context is not asked for (see not_begun). A thread
// the last freeze did not hold (`new_to_freezes`) is read by the reader.
Held read_held(const NT_TIB* teb, bool new_to_freezes, FrozenThread& thread) noexcept {
  if (teb == nullptr || (new_to_freezes && not_begun(*teb))) return Held::seen;
  const auto base = reinterpret_cast<std::uint64_t>(teb->StackBase);
  const auto limit = reinterpret_cast<std::uint64_t>(teb->StackLimit);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  const bool read = new_to_freezes ? read_context_bounded(thread.handle, context)
                                   : GetThreadContext(thread.handle, &context) != 0;
  if (!read) return Held::unseen;
  thread.has_ip = true;
  thread.ip = context.Rip;
  // A thread running on a stack of its own making is not described by its
  // thread block; its stack cannot be read safely.
  if (context.Rsp < limit || context.Rsp >= base) return Held::no_stack;
  thread.stack_low = context.Rsp;
  thread.stack_high = base;
  thread.has_stack = true;
  return Held::seen;
}

// Passes over the process's threads before a freeze gives up on completeness:
// only a thread that could not be held can keep starting new ones.
constexpr int kMaxPasses = 16;

// How long a thread that could not be held or seen is given to show that it
// is exiting (which is why it could not): a bounded wait, not one for a
// thread that runs on.
constexpr DWORD kExitGraceMs = 20;

bool exiting(HANDLE thread) noexcept {
  return WaitForSingleObject(thread, kExitGraceMs) == WAIT_OBJECT_0;
}

bool held_before(DWORD id) noexcept;

void unfreeze_threads(Frozen& frozen) noexcept {
  for (std::size_t i = 0; i < frozen.count; ++i) {
    ResumeThread(frozen.threads[i].handle);
    CloseHandle(frozen.threads[i].handle);
  }
  std::free(frozen.threads);
  frozen = Frozen{};
}

// Two freezes at the same moment would suspend each other's freezing thread,
// and neither would ever resume the other. Every copy of this module in the
// process (one per plugin that carries the engine) takes this process-wide
// mutex, named after the process, for its freeze; a copy that cannot have it
// within kFreezeTurnMs gives up.
constexpr DWORD kFreezeTurnMs = 5'000;
HANDLE freeze_turn = nullptr;

bool take_freeze_turn() noexcept {
  if (freeze_turn == nullptr) {
    static constexpr wchar_t kPrefix[] = L"Local\\kovi-engine-freeze-";
    wchar_t name[sizeof kPrefix / sizeof kPrefix[0] + 10];
    std::size_t at = 0;
    for (; kPrefix[at] != 0; ++at) name[at] = kPrefix[at];
    // The process id in hex: no formatting (and no locale) from the C runtime.
    for (DWORD pid = GetCurrentProcessId(), shift = 32; shift > 0;) {
      shift -= 4;
      name[at++] = L"0123456789abcdef"[(pid >> shift) & 0xF];
    }
    name[at] = 0;
    freeze_turn = CreateMutexW(nullptr, FALSE, name);
    if (freeze_turn == nullptr) return false;
  }
  const DWORD waited = WaitForSingleObject(freeze_turn, kFreezeTurnMs);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

enum class Pass { settled, found_new, full };

// What a freeze found out, over all its passes.
struct Findings {
  bool walk_cut = false;  ///< a walk ended before the end of the list
  bool not_held = false;  ///< a thread that runs could not be held, or not be seen
  bool no_stack = false;  ///< a held thread's stack is unknown
};

// One walk over the process's threads, holding every one not held yet. A
// thread that has exited (its handle may be open anywhere) runs nothing and is
// not held.
Pass hold_new_threads(const Ntdll& nt, Frozen& frozen, std::size_t capacity,
                      Findings& found) noexcept {
  const DWORD self = GetCurrentThreadId();
  const DWORD helper = reader != nullptr ? reader->id : 0;
  Pass result = Pass::settled;
  const bool whole = for_each_thread(nt, [&](HANDLE handle) {
    const DWORD id = GetThreadId(handle);
    if (id == 0) {
      found.not_held = true;  // a thread that cannot be told apart from the held ones
      return false;
    }
    if (id == self || id == helper || listed(frozen, id) || result == Pass::full) return false;
    if (frozen.count == capacity) {
      result = Pass::full;
      return false;
    }
    const bool suspended = SuspendThread(handle) != static_cast<DWORD>(-1);
    ThreadBasicInformation info{};
    const bool known = nt.query_thread(handle, 0, &info, sizeof info, nullptr) == 0;
    if (known && info.exit_status != kStillActive) {
      if (suspended) ResumeThread(handle);
      return false;
    }
    if (!suspended || !known) {
      if (suspended) ResumeThread(handle);
      if (!exiting(handle)) found.not_held = true;
      return false;
    }
    FrozenThread& thread = frozen.threads[frozen.count];
    thread = FrozenThread{};
    thread.handle = handle;
    thread.id = id;
    const Held held = read_held(info.teb, !held_before(id), thread);
    if (held == Held::unseen) {
      ResumeThread(handle);
      if (!exiting(handle)) found.not_held = true;
      return false;
    }
    ++frozen.count;
    if (held == Held::no_stack) found.no_stack = true;
    result = Pass::found_new;
    return true;
  });
  if (!whole) found.walk_cut = true;
  return result;
}

// The ids of the threads the last freeze held, and the list before it (freed
// by the next freeze, before it holds anything).
struct HeldIds {
  DWORD* ids = nullptr;
  std::size_t count = 0;
};
HeldIds last_freeze;
DWORD* retired_ids = nullptr;

bool held_before(DWORD id) noexcept {
  for (std::size_t i = 0; i < last_freeze.count; ++i) {
    if (last_freeze.ids[i] == id) return true;
  }
  return false;
}

}  // namespace

Status acquire(Lock& lock) noexcept {
  const DWORD self = GetCurrentThreadId();
  if (lock.owner.load(std::memory_order_relaxed) == self) return Status{ERROR_POSSIBLE_DEADLOCK};
  AcquireSRWLockExclusive(srw(lock));
  lock.owner.store(self, std::memory_order_relaxed);
  return kOk;
}

void release(Lock& lock) noexcept {
  lock.owner.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(srw(lock));
}

Status freeze_other_threads(Frozen& out) noexcept {
  out = Frozen{};
  const Ntdll nt = ntdll();
  if (nt.next_thread == nullptr || nt.query_thread == nullptr) {
    return Status{ERROR_PROC_NOT_FOUND};
  }
  std::free(retired_ids);
  retired_ids = nullptr;
  if (!start_reader()) return Status{ERROR_NOT_ENOUGH_MEMORY};
  if (!take_freeze_turn()) return Status{ERROR_POSSIBLE_DEADLOCK};
  // Room for threads started while the freeze runs, about as many as the last
  // freeze held (no walk of its own to count them); when it is not enough,
  // everything is let go and the freeze starts over with more.
  std::size_t capacity = last_freeze.count + last_freeze.count / 2 + 16;
  for (int attempt = 0; attempt < 8; ++attempt, capacity *= 2) {
    auto* threads = static_cast<FrozenThread*>(std::calloc(capacity, sizeof(FrozenThread)));
    auto* ids = static_cast<DWORD*>(std::calloc(capacity, sizeof(DWORD)));
    if (threads == nullptr || ids == nullptr) {
      std::free(threads);
      std::free(ids);
      ReleaseMutex(freeze_turn);
      return Status{ERROR_NOT_ENOUGH_MEMORY};
    }
    Findings found;
    // From here on: no heap, no loader, while any thread is held.
    Frozen frozen;
    frozen.threads = threads;
    Pass pass = Pass::found_new;
    for (int i = 0; i < kMaxPasses && pass == Pass::found_new; ++i) {
      pass = hold_new_threads(nt, frozen, capacity, found);
    }
    if (pass == Pass::full) {
      unfreeze_threads(frozen);
      std::free(ids);
      continue;
    }
    for (std::size_t i = 0; i < frozen.count; ++i) ids[i] = frozen.threads[i].id;
    retired_ids = last_freeze.ids;
    last_freeze = HeldIds{ids, frozen.count};
    frozen.all_held = pass == Pass::settled && !found.walk_cut && !found.not_held;
    frozen.complete = frozen.all_held && !found.no_stack;
    out = frozen;
    return kOk;
  }
  ReleaseMutex(freeze_turn);
  return Status{ERROR_NOT_ENOUGH_MEMORY};
}

void end_freeze_helper() noexcept {
  if (freeze_turn != nullptr) {
    CloseHandle(freeze_turn);
    freeze_turn = nullptr;
  }
  ContextReader* r = reader;
  if (r == nullptr) return;
  reader = nullptr;
  r->quit.store(true);
  SetEvent(r->request);
  if (WaitForSingleObject(r->thread, kContextWaitMs) != WAIT_OBJECT_0) return;  // given up
  CloseHandle(r->thread);
  CloseHandle(r->request);
  CloseHandle(r->done);
  std::free(r);
}

Status set_ip(FrozenThread& thread, std::uint64_t ip) noexcept {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread.handle, &context) == 0) return Status{GetLastError()};
  context.Rip = ip;
  if (SetThreadContext(thread.handle, &context) == 0) return Status{GetLastError()};
  thread.ip = ip;
  return kOk;
}

void unfreeze(Frozen& frozen) noexcept {
  unfreeze_threads(frozen);
  ReleaseMutex(freeze_turn);
}

void own_stack(std::uint64_t& low, std::uint64_t& high) noexcept {
  volatile std::uint64_t here = 0;
  low = reinterpret_cast<std::uint64_t>(&here) & ~std::uint64_t{7};
  // The thread block's StackBase, read through gs as NtCurrentTeb would.
  static_assert(offsetof(NT_TIB, StackBase) == 8);
  std::uint64_t base = 0;
  __asm__("movq %%gs:8, %0" : "=r"(base));
  high = base;
}

void flush_instruction_cache(const void* address, std::size_t size) noexcept {
  FlushInstructionCache(GetCurrentProcess(), address, size);
}

}  // namespace os
