#include "tools/pe/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace pe {
namespace {

// Offsets in the headers, from the start of the NT headers ("PE\0\0").
constexpr std::uint64_t kMachine = 4;
constexpr std::uint64_t kNumberOfSections = 6;
constexpr std::uint64_t kSizeOfOptionalHeader = 20;
constexpr std::uint64_t kOptionalHeader = 24;
// ...and from the start of the optional header (PE32+).
constexpr std::uint64_t kMagic = 0;
constexpr std::uint64_t kImageBase = 24;
constexpr std::uint64_t kSectionAlignment = 32;
constexpr std::uint64_t kSizeOfImage = 56;
constexpr std::uint64_t kSizeOfHeaders = 60;
constexpr std::uint64_t kNumberOfRvaAndSizes = 108;
constexpr std::uint64_t kDataDirectories = 112;
// The optional header up to and including NumberOfRvaAndSizes.
constexpr std::uint16_t kMinOptionalHeader = 112;
constexpr std::uint64_t kSectionHeaderSize = 40;
// The loader's own limit.
constexpr std::uint16_t kMaxSections = 96;

// On failure `value` keeps what it held, so callers set it to zero first where they do not test
// the result.
template <typename T>
bool read_at(std::span<const std::uint8_t> file, std::uint64_t offset, T& value) {
  // Subtracting after the first test avoids a sum that could wrap: offset 0xFFFFFFFFFFFFFFFE plus
  // 4 would come out as 2 and pass.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return true;
}

// Header fields in hex, marked as such: the report writes offsets in bare
// hex, but a size in an error line would read as decimal.
std::string hex(std::uint64_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 characters.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

template <typename T>
bool read_image(const Image& image, std::uint64_t offset, T& value) {
  return read_at(std::span<const std::uint8_t>(image.bytes), offset, value);
}

// The NT headers' offset in the laid-out image (already checked when loaded).
std::uint64_t nt_offset(const Image& image) {
  std::uint32_t nt = 0;
  read_image(image, 0x3C, nt);
  return nt;
}

// Rounds up by division, so the alignment need not be a power of two: 0x1234 at 0x1000 gives
// 0x2233 / 0x1000 = 2, hence 0x2000. An alignment of 0 returns the value unchanged instead of
// dividing by zero.
std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment) {
  if (alignment == 0) return v;
  return (v + alignment - 1) / alignment * alignment;
}

// UNWIND_INFO: version in bits 0-2 of the first byte, flags in bits 3-7.
constexpr std::uint8_t kUnwindFlagChainInfo = 0x4;

}  // namespace

// Opens the file at its end to learn the size, checks that against max_size before allocating,
// then reads it in one go. On failure `out` is empty and `error` says why; an empty file succeeds
// with no bytes.
bool read_file(const char* path, std::vector<std::uint8_t>& out, std::string& error,
               std::uint64_t max_size) {
  out.clear();
  // With an error code the check answers false for a missing path instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "not a readable file";
    return false;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // tellg() also gives -1 when it fails, so the one test below covers both a failed open and an
  // unknown size.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    error = "cannot be read";
    return false;
  }
  if (static_cast<std::uint64_t>(size) > max_size) {
    error = "larger than any game executable (" + std::to_string(size) + " bytes)";
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  // A short read fails too, and the buffer is cleared so that no half-filled file gets out.
  if (!in.read(reinterpret_cast<char*>(out.data()), size)) {
    out.clear();
    error = "cannot be read";
    return false;
  }
  return true;
}

