// Byte-pattern signatures: a small text language for "these bytes, in this
// order, with some positions free", and the search of a memory region for the
// first place that holds them. OS-free: reads only the text and the region.
//
// Text: tokens separated by runs of space, tab, LF, VT, FF or CR (no other
// character separates, whatever the locale). A token whose first character is
// '?' is one wildcard ("?", "??", "?x9" alike); a token of exactly two
// hexadecimal digits (either case) is one fixed byte; any other token makes
// the whole text invalid. "48 8B ?? 0d" is four elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace scan {

/// One position of a signature: a fixed byte, or a wildcard that accepts any byte.
struct PatternElement {
  bool wildcard;       ///< true: any byte matches and `value` is never read
  std::uint8_t value;  ///< the byte a fixed position requires
};

/// A parsed signature, one element per token in text order. May be empty.
using BytePattern = std::vector<PatternElement>;

/// Parses a signature text. Empty or separators only gives the empty pattern;
/// std::nullopt when any token is invalid. Reads nothing but the text.
/// Throws std::bad_alloc only when the pattern cannot be allocated.
std::optional<BytePattern> parse_pattern(std::string_view text);

/// Address of the lowest start offset k (0 <= k <= size - n) at which the
/// pattern occurs in [base, base + size), or nullptr. size 0 gives nullptr for
/// every pattern; otherwise the empty pattern matches at base. A plain forward
/// scan: offsets in ascending order, elements compared in order up to the
/// first mismatch. Every byte of the region must be readable; the search
/// reads nothing outside it, writes nothing and never allocates.
const std::uint8_t* find_pattern(const BytePattern& pattern, const void* base,
                                 std::uint64_t size) noexcept;

/// Parses `text` and searches the region as above. An invalid text gives
/// nullptr without reading the region; so does a failure to allocate the
/// parsed pattern, which lives only for this call.
const std::uint8_t* find_pattern(std::string_view text, const void* base,
                                 std::uint64_t size) noexcept;

namespace detail {

// Fixed character sets, deliberately not <cctype>: the locale must not change
// what separates tokens or what counts as a digit.
constexpr bool is_separator(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The grammar, once: hands each element of `text` to `sink` in text order and
// answers false at the first invalid token. Used by parse_pattern at run time
// and by Signature when the program is compiled.
template <typename Sink>
constexpr bool for_each_element(std::string_view text, Sink&& sink) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_separator(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;
    if (token.front() == '?') {
      sink(PatternElement{true, 0});
      continue;
    }
    if (token.size() != 2) return false;
    const int high = hex_value(token[0]);
    const int low = hex_value(token[1]);
    if (high < 0 || low < 0) return false;
    sink(PatternElement{false, static_cast<std::uint8_t>(high * 16 + low)});
  }
  return true;
}

// Not constexpr: reaching it while compiling a Signature is the build error.
inline void invalid_signature_text() noexcept {}

}  // namespace detail

/// A signature text checked when the program is compiled: a Signature can only
/// be made from a constant text, and an invalid text fails the build. Holds
/// the text itself (the search is always given the text) and its element count.
class Signature {
 public:
  consteval Signature(const char* text) : text_(text), length_(checked_length(text)) {}  // NOLINT

  /// The signature text, as written.
  constexpr std::string_view text() const noexcept { return text_; }
  /// Number of elements (one per token).
  constexpr std::size_t length() const noexcept { return length_; }

  /// True when every element is fixed and the bytes equal `bytes` exactly.
  consteval bool spells(std::string_view bytes) const {
    std::size_t i = 0;
    bool same = length_ == bytes.size();
    detail::for_each_element(text_, [&](PatternElement e) {
      same =
          same && !e.wildcard && i < bytes.size() && e.value == static_cast<std::uint8_t>(bytes[i]);
      ++i;
    });
    return same;
  }

 private:
  static consteval std::size_t checked_length(std::string_view text) {
    std::size_t count = 0;
    if (!detail::for_each_element(text, [&](PatternElement) { ++count; })) {
      detail::invalid_signature_text();
    }
    return count;
  }

  std::string_view text_;
  std::size_t length_;
};

/// Searches the region for a checked signature, as the text form above.
inline const std::uint8_t* find_pattern(const Signature& signature, const void* base,
                                        std::uint64_t size) noexcept {
  return find_pattern(signature.text(), base, size);
}

}  // namespace scan
