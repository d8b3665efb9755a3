// The signature search over the host image, page protections respected.
#pragma once

#include <cstdint>

#include "plugin/host_image.h"
#include "scan/byte_pattern.h"

namespace plugin {

/// The first match of `signature` in `image`, or null. Only the readable
/// committed runs of the image are searched, in ascending order, each run as
/// one region: a match never spans a page that cannot be read, and when every
/// page is readable the answer is that of one search over the whole image.
/// No byte outside those runs is read.
std::uint8_t* find_in_image(const scan::Signature& signature, const HostImage& image) noexcept;

/// The first match of `signature` in `image` (as find_in_image finds it) when
/// a hooked function may begin there, else null, as when there is no match.
/// Where the image's exception directory covers the match, only the begin of
/// a primary entry is a function's start: a match a few bytes into a function,
/// or in a fragment of one, is not. A match no entry covers (a leaf function
/// without unwind data) stands. The directory is read only from readable
/// pages of the image; one that cannot be read covers nothing.
std::uint8_t* find_entry_in_image(const scan::Signature& signature,
                                  const HostImage& image) noexcept;

}  // namespace plugin
