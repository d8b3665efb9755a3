/*
 * Tests load_pe_image and section_at on a file assembled in memory. small_image builds one valid
 * file; the first test checks where its bytes land and which section an offset belongs to. The
 * second applies one edit per table row to a fresh copy and expects a refusal with the matching
 * message and an empty image.
 */
#include "pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace sigcheck {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header offsets of the small image below.
constexpr std::size_t kNt = 0x40;
constexpr std::size_t kOptional = kNt + 24;
// With the optional header at 0x58 and 0xF0 bytes long, the section table starts at 0x148.
constexpr std::size_t kTable = kOptional + 0xF0;
constexpr std::uint32_t kSizeOfImage = 0x4000;

// The type of `value` sets how many bytes are written, hence the explicit template arguments where
// a literal is passed. There is no bounds check: the field must already lie inside `file`.
template <typename T>
void put(Bytes& file, std::size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// A PE32+ x86-64 file of 0xA00 bytes: headers (0x400), .text at 0x1000 with
// 0x200 bytes in the file and 0x300 in the image, .rdata at 0x3000 with
// 0x200 bytes in the file but only 0x10 in the image.
Bytes small_image() {
  Bytes f(0xA00, 0);
  f[0] = 'M';
  f[1] = 'Z';
  put<std::uint32_t>(f, 0x3C, kNt);
  put<std::uint32_t>(f, kNt, 0x00004550);
  put<std::uint16_t>(f, kNt + 4, 0x8664);
  put<std::uint16_t>(f, kNt + 6, 2);
  put<std::uint16_t>(f, kNt + 20, 0xF0);
  put<std::uint16_t>(f, kOptional, 0x20B);
  put<std::uint64_t>(f, kOptional + 24, 0x140000000);
  put<std::uint32_t>(f, kOptional + 56, kSizeOfImage);
  put<std::uint32_t>(f, kOptional + 60, 0x400);
  struct Row {
    const char* name;
    std::uint32_t virtual_size, rva, raw_size, raw_at, characteristics;
  };
  const Row rows[] = {{".text", 0x300, 0x1000, 0x200, 0x400, 0x60000020},
                      {".rdata", 0x10, 0x3000, 0x200, 0x600, 0x40000040}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t h = kTable + 40 * i;
    // Copies the name without its terminator; the zeroed file pads the 8-byte field.
    std::memcpy(f.data() + h, rows[i].name, std::strlen(rows[i].name));
    put(f, h + 8, rows[i].virtual_size);
    put(f, h + 12, rows[i].rva);
    put(f, h + 16, rows[i].raw_size);
    put(f, h + 20, rows[i].raw_at);
    put(f, h + 36, rows[i].characteristics);
  }
  // A non-zero filler, so bytes copied from the file can be told from the loader's zero fill.
  for (std::size_t i = 0x400; i < 0xA00; ++i) f[i] = 0xAB;
  return f;
}

TEST(PeImage, SectionsLieAtTheirAddressesAndTailsAreZero) {
  PeImage image;
  std::string error;
  ASSERT_TRUE(load_pe_image(small_image(), image, error)) << error;
  EXPECT_EQ(image.image_base, 0x140000000u);
  ASSERT_EQ(image.bytes.size(), kSizeOfImage);
  EXPECT_EQ(image.bytes[0], 'M');  // the headers at offset 0
  EXPECT_EQ(image.bytes[0x1000], 0xAB);
  // The last of .text's 0x200 file bytes: 0x1000 + 0x200 - 1.
  EXPECT_EQ(image.bytes[0x11FF], 0xAB);
  EXPECT_EQ(image.bytes[0x1200], 0);  // .text's uninitialised tail
  EXPECT_EQ(image.bytes[0x2000], 0);  // the gap
  EXPECT_EQ(image.bytes[0x300F], 0xAB);
  EXPECT_EQ(image.bytes[0x3010], 0);  // file bytes past .rdata's size are not mapped
  ASSERT_EQ(image.sections.size(), 2u);
  EXPECT_TRUE(image.sections[0].executable());
  EXPECT_FALSE(image.sections[1].executable());
  // .text ends at 0x1000 + 0x300 = 0x1300, exclusive. 0x12FF lies in its zero tail and still
  // belongs to it.
  EXPECT_EQ(section_at(image, 0x12FF), &image.sections[0]);
  EXPECT_EQ(section_at(image, 0x1300), nullptr);
  EXPECT_EQ(section_at(image, 0x10), nullptr);
}

// One way to spoil the valid file. `error` is only a part of the expected message, so a row can
// leave out the details that vary.
struct Broken {
  const char* what;
  std::function<void(Bytes&)> change;
  const char* error;
};

// File offset of a field in a section's header. `i` counts from 0 while the loader's messages
// count from 1: section(1, 20) is 0x148 + 40 + 20 = 0x184, a field of "section 2".
std::size_t section(int i, std::size_t field) {
  return kTable + 40 * static_cast<std::size_t>(i) + field;
}

// clang-format off
const Broken kBroken[] = {
  {"empty file", [](Bytes& f) { f.clear(); }, "not a Windows executable"},
  {"MZ alone", [](Bytes& f) { f.resize(2); }, "not a Windows executable"},
  {"PE header past the end", [](Bytes& f) { put<std::uint32_t>(f, 0x3C, 0x7FFFFFF0); }, "no PE header"},
  {"PE header at the last bytes", [](Bytes& f) { put<std::uint32_t>(f, 0x3C, 0x9FE); }, "no PE header"},
  {"cut inside the PE header", [](Bytes& f) { f.resize(kNt + 12); }, "PE header cut off"},
  {"32-bit optional header", [](Bytes& f) { put<std::uint16_t>(f, kOptional, 0x10B); }, "not a 64-bit"},
  {"another machine", [](Bytes& f) { put<std::uint16_t>(f, kNt + 4, 0xAA64); }, "not a 64-bit"},
  {"cut inside the optional header", [](Bytes& f) { f.resize(kOptional + 40); }, "optional header cut off"},
  {"optional header too small", [](Bytes& f) { put<std::uint16_t>(f, kNt + 20, 16); }, "optional header cut off"},
  {"SizeOfImage 0", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 56, 0); }, "SizeOfImage 0 is absurd"},
  {"SizeOfImage 4 GiB", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 56, 0xFFFFFFFF); }, "SizeOfImage ffffffff is absurd"},
  {"SizeOfHeaders past the file", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 60, 0x3000); }, "SizeOfHeaders 3000"},
  {"no sections", [](Bytes& f) { put<std::uint16_t>(f, kNt + 6, 0); }, "0 sections"},
  {"65535 sections", [](Bytes& f) { put<std::uint16_t>(f, kNt + 6, 0xFFFF); }, "65535 sections"},
  {"section table cut off", [](Bytes& f) { put<std::uint16_t>(f, kNt + 6, 90); }, "section table cut off"},
  {"raw data past the file", [](Bytes& f) { put<std::uint32_t>(f, section(1, 20), 0x9F8); }, "section 2 '.rdata' lies outside the file"},
  {"raw offset far out", [](Bytes& f) { put<std::uint32_t>(f, section(0, 20), 0xFFFFFF00); }, "section 1 '.text' lies outside the file"},
  {"section past SizeOfImage", [](Bytes& f) { put<std::uint32_t>(f, section(1, 8), 0x1001); }, "section 2 '.rdata' lies outside the image"},
  {"address wraps at 4 GiB", [](Bytes& f) { put<std::uint32_t>(f, section(1, 12), 0xFFFFFFF8); }, "lies outside the image"},
  {"raw size only, absurd", [](Bytes& f) { put<std::uint32_t>(f, section(1, 8), 0); put<std::uint32_t>(f, section(1, 16), 0xFFFFFFFF); }, "section 2 '.rdata' lies outside the image"},
  {"sections overlap", [](Bytes& f) { put<std::uint32_t>(f, section(1, 12), 0x1200); }, "overlaps"},
  {"section over the headers", [](Bytes& f) { put<std::uint32_t>(f, section(0, 12), 0x200); }, "overlaps"},
};
// clang-format on

TEST(PeImage, BrokenHeadersAreRefusedWithAReason) {
  // The loader reports the first check that fails, so a row's edit has to leave the earlier checks
  // satisfied. SizeOfHeaders 0x3000, for example, still fits the 0x4000-byte image and fails only
  // against the 0xA00-byte file; a .rdata size of 0x1001 ends at 0x4001, one byte past the image.
  for (const Broken& row : kBroken) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so edits do not add up.
    Bytes file = small_image();
    row.change(file);
    PeImage image;
    std::string error;
    EXPECT_FALSE(load_pe_image(file, image, error));
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    // A refused file must not leave a partly filled image, even when a later section fails after
    // an earlier one was copied.
    EXPECT_TRUE(image.bytes.empty());
  }
}

}  // namespace
}  // namespace sigcheck
