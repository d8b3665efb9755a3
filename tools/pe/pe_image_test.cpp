#include "tools/pe/pe_image.h"

#include <array>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "tools/pe/testing/pe_file.h"

namespace pe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header offsets of the small image below.
using testing::put;
constexpr std::size_t kNt = testing::kNtHeaders;
constexpr std::size_t kOptional = testing::kOptionalHeader;
constexpr std::uint32_t kSizeOfImage = 0x4000;

// A PE32+ x86-64 file of 0xA00 bytes: headers (0x400), .text at 0x1000 with
// 0x200 bytes in the file and 0x300 in the image, .rdata at 0x3000 with
// 0x200 bytes in the file but only 0x10 in the image.
Bytes small_image() {
  Bytes f(0xA00, 0);
  testing::write_headers(f, 0x140000000, kSizeOfImage,
                         {{".text", 0x300, 0x1000, 0x200, 0x400, testing::kCode},
                          {".rdata", 0x10, 0x3000, 0x200, 0x600, testing::kReadOnly}});
  for (std::size_t i = 0x400; i < 0xA00; ++i) f[i] = 0xAB;
  return f;
}

TEST(Image, SectionsLieAtTheirAddressesAndTailsAreZero) {
  Image image;
  std::string error;
  ASSERT_TRUE(load_image(small_image(), image, error)) << error;
  EXPECT_EQ(image.image_base, 0x140000000u);
  ASSERT_EQ(image.bytes.size(), kSizeOfImage);
  EXPECT_EQ(image.bytes[0], 'M');  // the headers at offset 0
  EXPECT_EQ(image.bytes[0x1000], 0xAB);
  EXPECT_EQ(image.bytes[0x11FF], 0xAB);
  EXPECT_EQ(image.bytes[0x1200], 0);  // .text's uninitialised tail
  EXPECT_EQ(image.bytes[0x2000], 0);  // the gap
  EXPECT_EQ(image.bytes[0x300F], 0xAB);
  EXPECT_EQ(image.bytes[0x3010], 0);  // file bytes past .rdata's size are not mapped
  ASSERT_EQ(image.sections.size(), 2u);
  EXPECT_TRUE(image.sections[0].executable());
  EXPECT_FALSE(image.sections[1].executable());
  EXPECT_EQ(section_at(image, 0x12FF), &image.sections[0]);
  EXPECT_EQ(section_at(image, 0x1300), nullptr);
  EXPECT_EQ(section_at(image, 0x10), nullptr);
}

struct Broken {
  const char* what;
  std::function<void(Bytes&)> change;
  const char* error;
};

std::size_t section(int i, std::size_t field) {
  return testing::section_field(static_cast<std::size_t>(i), field);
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
  {"SizeOfImage 0", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 56, 0); }, "SizeOfImage 0x0 is absurd"},
  {"SizeOfImage 4 GiB", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 56, 0xFFFFFFFF); }, "SizeOfImage 0xffffffff is absurd"},
  {"SizeOfHeaders past the file", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 60, 0x3000); }, "SizeOfHeaders 0x3000 lies"},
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

// An image's bytes are never written to make them zero, but bytes it grows
// by over memory it held before are zero all the same.
TEST(Image, BytesGrownOverEarlierBytesAreZero) {
  ImageBytes bytes;
  bytes.resize(0x100);
  for (std::uint8_t& b : bytes) EXPECT_EQ(b, 0);
  std::memset(bytes.data(), 0xAB, bytes.size());
  bytes.resize(0x10);
  bytes.resize(0x80);
  for (std::size_t i = 0x10; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[0xF], 0xAB);
}

TEST(Image, BrokenHeadersAreRefusedWithAReason) {
  for (const Broken& row : kBroken) {
    SCOPED_TRACE(row.what);
    Bytes file = small_image();
    row.change(file);
    Image image;
    std::string error;
    EXPECT_FALSE(load_image(file, image, error));
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_TRUE(image.bytes.empty());
  }
}

