/*
 * Numbers the protection changes from 0 and refuses those inside a window that a test sets; the
 * others go to VirtualProtect.
 */
#include "os/testing/protection_faults.h"

#include <windows.h>

#include <atomic>

#include "os/protection_change.h"

namespace os {
namespace {

std::atomic<std::size_t> changes{0};
// With both bounds at SIZE_MAX the window is empty, so nothing is refused until a test asks.
std::atomic<std::size_t> fail_from{SIZE_MAX};
std::atomic<std::size_t> fail_until{SIZE_MAX};

}  // namespace

namespace testing {

void fail_protection_changes(std::size_t pass, std::size_t fail) noexcept {
  const std::size_t now = changes.load();
  // With 5 changes counted, pass 2 and fail 1 give the window [7, 8): numbers 5 and 6 go through,
  // 7 is refused.
  fail_from = now + pass;
  fail_until = now + pass + fail;
}

std::size_t protection_changes() noexcept {
  return changes.load();
}

}  // namespace testing

namespace detail {

std::uint32_t change_protection(void* address, std::size_t size, std::uint32_t flags,
                                std::uint32_t& old) noexcept {
  // Refused changes are counted too, which is what moves the count past the window's end.
  const std::size_t n = changes.fetch_add(1);
  if (n >= fail_from.load() && n < fail_until.load()) return ERROR_ACCESS_DENIED;
  DWORD previous = 0;
  if (VirtualProtect(address, size, flags, &previous) == 0) return GetLastError();
  old = previous;
  return 0;
}

}  // namespace detail
}  // namespace os
