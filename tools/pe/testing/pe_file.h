// The writer of small PE32+ x86-64 files for the file-based tools' tests,
// fuzzers and hostile inputs: the headers the reader takes, a section table
// and the data directories, at the offsets the format gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pe::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kNtHeaders = 0x40;                       ///< e_lfanew
inline constexpr std::size_t kOptionalHeader = kNtHeaders + 24;       ///< after the file header
inline constexpr std::size_t kSectionTable = kOptionalHeader + 0xF0;  ///< 16 directories
inline constexpr std::size_t kSizeOfHeaders = 0x400;

/// Writes `value` at `at`, growing `file` (a file's or an image's bytes) when
/// it is shorter.
template <typename T, typename Buffer>
void put(Buffer& file, std::size_t at, T value) {
  if (file.size() < at + sizeof value) file.resize(at + sizeof value);
  std::memcpy(file.data() + at, &value, sizeof value);
}

/// One row of the section table.
struct SectionHeader {
  const char* name;
  std::uint32_t virtual_size;
  std::uint32_t rva;
  std::uint32_t raw_size;
  std::uint32_t raw_at;
  std::uint32_t characteristics;
};

inline constexpr std::uint32_t kCode = 0x60000020;      ///< code, execute, read
inline constexpr std::uint32_t kReadOnly = 0x40000040;  ///< initialised data, read

/// Offset of `field` in section `index`'s row of the section table.
constexpr std::size_t section_field(std::size_t index, std::size_t field) {
  return kSectionTable + 40 * index + field;
}

/// The headers of a file with `sections` (SectionAlignment 0x1000,
/// SizeOfHeaders 0x400, 16 data directories, all empty), written over the
/// front of `file`, which grows to the headers' size when it is shorter.
/// `file_alignment` 0 leaves the field 0, as the reader allows.
inline void write_headers(Bytes& file, std::uint64_t image_base, std::uint32_t size_of_image,
                          const std::vector<SectionHeader>& sections,
                          std::uint32_t file_alignment = 0) {
  if (file.size() < kSizeOfHeaders) file.resize(kSizeOfHeaders);
  file[0] = 'M';
  file[1] = 'Z';
  put<std::uint32_t>(file, 0x3C, kNtHeaders);
  put<std::uint32_t>(file, kNtHeaders, 0x00004550);  // "PE\0\0"
  put<std::uint16_t>(file, kNtHeaders + 4, 0x8664);  // x86-64
  put<std::uint16_t>(file, kNtHeaders + 6, static_cast<std::uint16_t>(sections.size()));
  put<std::uint16_t>(file, kNtHeaders + 20, 0xF0);   // SizeOfOptionalHeader
  put<std::uint16_t>(file, kOptionalHeader, 0x20B);  // PE32+
  put<std::uint64_t>(file, kOptionalHeader + 24, image_base);
  put<std::uint32_t>(file, kOptionalHeader + 32, 0x1000);  // SectionAlignment
  put<std::uint32_t>(file, kOptionalHeader + 36, file_alignment);
  put<std::uint32_t>(file, kOptionalHeader + 56, size_of_image);
  put<std::uint32_t>(file, kOptionalHeader + 60, kSizeOfHeaders);
  put<std::uint32_t>(file, kOptionalHeader + 108, 16);  // NumberOfRvaAndSizes
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionHeader& s = sections[i];
    std::memcpy(file.data() + section_field(i, 0), s.name, std::strlen(s.name));
    put(file, section_field(i, 8), s.virtual_size);
    put(file, section_field(i, 12), s.rva);
    put(file, section_field(i, 16), s.raw_size);
    put(file, section_field(i, 20), s.raw_at);
    put(file, section_field(i, 36), s.characteristics);
  }
}

/// Points data directory `index` at [rva, rva + size).
inline void set_directory(Bytes& file, unsigned index, std::uint32_t rva, std::uint32_t size) {
  put<std::uint32_t>(file, kOptionalHeader + 112 + 8 * std::size_t{index}, rva);
  put<std::uint32_t>(file, kOptionalHeader + 116 + 8 * std::size_t{index}, size);
}

}  // namespace pe::testing