TEST(PeImage, ReadableRunsAreThoseTheLoaderMapsReadable) {
  Image image;
  std::string error;
  ASSERT_TRUE(load_image(small_image(), image, error)) << error;
  auto runs = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Range& r : readable_runs(image)) out.emplace_back(r.begin, r.end);
    return out;
  };
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The headers' page and .text (0x300, to its aligned end) are one run.
  EXPECT_EQ(runs(), (Runs{{0, 0x2000}, {0x3000, 0x4000}}));
  image.sections[0].characteristics = 0x20000020;  // execute only
  EXPECT_EQ(runs(), (Runs{{0, 0x1000}, {0x3000, 0x4000}}));
  image.sections[1].characteristics = 0x80000040;  // write only: copy-on-write pages read
  EXPECT_EQ(runs(), (Runs{{0, 0x1000}, {0x3000, 0x4000}}));
  image.sections[1].characteristics = 0x00000040;
  EXPECT_EQ(runs(), (Runs{{0, 0x1000}}));
}

// Writes the tables into the gap of the laid-out image (0x2000..0x3000) and
// points the data directories at them.
struct Tables {
  Image image;
  explicit Tables(std::uint32_t export_size = 0x100) {
    std::string error;
    EXPECT_TRUE(load_image(small_image(), image, error)) << error;
    ImageBytes& b = image.bytes;
    // Export directory at 0x2000: ordinal base 5, three functions, two names.
    put<std::uint32_t>(b, kOptional + 112, 0x2000);
    put<std::uint32_t>(b, kOptional + 116, export_size);
    put<std::uint32_t>(b, 0x2000 + 16, 5);
    put<std::uint32_t>(b, 0x2000 + 20, 4);
    put<std::uint32_t>(b, 0x2000 + 24, 2);
    put<std::uint32_t>(b, 0x2000 + 28, 0x2040);
    put<std::uint32_t>(b, 0x2000 + 32, 0x2060);
    put<std::uint32_t>(b, 0x2000 + 36, 0x2070);
    const std::uint32_t functions[] = {0x1010, 0x3004, 0, 0x2080};
    std::memcpy(b.data() + 0x2040, functions, sizeof functions);
    put<std::uint32_t>(b, 0x2060, 0x2090);
    put<std::uint32_t>(b, 0x2064, 0x20A0);
    put<std::uint16_t>(b, 0x2070, 1);
    put<std::uint16_t>(b, 0x2072, 0);
    std::memcpy(b.data() + 0x2080, "other.fn", 9);
    std::memcpy(b.data() + 0x2090, "table", 6);
    std::memcpy(b.data() + 0x20A0, "entry", 6);
    // Exception table at 0x2400: three functions, a chained fragment, one in data.
    put<std::uint32_t>(b, kOptional + 112 + 3 * 8, 0x2400);
    put<std::uint32_t>(b, kOptional + 116 + 3 * 8, 5 * 12);
    const std::uint32_t entries[] = {0x1100, 0x1180, 0x2500, 0x1010, 0x1040, 0x2500, 0x1180, 0x11A0,
                                     0x2504, 0x1040, 0x1060, 0x2401, 0x3000, 0x3008, 0x2500};
    std::memcpy(b.data() + 0x2400, entries, sizeof entries);
    b[0x2504] = 0x21;  // version 1, chained
  }
};

TEST(PeImage, ExportsAreNamedAndKnowWhatTheyPointAt) {
  const Tables t;
  const std::vector<Export> e = exports(t.image);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "entry");
  EXPECT_EQ(e[0].rva, 0x1010u);
  EXPECT_EQ(e[0].kind, ExportKind::code);
  EXPECT_EQ(e[1].name, "table");
  EXPECT_EQ(e[1].kind, ExportKind::data);
  EXPECT_EQ(e[2].name, "#8");  // by ordinal only
  EXPECT_EQ(e[2].kind, ExportKind::forwarded);
  // A directory pointing outside the image gives nothing rather than garbage.
  Tables broken;
  put<std::uint32_t>(broken.image.bytes, kOptional + 112, 0xFFFFFF00);
  EXPECT_TRUE(exports(broken.image).empty());
}

