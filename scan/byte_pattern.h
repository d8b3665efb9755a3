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

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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