// Checks each header field before using it, then copies the headers and sections to their image
// offsets. `out` is emptied at the start and filled only at the very end, so whatever it held
// before is lost even when loading fails.
bool load_image(std::span<const std::uint8_t> file, Image& out, std::string& error,
                std::uint64_t max_size) {
  out = Image{};
  // Built aside, so a failure leaves `out` empty.
  Image image;
  std::uint32_t nt = 0, signature = 0;
  // The 0x40 bytes are the whole DOS header, whose field at 0x3C holds the offset of the NT
  // headers.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
    error = "not a Windows executable (no MZ header)";
    return false;
  }
  if (file.size() > max_size) {
    error = "file larger than " + std::to_string(max_size) + " bytes";
    return false;
  }
  // 0x00004550 is "PE\0\0" read as a little-endian number.
  if (!read_at(file, 0x3C, nt) || !read_at(file, nt, signature) || signature != 0x00004550) {
    error = "no PE header where the MZ header points";
    return false;
  }
  std::uint16_t machine = 0, sections = 0, optional_size = 0, magic = 0;
  if (!read_at(file, nt + kMachine, machine) || !read_at(file, nt + kNumberOfSections, sections) ||
      !read_at(file, nt + kSizeOfOptionalHeader, optional_size)) {
    error = "PE header cut off";
    return false;
  }
  const std::uint64_t optional = std::uint64_t{nt} + kOptionalHeader;
  // The optional header offsets above hold for PE32+ alone; a 32-bit header places ImageBase
  // elsewhere and makes it 4 bytes wide.
  if (!read_at(file, optional + kMagic, magic) || magic != 0x20B || machine != 0x8664) {
    error = "not a 64-bit (PE32+ x86-64) image";
    return false;
  }
  std::uint32_t size_of_image = 0, size_of_headers = 0;
  // NumberOfRvaAndSizes at 108 ends at 112, the least size accepted. The data directories after it
  // may be fewer than usual, which data_directory() allows for.
  if (optional_size < kMinOptionalHeader ||
      !read_at(file, optional + kImageBase, image.image_base) ||
      !read_at(file, optional + kSectionAlignment, image.section_alignment) ||
      !read_at(file, optional + kSizeOfImage, size_of_image) ||
      !read_at(file, optional + kSizeOfHeaders, size_of_headers)) {
    error = "optional header cut off";
    return false;
  }
  // The image buffer is allocated from this number, so a tiny file claiming gigabytes must be
  // refused here.
  if (size_of_image == 0 || size_of_image > max_size) {
    error = "SizeOfImage " + hex(size_of_image) + " is absurd";
    return false;
  }
  // The header copy below reads this many bytes from the file and writes as many to the image, so
  // both must hold them.
  if (size_of_headers > size_of_image || size_of_headers > file.size()) {
    error = "SizeOfHeaders " + hex(size_of_headers) + " lies outside the image or the file";
    return false;
  }
  image.size_of_headers = size_of_headers;
  if (sections == 0 || sections > kMaxSections) {
    error = std::to_string(sections) + " sections";
    return false;
  }
  // The section table follows the optional header by its declared size, not by a fixed one.
  const std::uint64_t table = optional + optional_size;
  // Checking the whole table once is what lets the loop copy names and ignore the results of its
  // reads.
  if (table + sections * kSectionHeaderSize > file.size()) {
    error = "section table cut off";
    return false;
  }

  // The new bytes are zero, which gives gaps between sections and the parts the file does not hold
  // their value.
  image.bytes.resize(size_of_image);
  std::memcpy(image.bytes.data(), file.data(), size_of_headers);
  std::uint64_t previous_end = 0;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const std::uint64_t header = table + i * kSectionHeaderSize;
    // A name of 8 characters has no terminator in the file; the ninth byte supplies it.
    char raw_name[9] = {};
    std::memcpy(raw_name, file.data() + header, 8);
    Section s{raw_name, 0, 0, 0};
    read_at(file, header + 8, s.virtual_size);
    read_at(file, header + 12, s.rva);
    read_at(file, header + 16, s.raw_size);
    read_at(file, header + 20, s.raw_at);
    const std::uint32_t raw_size = s.raw_size, raw_at = s.raw_at;
    read_at(file, header + 36, s.characteristics);
    // Must come before the range checks, which would otherwise see an empty section.
    if (s.virtual_size == 0) s.virtual_size = raw_size;
    const std::string which = "section " + std::to_string(i + 1) + " '" + s.name + "'";
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass.
    if (std::uint64_t{s.rva} + s.virtual_size > size_of_image) {
      error = which + " lies outside the image (SizeOfImage " + hex(size_of_image) + ")";
      return false;
    }
    // This forces sections into ascending order without overlap, which readable_runs() relies on
    // when it merges neighbours.
    if (s.rva < previous_end || s.rva < size_of_headers) {
      error = which + " overlaps the headers or the section before it";
      return false;
    }
    previous_end = std::uint64_t{s.rva} + s.virtual_size;
    // What the file holds of the section; the rest of it stays zero.
    const std::uint64_t mapped = std::min<std::uint64_t>(raw_size, s.virtual_size);
    // With 0x600 raw bytes and a virtual size of 0x450, 0x450 are copied. A section with nothing
    // to copy may carry any file position, so it is not checked.
    if (mapped > 0 && (raw_at > file.size() || file.size() - raw_at < mapped)) {
      error = which + " lies outside the file";
      return false;
    }
    if (mapped > 0) std::memcpy(image.bytes.data() + s.rva, file.data() + raw_at, mapped);
    image.sections.push_back(std::move(s));
  }
  out = std::move(image);
  return true;
}

