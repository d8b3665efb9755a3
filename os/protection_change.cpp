/*
 * Turns VirtualProtect's yes-or-no answer into an error code, 0 for success.
 */
#include "os/protection_change.h"

#include <windows.h>

namespace os::detail {

std::uint32_t change_protection(void* address, std::size_t size, std::uint32_t flags,
                                std::uint32_t& old) noexcept {
  DWORD previous = 0;
  if (VirtualProtect(address, size, flags, &previous) == 0) return GetLastError();
  // Reached only on success: a failed change leaves the caller's value alone.
  old = previous;
  return 0;
}

}  // namespace os::detail
