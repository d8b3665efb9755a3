#include "scan/function_start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using scan::FunctionPlace;
using scan::MappedImage;
using scan::Placement;

// A 64-bit image of 0x800 bytes: headers, an exception table of four entries
// at 0x200, their unwind data at 0x300, their code from 0x400.
//   0x400-0x440  primary       unwind 0x300
//   0x440-0x460  chained       unwind 0x310, its parent the entry of 0x400
//   0x480-0x490  indirect      unwind 0x201: the entry of 0x400
//   0x500-0x540  primary       unwind 0x330
constexpr std::uint32_t kNt = 0x40;
constexpr std::uint32_t kDirectory = kNt + 0x18 + 0x70 + 3 * 8;  // the exception directory's slot
constexpr std::uint32_t kTable = 0x200;
constexpr std::size_t kImageSize = 0x800;

struct Image {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kImageSize, 0);

  Image() {
    put32(0x3C, kNt);
    put32(kNt, 0x00004550);        // "PE\0\0"
    put16(kNt + 0x14, 0xF0);       // SizeOfOptionalHeader
    put16(kNt + 0x18, 0x20B);      // PE32+
    put32(kNt + 0x18 + 0x6C, 16);  // NumberOfRvaAndSizes
    directory(kTable, 4 * 12);
    entry(0, 0x400, 0x440, 0x300);
    entry(1, 0x440, 0x460, 0x310);
    entry(2, 0x480, 0x490, kTable + 1);
    entry(3, 0x500, 0x540, 0x330);
    unwind(0x300, 0x01, 2);             // version 1, no flags, 2 codes
    unwind(0x310, 0x01 | 0x4 << 3, 1);  // version 1, chained, 1 code (padded to 2)
    put_entry(0x318, 0x400, 0x440, 0x300);
    unwind(0x330, 0x01, 0);
  }
  void put16(std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, sizeof v); }
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, sizeof v); }
  void directory(std::uint32_t rva, std::uint32_t size) {
    put32(kDirectory, rva);
    put32(kDirectory + 4, size);
  }
  void put_entry(std::size_t at, std::uint32_t begin, std::uint32_t end, std::uint32_t unwind) {
    put32(at, begin);
    put32(at + 4, end);
    put32(at + 8, unwind);
  }
  void entry(std::size_t i, std::uint32_t begin, std::uint32_t end, std::uint32_t unwind) {
    put_entry(kTable + i * 12, begin, end, unwind);
  }
  void unwind(std::size_t at, std::uint8_t version_and_flags, std::uint8_t codes) {
    bytes[at] = version_and_flags;
    bytes[at + 2] = codes;
  }
  FunctionPlace place(std::uint64_t offset) const {
    return scan::function_place(MappedImage{bytes.data(), bytes.size()}, offset);
  }
};

struct PlaceRow {
  std::uint64_t offset;
  Placement placement;
  std::uint64_t start;
  bool fragment = false;
};

TEST(FunctionPlace, TellsAStartFromAPlaceInsideAndFromCodeWithoutEntry) {
  const PlaceRow rows[] = {
      {0x400, Placement::start, 0x400},         // a primary entry's begin
      {0x405, Placement::inside, 0x400},        // a few bytes in
      {0x43F, Placement::inside, 0x400},        // its last byte
      {0x440, Placement::inside, 0x400, true},  // a chained fragment's begin: its parent's function
      {0x450, Placement::inside, 0x400, true},  //
      {0x480, Placement::inside, 0x400, true},  // an indirect entry's begin
      {0x500, Placement::start, 0x500},         // the last entry
      {0x3FF, Placement::uncovered, 0},         // before the first entry
      {0x460, Placement::uncovered, 0},         // between two entries: a leaf
      {0x540, Placement::uncovered, 0},         // past the last one's end
      {kImageSize, Placement::uncovered, 0},    // past the image
  };
  const Image image;
  for (const PlaceRow& row : rows) {
    const FunctionPlace p = image.place(row.offset);
    EXPECT_EQ(p.placement, row.placement) << std::hex << row.offset;
    if (row.placement == Placement::uncovered) continue;
    EXPECT_TRUE(p.start_known) << std::hex << row.offset;
    EXPECT_EQ(p.function_start, row.start) << std::hex << row.offset;
    EXPECT_EQ(p.fragment, row.fragment) << std::hex << row.offset;
  }
}