const Section* section_at(const Image& image, std::uint64_t offset) {
  for (const Section& s : image.sections) {
    if (offset >= s.rva && offset - s.rva < s.virtual_size) return &s;
  }
  return nullptr;
}

// Fails for the headers, for gaps and for the zero-filled tail of a section, as none of these maps
// to section bytes in the file. With rva 0x2000 and raw_at 0x600, offset 0x2010 gives 0x610.
bool file_offset(const Image& image, std::uint64_t offset, std::uint64_t& out) {
  const Section* s = section_at(image, offset);
  if (s == nullptr || offset - s->rva >= std::min(s->raw_size, s->virtual_size)) return false;
  out = s->raw_at + (offset - s->rva);
  return true;
}

// Offsets outside the sections, the headers among them, count as not executable.
bool executable_at(const Image& image, std::uint64_t offset) {
  const Section* s = section_at(image, offset);
  return s != nullptr && s->executable();
}

bool pointer_at(const Image& image, std::uint64_t offset, std::uint64_t& target) {
  if (offset > image.bytes.size() || image.bytes.size() - offset < 8) return false;
  std::uint64_t value = 0;
  std::memcpy(&value, image.bytes.data() + offset, sizeof value);
  if (value - image.image_base >= image.bytes.size()) return false;
  target = value - image.image_base;
  return true;
}

// Returns half-open ranges in ascending order, with touching ones merged. Headers of 0x400 bytes
// at alignment 0x1000 give [0, 0x1000); a readable section at 0x1000 of size 0x200 extends that to
// [0, 0x2000).
std::vector<Range> readable_runs(const Image& image) {
  const std::uint64_t size = image.bytes.size();
  std::vector<Range> runs;
  auto add = [&](std::uint64_t begin, std::uint64_t end) {
    // Rounding up to the alignment can pass the end of the image, so the range is cut there.
    end = std::min(end, size);
    if (begin >= end) return;
    if (!runs.empty() && runs.back().end >= begin) {
      runs.back().end = std::max(runs.back().end, end);
      return;
    }
    runs.push_back({begin, end});
  };
  // The headers are mapped read-only, up to their aligned end.
  add(0, align_up(image.size_of_headers, image.section_alignment));
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const Section& s = image.sections[i];
    if (!s.readable()) continue;
    std::uint64_t end = align_up(std::uint64_t{s.rva} + s.virtual_size, image.section_alignment);
    // An odd alignment must not let one section's tail cover the next one.
    if (i + 1 < image.sections.size())
      end = std::min<std::uint64_t>(end, image.sections[i + 1].rva);
    add(s.rva, end);
  }
  return runs;
}

