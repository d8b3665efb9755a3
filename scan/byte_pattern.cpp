#include "scan/byte_pattern.h"

#include <exception>

namespace scan {
namespace {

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

}  // namespace

std::optional<BytePattern> parse_pattern(std::string_view text) {
  std::size_t count = 0;
  if (!detail::for_each_element(text, [&](PatternElement) { ++count; })) return std::nullopt;
  // Counted first, so the pattern is allocated once.
  BytePattern pattern;
  pattern.reserve(count);
  detail::for_each_element(text, [&](PatternElement e) { pattern.push_back(e); });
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

}  // namespace scan
