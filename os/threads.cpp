#include "os/threads.h"

#include <windows.h>

#include <cstdlib>

namespace os {
namespace {

static_assert(offsetof(Lock, word) == 0 && sizeof(Lock::word) == sizeof(SRWLOCK),
              "Lock must begin with an SRWLOCK exactly");

PSRWLOCK srw(Lock& lock) noexcept {
  return reinterpret_cast<PSRWLOCK>(&lock.word);
}

constexpr DWORD kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;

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

// Calls visit(handle) for each thread of this process; visit answers whether
// it keeps the handle (otherwise it is closed here).
template <typename Visit>
void for_each_thread(const Ntdll& nt, Visit visit) noexcept {
  HANDLE current = nullptr;
  bool kept = false;
  for (;;) {
    HANDLE next = nullptr;
    const LONG status = nt.next_thread(GetCurrentProcess(), current, kThreadAccess, 0, 0, &next);
    if (current != nullptr && !kept) CloseHandle(current);
    if (status != 0) return;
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

// Reads where a held thread's stack lies, then its instruction pointer
// (GetThreadContext returns only once the suspension has taken effect).
// Answers false when that cannot be known. A thread without a thread block
// has not started yet: it has run no code and will start held, and asking for
// its context would wait for a start that its held creator may never give it.
bool read_held(const Ntdll& nt, FrozenThread& thread) noexcept {
  ThreadBasicInformation info{};
  if (nt.query_thread(thread.handle, 0, &info, sizeof info, nullptr) != 0) return false;
  if (info.teb == nullptr) return true;
  const auto base = reinterpret_cast<std::uint64_t>(info.teb->StackBase);
  const auto limit = reinterpret_cast<std::uint64_t>(info.teb->StackLimit);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  thread.has_ip = GetThreadContext(thread.handle, &context) != 0;
  thread.ip = thread.has_ip ? context.Rip : 0;
  // A thread running on a stack of its own making is not described by its
  // thread block; its stack cannot be read safely.
  if (!thread.has_ip || context.Rsp < limit || context.Rsp >= base) return false;
  thread.stack_low = context.Rsp;
  thread.stack_high = base;
  thread.has_stack = true;
  return true;
}

// Passes over the process's threads before a freeze gives up on completeness:
// only a thread that could not be held can keep starting new ones.
constexpr int kMaxPasses = 16;

enum class Pass { settled, found_new, full };

// One walk over the process's threads, holding every one not held yet.
Pass hold_new_threads(const Ntdll& nt, Frozen& frozen, std::size_t capacity,
                      bool& failed) noexcept {
  const DWORD self = GetCurrentThreadId();
  Pass result = Pass::settled;
  for_each_thread(nt, [&](HANDLE handle) {
    const DWORD id = GetThreadId(handle);
    if (id == self || id == 0 || listed(frozen, id) || result == Pass::full) return false;
    if (frozen.count == capacity) {
      result = Pass::full;
      return false;
    }
    if (SuspendThread(handle) == static_cast<DWORD>(-1)) {
      failed = true;
      return false;
    }
    FrozenThread& thread = frozen.threads[frozen.count];
    thread = FrozenThread{};
    thread.handle = handle;
    thread.id = id;
    ++frozen.count;
    if (!read_held(nt, thread)) failed = true;
    result = Pass::found_new;
    return true;
  });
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
  std::size_t present = 0;
  for_each_thread(nt, [&](HANDLE) {
    ++present;
    return false;
  });
  // Room for threads started while the freeze runs; when it is not enough,
  // everything is let go and the freeze starts over with more.
  std::size_t capacity = present + present / 2 + 16;
  for (int attempt = 0; attempt < 8; ++attempt, capacity *= 2) {
    auto* threads = static_cast<FrozenThread*>(std::calloc(capacity, sizeof(FrozenThread)));
    if (threads == nullptr) return Status{ERROR_NOT_ENOUGH_MEMORY};
    bool failed = false;
    // From here on: no heap, no loader, while any thread is held.
    Frozen frozen;
    frozen.threads = threads;
    Pass pass = Pass::found_new;
    for (int i = 0; i < kMaxPasses && pass == Pass::found_new; ++i) {
      pass = hold_new_threads(nt, frozen, capacity, failed);
    }
    if (pass == Pass::full) {
      unfreeze(frozen);
      continue;
    }
    frozen.complete = pass == Pass::settled && !failed;
    out = frozen;
    return kOk;
  }
  return Status{ERROR_NOT_ENOUGH_MEMORY};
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
  for (std::size_t i = 0; i < frozen.count; ++i) {
    ResumeThread(frozen.threads[i].handle);
    CloseHandle(frozen.threads[i].handle);
  }
  std::free(frozen.threads);
  frozen = Frozen{};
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
