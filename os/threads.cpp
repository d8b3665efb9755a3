#include "os/threads.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "os/context_of.h"
#include "os/context_reader.h"
#include "os/freeze_turn.h"
#include "os/safe_read.h"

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

// Looked up once, before any thread is held: GetProcAddress takes the loader's lock.
Ntdll ntdll() noexcept {
  static Ntdll calls{};
  if (calls.next_thread != nullptr && calls.query_thread != nullptr) return calls;
  HMODULE module = GetModuleHandleW(L"ntdll.dll");
  if (module == nullptr) return {};
  calls = Ntdll{reinterpret_cast<NextThread>(
                    reinterpret_cast<void*>(GetProcAddress(module, "NtGetNextThread"))),
                reinterpret_cast<QueryThread>(
                    reinterpret_cast<void*>(GetProcAddress(module, "NtQueryInformationThread")))};
  return calls;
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

// How a thread's stack looks from its thread block.
enum class Start {
  not_begun,  ///< nothing written on its stack: it has run no code
  begun,
  unknown,  ///< its stack could not be read
};

// Whether the thread with this stack has written nothing on it yet: it has not
// reached its first instruction, and asking for its context would wait for a
// start that a held thread (its creator, under Wine) may never let it make.
// Held, it runs nothing until it is let go. For a thread that has begun, the
// search down from the base ends within its first frames. A stack whose top is
// not readable memory (not made yet, or already released by a thread on its
// way out) has no frame of a running thread either. The stack is another
// thread's, and may go away while it is read: read safely, from the top down.
Start start_of(std::uint64_t base, std::uint64_t limit) noexcept {
  if (base == 0 || limit >= base) return Start::not_begun;
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<void*>(base - 8), &mbi, sizeof mbi) != sizeof mbi) {
    return Start::not_begun;
  }
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & kReadable) == 0 ||
      (mbi.Protect & PAGE_GUARD) != 0) {
    return Start::not_begun;
  }
  std::uint64_t end = reinterpret_cast<std::uint64_t>(mbi.BaseAddress);
  if (end < limit) end = limit;
  if (base - end > kStartFrames) end = base - kStartFrames;
  constexpr std::size_t kPiece = 256;  // words; a begun thread answers in the first piece
  std::uint64_t words[kPiece];
  for (std::uint64_t high = base; high > end;) {
    const std::uint64_t low = high - end > kPiece * 8 ? high - kPiece * 8 : end;
    const auto count = static_cast<std::size_t>((high - low) / 8);
    if (!read_memory(low, words, count * 8)) return Start::unknown;
    for (std::size_t i = 0; i < count; ++i) {
      if (words[i] != 0) return Start::begun;
    }
    high = low;
  }
  return Start::not_begun;
}

enum class Held {
  seen,    ///< instruction pointer read, or not begun
  unseen,  ///< nothing of it could be read
  unread,  ///< begun, and no reader to read it (not waited for as one exiting)
  due,     ///< begun: its context is for the reader to read, after the walk
};

// What a freeze may do with a thread the last freeze did not hold and read.
enum class NewThreads {
  read_by_reader,  ///< its context is read on the reader, waited for a bounded time
  unseen,          ///< no reader can read now (under the loader's lock): not begun, or unseen
};

// The thread's stack is [sp, base) when the stack [limit, base) that its
// thread block describes holds its stack pointer. A thread running on a stack
// of its own making is not described by its thread block; its stack cannot be
// read safely.
void take_stack(std::uint64_t base, std::uint64_t limit, FrozenThread& thread) noexcept {
  if (thread.sp < limit || thread.sp >= base) return;
  thread.stack_low = thread.sp;
  thread.stack_high = base;
  thread.has_stack = true;
}

void take_registers(const ThreadRegisters& regs, FrozenThread& thread) noexcept {
  thread.has_ip = true;
  thread.ip = regs.ip;
  thread.sp = regs.sp;
  for (std::size_t i = 0; i < kIntegerRegisters; ++i) thread.integer[i] = regs.integer[i];
}

