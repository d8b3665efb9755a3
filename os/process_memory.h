// Writes into this process's own memory where the pages do not allow it: the
// in-place rewrite of bytes in the host's read-only image.
#pragma once

#include <cstddef>

#include "os/status.h"

namespace os {

/// Copies `size` bytes from `bytes` over [address, address + size) under a
/// temporary change of the pages' protection to read-write-execute, then puts
/// the first page's earlier protection back. When the protection cannot be
/// changed nothing is written and nothing else is tried. Answers the Windows
/// error of the first call that failed: the change, the write, or the restore
/// (the restore is tried after a failed write too).
Status write_protected(void* address, const void* bytes, std::size_t size) noexcept;

}  // namespace os
