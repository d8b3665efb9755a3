#include "os/threads.h"

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <cstdlib>

namespace os {
namespace {

static_assert(sizeof(Lock) == sizeof(SRWLOCK), "Lock must hold an SRWLOCK exactly");

PSRWLOCK srw(Lock& lock) noexcept {
  return reinterpret_cast<PSRWLOCK>(&lock.word);
}

constexpr DWORD kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;

// Threads of this process in the snapshot, the calling one excepted.
template <typename Visit>
void for_each_other_thread(HANDLE snapshot, Visit visit) noexcept {
  const DWORD self_process = GetCurrentProcessId();
  const DWORD self_thread = GetCurrentThreadId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self_process && entry.th32ThreadID != self_thread) {
      visit(entry.th32ThreadID);
    }
    entry.dwSize = sizeof entry;
  }
}

}  // namespace

void acquire(Lock& lock) noexcept {
  AcquireSRWLockExclusive(srw(lock));
}

void release(Lock& lock) noexcept {
  ReleaseSRWLockExclusive(srw(lock));
}

bool freeze_other_threads(Frozen& out) noexcept {
  out = Frozen{};
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;

  std::size_t listed = 0;
  for_each_other_thread(snapshot, [&](DWORD) { ++listed; });
  auto* threads =
      static_cast<FrozenThread*>(std::calloc(listed == 0 ? 1 : listed, sizeof(FrozenThread)));
  if (threads == nullptr) {
    CloseHandle(snapshot);
    return false;
  }
  std::size_t opened = 0;
  for_each_other_thread(snapshot, [&](DWORD id) {
    if (opened == listed) return;  // a thread started between the two walks
    if (HANDLE h = OpenThread(kThreadAccess, FALSE, id)) threads[opened++].handle = h;
  });
  CloseHandle(snapshot);

  // From here on: no heap, no loader; a suspended thread may hold their locks.
  std::size_t suspended = 0;
  for (std::size_t i = 0; i < opened; ++i) {
    FrozenThread thread = threads[i];
    if (SuspendThread(thread.handle) == static_cast<DWORD>(-1)) {
      CloseHandle(thread.handle);
      continue;
    }
    // GetThreadContext returns only once the suspension has taken effect.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    thread.has_ip = GetThreadContext(thread.handle, &context) != 0;
    thread.ip = thread.has_ip ? context.Rip : 0;
    threads[suspended++] = thread;
  }
  out.threads = threads;
  out.count = suspended;
  return true;
}

bool set_ip(FrozenThread& thread, std::uint64_t ip) noexcept {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread.handle, &context) == 0) return false;
  context.Rip = ip;
  if (SetThreadContext(thread.handle, &context) == 0) return false;
  thread.ip = ip;
  return true;
}

void unfreeze(Frozen& frozen) noexcept {
  for (std::size_t i = 0; i < frozen.count; ++i) {
    ResumeThread(frozen.threads[i].handle);
    CloseHandle(frozen.threads[i].handle);
  }
  std::free(frozen.threads);
  frozen = Frozen{};
}

void flush_instruction_cache(const void* address, std::size_t size) noexcept {
  FlushInstructionCache(GetCurrentProcess(), address, size);
}

}  // namespace os
