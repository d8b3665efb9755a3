#include "plugin/image_scan.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr scan::Signature kAcrossProtections{"11 22 33 44"};
constexpr scan::Signature kAcrossNoAccess{"55 66 77 88"};
constexpr scan::Signature kNowhere{"99 AA BB CC"};
constexpr std::uint8_t kAcrossProtectionsBytes[] = {0x11, 0x22, 0x33, 0x44};
constexpr std::uint8_t kAcrossNoAccessBytes[] = {0x55, 0x66, 0x77, 0x88};

// Five pages: read-write, read-only, no access, reserved only, read-write.
class ImageScan : public ::testing::Test {
 protected:
  void SetUp() override {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 5 * page_, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base_, nullptr);
    ASSERT_NE(VirtualAlloc(base_, 3 * page_, MEM_COMMIT, PAGE_READWRITE), nullptr);
    ASSERT_NE(VirtualAlloc(base_ + 4 * page_, page_, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // Halves on both sides of the read-write/read-only boundary and of the
    // read-only/no-access one; whole copies in the last page.
    std::memcpy(base_ + page_ - 2, kAcrossProtectionsBytes, 4);
    std::memcpy(base_ + 2 * page_ - 2, kAcrossNoAccessBytes, 2);
    std::memcpy(base_ + 2 * page_, kAcrossNoAccessBytes + 2, 2);
    std::memcpy(base_ + 4 * page_ + 100, kAcrossNoAccessBytes, 4);
    std::memcpy(base_ + 4 * page_ + 200, kAcrossProtectionsBytes, 4);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(base_ + page_, page_, PAGE_READONLY, &old));
    ASSERT_TRUE(VirtualProtect(base_ + 2 * page_, page_, PAGE_NOACCESS, &old));
  }
  void TearDown() override {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  plugin::HostImage image() const { return plugin::HostImage{base_, 5 * page_}; }

  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST_F(ImageScan, SearchesReadableRunsOnlyAndInOrder) {
  // Adjacent readable regions form one run, so a match may span them.
  EXPECT_EQ(plugin::find_in_image(kAcrossProtections, image()), base_ + page_ - 2);
  // The halves around the no-access page are no match; the no-access and the
  // reserved page are skipped without a fault.
  EXPECT_EQ(plugin::find_in_image(kAcrossNoAccess, image()), base_ + 4 * page_ + 100);
  EXPECT_EQ(plugin::find_in_image(kNowhere, image()), nullptr);
}

TEST_F(ImageScan, AMatchEndingAtTheImageEndCounts) {
  // The image may end inside a region: only its own bytes are searched.
  const plugin::HostImage ends_at_match{base_ + 4 * page_, 104};
  EXPECT_EQ(plugin::find_in_image(kAcrossNoAccess, ends_at_match), base_ + 4 * page_ + 100);
  const plugin::HostImage one_short{base_ + 4 * page_, 103};
  EXPECT_EQ(plugin::find_in_image(kAcrossNoAccess, one_short), nullptr);
}

// PE32+ headers at the image's start whose exception directory is the
// `count` entries at `table`; one entry at 0x200 covers the bytes around the
// first page's end, its unwind data at 0x300.
void put_headers(std::uint8_t* image, std::uint32_t table, std::uint32_t count) {
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(image + at, &v, 2); };
  put32(0x3C, 0x40);
  put32(0x40, 0x00004550);  // "PE\0\0"
  put16(0x40 + 0x14, 0xF0);
  put16(0x40 + 0x18, 0x20B);
  put32(0x40 + 0x18 + 0x6C, 16);
  put32(0x40 + 0x18 + 0x70 + 3 * 8, table);
  put32(0x40 + 0x18 + 0x70 + 3 * 8 + 4, count * 12);
}

TEST_F(ImageScan, TakesAnEntryOnlyAtAFunctionStartReadingTheTableFromReadablePagesOnly) {
  const auto page = static_cast<std::uint32_t>(page_);
  const std::uint32_t entry[] = {page - 4, page + 4, 0x300};
  std::memcpy(base_ + 0x200, entry, sizeof entry);
  base_[0x300] = 0x01;  // version 1, no flags
  const auto found = [&] { return plugin::find_entry_in_image(kAcrossProtections, image()); };

  put_headers(base_, 0x200, 1);
  EXPECT_EQ(found(), nullptr) << "two bytes into a function";
  put_headers(base_, 0x200, 0);
  EXPECT_EQ(found(), base_ + page_ - 2) << "no table";
  // A table on the no-access page, or running into it, covers nothing, and
  // reading it does not fault.
  put_headers(base_, 2 * page, 1);
  EXPECT_EQ(found(), base_ + page_ - 2) << "table on the no-access page";
  put_headers(base_, 2 * page - 12, 2);
  EXPECT_EQ(found(), base_ + page_ - 2) << "table running into it";
}

}  // namespace
