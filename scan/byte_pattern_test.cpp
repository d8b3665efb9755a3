#include "scan/byte_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>  // memmem
#include <sys/mman.h>
#endif

using namespace std::string_view_literals;

using namespace scan;

namespace {

constexpr int W = -1;  // a wildcard element in the expected patterns below
constexpr std::int64_t kNull = -1;

std::vector<int> elements_of(const BytePattern& pattern) {
  std::vector<int> out;
  for (const PatternElement& e : pattern) out.push_back(e.wildcard ? W : e.value);
  return out;
}

// Offset of a find_pattern answer inside `region`, or kNull.
std::int64_t offset_in(const std::vector<std::uint8_t>& region, const std::uint8_t* hit) {
  return hit == nullptr ? kNull : static_cast<std::int64_t>(hit - region.data());
}

// ---------------------------------------------------------------------------
// Grammar
// ---------------------------------------------------------------------------

struct ValidText {
  std::string_view text;
  std::vector<int> elements;
};

const ValidText kValidTexts[] = {
    {""sv, {}},
    {" \t\n\v\f\r"sv, {}},
    {"48"sv, {0x48}},
    {"48 8B"sv, {0x48, 0x8B}},
    {"48\t8B"sv, {0x48, 0x8B}},
    {"48\n8B"sv, {0x48, 0x8B}},
    {"48\v8B"sv, {0x48, 0x8B}},
    {"48\f8B"sv, {0x48, 0x8B}},
    {"48\r8B"sv, {0x48, 0x8B}},
    {"48 \t\r\n  8B"sv, {0x48, 0x8B}},
    {"  \t48 8B\r\n"sv, {0x48, 0x8B}},
    {"00 ff FF c8 C8 aB Ab 09"sv, {0x00, 0xFF, 0xFF, 0xC8, 0xC8, 0xAB, 0xAB, 0x09}},
    {"4c 8d 6c 24 c8"sv, {0x4C, 0x8D, 0x6C, 0x24, 0xC8}},
    {"?"sv, {W}},
    {"??"sv, {W}},
    {"? ??"sv, {W, W}},
    {"?x9"sv, {W}},
    {"?\x80\xff"sv, {W}},
    {"?0x4C, 48"sv, {W, 0x48}},
    {"48 ?? 8B ?"sv, {0x48, W, 0x8B, W}},
};

TEST(parse_pattern, ValidTexts) {
  for (const ValidText& row : kValidTexts) {
    const std::optional<BytePattern> pattern = parse_pattern(row.text);
    ASSERT_TRUE(pattern.has_value()) << '"' << row.text << '"';
    EXPECT_EQ(elements_of(*pattern), row.elements) << '"' << row.text << '"';
  }
}

// Each of these is invalid as a whole.
const std::string_view kInvalidTexts[] = {
    "4"sv,         // one character
    "A"sv,         // one character
    "488"sv,       // three characters
    "488B"sv,      // four characters: two bytes without a separator
    "0x4C"sv,      // prefix
    "4,"sv,        // not a digit
    "4C,"sv,       // trailing comma
    "G0"sv,        // not a digit
    "0g"sv,        // not a digit
    "-1"sv,        // sign
    "+F"sv,        // sign
    "4\x80"sv,     // 0x80 is neither a digit nor a separator
    "\xff\xff"sv,  // 0xFF likewise
    "48\xa0"
    "8B"sv,  // 0xA0 (no-break space in Latin-1) does not separate
    "48\x85"
    "8B"sv,             // 0x85 (NEL) does not separate
    "48\0 8B"sv,        // NUL does not separate
    "48 8B 4C 24 0"sv,  // invalid token after valid ones
    "48 8B ? 4C,"sv,    // after a wildcard
    "48 8B\n\nxx"sv,    // after a run of separators
    "4 8"sv,            // two one-character tokens
};

TEST(parse_pattern, InvalidTexts) {
  for (const std::string_view text : kInvalidTexts) {
    EXPECT_FALSE(parse_pattern(text).has_value()) << '"' << text << '"';
  }
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

struct SearchCase {
  std::string_view text;
  std::vector<std::uint8_t> region;  // searched as an exact-size heap block
  std::int64_t expected;             // offset of the match, or kNull
};

const SearchCase kSearchCases[] = {
    {"", {}, kNull},                                  // size 0, even for the empty pattern
    {"48", {}, kNull},                                // size 0
    {"", {0x00}, 0},                                  // empty pattern: the base
    {"  ", {0x11, 0x22, 0x33}, 0},                    // separators only: the base
    {"48", {0x48}, 0},                                // one byte, whole region
    {"48 8B", {0x48}, kNull},                         // longer than the region
    {"00 11 22", {0x00, 0x11}, kNull},                // longer than the region
    {"11 22", {0x00, 0x00, 0x11, 0x22}, 2},           // ends at the last byte
    {"11 22 33", {0x00, 0x00, 0x11, 0x22}, kNull},    // partial match runs past the end
    {"11 ?", {0x00, 0x00, 0x00, 0x11}, kNull},        // trailing wildcard needs room
    {"8B ?", {0x00, 0x00, 0x8B}, kNull},              // likewise
    {"8B ?", {0x00, 0x8B, 0x00}, 1},                  // and takes any byte when it has it
    {"? 8B", {0x00, 0x8B}, 0},                        // leading wildcard belongs to the match
    {"? ? 8B", {0x8B, 0x8B, 0x8B}, 0},                // two of them
    {"? 8B", {0x8B}, kNull},                          // and needs room too
    {"?", {0x00}, 0},                                 // wildcards only, n == S
    {"? ?? ?", {0x00, 0x00, 0x00}, 0},                // wildcards only, n == S
    {"? ? ?", {0x00, 0x00}, kNull},                   // wildcards only, n > S
    {"AA AB", {0xAA, 0xAA, 0xAB}, 1},                 // moves on by one after a mismatch
    {"AA AA AB", {0xAA, 0xAA, 0xAA, 0xAA, 0xAB}, 2},  // longer overlap
    {"01 02 01 03", {0x01, 0x02, 0x01, 0x02, 0x01, 0x03}, 2},
    {"C3", {0xC3, 0x00, 0xC3}, 0},                  // lowest address wins
    {"C3 ?? C3", {0xC3, 1, 0xC3, 2, 0xC3}, 0},      // overlapping matches: the first
    {"C8", {0x48, 0x88, 0xC9, 0x08, 0xC8}, 4},      // high bytes compare unsigned
    {"C8", {0x48, 0x88, 0xC9, 0x08, 0x7F}, kNull},  // 0xC8 only
    {"48 ? 4C", {0x48, 0x00, 0x4D, 0x48, 0xFF, 0x4C}, 3},
    {"4C,", {0x4C}, kNull},  // invalid text
};

TEST(find_pattern, Boundaries) {
  for (const SearchCase& row : kSearchCases) {
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    const auto region = std::make_unique<std::uint8_t[]>(row.region.size());
    std::copy(row.region.begin(), row.region.end(), region.get());
    const std::uint64_t size = row.region.size();
    auto offset = [&](const std::uint8_t* hit) {
      return hit == nullptr ? kNull : static_cast<std::int64_t>(hit - region.get());
    };
    EXPECT_EQ(offset(find_pattern(row.text, region.get(), size)), row.expected)
        << '"' << row.text << "\" over " << size << " bytes";
    const std::optional<BytePattern> pattern = parse_pattern(row.text);
    if (pattern) {
      EXPECT_EQ(offset(find_pattern(*pattern, region.get(), size)), row.expected)
          << "parsed \"" << row.text << '"';
    }
  }
}

// ---------------------------------------------------------------------------
// An invalid text never reads the region
// ---------------------------------------------------------------------------

// Address space that faults on any read: a reserved, uncommitted range under
// Windows, a PROT_NONE mapping elsewhere.
class FaultingRegion {
 public:
  static constexpr std::size_t kSize = std::size_t{64} << 20;
  FaultingRegion() {
#ifdef _WIN32
    base_ = VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS);
#else
    void* p = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : p;
#endif
  }
  ~FaultingRegion() {
    if (base_ == nullptr) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, kSize);
#endif
  }
  FaultingRegion(const FaultingRegion&) = delete;
  FaultingRegion& operator=(const FaultingRegion&) = delete;
  const void* base() const {
    return base_;
  }