// The Range returned here holds the directory's address in `begin` but its size, not its end, in
// `end`. Callers must add the two to get the end. A directory that is absent or cannot be read
// gives {0, 0}.
Range data_directory(const Image& image, unsigned index) {
  const std::uint64_t optional = nt_offset(image) + kOptionalHeader;
  std::uint32_t count = 0, rva = 0, size = 0;
  if (!read_image(image, optional + kNumberOfRvaAndSizes, count) || index >= count) return {0, 0};
  const std::uint64_t entry = optional + kDataDirectories + std::uint64_t{index} * 8;
  if (!read_image(image, entry, rva) || !read_image(image, entry + 4, size)) return {0, 0};
  return {rva, size};
}

// Collects names first, keyed by function index, then walks the function table, so the result is
// in ordinal order and functions without a name are included.
std::vector<Export> exports(const Image& image) {
  const Range dir = data_directory(image, kExportDirectory);
  if (dir.begin == 0 || dir.end == 0) return {};
  std::uint32_t ordinal_base = 0, function_count = 0, name_count = 0;
  std::uint32_t functions_at = 0, names_at = 0, ordinals_at = 0;
  if (!read_image(image, dir.begin + 16, ordinal_base) ||
      !read_image(image, dir.begin + 20, function_count) ||
      !read_image(image, dir.begin + 24, name_count) ||
      !read_image(image, dir.begin + 28, functions_at) ||
      !read_image(image, dir.begin + 32, names_at) ||
      !read_image(image, dir.begin + 36, ordinals_at)) {
    return {};
  }
  const std::uint64_t size = image.bytes.size();
  // Each table must lie inside the image; a made-up count cannot run past it.
  if (function_count > size / 4 || name_count > size / 4) return {};
  std::map<std::uint32_t, std::string> name_of;  // index into the functions -> first name
  for (std::uint32_t i = 0; i < name_count; ++i) {
    std::uint32_t name_rva = 0;
    std::uint16_t index = 0;
    // The two tables run in parallel, 4 bytes per name and 2 per index. The index counts from 0
    // into the function table; the ordinal base is not part of it.
    if (!read_image(image, names_at + std::uint64_t{i} * 4, name_rva) ||
        !read_image(image, ordinals_at + std::uint64_t{i} * 2, index) || name_rva >= size) {
      continue;
    }
    // Only the first name of a function is kept: a later one is not read at
    // all, so a table of many names for few functions costs no more than
    // theirs. A name is at most kMaxExportName characters.
    if (index >= function_count || name_of.count(index) != 0) continue;
    const auto* begin = reinterpret_cast<const char*>(image.bytes.data() + name_rva);
    const auto* nul = static_cast<const char*>(
        std::memchr(begin, 0, std::min<std::uint64_t>(size - name_rva, kMaxExportName + 1)));
    // The search covers one byte beyond the longest name, so a name of exactly kMaxExportName is
    // still found. A longer one is passed over, and its function can still take a later name.
    if (nul == nullptr) continue;
    name_of.emplace(index, std::string(begin, nul));
  }
  std::vector<Export> out;
  for (std::uint32_t i = 0; i < function_count; ++i) {
    std::uint32_t rva = 0;
    if (!read_image(image, functions_at + std::uint64_t{i} * 4, rva)) break;
    if (rva == 0 || rva >= size) continue;  // a hole in the ordinal range, or nonsense
    Export e;
    const auto named = name_of.find(i);
    // With base 5, the unnamed function at index 2 becomes "#7". Moving the name out of the map is
    // fine because each index is visited once.
    e.name = named != name_of.end() ? std::move(named->second)
                                    : "#" + std::to_string(std::uint64_t{ordinal_base} + i);
    e.rva = rva;
    // An address inside the export directory itself is that of a text naming another module's
    // export, not of code or data. dir.end is a size here.
    if (rva >= dir.begin && rva - dir.begin < dir.end) {
      e.kind = ExportKind::forwarded;
    } else {
      e.kind = executable_at(image, rva) ? ExportKind::code : ExportKind::data;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The entry that the unwind data at `unwind` (an entry's third word)
// continues, or false: an odd address points at it, or the data carries it
// after its unwind codes (chained unwind information).
bool chained_to(const Image& image, std::uint32_t unwind, std::uint64_t& entry) {
  if ((unwind & 1u) != 0) {
    entry = unwind & ~1u;
    return true;
  }
  std::uint8_t head = 0, codes = 0;
  if (!read_image(image, unwind, head) || ((head >> 3) & kUnwindFlagChainInfo) == 0) return false;
  if (!read_image(image, std::uint64_t{unwind} + 2, codes)) return false;
  entry = std::uint64_t{unwind} + 4 + 2 * ((codes + 1u) & ~1u);
  return true;
}

// Each entry of the exception table in code, in table order, and, for one
// that continues another (a fragment, not a start), the begin of the
// function it belongs to (0 when the chain does not lead to one).
template <typename Visit>
void exception_entries(const Image& image, Visit visit) {
  constexpr int kChainHops = 8;
  const Range dir = data_directory(image, kExceptionDirectory);
  if (dir.begin == 0 || dir.end == 0) return;
  const std::uint64_t count = dir.end / 12;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t begin = 0, end = 0, unwind = 0;
    const std::uint64_t entry = dir.begin + i * 12;
    if (!read_image(image, entry, begin) || !read_image(image, entry + 4, end) ||
        !read_image(image, entry + 8, unwind)) {
      break;
    }
    if (begin == 0 || end <= begin || end > image.bytes.size()) continue;
    if (!executable_at(image, begin)) continue;
    std::uint64_t next = 0;
    if ((unwind & 1u) == 0) {
      std::uint8_t head = 0;
      if (!read_image(image, unwind, head)) continue;
    }
    if (!chained_to(image, unwind, next)) {
      visit(Function{begin, end}, false, 0u);
      continue;
    }
    // Follow the chain to the entry that continues none.
    std::uint32_t parent = 0;
    for (int hop = 0; hop < kChainHops; ++hop) {
      std::uint32_t b = 0, u = 0;
      if (!read_image(image, next, b) || !read_image(image, next + 8, u)) break;
      if (!chained_to(image, u, next)) {
        parent = b;
        break;
      }
    }
    visit(Function{begin, end}, true, parent);
  }
}

}  // namespace

std::vector<Function> functions(const Image& image) {
  std::vector<Function> out;
  exception_entries(image, [&](const Function& f, bool chained, std::uint32_t) {
    if (!chained) out.push_back(f);
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const Function& a, const Function& b) { return a.begin < b.begin; });
  // Functions do not overlap: an entry that begins inside the one kept before
  // it (the same begin, or made-up ends) is dropped, so the table covers each
  // byte once and whoever decodes every function decodes the image once.
  std::size_t kept = 0;
  for (const Function& f : out) {
    if (kept > 0 && f.begin < out[kept - 1].end) continue;
    out[kept++] = f;
  }
  out.resize(kept);
  return out;
}

std::vector<Fragment> fragments(const Image& image) {
  std::vector<Fragment> out;
  exception_entries(image, [&](const Function& f, bool chained, std::uint32_t parent) {
    if (chained) out.push_back({f.begin, f.end, parent});
  });
  std::sort(out.begin(), out.end(),
            [](const Fragment& a, const Fragment& b) { return a.begin < b.begin; });
  return out;
}

// Walks blocks made of a page address, a size that includes the 8-byte header, and 16-bit entries.
// A missing directory makes the range empty, so the loop does not run.
std::vector<Relocation> relocations(const Image& image) {
  const Range dir = data_directory(image, kBaseRelocationDirectory);
  std::vector<Relocation> out;
  std::uint64_t block = dir.begin;
  const std::uint64_t end = std::uint64_t{dir.begin} + dir.end;
  while (block + 8 <= end) {
    std::uint32_t page = 0, size = 0;
    // A size below 8 could not even cover the header, and a size of 0 would keep the walk on the
    // same block forever.
    if (!read_image(image, block, page) || !read_image(image, block + 4, size) || size < 8) break;
    for (std::uint64_t at = block + 8; at + 2 <= block + size && at + 2 <= end; at += 2) {
      std::uint16_t entry = 0;
      if (!read_image(image, at, entry)) break;
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 in page 0x2000
      // is type 10 at 0x2123. Type 0 is padding.
      if ((entry >> 12) != 0)
        out.push_back({page + (entry & 0xFFFu), static_cast<std::uint8_t>(entry >> 12)});
    }
    block += size;
  }
  return out;
}

// Other relocation types are left out silently, whereas rebase() refuses them. Duplicates stay in
// the list.
std::vector<std::uint32_t> address_fixups(const Image& image) {
  constexpr std::uint8_t kDir64 = 10;
  std::vector<std::uint32_t> out;
  for (const Relocation& r : relocations(image))
    if (r.type == kDir64) out.push_back(r.rva);
  std::sort(out.begin(), out.end());
  return out;
}

// Works in two passes: the first turns each fixup into a file position or refuses, the second
// patches.
bool rebase(std::vector<std::uint8_t>& file, std::uint64_t new_base, std::string& error) {
  constexpr std::uint8_t kDir64 = 10;
  Image image;
  if (!load_image(file, image, error)) return false;
  const std::vector<Relocation> fixups = relocations(image);
  if (fixups.empty()) {
    error = "no base relocations: the image cannot be moved";
    return false;
  }
  // Checked whole before the first byte changes, so a refusal leaves the file as it was.
  std::vector<std::uint64_t> places;
  places.reserve(fixups.size());
  for (const Relocation& r : fixups) {
    std::uint64_t at = 0, last = 0;
    if (r.type != kDir64) {
      error = "relocation of type " + std::to_string(r.type) + " at " + hex(r.rva) +
              " (only 64-bit addresses are moved)";
      return false;
    }
    // The 8 bytes of an address must also lie together in the file, so the first and last are both
    // translated: 0x610 needs 0x617. Otherwise the write could run into bytes of something else.
    if (!file_offset(image, r.rva, at) || !file_offset(image, std::uint64_t{r.rva} + 7, last) ||
        last != at + 7) {
      error = "relocation at " + hex(r.rva) + " lies where the file holds no bytes";
      return false;
    }
    places.push_back(at);
  }
  // Unsigned wrap-around makes moving down work as well: from 0x180000000 to 0x140000000 the delta
  // is 0xFFFFFFFFC0000000, and 0x180001000 plus that is 0x140001000.
  const std::uint64_t delta = new_base - image.image_base;
  for (std::uint64_t at : places) {
    std::uint64_t value = 0;
    // Copied bytewise because a fixup need not be aligned to 8.
    std::memcpy(&value, file.data() + at, 8);
    value += delta;
    std::memcpy(file.data() + at, &value, 8);
  }
  // The next rebase takes its delta from this field, so it has to change together with the
  // addresses.
  std::memcpy(file.data() + nt_offset(image) + kOptionalHeader + kImageBase, &new_base, 8);
  return true;
}

// Matches the first byte of a function only; an address further inside gives null. The table must
// be sorted by begin, and the pointer leads into it.
const Function* function_at(const std::vector<Function>& table, std::uint32_t rva) {
  const auto it = std::lower_bound(table.begin(), table.end(), rva,
                                   [](const Function& f, std::uint32_t v) { return f.begin < v; });
  return it != table.end() && it->begin == rva ? &*it : nullptr;
}

std::string offset_text(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace pe
