// A 64-bit Windows executable read from its file, for the file-based tools:
// laid out as the Windows loader maps it (SizeOfImage bytes, the headers at
// offset 0, each section at its virtual address, uninitialised tails and gaps
// zero), its sections with the protection the loader gives them, its export
// table and its exception table. Nothing is run and no relocation is applied.
// OS-free; every table is read through bounds checks, so any bytes are safe.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace pe {

/// One section as its header describes it.
struct Section {
  std::string name;
  std::uint32_t rva;
  std::uint32_t virtual_size;  ///< bytes it occupies in the image (its raw size when 0)
  std::uint32_t characteristics;
  std::uint32_t raw_at = 0;    ///< where its bytes start in the file
  std::uint32_t raw_size = 0;  ///< how many the file holds

  bool executable() const { return (characteristics & 0x20000000u) != 0; }
  /// Whether the loader maps it readable: the read flag, or the write flag
  /// (its pages are then copy-on-write, which read).
  bool readable() const { return (characteristics & 0xC0000000u) != 0; }
};

/// An image's bytes. They start zero without being written, so the pages no
/// section fills (uninitialised tails and gaps, a made-up SizeOfImage of
/// zeros) cost address space only, as in the loader's own mapping: calloc
/// takes large blocks fresh from the system, already zero.
class ImageBytes {
 public:
  ImageBytes() = default;
  explicit ImageBytes(std::size_t size) { resize(size); }
  ImageBytes(const ImageBytes& other) : ImageBytes(other.size_) {
    if (size_ > 0) std::memcpy(data_.get(), other.data_.get(), size_);
  }
  ImageBytes(ImageBytes&&) noexcept = default;
  ImageBytes& operator=(const ImageBytes& other) {
    if (this != &other) *this = ImageBytes(other);
    return *this;
  }
  ImageBytes& operator=(ImageBytes&&) noexcept = default;
  ~ImageBytes() = default;