 private:
  void* base_ = nullptr;
};

TEST(find_pattern, InvalidTextNeverReadsTheRegion) {
  const FaultingRegion region;
  ASSERT_NE(region.base(), nullptr);
  for (const std::string_view text : kInvalidTexts) {
    EXPECT_EQ(find_pattern(text, region.base(), FaultingRegion::kSize), nullptr)
        << '"' << text << '"';
  }
}

// ---------------------------------------------------------------------------
// Differential check against a reference search
// ---------------------------------------------------------------------------

// Reference for fixed-byte patterns: glibc's memmem natively, a naive loop
// under Windows (which has none).
const std::uint8_t* reference_find(const std::vector<std::uint8_t>& region,
                                   const std::vector<std::uint8_t>& needle) {
#ifdef _WIN32
  if (needle.size() > region.size()) return nullptr;
  for (std::size_t k = 0; k + needle.size() <= region.size(); ++k) {
    if (std::equal(needle.begin(), needle.end(), region.begin() + static_cast<std::ptrdiff_t>(k)))
      return region.data() + k;
  }
  return nullptr;
#else
  return static_cast<const std::uint8_t*>(
      memmem(region.data(), region.size(), needle.data(), needle.size()));
#endif
}

// The needle as a signature text, in mixed case and with varied separators.
std::string text_of(const std::vector<std::uint8_t>& needle, std::mt19937& rng) {
  static constexpr const char* kSeparators[] = {" ", "\t", " \r\n", "  "};
  std::string text;
  for (const std::uint8_t b : needle) {
    char digits[3];
    std::snprintf(digits, sizeof digits, (rng() & 1) != 0 ? "%02X" : "%02x", b);
    text += digits;
    text += kSeparators[rng() % 4];
  }
  return text;
}