TEST(PeImage, ANameIsReadOncePerFunctionAndNeverPastItsLimit) {
  Tables t;
  // A third name for ordinal index 1 ("table"): the first name stays.
  put<std::uint32_t>(t.image.bytes, 0x2000 + 24, 3);
  put<std::uint32_t>(t.image.bytes, 0x2068, 0x20B0);
  put<std::uint16_t>(t.image.bytes, 0x2074, 1);
  std::memcpy(t.image.bytes.data() + 0x20B0, "second", 7);
  EXPECT_EQ(exports(t.image)[1].name, "table");
  // "entry" run on past kMaxExportName characters: too long to be a name.
  std::memset(t.image.bytes.data() + 0x20A0, 'e', kMaxExportName + 1);
  EXPECT_EQ(exports(t.image)[0].name, "#5");
  t.image.bytes[0x20A0 + kMaxExportName] = 0;
  EXPECT_EQ(exports(t.image)[0].name.size(), kMaxExportName);
}

TEST(PeImage, FunctionsAreTheUnchainedEntriesInCode) {
  const Tables t;
  const std::vector<Function> f = functions(t.image);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].begin, 0x1010u);
  EXPECT_EQ(f[0].end, 0x1040u);
  EXPECT_EQ(f[1].begin, 0x1100u);
  EXPECT_EQ(function_at(f, 0x1100), &f[1]);
  EXPECT_EQ(function_at(f, 0x1101), nullptr);
  // The two chained entries (by an odd unwind address to the entry of
  // 1100h; by flag, the chained entry not in the data) are fragments.
  std::vector<std::array<std::uint32_t, 3>> parts;
  for (const Fragment& p : fragments(t.image)) parts.push_back({p.begin, p.end, p.parent});
  EXPECT_EQ(parts, (std::vector<std::array<std::uint32_t, 3>>{{0x1040, 0x1060, 0x1100},
                                                              {0x1180, 0x11A0, 0}}));
  std::uint64_t at = 0;
  EXPECT_TRUE(file_offset(t.image, 0x1010, at));
  EXPECT_EQ(at, 0x410u);
  EXPECT_FALSE(file_offset(t.image, 0x1200, at));  // .text's tail is not in the file
}

TEST(PeImage, OverlappingEntriesAreDroppedSoEachByteIsOneFunction) {
  Tables t;
  // Four more entries: inside 0x1010..0x1040, over its end, at its begin, and after it.
  const std::uint32_t more[] = {0x1020, 0x1030, 0x2500, 0x1030, 0x1100, 0x2500,
                                0x1010, 0x10F0, 0x2500, 0x1040, 0x1048, 0x2500};
  std::memcpy(t.image.bytes.data() + 0x2400 + 5 * 12, more, sizeof more);
  put<std::uint32_t>(t.image.bytes, kOptional + 116 + 3 * 8, 9 * 12);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const Function& f : functions(t.image)) got.emplace_back(f.begin, f.end);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                     {0x1010, 0x1040}, {0x1040, 0x1048}, {0x1100, 0x1180}}));
}

// small_image() with a base relocation table at .text+0x100 (file 0x500):
// block 1 (page 0x1000) fixes 0x1010 and 0x11F8, padded to 16 bytes; block 2
// (page 0x3000) fixes 0x3008, its one entry the last of the directory. Each
// place holds an address of the image.
constexpr std::uint64_t kBase = 0x140000000;
Bytes relocated_image() {
  Bytes f = small_image();
  put<std::uint32_t>(f, kOptional + 112 + 5 * 8, 0x1100);
  put<std::uint32_t>(f, kOptional + 116 + 5 * 8, 16 + 10);
  const std::uint16_t block1[] = {0xA010, 0x0000, 0xA1F8, 0x0000};  // DIR64, padding
  put<std::uint32_t>(f, 0x500, 0x1000);
  put<std::uint32_t>(f, 0x504, 16);
  std::memcpy(f.data() + 0x508, block1, sizeof block1);
  put<std::uint32_t>(f, 0x510, 0x3000);
  put<std::uint32_t>(f, 0x514, 10);
  put<std::uint16_t>(f, 0x518, 0xA008);
  put<std::uint64_t>(f, 0x410, kBase + 0x1234);
  put<std::uint64_t>(f, 0x5F8, kBase + 0x3000);
  put<std::uint64_t>(f, 0x608, kBase);
  return f;
}

