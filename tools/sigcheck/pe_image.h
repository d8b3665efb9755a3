// A 64-bit Windows executable laid out from its file as the Windows loader
// maps it: SizeOfImage bytes, the headers at offset 0, each section at its
// virtual address, uninitialised tails and gaps zero. Nothing is run and no
// relocation is applied. OS-free.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sigcheck {

/// One section as its header describes it.
struct Section {
  std::string name;
  std::uint32_t rva;
  std::uint32_t virtual_size;  ///< bytes it occupies in the image (its raw size when 0)
  std::uint32_t characteristics;

  bool executable() const { return (characteristics & 0x20000000u) != 0; }
};

/// The mapped image.
struct PeImage {
  std::uint64_t image_base = 0;     ///< the preferred base from the optional header
  std::vector<std::uint8_t> bytes;  ///< SizeOfImage bytes, as mapped
  std::vector<Section> sections;    ///< in header order (ascending addresses)
};

/// Largest SizeOfImage (and file) accepted: well above any game's, far below
/// what a made-up header could ask for.
inline constexpr std::uint64_t kMaxImageSize = 1ull << 30;

/// Lays out the PE32+ x86-64 image in `file`. False, with `error` saying what
/// is wrong, when the file is not one or its headers do not hold together:
/// headers or a section table cut off, sections outside the file or the image,
/// overlapping sections, sizes beyond `max_size` (kMaxImageSize unless given).
bool load_pe_image(std::span<const std::uint8_t> file, PeImage& out, std::string& error,
                   std::uint64_t max_size = kMaxImageSize);

/// The section holding image offset `offset`, or null (headers, gaps, past the end).
const Section* section_at(const PeImage& image, std::uint64_t offset);

}  // namespace sigcheck
