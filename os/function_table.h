// The system's function tables: each loaded module's exception directory and
// the tables registered at run time, which say where functions with unwind
// data lie.
#pragma once

#include <cstddef>

namespace os {

/// Whether a function of the system's tables covers any byte of
/// [address, address + size).
bool in_function_table(const void* address, std::size_t size) noexcept;

}  // namespace os
