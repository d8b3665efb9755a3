#include "os/context_reader.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "os/context_of.h"

namespace os {
namespace {

// How far a request has come, in one word that both sides change only by
// compare-and-swap, so that at a give-up both agree on the thread being read:
// the request's number, the index of the thread being read (those before it
// are answered), and the phase.
enum : std::uint64_t {
  kIdle,      ///< nothing asked
  kAsked,     ///< the thread at the index is being read
  kAnswered,  ///< every thread of the request is answered
  kGivenUp,   ///< the freeze stopped waiting at the index: that handle is the reader's now
};

constexpr std::uint64_t progress_word(std::uint64_t number, std::uint64_t index,
                                      std::uint64_t phase) noexcept {
  return number << 32 | index << 8 | phase;
}
constexpr std::uint64_t number_of(std::uint64_t word) noexcept {
  return word >> 32;
}
constexpr std::size_t index_of(std::uint64_t word) noexcept {
  return static_cast<std::size_t>(word >> 8 & 0xFFFFFF);
}
constexpr std::uint64_t phase_of(std::uint64_t word) noexcept {
  return word & 0xFF;
}

// Shared by the freezing side and one reader thread. Each holds one reference;
// whichever lets go last closes the events and frees it, so a given-up reader
// that comes back from its read later finds its record, and leaks nothing.
// The reader writes its answers here, never into the freezing side's memory.
struct Reader {
  std::atomic<int> references;
  HANDLE request;  ///< auto-reset: a request, or the order to leave, is there
  HANDLE done;     ///< auto-reset: an answer, or the start, is there
  HMODULE module;  ///< the reference to this module the reader gives back as it ends
  std::atomic<bool> running;
  std::atomic<bool> quit;
  std::atomic<std::uint64_t> progress;
  std::size_t count;  ///< threads of the request (written before it is asked)
  HANDLE targets[kContextBatch];
  ThreadRegisters regs[kContextBatch];
  bool read[kContextBatch];
};

// The freezing side's view of the current reader.
Reader* reader = nullptr;
HANDLE reader_thread = nullptr;
DWORD reader_id = 0;
std::uint32_t last_number = 0;
std::atomic<int> given_up{0};

void let_go(Reader* r) noexcept {
  if (r->references.fetch_sub(1) != 1) return;
  CloseHandle(r->request);
  CloseHandle(r->done);
  std::free(r);
}

// Reads the request's threads from `word` on; answers false once given up
// (the handle it was reading through closed).
bool answer(Reader* r, std::uint64_t word) noexcept {
  for (;;) {
    const std::size_t i = index_of(word);
    r->read[i] = detail::thread_context(r->targets[i], r->regs[i]);
    const bool last = i + 1 == r->count;
    const std::uint64_t next = progress_word(number_of(word), i + 1, last ? kAnswered : kAsked);
    if (!r->progress.compare_exchange_strong(word, next)) {
      CloseHandle(r->targets[i]);  // given up while it was read: handed over
      return false;
    }
    if (last) {
      SetEvent(r->done);
      return true;
    }
    word = next;
  }
}

DWORD WINAPI read_contexts(void* p) {
  auto* r = static_cast<Reader*>(p);
  HMODULE module = r->module;
  r->running.store(true);
  SetEvent(r->done);
  bool given = false;
  for (;;) {
    if (WaitForSingleObject(r->request, INFINITE) != WAIT_OBJECT_0) break;
    if (r->quit.load()) break;
    const std::uint64_t word = r->progress.load();
    if (phase_of(word) == kGivenUp) {
      CloseHandle(r->targets[index_of(word)]);  // given up before this reader even woke for it
      given = true;
      break;
    }
    if (phase_of(word) != kAsked) continue;
    if (!answer(r, word)) {
      given = true;
      break;
    }
  }
  if (given) given_up.fetch_sub(1);
  let_go(r);
  FreeLibraryAndExitThread(module, 0);
}

// ntdll's lock of the loader, tried: the reader's module reference takes it,
// and the thread that holds it may wait for something a freeze holds.
using LockLoader = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoader = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
struct LoaderLock {
  LockLoader lock;
  UnlockLoader unlock;
};

// Looked up once (no guarded static: its lock would be one more object of this
// module that the loader never frees).
LoaderLock loader_calls{};

const LoaderLock& loader_lock() noexcept {
  if (loader_calls.lock != nullptr && loader_calls.unlock != nullptr) return loader_calls;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return loader_calls;
  loader_calls =
      LoaderLock{reinterpret_cast<LockLoader>(
                     reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock"))),
                 reinterpret_cast<UnlockLoader>(
                     reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")))};
  return loader_calls;
}

constexpr ULONG kTryOnly = 2;
constexpr ULONG kAcquired = 1;

// A new reader, its thread made (it may start later). Nothing when another
// thread holds the loader's lock.
Status start_reader() noexcept {
  const LoaderLock& loader = loader_lock();
  if (loader.lock == nullptr || loader.unlock == nullptr) return Status{ERROR_PROC_NOT_FOUND};
  auto* r = static_cast<Reader*>(std::calloc(1, sizeof(Reader)));
  if (r == nullptr) return Status{ERROR_NOT_ENOUGH_MEMORY};
  r->references.store(2);
  r->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Status status = kOk;
  ULONG disposition = 0;
  ULONG_PTR cookie = 0;
  if (r->request == nullptr || r->done == nullptr) {
    status = Status{ERROR_NOT_ENOUGH_MEMORY};
  } else if (loader.lock(kTryOnly, &disposition, &cookie) != 0 || disposition != kAcquired) {
    status = Status{ERROR_BUSY};
  } else {
    const bool pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                           reinterpret_cast<LPCWSTR>(&read_contexts), &r->module);
    if (!pinned) status = Status{GetLastError()};
    loader.unlock(0, cookie);
    if (pinned) {
      reader_thread = CreateThread(nullptr, 0, &read_contexts, r, 0, &reader_id);
      if (reader_thread == nullptr) {
        status = Status{GetLastError()};
        FreeLibrary(r->module);
      }
    }
  }
  if (!status) {
    if (r->request != nullptr) CloseHandle(r->request);
    if (r->done != nullptr) CloseHandle(r->done);
    std::free(r);
    reader_thread = nullptr;
    reader_id = 0;
    return status;
  }
  reader = r;
  return kOk;
}

// The freezing side lets go of its reader: given up, or ended.
void forget_reader() noexcept {
  CloseHandle(reader_thread);
  let_go(reader);
  reader = nullptr;
  reader_thread = nullptr;
  reader_id = 0;
}

}  // namespace

bool holds_loader_lock() noexcept {
  // The process block's LoaderLock, a critical section whose OwningThread is
  // the holder's id; read through gs as NtCurrentPeb would.
  std::uint64_t peb = 0;
  __asm__("movq %%gs:0x60, %0" : "=r"(peb));
  if (peb == 0) return false;
  const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0x110);
  if (lock == nullptr) return false;
  return reinterpret_cast<ULONG_PTR>(lock->OwningThread) == GetCurrentThreadId();
}

Status prepare_context_reader(bool loader_locked) noexcept {
  if (reader == nullptr) {
    if (given_up.load() >= kMaxGivenUpReaders) return Status{ERROR_MAX_THRDS_REACHED};
    const Status started = start_reader();
    if (started.error == ERROR_BUSY) return kOk;  // without a reader this time
    if (!started) return started;
  }
  if (loader_locked || reader->running.load()) return kOk;
  // Its start must not fall into a freeze: a held thread may hold the loader's lock.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const ULONGLONG waited = GetTickCount64() - start;
    if (reader->running.load() || waited >= kReaderStartMs) return kOk;
    WaitForSingleObject(reader->done, static_cast<DWORD>(kReaderStartMs - waited));
  }
}

std::uint32_t context_reader_id() noexcept {
  return reader != nullptr && reader->running.load() ? reader_id : 0;
}

std::uint32_t context_reader_thread_id() noexcept {
  return reader != nullptr ? reader_id : 0;
}

void read_contexts_bounded(ContextAsk* asks, std::size_t count) noexcept {
  Reader* r = reader;
  for (std::size_t i = 0; i < count; ++i) asks[i].got = ContextRead::failed;
  if (r == nullptr || !r->running.load() || count == 0 || count > kContextBatch) return;
  const std::uint64_t number = ++last_number;
  r->count = count;
  for (std::size_t i = 0; i < count; ++i) r->targets[i] = asks[i].thread;
  r->progress.store(progress_word(number, 0, kAsked));
  SetEvent(r->request);
  const std::uint64_t answered = progress_word(number, count, kAnswered);
  std::size_t seen = 0;  // threads answered when the wait last began
  ULONGLONG start = GetTickCount64();
  for (;;) {
    // A signal left from the start, or from an answer taken after its wait
    // ran out, names no request of now: only the progress word counts.
    std::uint64_t word = r->progress.load();
    if (word == answered) break;
    if (index_of(word) != seen) {
      seen = index_of(word);
      start = GetTickCount64();
    }
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited < kContextWaitMs) {
      WaitForSingleObject(r->done, static_cast<DWORD>(kContextWaitMs - waited));
      continue;
    }
    // Let go before its handle may be handed over; not held any more either way.
    const std::size_t k = index_of(word);
    ResumeThread(asks[k].thread);
    asks[k].got = ContextRead::given_up;
    if (!r->progress.compare_exchange_strong(word, progress_word(number, k, kGivenUp))) {
      continue;  // answered just now: the reader goes on with the next
    }
    asks[k].thread = nullptr;
    for (std::size_t i = 0; i < k; ++i) {
      if (asks[i].got == ContextRead::given_up || !r->read[i]) continue;
      asks[i] = ContextAsk{asks[i].thread, r->regs[i], ContextRead::read};
    }
    given_up.fetch_add(1);
    forget_reader();
    return;
  }
  r->progress.store(progress_word(number, 0, kIdle));
  for (std::size_t i = 0; i < count; ++i) {
    if (asks[i].got == ContextRead::given_up || !r->read[i]) continue;
    asks[i] = ContextAsk{asks[i].thread, r->regs[i], ContextRead::read};
  }
}

void end_context_reader() noexcept {
  Reader* r = reader;
  if (r == nullptr) return;
  r->quit.store(true);
  SetEvent(r->request);
  // Its end takes the loader's lock (its module reference, the threads' detach).
  if (!holds_loader_lock()) WaitForSingleObject(reader_thread, kContextWaitMs);
  forget_reader();
}

int given_up_readers() noexcept {
  return given_up.load();
}

}  // namespace os
