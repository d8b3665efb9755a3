// Reads of this process's memory that the freeze does not own (another
// thread's thread block, its stack, the code at its instruction pointer):
// through the system instead of a load of ours, so that memory that is not
// there, or goes away while it is read, answers an error instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/status.h"

namespace os {

/// Copies [address, address + size) of this process into `out`. Only memory
/// that is committed, readable and not a guard page is read (a read of a guard
/// page would take its guard away and break its stack's growth); other memory,
/// or memory released meanwhile, answers ERROR_PARTIAL_COPY (or the system's
/// error) and `out` is then unspecified. Allocates nothing: it may run while
/// other threads are held.
Status read_memory(std::uint64_t address, void* out, std::size_t size) noexcept;

/// Whether an aligned 8-byte word of [low, high) (low rounded down to 8) equals
/// one of words[0, count), read as read_memory reads, a piece at a time.
/// An error when a part cannot be read: `found` is then false only for the
/// parts read. Allocates nothing.
Status holds_word(std::uint64_t low, std::uint64_t high, const std::uint64_t* words,
                  std::size_t count, bool& found) noexcept;

}  // namespace os
