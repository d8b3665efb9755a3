/*
 * Runs os::read_memory and os::holds_word over three fresh pages. One test changes the middle page
 * and expects both calls to fail exactly when that page cannot be read. The other moves a word
 * about and checks that the search finds it up to its upper end and no further.
 */
#include "os/safe_read.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

std::uint64_t address_of(const void* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

// Three pages: readable, then the one a row makes unreadable, then readable.
class Pages {
 public:
  Pages() {
    base_ = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 3 * page(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // The filler matches none of the words searched for, so a hit can only come from a word a test
    // placed.
    if (base_ != nullptr) std::memset(base_, 0x5A, 3 * page());
  }
  // MEM_RELEASE takes size 0 and frees the whole reservation, a decommitted middle page included.
  ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  std::uint8_t* at(std::size_t offset) const { return base_ + offset; }
  static std::size_t page() { return 4096; }

 private:
  std::uint8_t* base_;
};

TEST(SafeRead, MemoryThatIsNotReadableAnswersAnErrorInsteadOfFaulting) {
  struct Row {
    const char* name;
    DWORD middle;  // protection of the middle page; 0: decommitted
    bool readable;
  };
  const Row rows[] = {
      {"read-write", PAGE_READWRITE, true},
      {"read-only", PAGE_READONLY, true},
      {"no access", PAGE_NOACCESS, false},
      {"decommitted", 0, false},
      {"guard page", PAGE_READWRITE | PAGE_GUARD, false},
  };
  for (const Row& row : rows) {
    // A new region for each row, as the row changes its middle page and does not put it back.
    const Pages pages;
    ASSERT_NE(pages.at(0), nullptr);
    void* middle = pages.at(Pages::page());
    DWORD old = 0;
    if (row.middle == 0) {
      ASSERT_TRUE(VirtualFree(middle, Pages::page(), MEM_DECOMMIT)) << row.name;
    } else {
      ASSERT_TRUE(VirtualProtect(middle, Pages::page(), row.middle, &old)) << row.name;
    }
    // Across all three pages, and the middle one alone.
    std::uint8_t out[3 * 4096];
    // From offset 8 for 12288 - 16 = 12272 bytes, so it ends 8 bytes short of the region: neither
    // end is on a page boundary and the middle page lies wholly inside.
    const os::Status across = os::read_memory(address_of(pages.at(8)), out, sizeof out - 16);
    EXPECT_EQ(across.ok(), row.readable) << row.name;
    const os::Status alone = os::read_memory(address_of(middle), out, 64);
    EXPECT_EQ(alone.ok(), row.readable) << row.name;
    if (row.readable) {
      EXPECT_EQ(out[0], 0x5A) << row.name;
    }
    // Starts true so that the check below shows the search cleared it, even when it ends in an
    // error.
    bool found = true;
    const std::uint64_t word = 0x1122334455667788;
    const os::Status searched = os::holds_word(
        address_of(pages.at(0)), address_of(pages.at(3 * Pages::page())), &word, 1, found);
    EXPECT_EQ(searched.ok(), row.readable) << row.name;
    EXPECT_FALSE(found) << row.name;
    if (row.middle & PAGE_GUARD) {
      // The read took nothing away: the guard is still there.
      MEMORY_BASIC_INFORMATION mbi{};
      ASSERT_EQ(VirtualQuery(middle, &mbi, sizeof mbi), sizeof mbi);
      EXPECT_NE(mbi.Protect & PAGE_GUARD, 0u) << row.name;
    }
  }
}

TEST(SafeRead, WordSearchFindsAWordInAnyPieceAndNotPastTheEnd) {
  const Pages pages;
  ASSERT_NE(pages.at(0), nullptr);
  const std::uint64_t words[2] = {0x1122334455667788, 0x99};
  struct Row {
    const char* name;
    std::size_t offset;  // where words[1] is put
    std::size_t high;    // end of the search
    bool found;
  };
  // The search reads 512 words, 4096 bytes, at a time: offset 9000 lies in the third piece. In the
  // last row the word starts where the search ends, so the last word compared is the one at 992.
  const Row rows[] = {
      {"first word", 0, 3 * 4096, true},
      {"in a later piece", 2 * 4096 + 808, 3 * 4096, true},
      {"last word", 3 * 4096 - 8, 3 * 4096, true},
      {"just past the end", 1000, 1000, false},
  };
  for (const Row& row : rows) {
    // Wipes the word the row before put down, which would otherwise still be found.
    std::memset(pages.at(0), 0x5A, 3 * Pages::page());
    // The second of the two words is placed, so a search that compared only with the first would
    // miss it.
    std::memcpy(pages.at(row.offset), &words[1], sizeof words[1]);
    bool found = false;
    ASSERT_TRUE(
        os::holds_word(address_of(pages.at(0)), address_of(pages.at(row.high)), words, 2, found))
        << row.name;
    EXPECT_EQ(found, row.found) << row.name;
  }
}

}  // namespace