// Reads a held thread's instruction pointer (GetThreadContext returns only
// once the suspension has taken effect). A thread without a thread block, or
// one that has not begun, has run no code and will start held; its context is
// not asked for (see start_of). A thread the last freeze did not hold and read
// (`new_to_freezes`) is left to the reader (read_due_contexts), or without one
// left unseen; its thread block, read safely (the thread may be on its way out)
// to see whether it has begun, gives where its stack lies as well, kept in
// stack_low and stack_high until its stack pointer is known. A thread the last
// freeze held and read is read directly, and where its stack lies is left to
// read_stacks_frozen.
Held read_held(std::uint64_t teb, bool new_to_freezes, NewThreads new_threads,
               FrozenThread& thread) noexcept {
  thread.teb = teb;
  if (teb == 0) return Held::seen;
  if (!new_to_freezes) {
    ThreadRegisters regs{};
    if (!detail::system_thread_context(thread.handle, regs)) return Held::unseen;
    take_registers(regs, thread);
    return Held::seen;
  }
  NT_TIB tib{};
  if (!read_memory(teb, &tib, sizeof tib)) return Held::unseen;
  const Start start = start_of(reinterpret_cast<std::uint64_t>(tib.StackBase),
                               reinterpret_cast<std::uint64_t>(tib.StackLimit));
  if (start == Start::not_begun) return Held::seen;
  if (start == Start::unknown) return Held::unseen;
  if (new_threads == NewThreads::unseen) return Held::unread;
  thread.stack_low = reinterpret_cast<std::uint64_t>(tib.StackLimit);
  thread.stack_high = reinterpret_cast<std::uint64_t>(tib.StackBase);
  return Held::due;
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

// A thread the last freeze held and read, its handle kept open so that the
// next freeze suspends and reads it without walking to it first.
struct KnownThread {
  HANDLE handle;  ///< nullptr once closed
  DWORD id;
  std::uint64_t teb;
};

// The threads the last freeze held and read, and the list before it (freed by the next
// freeze, before it holds anything). While a handle is open its thread's id
// is not given to another thread, and a thread that has exited stays listed.
struct KnownThreads {
  KnownThread* threads = nullptr;
  std::size_t count = 0;
};
KnownThreads known_threads;
KnownThread* retired_known = nullptr;

// Whether a held thread is one the next freeze may read directly.
bool known(const FrozenThread& thread) noexcept {
  return thread.teb != 0 && thread.has_ip;
}

void close_known(KnownThreads& list) noexcept {
  for (std::size_t i = 0; i < list.count; ++i) {
    if (list.threads[i].handle != nullptr) CloseHandle(list.threads[i].handle);
  }
  std::free(list.threads);
  list = KnownThreads{};
}

enum class Pass { settled, found_new, full };

// What a freeze found out, over all its passes.
struct Findings {
  bool walk_cut = false;  ///< a walk ended before the end of the list
  bool not_held = false;  ///< a thread that runs could not be held, or not be seen
};

// Suspends and reads the threads the last freeze held, through the handles it
// kept. One that cannot be held or seen is let go and its handle closed (a
// walk meets it again if it still runs); so is one that has exited.
void hold_known_threads(Frozen& frozen, Findings& found) noexcept {
  const DWORD self = GetCurrentThreadId();
  for (std::size_t k = 0; k < known_threads.count; ++k) {
    KnownThread& was = known_threads.threads[k];
    if (was.handle == nullptr || was.id == self) continue;
    if (SuspendThread(was.handle) == static_cast<DWORD>(-1)) {
      if (!exiting(was.handle)) found.not_held = true;
      CloseHandle(was.handle);
      was.handle = nullptr;
      continue;
    }
    FrozenThread& thread = frozen.threads[frozen.count];
    thread = FrozenThread{};
    thread.handle = was.handle;
    thread.id = was.id;
    if (read_held(was.teb, false, NewThreads::unseen, thread) != Held::seen) {
      ResumeThread(was.handle);
      if (!exiting(was.handle)) found.not_held = true;
      CloseHandle(was.handle);
      was.handle = nullptr;
      continue;
    }
    ++frozen.count;
  }
}

// Lets every thread of `frozen` go, and closes the handles that are not the
// known threads' (those stay open for the next try).
void let_go_for_another_try(Frozen& frozen, std::size_t from_known) noexcept {
  for (std::size_t i = 0; i < frozen.count; ++i) {
    ResumeThread(frozen.threads[i].handle);
    if (i >= from_known) CloseHandle(frozen.threads[i].handle);
  }
  std::free(frozen.threads);
  frozen = Frozen{};
}

// Reads on the reader, in one request, the contexts of the threads of `frozen`
// at due[0, count), and lets go of those it could not read (they leave the list).
void read_due_contexts(Frozen& frozen, const std::size_t* due, std::size_t count,
                       Findings& found) noexcept {
  ContextAsk asks[kContextBatch];
  for (std::size_t i = 0; i < count; ++i) {
    asks[i] = ContextAsk{frozen.threads[due[i]].handle, {}, ContextRead::failed};
  }
  read_contexts_bounded(asks, count);
  bool gone = false;
  for (std::size_t i = 0; i < count; ++i) {
    FrozenThread& thread = frozen.threads[due[i]];
    if (asks[i].got == ContextRead::read) {
      take_registers(asks[i].regs, thread);
      const std::uint64_t base = thread.stack_high;
      const std::uint64_t limit = thread.stack_low;
      thread.stack_low = thread.stack_high = 0;
      take_stack(base, limit, thread);
      thread.stack_asked = true;
      continue;
    }
    if (asks[i].got == ContextRead::failed) {
      ResumeThread(thread.handle);
      if (!exiting(thread.handle)) found.not_held = true;
    } else {
      found.not_held = true;  // let go when its answer did not come
    }
    if (asks[i].thread != nullptr) CloseHandle(asks[i].thread);
    thread.handle = nullptr;
    gone = true;
  }
  if (!gone) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < frozen.count; ++i) {
    if (frozen.threads[i].handle != nullptr) frozen.threads[kept++] = frozen.threads[i];
  }
  frozen.count = kept;
}

