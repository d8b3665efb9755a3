// Test seam: the OS layer built with a context read of the freeze's reader
// that stalls on demand (CMake target os_stalled_contexts, which stands in for
// os). Lets a test show what the freeze does with a reader whose read does not
// return in time, as a read of a thread still being started may not under
// Wine. Never part of the product.
#pragma once

namespace os::testing {

/// The next `count` context reads of the readers wait, before they read, until
/// release_stalled_reads.
void stall_context_reads(int count) noexcept;

/// Lets every stalled read go on, and no read that follows stalls.
void release_stalled_reads() noexcept;

/// Reads that are stalled now.
int stalled_reads() noexcept;

}  // namespace os::testing
