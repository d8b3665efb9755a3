#include "os/freeze_turn.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "os/safe_read.h"

namespace os {
namespace {

// The page every copy of the layer in the process finds and shares; it stays
// for the life of the process, since a copy may still use it after the one
// that made it is unloaded. The turn is an unnamed mutex (waits for it are
// served in turn, and a holder that has gone leaves it abandoned, not held):
// without a name, no other process can open it.
struct SharedTurn {
  std::uint64_t magic;
  std::uint32_t process_id;
  std::atomic<std::uint32_t> owner;  ///< id of the thread holding the turn, 0 when free
  HANDLE mutex;
};

constexpr std::uint64_t kMagic = 0x316E727574'7A7266;  // "frzturn1"

// The lock of the process environment, ntdll's; looked up, since the plugin
// imports nothing but kernel32 and the C runtime.
using PebLock = void(NTAPI*)();
PebLock peb_lock_call(const char* name) noexcept {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<PebLock>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

SharedTurn* turn = nullptr;

// "KOVI_ENGINE_FREEZE_TURN_<pid>", the pid in hex: no formatting (and no
// locale) from the C runtime.
void variable_name(wchar_t (&name)[40]) noexcept {
  static constexpr wchar_t kPrefix[] = L"KOVI_ENGINE_FREEZE_TURN_";
  std::size_t at = 0;
  for (; kPrefix[at] != 0; ++at) name[at] = kPrefix[at];
  for (DWORD pid = GetCurrentProcessId(), shift = 32; shift > 0;) {
    shift -= 4;
    name[at++] = L"0123456789abcdef"[(pid >> shift) & 0xF];
  }
  name[at] = 0;
}

// The page the variable names, when it is one: read safely, since anything in
// the process may have written the variable.
SharedTurn* published(const wchar_t* name) noexcept {
  wchar_t value[24];
  const DWORD n = GetEnvironmentVariableW(name, value, sizeof value / sizeof value[0]);
  if (n == 0 || n >= sizeof value / sizeof value[0]) return nullptr;
  std::uint64_t address = 0;
  for (DWORD i = 0; i < n; ++i) {
    const wchar_t c = value[i];
    const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                      : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                               : -1;
    if (digit < 0 || address >> 60 != 0) return nullptr;
    address = address << 4 | static_cast<std::uint64_t>(digit);
  }
  struct {
    std::uint64_t magic;
    std::uint32_t process_id;
  } head{};
  if (!read_memory(address, &head, sizeof head) || head.magic != kMagic ||
      head.process_id != GetCurrentProcessId()) {
    return nullptr;
  }
  return reinterpret_cast<SharedTurn*>(address);
}

// Finds the process's turn, or makes and publishes it. The environment's lock
// makes looking and publishing one step for every copy.
SharedTurn* find_turn() noexcept {
  const PebLock lock = peb_lock_call("RtlAcquirePebLock");
  const PebLock unlock = peb_lock_call("RtlReleasePebLock");
  if (lock == nullptr || unlock == nullptr) return nullptr;
  wchar_t name[40];
  variable_name(name);
  lock();
  SharedTurn* found = published(name);
  if (found == nullptr) {
    void* page =
        VirtualAlloc(nullptr, sizeof(SharedTurn), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    HANDLE mutex = page != nullptr ? CreateMutexW(nullptr, FALSE, nullptr) : nullptr;
    if (mutex == nullptr && page != nullptr) {
      VirtualFree(page, 0, MEM_RELEASE);
      page = nullptr;
    }
    if (page != nullptr) {
      auto* made = new (page) SharedTurn{kMagic, GetCurrentProcessId(), {0}, mutex};
      wchar_t value[20];
      auto address = reinterpret_cast<std::uint64_t>(made);
      std::size_t at = 0;
      for (int shift = 60; shift >= 0; shift -= 4) {
        const auto digit = static_cast<std::size_t>((address >> shift) & 0xF);
        if (at == 0 && digit == 0 && shift > 0) continue;
        value[at++] = L"0123456789abcdef"[digit];
      }
      value[at] = 0;
      if (SetEnvironmentVariableW(name, value)) {
        found = made;
      } else {
        CloseHandle(mutex);
        VirtualFree(page, 0, MEM_RELEASE);
      }
    }
  }
  unlock();
  return found;
}

}  // namespace

Status take_freeze_turn() noexcept {
  if (turn == nullptr) turn = find_turn();
  if (turn == nullptr) return Status{ERROR_NOT_ENOUGH_MEMORY};
  const std::uint32_t self = GetCurrentThreadId();
  // The mutex would let its holder in again: a freeze inside a freeze.
  if (turn->owner.load() == self) return Status{ERROR_POSSIBLE_DEADLOCK};
  const DWORD waited = WaitForSingleObject(turn->mutex, kFreezeTurnWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return Status{ERROR_POSSIBLE_DEADLOCK};
  turn->owner.store(self);
  return kOk;
}

void end_freeze_turn() noexcept {
  if (turn == nullptr || turn->owner.load() != GetCurrentThreadId()) return;
  turn->owner.store(0);
  ReleaseMutex(turn->mutex);
}

}  // namespace os
