#include "modfix/key_patch.h"

#include <windows.h>

#include <cstring>

namespace modfix {

void patch_text(std::uint8_t* address, const char* text) noexcept {
  if (address == nullptr) return;
  const SIZE_T length = std::strlen(text);
  HANDLE self = GetCurrentProcess();

  DWORD before = 0;
  // Without the earlier protection there is nothing sound to restore, and the
  // page was not made writable: leave it as it is.
  if (!VirtualProtectEx(self, address, length, PAGE_EXECUTE_READWRITE, &before)) return;

  WriteProcessMemory(self, address, text, length, nullptr);

  DWORD replaced = 0;  // the call needs a valid place for it; the value is not used
  VirtualProtectEx(self, address, length, before, &replaced);
}

}  // namespace modfix