BytePattern pattern_of(const std::vector<std::uint8_t>& needle) {
  BytePattern pattern;
  for (const std::uint8_t b : needle) pattern.push_back({false, b});
  return pattern;
}

void expect_agrees(const std::vector<std::uint8_t>& region, const std::vector<std::uint8_t>& needle,
                   std::mt19937& rng) {
  const std::int64_t expected = offset_in(region, reference_find(region, needle));
  const std::string text = text_of(needle, rng);
  ASSERT_EQ(offset_in(region, find_pattern(text, region.data(), region.size())), expected)
      << '"' << text << "\" over " << region.size() << " bytes";
  ASSERT_EQ(offset_in(region, find_pattern(pattern_of(needle), region.data(), region.size())),
            expected)
      << '"' << text << "\" parsed, over " << region.size() << " bytes";
}

// Small alphabets make near-matches (and overlapping matches) common.
const unsigned kAlphabets[] = {2, 3, 256};

std::uint8_t draw(std::mt19937& rng, unsigned alphabet) {
  return static_cast<std::uint8_t>(0xA0u + rng() % alphabet);  // wraps for 256: any byte
}

TEST(find_pattern, AgreesWithReferenceOnPlantedMatches) {
  std::mt19937 rng(2024);
  for (const unsigned alphabet : kAlphabets) {
    for (std::size_t n = 1; n <= 8; ++n) {
      for (std::size_t size = n; size <= 40; ++size) {
        for (std::size_t at = 0; at + n <= size; ++at) {
          std::vector<std::uint8_t> region(size);
          for (auto& b : region) b = draw(rng, alphabet);
          std::vector<std::uint8_t> needle(n);
          for (auto& b : needle) b = draw(rng, alphabet);
          std::copy(needle.begin(), needle.end(), region.begin() + static_cast<std::ptrdiff_t>(at));
          expect_agrees(region, needle, rng);
        }
      }
    }
  }
}

TEST(find_pattern, AgreesWithReferenceOnRandomRegions) {
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    const unsigned alphabet = kAlphabets[rng() % 3];
    std::vector<std::uint8_t> region(rng() % 2048);
    for (auto& b : region) b = draw(rng, alphabet);
    std::vector<std::uint8_t> needle(1 + rng() % 8);
    for (auto& b : needle) b = draw(rng, alphabet);
    expect_agrees(region, needle, rng);
  }
}

// Wildcards have no memmem counterpart; this naive loop is the reference.
TEST(find_pattern, WildcardsAgreeWithNaiveSearch) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> region(rng() % 256);
    for (auto& b : region) b = draw(rng, 2);
    BytePattern pattern(1 + rng() % 8);
    for (auto& e : pattern) e = {rng() % 3 == 0, draw(rng, 2)};

    std::int64_t expected = kNull;
    for (std::size_t k = 0; !region.empty() && k + pattern.size() <= region.size(); ++k) {
      bool all = true;
      for (std::size_t i = 0; i < pattern.size() && all; ++i)
        all = pattern[i].wildcard || region[k + i] == pattern[i].value;
      if (all) {
        expected = static_cast<std::int64_t>(k);
        break;
      }
    }
    ASSERT_EQ(offset_in(region, find_pattern(pattern, region.data(), region.size())), expected)
        << "round " << round;
  }
}

}  // namespace
