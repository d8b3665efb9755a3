#include "plugin/image_scan.h"

#include "os/memory.h"
#include "scan/function_start.h"

namespace plugin {

namespace {

// Where the region of equal attributes holding `at` ends, and whether it can
// be read. The one question start-up asks the OS layer about the image.
struct Region {
  std::uint64_t end;
  bool readable;
};

bool region_at(std::uint64_t at, Region& out) noexcept {
  os::RegionInfo info;
  if (!os::query(reinterpret_cast<const void*>(at), info)) return false;
  out = Region{info.base + info.size, info.committed && info.readable};
  return true;
}

std::uint8_t* search(const scan::Signature& signature, std::uint64_t begin, std::uint64_t end) {
  // The image is searched, never written; the result is non-const because
  // the key patch writes through it.
  return const_cast<std::uint8_t*>(
      scan::find_pattern(signature, reinterpret_cast<const void*>(begin), end - begin));
}

// Whether every byte of [offset, offset + length) of the image can be read:
// the function table is read straight from memory, page protections respected.
bool image_readable(const void* image, std::uint64_t offset, std::uint64_t length) {
  const auto base = reinterpret_cast<std::uint64_t>(static_cast<const HostImage*>(image)->base);
  std::uint64_t at = base + offset;
  const std::uint64_t end = at + length;
  while (at < end) {
    Region region{};
    if (!region_at(at, region) || !region.readable || region.end <= at) return false;
    at = region.end;
  }
  return true;
}

}  // namespace

std::uint8_t* find_in_image(const scan::Signature& signature, const HostImage& image) noexcept {
  const auto begin = reinterpret_cast<std::uint64_t>(image.base);
  const std::uint64_t end = begin + image.size;
  std::uint64_t run_begin = begin;
  bool in_run = false;
  std::uint64_t at = begin;
  while (at < end) {
    Region region{};
    // Nothing more can be said about the rest: it is not read.
    if (!region_at(at, region) || region.end <= at) break;
    if (region.readable && !in_run) {
      run_begin = at;
      in_run = true;
    }
    if (!region.readable && in_run) {
      if (std::uint8_t* found = search(signature, run_begin, at)) return found;
      in_run = false;
    }
    at = region.end < end ? region.end : end;
  }
  return in_run ? search(signature, run_begin, at) : nullptr;
}

std::uint8_t* find_entry_in_image(const scan::Signature& signature,
                                  const HostImage& image) noexcept {
  std::uint8_t* const found = find_in_image(signature, image);
  if (found == nullptr) return nullptr;
  const scan::MappedImage mapped{image.base, image.size, &image_readable, &image};
  const scan::FunctionPlace place =
      scan::function_place(mapped, static_cast<std::uint64_t>(found - image.base));
  return place.placement == scan::Placement::inside ? nullptr : found;
}

}  // namespace plugin
