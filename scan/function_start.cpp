#include "scan/function_start.h"

#include <cstring>

namespace scan {

namespace {

// PE32+ headers: the NT headers at e_lfanew, the optional header after the
// 4-byte signature and the 20-byte file header.
constexpr std::uint64_t kLfanew = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint64_t kSizeOfOptionalHeader = 0x14;
constexpr std::uint64_t kOptionalHeader = 0x18;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kNumberOfRvaAndSizes = 0x6C;
constexpr std::uint64_t kDataDirectories = 0x70;
constexpr std::uint32_t kExceptionDirectory = 3;
constexpr std::uint64_t kDirectoriesNeeded = (kDataDirectories + (kExceptionDirectory + 1) * 8);

// RUNTIME_FUNCTION: begin, end and unwind data, three image offsets.
constexpr std::uint64_t kEntrySize = 12;
// UNWIND_INFO: version in bits 0-2 of its first byte, flags in bits 3-7; the
// count of 2-byte unwind codes in its third byte. A chained entry's parent
// follows the codes, their count rounded up to even.
constexpr std::uint8_t kFlagChainInfo = 0x4;
constexpr std::uint64_t kUnwindHeader = 4;
// An odd unwind offset names another entry instead: this one continues it.
constexpr std::uint32_t kIndirect = 1;
// Longer chains than the compiler writes are taken for a loop.
constexpr int kMaxChain = 32;

struct Entry {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t unwind;
};

class Reader {
 public:
  explicit Reader(const MappedImage& image) : image_(image) {}

  bool inside(std::uint64_t offset, std::uint64_t length) const {
    return offset <= image_.size && length <= image_.size - offset;
  }
  bool readable(std::uint64_t offset, std::uint64_t length) const {
    if (!inside(offset, length)) return false;
    return image_.readable == nullptr || image_.readable(image_.context, offset, length);
  }
  // A read the caller has already found readable.
  template <typename T>
  T at(std::uint64_t offset) const {
    T value;
    std::memcpy(&value, image_.base + offset, sizeof value);
    return value;
  }
  template <typename T>
  bool read(std::uint64_t offset, T& out) const {
    if (!readable(offset, sizeof out)) return false;
    out = at<T>(offset);
    return true;
  }
  Entry entry_at(std::uint64_t offset) const {
    return Entry{at<std::uint32_t>(offset), at<std::uint32_t>(offset + 4),
                 at<std::uint32_t>(offset + 8)};
  }
  bool read_entry(std::uint64_t offset, Entry& out) const {
    if (!readable(offset, kEntrySize)) return false;
    out = entry_at(offset);
    return true;
  }
  bool sound(const Entry& e) const { return e.begin < e.end && e.end <= image_.size; }

 private:
  const MappedImage& image_;
};

struct Table {
  std::uint64_t at = 0;
  std::uint64_t count = 0;
};

// The exception directory, when the headers are a 64-bit image's and the
// whole table can be read.
bool exception_table(const Reader& r, Table& out) {
  std::uint32_t nt = 0, signature = 0, count = 0, rva = 0, size = 0;
  std::uint16_t optional_size = 0, magic = 0;
  if (!r.read(kLfanew, nt) || !r.read(nt, signature) || signature != kPeSignature) return false;
  if (!r.read(nt + kSizeOfOptionalHeader, optional_size) || optional_size < kDirectoriesNeeded)
    return false;
  const std::uint64_t optional = std::uint64_t{nt} + kOptionalHeader;
  if (!r.read(optional, magic) || magic != kPe32PlusMagic) return false;
  if (!r.read(optional + kNumberOfRvaAndSizes, count) || count <= kExceptionDirectory) return false;
  const std::uint64_t directory = optional + kDataDirectories + kExceptionDirectory * 8;
  if (!r.read(directory, rva) || !r.read(directory + 4, size)) return false;
  out = Table{rva, size / kEntrySize};
  return rva != 0 && out.count != 0 && r.readable(out.at, out.count * kEntrySize);
}

// The entry with the greatest begin not above `offset`, as the unwinder's
// binary search finds it; false when none covers `offset`.
bool covering_entry(const Reader& r, const Table& t, std::uint64_t offset, Entry& out) {
  std::uint64_t low = 0, high = t.count;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (r.at<std::uint32_t>(t.at + mid * kEntrySize) <= offset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) return false;
  out = r.entry_at(t.at + (low - 1) * kEntrySize);
  return offset < out.end;
}

enum class Kind : std::uint8_t { bad, primary, continues };

// What entry `e` is. For one that continues another (chained or indirect),
// `parent` is that other entry when it can be read, and `parent_read` says so.
Kind kind_of(const Reader& r, const Entry& e, Entry& parent, bool& parent_read) {
  parent_read = false;
  if (!r.sound(e)) return Kind::bad;
  if ((e.unwind & kIndirect) != 0) {
    parent_read = r.read_entry(e.unwind & ~kIndirect, parent);
    return Kind::continues;
  }
  if (!r.readable(e.unwind, kUnwindHeader)) return Kind::bad;
  const auto version_and_flags = r.at<std::uint8_t>(e.unwind);
  const unsigned version = version_and_flags & 0x7u;
  if (version != 1 && version != 2) return Kind::bad;
  if (((version_and_flags >> 3) & kFlagChainInfo) == 0) return Kind::primary;
  const std::uint64_t codes =
      (std::uint64_t{r.at<std::uint8_t>(e.unwind + 2)} + 1) & ~std::uint64_t{1};
  parent_read = r.read_entry(std::uint64_t{e.unwind} + kUnwindHeader + codes * 2, parent);
  return Kind::continues;
}

}  // namespace

FunctionPlace function_place(const MappedImage& image, std::uint64_t offset) noexcept {
  const Reader r(image);
  FunctionPlace place;
  Table table;
  Entry entry{};
  if (!exception_table(r, table) || !covering_entry(r, table, offset, entry)) return place;
  Entry parent{};
  bool parent_read = false;
  Kind kind = kind_of(r, entry, parent, parent_read);
  if (kind == Kind::bad) return place;
  if (kind == Kind::primary) {
    place.placement = entry.begin == offset ? Placement::start : Placement::inside;
    place.function_start = entry.begin;
    place.start_known = true;
    return place;
  }
  // A fragment of a function (code the compiler moved out of line, or a part
  // with unwind data of its own) is never the function's start, whatever its
  // chain holds. The chain leads to the primary entry, which is.
  place.placement = Placement::inside;
  place.fragment = true;
  for (int hop = 0; hop < kMaxChain && parent_read; ++hop) {
    entry = parent;
    kind = kind_of(r, entry, parent, parent_read);
    if (kind == Kind::bad) break;
    if (kind == Kind::primary) {
      place.function_start = entry.begin;
      place.start_known = true;
      break;
    }
  }
  return place;
}

}  // namespace scan
