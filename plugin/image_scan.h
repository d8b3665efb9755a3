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

}  // namespace plugin