// One walk over the process's threads, holding every one not held yet. A
// thread that has exited (its handle may be open anywhere) runs nothing and is
// not held. The contexts of the threads new to freezes are read after the
// walk, at most kContextBatch in a walk (the next walk holds the others).
Pass hold_new_threads(const Ntdll& nt, NewThreads new_threads, Frozen& frozen, std::size_t capacity,
                      Findings& found) noexcept {
  const DWORD self = GetCurrentThreadId();
  Pass result = Pass::settled;
  std::size_t due[kContextBatch];
  std::size_t due_count = 0;
  const bool whole = for_each_thread(nt, [&](HANDLE handle) {
    // Its id and thread block in one call (GetThreadId would ask the same again).
    ThreadBasicInformation info{};
    const bool known = nt.query_thread(handle, 0, &info, sizeof info, nullptr) == 0;
    const auto id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info.thread_id));
    if (!known || id == 0) {
      found.not_held = true;  // a thread that cannot be told apart from the held ones
      return false;
    }
    // The reader runs only its own code and, while it starts, the loader's.
    const DWORD helper = context_reader_thread_id();
    if (id == self || (helper != 0 && id == helper) || listed(frozen, id) || result == Pass::full) {
      return false;
    }
    if (info.exit_status != kStillActive) return false;
    if (frozen.count == capacity) {
      result = Pass::full;
      return false;
    }
    if (due_count == kContextBatch) {
      result = Pass::found_new;  // held by the next walk
      return false;
    }
    if (SuspendThread(handle) == static_cast<DWORD>(-1)) {
      if (!exiting(handle)) found.not_held = true;
      return false;
    }
    FrozenThread& thread = frozen.threads[frozen.count];
    thread = FrozenThread{};
    thread.handle = handle;
    thread.id = id;
    const Held held =
        read_held(reinterpret_cast<std::uint64_t>(info.teb), true, new_threads, thread);
    if (held == Held::unseen || held == Held::unread) {
      ResumeThread(handle);
      if (held == Held::unread || !exiting(handle)) found.not_held = true;
      return false;
    }
    if (held == Held::due) due[due_count++] = frozen.count;
    ++frozen.count;
    if (result != Pass::full) result = Pass::found_new;
    return true;
  });
  if (!whole) found.walk_cut = true;
  if (due_count > 0) read_due_contexts(frozen, due, due_count, found);
  return result;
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
  std::free(retired_known);
  retired_known = nullptr;
  const bool loader_locked = holds_loader_lock();
  const Status prepared = prepare_context_reader(loader_locked);
  if (!prepared) return prepared;
  const Status turn = take_freeze_turn();
  if (!turn) return turn;
  const NewThreads new_threads =
      context_reader_id() != 0 ? NewThreads::read_by_reader : NewThreads::unseen;
  // Room for threads started while the freeze runs, about as many as the last
  // freeze held (no walk of its own to count them); when it is not enough,
  // everything is let go and the freeze starts over with more. With none held
  // before (the process's first freeze, or the first after end_freeze_helper)
  // the threads are counted first: a walk that only opens and closes a handle
  // for each costs far less than holding and reading too few of them, letting
  // them go, and starting over.
  std::size_t expected = known_threads.count;
  if (expected == 0) {
    for_each_thread(nt, [&](HANDLE) {
      ++expected;
      return false;
    });
  }
  std::size_t capacity = expected + expected / 2 + 16;
  for (int attempt = 0; attempt < 8; ++attempt, capacity *= 2) {
    auto* threads = static_cast<FrozenThread*>(std::calloc(capacity, sizeof(FrozenThread)));
    // The threads to keep: those held, and the calling thread when it is a known one.
    auto* keep = static_cast<KnownThread*>(std::calloc(capacity + 1, sizeof(KnownThread)));
    if (threads == nullptr || keep == nullptr) {
      std::free(threads);
      std::free(keep);
      end_freeze_turn();
      return Status{ERROR_NOT_ENOUGH_MEMORY};
    }
    Findings found;
    // From here on: no heap, no loader, while any thread is held.
    Frozen frozen;
    frozen.threads = threads;
    hold_known_threads(frozen, found);
    const std::size_t from_known = frozen.count;
    Pass pass = Pass::found_new;
    for (int i = 0; i < kMaxPasses && pass == Pass::found_new; ++i) {
      pass = hold_new_threads(nt, new_threads, frozen, capacity, found);
    }
    if (pass == Pass::full) {
      let_go_for_another_try(frozen, from_known);
      std::free(keep);
      continue;
    }
    // Only a thread whose context this freeze read has begun for certain and
    // is read directly by the next one. One held before it began (without a
    // thread block, or nothing on its stack yet) is met by a walk next time
    // and read with care again.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frozen.count; ++i) {
      FrozenThread& thread = frozen.threads[i];
      if (!known(thread)) {
        thread.owns_handle = true;
        continue;
      }
      keep[kept++] = KnownThread{thread.handle, thread.id, thread.teb};
    }
    const DWORD self = GetCurrentThreadId();
    for (std::size_t k = 0; k < known_threads.count; ++k) {
      if (known_threads.threads[k].handle != nullptr && known_threads.threads[k].id == self) {
        keep[kept++] = known_threads.threads[k];
      }
    }
    retired_known = known_threads.threads;
    known_threads = KnownThreads{keep, kept};
    frozen.all_held = pass == Pass::settled && !found.walk_cut && !found.not_held;
    out = frozen;
    return kOk;
  }
  end_freeze_turn();
  return Status{ERROR_NOT_ENOUGH_MEMORY};
}

