// The system's function tables: each loaded module's exception directory and
// the tables registered at run time, which say where functions with unwind
// data lie.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

/// Whether a function of the system's tables covers any byte of
/// [address, address + size).
bool in_function_table(const void* address, std::size_t size) noexcept;

/// The addresses [begin, end) of the function of the system's tables that
/// covers `address` (the piece of it that does, for a function whose unwind
/// data is split); false, with both 0, when none does. Takes the tables' locks:
/// never while other threads are held.
bool function_range(const void* address, std::uint64_t& begin, std::uint64_t& end) noexcept;

}  // namespace os
