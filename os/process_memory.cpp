#include "os/process_memory.h"

#include <windows.h>

namespace os {
namespace {

Status last_error() noexcept {
  return Status{static_cast<std::uint32_t>(GetLastError())};
}

}  // namespace

Status write_protected(void* address, const void* bytes, std::size_t size) noexcept {
  HANDLE self = GetCurrentProcess();

  DWORD before = 0;
  // Without the earlier protection there is nothing sound to restore, and the
  // page was not made writable: leave it as it is.
  if (!VirtualProtectEx(self, address, size, PAGE_EXECUTE_READWRITE, &before)) return last_error();

  Status status = kOk;
  if (!WriteProcessMemory(self, address, bytes, size, nullptr)) status = last_error();

  DWORD replaced = 0;  // the call needs a valid place for it; the value is not used
  if (!VirtualProtectEx(self, address, size, before, &replaced) && status.ok()) {
    status = last_error();
  }
  return status;
}

}  // namespace os
