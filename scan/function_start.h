// Where a place of an image lies among the functions its exception directory
// describes: at a function's start, inside a function, or outside every entry
// (a leaf function has no unwind data). For a hook target found by its bytes:
// only a function's start holds the frame a detour expects. OS-free; the
// image is read as the loader maps it (offset 0 is the DOS header), through
// bounds checks, so any bytes are safe.
#pragma once

#include <cstdint>

namespace scan {

/// An image laid out as the loader maps it: `size` bytes from `base`, its
/// headers at offset 0.
struct MappedImage {
  const std::uint8_t* base;
  std::uint64_t size;
  /// Whether the `length` bytes at image offset `offset` (inside the image)
  /// can be read; null when every byte of the image can. `context` is handed
  /// back unchanged.
  bool (*readable)(const void* context, std::uint64_t offset, std::uint64_t length) = nullptr;
  const void* context = nullptr;
};

/// How a place relates to the exception directory's entries.
enum class Placement : std::uint8_t {
  uncovered,  ///< no entry covers it; also without a directory, or with one that cannot be read
  start,      ///< a primary entry (neither chained nor indirect) begins exactly there
  inside,     ///< past a primary entry's begin, or anywhere in a chained or indirect entry
};

/// The answer for one place.
struct FunctionPlace {
  Placement placement = Placement::uncovered;
  /// For `start` and `inside`: the image offset of the function's start, the
  /// begin of the primary entry that the covering entry is, or continues
  /// (its chain followed); meaningful only when `start_known`.
  std::uint64_t function_start = 0;
  /// False when the covering entry continues another whose unwind data
  /// cannot be read, or whose chain does not end: the place is inside a
  /// function, but the tables do not say which.
  bool start_known = false;
  /// For `inside`: the covering entry continues another (a chained or an
  /// indirect entry): a fragment of the function, not its body after the start.
  bool fragment = false;
};

/// Where image offset `offset` lies. The entry covering it is found as the
/// system's unwinder finds it (a binary search of the table, which the linker
/// sorts by begin); a table that is not wholly inside the image and readable,
/// or headers that are not those of a 64-bit image, count as no table, and an
/// entry whose begin, end or unwind data lies outside the image as no entry.
/// Never reads outside the image or a byte `readable` refuses.
FunctionPlace function_place(const MappedImage& image, std::uint64_t offset) noexcept;

}  // namespace scan