// A table that cannot be trusted covers nothing: each row spoils the image
// one way and asks about the primary entry's begin and a place inside it.
struct BadRow {
  const char* what;
  std::function<void(Image&)> spoil;
};

TEST(FunctionPlace, ABadOrTruncatedTableCoversNothing) {
  const BadRow rows[] = {
      {"no PE signature", [](Image& i) { i.put32(kNt, 0x00004551); }},
      {"e_lfanew past the image", [](Image& i) { i.put32(0x3C, 0xFFFFFFF0); }},
      {"a 32-bit optional header", [](Image& i) { i.put16(kNt + 0x18, 0x10B); }},
      {"optional header too short for the slot", [](Image& i) { i.put16(kNt + 0x14, 0x90 - 1); }},
      {"no exception directory slot", [](Image& i) { i.put32(kNt + 0x18 + 0x6C, 3); }},
      {"no exception directory", [](Image& i) { i.directory(0, 0); }},
      {"directory shorter than an entry", [](Image& i) { i.directory(kTable, 11); }},
      {"directory past the image end", [](Image& i) { i.directory(kImageSize - 24, 48); }},
      {"directory size wrapping around", [](Image& i) { i.directory(kTable, 0xFFFFFFF4); }},
      {"entry ending past the image", [](Image& i) { i.entry(0, 0x400, kImageSize + 1, 0x300); }},
      {"entry ending before its begin", [](Image& i) { i.entry(0, 0x400, 0x3FF, 0x300); }},
      {"unwind data past the image", [](Image& i) { i.entry(0, 0x400, 0x440, kImageSize - 2); }},
      {"unwind data of an unknown version", [](Image& i) { i.unwind(0x300, 0x03, 2); }},
      {"table out of order", [](Image& i) { i.entry(0, 0x600, 0x640, 0x330); }},
  };
  for (const BadRow& row : rows) {
    Image image;
    row.spoil(image);
    EXPECT_EQ(image.place(0x400).placement, Placement::uncovered) << row.what;
    EXPECT_EQ(image.place(0x405).placement, Placement::uncovered) << row.what;
  }
}

TEST(FunctionPlace, AFragmentWhoseChainCannotBeFollowedIsInsideAnUnknownFunction) {
  const BadRow rows[] = {
      {"parent past the image",
       [](Image& i) {
         i.entry(1, 0x440, 0x460, 0x7F0);
         i.unwind(0x7F0, 0x21, 2);
       }},
      {"parent not an entry", [](Image& i) { i.put_entry(0x318, 0, 0, 0); }},
      {"parent's unwind data unreadable",
       [](Image& i) { i.put_entry(0x318, 0x400, 0x440, 0x7FF); }},
      {"chain loops to itself", [](Image& i) { i.put_entry(0x318, 0x440, 0x460, 0x310); }},
      {"indirect entry past the image", [](Image& i) { i.entry(1, 0x440, 0x460, 0x7F9); }},
  };
  for (const BadRow& row : rows) {
    Image image;
    row.spoil(image);
    const FunctionPlace p = image.place(0x440);
    EXPECT_EQ(p.placement, Placement::inside) << row.what;
    EXPECT_FALSE(p.start_known) << row.what;
  }
}

// Only what the image's owner says can be read is read.
TEST(FunctionPlace, ReadsNothingTheOwnerCannotRead) {
  struct Refusal {
    std::uint64_t from, to;  // no byte of [from, to) can be read
  };
  const auto refuse = [](const void* context, std::uint64_t offset, std::uint64_t length) {
    const auto* r = static_cast<const Refusal*>(context);
    return offset + length <= r->from || offset >= r->to;
  };
  const Image image;
  const Refusal rows[] = {
      {0, 0x40},  // the DOS header
      {kDirectory, kDirectory + 1},
      {kTable + 40, kTable + 41},  // the table's last byte
      {0x300, 0x304},              // the covering entry's unwind data
  };
  for (const Refusal& r : rows) {
    const MappedImage mapped{image.bytes.data(), image.bytes.size(), refuse, &r};
    EXPECT_EQ(scan::function_place(mapped, 0x405).placement, Placement::uncovered) << r.from;
  }
  const Refusal elsewhere{0x600, 0x800};
  const MappedImage mapped{image.bytes.data(), image.bytes.size(), refuse, &elsewhere};
  EXPECT_EQ(scan::function_place(mapped, 0x405).placement, Placement::inside);
}

}  // namespace
