// Test seam: the OS layer built with a protection change that fails on demand
// (CMake target os_protection_faults, which stands in for os). Lets a test show
// what its caller does when the system refuses to change or put back a page's
// protection. Never part of the product.
#pragma once

#include <cstddef>

namespace os::testing {

/// The next `pass` protection changes of the layer happen as usual; the
/// `fail` after them are refused with ERROR_ACCESS_DENIED and change nothing.
void fail_protection_changes(std::size_t pass, std::size_t fail = 1) noexcept;

/// Protection changes made or refused so far.
std::size_t protection_changes() noexcept;

}  // namespace os::testing
