// In-place rewrite of one key text in the host image.
#pragma once

#include <cstdint>

namespace modfix {

/// Writes `text` without its terminating NUL over the bytes at `address`, under a
/// temporary change of the page protection to read-write-execute, then puts the
/// protection back. The text already at `address` must have the same length, so
/// its own NUL stays in place. Nothing is reported; a null address does nothing,
/// and when the protection cannot be changed nothing is written.
void patch_text(std::uint8_t* address, const char* text) noexcept;

}  // namespace modfix
