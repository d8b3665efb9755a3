// The layer's one call that changes a page protection, in a source of its own:
// a test links os_protection_faults instead, whose version fails on demand
// (os/testing/protection_faults.h). Used by os/memory.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::detail {

/// Sets the pages spanning [address, address + size) to the system's
/// protection `flags`; `old` receives the first page's earlier one. Answers 0
/// or the Windows error code.
std::uint32_t change_protection(void* address, std::size_t size, std::uint32_t flags,
                                std::uint32_t& old) noexcept;

}  // namespace os::detail
