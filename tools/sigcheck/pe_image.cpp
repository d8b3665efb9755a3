/*
 * Turns the bytes of a PE32+ x86-64 file into the memory layout it has once mapped. load_pe_image
 * reads the headers front to back and tests sizes and offsets before they steer an allocation or a
 * copy, so the order of its checks matters. It then copies headers and sections into a zero-filled
 * buffer and moves the finished image to the caller. section_at later answers lookups from the
 * section list built on the way.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sigcheck {
namespace {

// Offsets in the headers, from the start of the NT headers ("PE\0\0").
constexpr std::uint64_t kMachine = 4;
constexpr std::uint64_t kNumberOfSections = 6;
constexpr std::uint64_t kSizeOfOptionalHeader = 20;
constexpr std::uint64_t kOptionalHeader = 24;
// ...and from the start of the optional header (PE32+).
constexpr std::uint64_t kMagic = 0;
constexpr std::uint64_t kImageBase = 24;
constexpr std::uint64_t kSizeOfImage = 56;
constexpr std::uint64_t kSizeOfHeaders = 60;
// The optional header up to and including NumberOfRvaAndSizes.
constexpr std::uint16_t kMinOptionalHeader = 112;
constexpr std::uint64_t kSectionHeaderSize = 40;
// The loader's own limit.
constexpr std::uint16_t kMaxSections = 96;

// Subtracting only after `offset` is known to fit keeps the test from wrapping: a 4-byte read at
// 0x9FE of a 0xA00-byte file has 2 bytes left and fails. `value` is then left untouched. memcpy
// allows unaligned offsets.
template <typename T>
bool read_at(std::span<const std::uint8_t> file, std::uint64_t offset, T& value) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return true;
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

bool load_pe_image(std::span<const std::uint8_t> file, PeImage& out, std::string& error,
                   std::uint64_t max_size) {
  out = PeImage{};
  // Built aside, so a failure leaves `out` empty.
  PeImage image;
  std::uint32_t nt = 0, signature = 0;
  // The size test comes first: it guards the two index reads and makes room for the 4-byte field
  // at 0x3C.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
    error = "not a Windows executable (no MZ header)";
    return false;
  }
  if (file.size() > max_size) {
    error = "file larger than " + std::to_string(max_size) + " bytes";
    return false;
  }
  if (!read_at(file, 0x3C, nt) || !read_at(file, nt, signature) || signature != 0x00004550) {
    error = "no PE header where the MZ header points";
    return false;
  }
  std::uint16_t machine = 0, sections = 0, optional_size = 0, magic = 0;
  if (!read_at(file, nt + kMachine, machine) || !read_at(file, nt + kNumberOfSections, sections) ||
      !read_at(file, nt + kSizeOfOptionalHeader, optional_size)) {
    error = "PE header cut off";
    return false;
  }
  const std::uint64_t optional = std::uint64_t{nt} + kOptionalHeader;
  if (!read_at(file, optional + kMagic, magic) || magic != 0x20B || machine != 0x8664) {
    error = "not a 64-bit (PE32+ x86-64) image";
    return false;
  }
  std::uint32_t size_of_image = 0, size_of_headers = 0;
  // Both tests are needed: the declared size can be too small although the file goes on, and the
  // file can end before the declared size does.
  if (optional_size < kMinOptionalHeader ||
      !read_at(file, optional + kImageBase, image.image_base) ||
      !read_at(file, optional + kSizeOfImage, size_of_image) ||
      !read_at(file, optional + kSizeOfHeaders, size_of_headers)) {
    error = "optional header cut off";
    return false;
  }
  if (size_of_image == 0 || size_of_image > max_size) {
    error = "SizeOfImage " + hex(size_of_image) + " is absurd";
    return false;
  }
  // The copy of the headers below relies on both bounds, one for its target and one for its
  // source.
  if (size_of_headers > size_of_image || size_of_headers > file.size()) {
    error = "SizeOfHeaders " + hex(size_of_headers) + " lies outside the image or the file";
    return false;
  }
  if (sections == 0 || sections > kMaxSections) {
    error = std::to_string(sections) + " sections";
    return false;
  }
  const std::uint64_t table = optional + optional_size;
  // The sum is 64-bit and cannot wrap. With the table at 0x148, 90 sections end at 0x148 + 0xE10 =
  // 0xF58, too far for a 0xA00-byte file.
  if (table + sections * kSectionHeaderSize > file.size()) {
    error = "section table cut off";
    return false;
  }

  image.bytes.assign(size_of_image, 0);
  std::memcpy(image.bytes.data(), file.data(), size_of_headers);
  std::uint64_t previous_end = 0;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const std::uint64_t header = table + i * kSectionHeaderSize;
    // An 8-character name fills its field without a terminator; the ninth byte supplies it.
    char raw_name[9] = {};
    std::memcpy(raw_name, file.data() + header, 8);
    Section s{raw_name, 0, 0, 0};
    std::uint32_t raw_size = 0, raw_at = 0;
    // These reads cannot fail, since the whole table was found to lie in the file.
    read_at(file, header + 8, s.virtual_size);
    read_at(file, header + 12, s.rva);
    read_at(file, header + 16, raw_size);
    read_at(file, header + 20, raw_at);
    read_at(file, header + 36, s.characteristics);
    // Must precede the range test, so that a huge raw size taken over here is still refused.
    if (s.virtual_size == 0) s.virtual_size = raw_size;
    const std::string which = "section " + std::to_string(i + 1) + " '" + s.name + "'";
    // Added in 64 bits: 0xFFFFFFF8 + 0x10 would wrap to 8 in 32 bits and pass.
    if (std::uint64_t{s.rva} + s.virtual_size > size_of_image) {
      error = which + " lies outside the image (SizeOfImage " + hex(size_of_image) + ")";
      return false;
    }
    // Sections may touch but must ascend, so one listed out of order is refused here too.
    if (s.rva < previous_end || s.rva < size_of_headers) {
      error = which + " overlaps the headers or the section before it";
      return false;
    }
    previous_end = std::uint64_t{s.rva} + s.virtual_size;
    // What the file holds of the section; the rest of it stays zero.
    const std::uint64_t mapped = std::min<std::uint64_t>(raw_size, s.virtual_size);
    if (mapped > 0 && (raw_at > file.size() || file.size() - raw_at < mapped)) {
      error = which + " lies outside the file";
      return false;
    }
    if (mapped > 0) std::memcpy(image.bytes.data() + s.rva, file.data() + raw_at, mapped);
    image.sections.push_back(std::move(s));
  }
  out = std::move(image);
  return true;
}

// The first comparison keeps the subtraction from wrapping. The end is exclusive, and the zero
// tail counts as part of the section. The pointer refers into image.sections and lives only as
// long as that vector stays unchanged.
const Section* section_at(const PeImage& image, std::uint64_t offset) {
  for (const Section& s : image.sections) {
    if (offset >= s.rva && offset - s.rva < s.virtual_size) return &s;
  }
  return nullptr;
}

}  // namespace sigcheck
