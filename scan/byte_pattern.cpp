#include "scan/byte_pattern.h"

#include <exception>

namespace {

// Fixed character sets, deliberately not <cctype>: the locale must not change
// what separates tokens or what counts as a digit.
constexpr bool is_separator(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of a hexadecimal digit, or -1.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Classifies one token; false when it is invalid.
bool parse_token(std::string_view token, PatternElement& element) {
  if (token.front() == '?') {
    element = {true, 0};
    return true;
  }
  if (token.size() != 2) return false;
  const int high = hex_value(static_cast<unsigned char>(token[0]));
  const int low = hex_value(static_cast<unsigned char>(token[1]));
  if (high < 0 || low < 0) return false;
  element = {false, static_cast<std::uint8_t>(high * 16 + low)};
  return true;
}

// The first of q, q + 1, ... before end whose byte is `value`, or end: the
// first fixed element compared at successive start offsets. Unrolled so each
// offset costs one compare and one rarely taken branch; still one byte per
// offset in order, never a wider or skipping test.
const std::uint8_t* first_element_hit(const std::uint8_t* q, const std::uint8_t* end,
                                      std::uint8_t value) {
  for (; end - q >= 8; q += 8) {
    if (q[0] == value) return q;
    if (q[1] == value) return q + 1;
    if (q[2] == value) return q + 2;
    if (q[3] == value) return q + 3;
    if (q[4] == value) return q + 4;
    if (q[5] == value) return q + 5;
    if (q[6] == value) return q + 6;
    if (q[7] == value) return q + 7;
  }
  while (q < end && *q != value) ++q;
  return q;
}

// Elements after the first fixed one, compared in order from `bytes` on
// (bytes[i] lies under elements[i]). Wildcards match without a read.
bool rest_matches(const PatternElement* elements, std::uint64_t count, const std::uint8_t* bytes) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!elements[i].wildcard && bytes[i] != elements[i].value) return false;
  }
  return true;
}

// Number of tokens, so the pattern is allocated once.
std::size_t count_tokens(std::string_view text) {
  std::size_t count = 0;
  bool in_token = false;
  for (const char c : text) {
    const bool separator = is_separator(static_cast<unsigned char>(c));
    if (!separator && !in_token) ++count;
    in_token = !separator;
  }
  return count;
}

}  // namespace

std::optional<BytePattern> parse_pattern(std::string_view text) {
  BytePattern pattern;
  pattern.reserve(count_tokens(text));
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_separator(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !is_separator(static_cast<unsigned char>(text[end]))) ++end;
    PatternElement element{};
    if (!parse_token(text.substr(pos, end - pos), element)) return std::nullopt;
    pattern.push_back(element);
    pos = end;
  }
  return pattern;
}

const std::uint8_t* find_pattern(const BytePattern& pattern, const void* base,
                                 std::uint64_t size) noexcept {
  if (size == 0) return nullptr;
  const std::uint64_t n = pattern.size();
  if (n > size) return nullptr;
  const auto* region = static_cast<const std::uint8_t*>(base);
  const PatternElement* elements = pattern.data();

  // Leading wildcards match at every offset without a read; the scan keys on
  // the first fixed element. A pattern without one matches at offset 0.
  std::uint64_t first = 0;
  while (first < n && elements[first].wildcard) ++first;
  if (first == n) return region;

  const std::uint8_t first_value = elements[first].value;
  const PatternElement* rest = elements + first + 1;
  const std::uint64_t rest_count = n - first - 1;
  // q is the byte under the first fixed element; the start offset is q - under_first.
  const std::uint8_t* const under_first = region + first;
  const std::uint8_t* const end = under_first + (size - n) + 1;
  for (const std::uint8_t* q = under_first;; ++q) {
    q = first_element_hit(q, end, first_value);
    if (q == end) return nullptr;
    if (rest_matches(rest, rest_count, q + 1)) return region + (q - under_first);
  }
}

const std::uint8_t* find_pattern(std::string_view text, const void* base,
                                 std::uint64_t size) noexcept {
  // Start-up runs inside the host process: an allocation failure is answered
  // like a missing signature rather than thrown.
  try {
    const std::optional<BytePattern> pattern = parse_pattern(text);
    if (!pattern) return nullptr;
    return find_pattern(*pattern, base, size);
  } catch (const std::exception&) {
    return nullptr;
  }
}