  /// Keeps the first `size` bytes (as many as there are); any past them are zero.
  void resize(std::size_t size) {
    std::unique_ptr<std::uint8_t[], Free> grown(
        static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
    if (!grown) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size < size_ ? size : size_);
    data_ = std::move(grown);
    size_ = size;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* begin() { return data_.get(); }
  std::uint8_t* end() { return data_.get() + size_; }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_ = 0;
};

/// The mapped image.
struct Image {
  std::uint64_t image_base = 0;         ///< the preferred base from the optional header
  std::uint32_t section_alignment = 0;  ///< from the optional header
  std::uint32_t size_of_headers = 0;
  ImageBytes bytes;               ///< SizeOfImage bytes, as mapped
  std::vector<Section> sections;  ///< in header order (ascending addresses)
};

/// Largest SizeOfImage (and file) accepted: well above any game's, far below
/// what a made-up header could ask for.
inline constexpr std::uint64_t kMaxImageSize = 1ull << 30;

/// Reads the file `path` whole. False, with `error` saying why (not a regular
/// file, unreadable, larger than `max_size`), otherwise.
bool read_file(const char* path, std::vector<std::uint8_t>& out, std::string& error,
               std::uint64_t max_size = kMaxImageSize);

/// Lays out the PE32+ x86-64 image in `file`. False, with `error` saying what
/// is wrong, when the file is not one or its headers do not hold together:
/// headers or a section table cut off, sections outside the file or the image,
/// overlapping sections, sizes beyond `max_size` (kMaxImageSize unless given).
bool load_image(std::span<const std::uint8_t> file, Image& out, std::string& error,
                std::uint64_t max_size = kMaxImageSize);

/// The section holding image offset `offset`, or null (headers, gaps, past the end).
const Section* section_at(const Image& image, std::uint64_t offset);

/// The file offset that holds image offset `offset`, or false (headers
/// aside, a place the file does not hold).
bool file_offset(const Image& image, std::uint64_t offset, std::uint64_t& out);

/// Whether image offset `offset` lies in an executable section.
bool executable_at(const Image& image, std::uint64_t offset);

/// The image offset the 8-byte address at image offset `offset` points to
/// (its value less the image base), or false when the address does not lie
/// in the image or points outside it.
bool pointer_at(const Image& image, std::uint64_t offset, std::uint64_t& target);

/// A range of image offsets, [begin, end).
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

/// The runs of the image that the loader maps readable, ascending and
/// disjoint, adjacent ones joined: the headers (their page) and each readable
/// section up to its end rounded to the section alignment. What a search of
/// the loaded image can read.
std::vector<Range> readable_runs(const Image& image);

/// What an export's address holds.
enum class ExportKind : std::uint8_t {
  code,       ///< lies in an executable section
  data,       ///< lies in a section that is not executable
  forwarded,  ///< names a function of another module ("dll.name")
};

/// One exported symbol.
struct Export {
  std::string name;  ///< its first name, or "#ordinal" when exported by ordinal only
  std::uint32_t rva;
  ExportKind kind;
};

/// Longest export name read; the compiler cuts decorated names at 4096
/// characters. A longer name (or one without its NUL) leaves its export unnamed.
inline constexpr std::size_t kMaxExportName = 4096;

/// Every export, in ordinal order; empty without an export directory. Entries
/// outside the image are skipped.
std::vector<Export> exports(const Image& image);

/// One function of the exception table: [begin, end) as image offsets.
struct Function {
  std::uint32_t begin;
  std::uint32_t end;
};

/// Every function the exception table lists, ascending by begin and each
/// once: entries whose unwind data is not chained to another entry (a chained
/// entry describes a fragment of a function, not its start), within an
/// executable section. Functions do not overlap: an entry that begins inside
/// the one kept before it (by begin, then table order) is dropped. Empty
/// without the table.
std::vector<Function> functions(const Image& image);

/// A fragment of a function: code the compiler moved away from its start.
struct Fragment {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t parent;  ///< begin of the function it belongs to; 0 when its chain leads to none
};

/// The entries of the exception table whose unwind data is chained to
/// another's: fragments of functions, in executable sections, ascending by
/// begin. None of them is a function's start.
std::vector<Fragment> fragments(const Image& image);

/// The function of `table` (as `functions` gives it) that begins at `rva`, or null.
const Function* function_at(const std::vector<Function>& table, std::uint32_t rva);

/// Every place the base relocation table fixes up as a 64-bit address
/// (IMAGE_REL_BASED_DIR64), ascending: where the image holds an absolute
/// address of itself. Empty without the table.
std::vector<std::uint32_t> address_fixups(const Image& image);

/// One entry of the base relocation table: the place it fixes up and how.
struct Relocation {
  std::uint32_t rva;
  std::uint8_t type;  ///< IMAGE_REL_BASED_*: 10 a 64-bit address, 3 a 32-bit one
};

/// Every entry of the base relocation table but the padding ones (type 0),
/// in table order. Empty without the table; a block that runs past the
/// directory is read up to its end, a block smaller than its header ends it.
std::vector<Relocation> relocations(const Image& image);

/// Rewrites `file` (a PE32+ x86-64 file as load_image reads it) as if based
/// at `new_base`: ImageBase in the optional header, and every 64-bit address
/// the relocation table names moved by the difference, as the loader does when
/// it maps the image elsewhere. False, with `error` saying why and `file` as
/// it was, when the file does not load, has no relocation table, names a
/// relocation of another type, or one whose bytes the file does not hold.
bool rebase(std::vector<std::uint8_t>& file, std::uint64_t new_base, std::string& error);

/// Data directory entries read here.
inline constexpr unsigned kExportDirectory = 0;
inline constexpr unsigned kExceptionDirectory = 3;
inline constexpr unsigned kBaseRelocationDirectory = 5;
inline constexpr unsigned kImportAddressTableDirectory = 12;

/// Data directory `index` of the image's optional header: {rva, size}, or
/// {0, 0} when the header has fewer entries.
Range data_directory(const Image& image, unsigned index);

/// `v` in lower-case hexadecimal without prefix or leading zeros, as the
/// plugin's report writes an offset.
std::string offset_text(std::uint64_t v);

}  // namespace pe
