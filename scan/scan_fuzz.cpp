// libFuzzer target: parse_pattern and both find_pattern forms against naive
// references. Input: signature text, a NUL, then the region's bytes (no NUL:
// all text, empty region). The region is an exact-size heap copy, so the
// sanitizer reports any read past it; disagreement aborts.
#include "scan/byte_pattern.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

using namespace scan;

namespace {

// Token rules written out the long way, independently of the library.
std::optional<BytePattern> reference_parse(std::string_view text) {
  constexpr std::string_view kSeparators(" \t\n\v\f\r", 6);
  constexpr std::string_view kDigits("0123456789abcdefABCDEF");
  BytePattern out;
  std::size_t pos = text.find_first_not_of(kSeparators);
  while (pos != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(kSeparators, pos), text.size());
    const std::string_view token = text.substr(pos, end - pos);
    if (token[0] == '?') {
      out.push_back({true, 0});
    } else {
      if (token.size() != 2) return std::nullopt;
      const std::size_t high = kDigits.find(token[0]);
      const std::size_t low = kDigits.find(token[1]);
      if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
      auto digit = [](std::size_t i) { return i < 16 ? i : i - 6; };  // 'A'..'F' after 'a'..'f'
      out.push_back({false, static_cast<std::uint8_t>(digit(high) * 16 + digit(low))});
    }
    pos = end == text.size() ? std::string_view::npos : text.find_first_not_of(kSeparators, end);
  }
  return out;
}

const std::uint8_t* reference_find(const BytePattern& pattern, const std::uint8_t* base,
                                   std::size_t size) {
  if (size == 0 || pattern.size() > size) return nullptr;
  for (std::size_t k = 0; k + pattern.size() <= size; ++k) {
    bool all = true;
    for (std::size_t i = 0; i < pattern.size() && all; ++i)
      all = pattern[i].wildcard || base[k + i] == pattern[i].value;
    if (all) return base + k;
  }
  return nullptr;
}

bool same(const BytePattern& a, const BytePattern& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].wildcard != b[i].wildcard) return false;
    if (!a[i].wildcard && a[i].value != b[i].value) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = nul == nullptr ? size : static_cast<std::size_t>(nul - data);
  const std::string_view text(reinterpret_cast<const char*>(data), text_size);
  const std::size_t region_size = nul == nullptr ? 0 : size - text_size - 1;
  const auto region = std::make_unique<std::uint8_t[]>(region_size);
  if (region_size != 0) std::memcpy(region.get(), nul + 1, region_size);

  const std::optional<BytePattern> parsed = parse_pattern(text);
  const std::optional<BytePattern> expected = reference_parse(text);
  check(parsed.has_value() == expected.has_value());
  if (!parsed) {
    // Must answer without touching the region: this one is unmapped.
    check(find_pattern(text, nullptr, UINT64_MAX) == nullptr);
    check(find_pattern(text, region.get(), region_size) == nullptr);
    return 0;
  }
  check(same(*parsed, *expected));

  const std::uint8_t* hit = reference_find(*parsed, region.get(), region_size);
  check(find_pattern(*parsed, region.get(), region_size) == hit);
  check(find_pattern(text, region.get(), region_size) == hit);
  return 0;
}
