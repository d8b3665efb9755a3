// In-place rewrite of one key text in the host image.
#pragma once

#include <cstdint>

#include "os/status.h"

namespace modfix {

/// Writes `text` without its terminating NUL over the bytes at `address`, under a
/// temporary change of the page protection to read-write-execute, then puts the
/// protection back. The text already at `address` must have the same length, so
/// its own NUL stays in place. A null address does nothing and answers success;
/// when the protection cannot be changed nothing is written. Answers the Windows
/// error of the first system call that failed; the plugin reports none of them.
os::Status patch_text(std::uint8_t* address, const char* text) noexcept;

}  // namespace modfix