TEST(PeImage, RelocationsAreEveryEntryOfEveryBlock) {
  Image image;
  std::string error;
  ASSERT_TRUE(load_image(relocated_image(), image, error)) << error;
  EXPECT_EQ(address_fixups(image), (std::vector<std::uint32_t>{0x1010, 0x11F8, 0x3008}));
  ASSERT_EQ(relocations(image).size(), 3u);  // the padding entries are none
  EXPECT_EQ(relocations(image)[2].type, 10);
  // A directory that ends inside a block reads that block up to its end.
  put<std::uint32_t>(image.bytes, kOptional + 116 + 5 * 8, 14);
  EXPECT_EQ(address_fixups(image), (std::vector<std::uint32_t>{0x1010, 0x11F8}));
}

TEST(PeImage, RebaseMovesEveryAddressAndTheBase) {
  Bytes f = relocated_image();
  std::string error;
  constexpr std::uint64_t kNew = 0x7FF600000000;
  ASSERT_TRUE(rebase(f, kNew, error)) << error;
  auto at = [&](std::size_t o) {
    std::uint64_t v = 0;
    std::memcpy(&v, f.data() + o, 8);
    return v;
  };
  EXPECT_EQ(at(0x410), kNew + 0x1234);
  EXPECT_EQ(at(0x5F8), kNew + 0x3000);
  EXPECT_EQ(at(0x608), kNew);
  EXPECT_EQ(at(0x418), 0xABABABABABABABABu);  // what no relocation names stays
  Image image;
  ASSERT_TRUE(load_image(f, image, error)) << error;
  EXPECT_EQ(image.image_base, kNew);
  // And back: the file as it was.
  ASSERT_TRUE(rebase(f, kBase, error)) << error;
  EXPECT_EQ(f, relocated_image());
}

struct Unmovable {
  const char* what;
  std::function<void(Bytes&)> change;
  const char* error;
};

// clang-format off
const Unmovable kUnmovable[] = {
  {"no relocation table", [](Bytes& f) { put<std::uint32_t>(f, kOptional + 116 + 5 * 8, 0); }, "no base relocations"},
  {"a 32-bit relocation", [](Bytes& f) { put<std::uint16_t>(f, 0x518, 0x3008); }, "relocation of type 3 at 0x3008"},
  {"in .text's tail, not in the file", [](Bytes& f) { put<std::uint16_t>(f, 0x518, 0xA208); put<std::uint32_t>(f, 0x510, 0x1000); }, "relocation at 0x1208 lies where the file holds no bytes"},
  {"across the end of the file's bytes", [](Bytes& f) { put<std::uint16_t>(f, 0x50C, 0xA1FC); }, "relocation at 0x11fc lies where"},
  {"not a PE file", [](Bytes& f) { f[0] = 'X'; }, "not a Windows executable"},
};
// clang-format on

TEST(PeImage, RebaseRefusesWhatItCannotMoveAndLeavesTheFile) {
  for (const Unmovable& row : kUnmovable) {
    SCOPED_TRACE(row.what);
    Bytes f = relocated_image();
    row.change(f);
    const Bytes before = f;
    std::string error;
    EXPECT_FALSE(rebase(f, 0x7FF600000000, error));
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(f, before);
  }
}

}  // namespace
}  // namespace pe