void read_stacks_frozen(Frozen& frozen) noexcept {
  bool every_stack = true;
  for (std::size_t i = 0; i < frozen.count; ++i) {
    FrozenThread& thread = frozen.threads[i];
    if (thread.has_ip && !thread.has_stack && !thread.stack_asked) {
      // Another thread's block, which may go away while it is read: read safely.
      NT_TIB tib{};
      if (read_memory(thread.teb, &tib, sizeof tib)) {
        take_stack(reinterpret_cast<std::uint64_t>(tib.StackBase),
                   reinterpret_cast<std::uint64_t>(tib.StackLimit), thread);
      }
    }
    thread.stack_asked = true;
    if (thread.has_ip && !thread.has_stack) every_stack = false;
  }
  frozen.complete = frozen.all_held && every_stack;
}

void end_freeze_helper() noexcept {
  end_context_reader();
  close_known(known_threads);
  std::free(retired_known);
  retired_known = nullptr;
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
  // The handles stay open for the next freeze, but for a thread it does not keep.
  for (std::size_t i = 0; i < frozen.count; ++i) {
    ResumeThread(frozen.threads[i].handle);
    if (frozen.threads[i].owns_handle) CloseHandle(frozen.threads[i].handle);
  }
  std::free(frozen.threads);
  frozen = Frozen{};
  end_freeze_turn();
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
