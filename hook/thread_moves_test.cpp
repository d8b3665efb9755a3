#include "hook/thread_moves.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

std::uint64_t address_of(const void* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

constexpr std::size_t kPage = 4096;

// Three read-write pages of zeros, as a stack in use.
class Stack {
 public:
  Stack() {
    base_ = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Stack() { VirtualFree(base_, 0, MEM_RELEASE); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

 private:
  std::uint8_t* base_;
};

// The search of a stack for addresses into a slot or a detour: every word of
// the range counts, the last one too, and a part that cannot be read counts as
// one that holds such an address.
TEST(ThreadMoves, StackWordsReachASpanFromAnyWordOfTheRangeOrWhenUnreadable) {
  const hook::Span spans[2] = {{0x7000'0000, 0x7000'1000}, {0x1234'0001, 0x1234'0100}};
  struct Row {
    const char* name;
    std::size_t offset;  // where the word goes
    std::uint64_t word;
    std::size_t high;               // end of the search, from the stack's start
    DWORD middle = PAGE_READWRITE;  // the second page's protection
    bool reaches;
  };
  const Row rows[] = {
      {"first word", 0, 0x7000'0000, 3 * kPage, PAGE_READWRITE, true},
      {"in a later piece, second span", 2 * kPage + 16, 0x1234'00FF, 3 * kPage, PAGE_READWRITE,
       true},
      {"last word, one word past a page", kPage, 0x7000'0FF8, kPage + 8, PAGE_READWRITE, true},
      {"last word, one word past two pages", 2 * kPage, 0x7000'0008, 2 * kPage + 8, PAGE_READWRITE,
       true},
      {"just past the end", kPage + 8, 0x7000'0010, kPage + 8, PAGE_READWRITE, false},
      {"a span's end is not in it", 64, 0x7000'1000, 3 * kPage, PAGE_READWRITE, false},
      {"below a span's start", 64, 0x1234'0000, 3 * kPage, PAGE_READWRITE, false},
      {"nothing in the range", 0, 0, 3 * kPage, PAGE_READWRITE, false},
      {"an unreadable page", 0, 0, 3 * kPage, PAGE_NOACCESS, true},
      {"a guard page", 0, 0, 3 * kPage, PAGE_READWRITE | PAGE_GUARD, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Stack stack;
    ASSERT_NE(stack.at(0), nullptr);
    std::memcpy(stack.at(row.offset), &row.word, sizeof row.word);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(stack.at(kPage), kPage, row.middle, &old));
    EXPECT_EQ(hook::words_reach(address_of(stack.at(0)), address_of(stack.at(row.high)), spans, 2),
              row.reaches);
  }
}

}  // namespace
