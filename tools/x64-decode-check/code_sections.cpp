/*
 * Picks a reader by the file's first bytes and hands back the code of each section that qualifies,
 * with the address it loads at. The ELF side walks the raw section header table through
 * bounds-checked reads; the PE side lets the shared reader lay out the image and cuts its sections
 * from that. Both append to the caller's list without clearing it, so an ELF file that fails
 * midway leaves its earlier sections there beside the error.
 */
#include "code_sections.h"

#include <algorithm>
#include <cstring>

#include "tools/pe/pe_image.h"

namespace decode_check {
namespace {

template <typename T>
bool read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, T& value) {
  // The first test keeps the unsigned subtraction from wrapping. With 100 bytes, a 4-byte read at
  // 98 has 2 left and fails, leaving `value` as it was.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return true;
}

bool add_section(const std::vector<std::uint8_t>& file, std::string name, std::uint64_t address,
                 std::uint64_t offset, std::uint64_t size, std::vector<CodeSection>& out) {
  if (offset > file.size() || file.size() - offset < size) return false;
  CodeSection s;
  s.name = std::move(name);
  s.address = address;
  const auto* begin = file.data() + offset;
  s.bytes.assign(begin, begin + size);
  out.push_back(std::move(s));
  return true;
}

// ELF64 little-endian: section headers with SHF_EXECINSTR.
bool read_elf(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
              std::string& error) {
  std::uint8_t elf_class = 0;
  std::uint64_t shoff = 0;
  std::uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!read_at(file, 4, elf_class) || elf_class != 2 || !read_at(file, 0x28, shoff) ||
      !read_at(file, 0x3A, shentsize) || !read_at(file, 0x3C, shnum) ||
      !read_at(file, 0x3E, shstrndx) || shentsize < 0x40) {
    error = "not an ELF64 file with section headers";
    return false;
  }
  std::uint64_t strtab = 0;
  read_at(file, shoff + std::uint64_t{shstrndx} * shentsize + 0x18, strtab);
  for (std::uint16_t i = 0; i < shnum; ++i) {
    // Widened before multiplying: two 16-bit values would multiply as int, and 50000 * 50000 does
    // not fit one.
    const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
    std::uint32_t name = 0, type = 0;
    std::uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    if (!read_at(file, sh, name) || !read_at(file, sh + 4, type) || !read_at(file, sh + 8, flags) ||
        !read_at(file, sh + 0x10, addr) || !read_at(file, sh + 0x18, offset) ||
        !read_at(file, sh + 0x20, size)) {
      error = "section header table runs past the end of the file";
      return false;
    }
    constexpr std::uint64_t kShfExecInstr = 4;
    constexpr std::uint32_t kShtNobits = 8;
    // A NOBITS section holds no bytes in the file, so its offset and size must not reach
    // add_section's bounds check.
    if ((flags & kShfExecInstr) == 0 || type == kShtNobits || size == 0) continue;
    std::string section_name;
    for (std::uint64_t p = strtab + name; p < file.size() && file[p] != 0; ++p)
      section_name.push_back(static_cast<char>(file[p]));
    if (!add_section(file, section_name, addr, offset, size, out)) {
      error = "section " + section_name + " runs past the end of the file";
      return false;
    }
  }
  return true;
}

// PE32+: sections with IMAGE_SCN_CNT_CODE or IMAGE_SCN_MEM_EXECUTE, as the
// tools' PE reader lays them out; what the file holds of each.
bool read_pe(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
             std::string& error) {
  pe::Image image;
  if (!pe::load_image(file, image, error)) return false;
  constexpr std::uint32_t kCntCode = 0x20;
  for (const pe::Section& s : image.sections) {
    if ((s.characteristics & kCntCode) == 0 && !s.executable()) continue;
    // Raw data past the virtual size is alignment padding, and a virtual size past the raw data is
    // zero fill; neither is code. Raw 0x600 with virtual 0x5A4 gives 0x5A4.
    const std::uint32_t size = std::min(s.raw_size, s.virtual_size);
    if (size == 0) continue;
    CodeSection c;
    c.name = s.name;
    c.address = image.image_base + s.rva;
    // Indexed by RVA, not by file offset, because `image.bytes` is the laid-out image.
    c.bytes.assign(image.bytes.begin() + s.rva, image.bytes.begin() + s.rva + size);
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace

bool read_code_sections(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
                        std::string& error) {
  // The literal is split because \x takes every hex digit that follows, and the E of ELF is one.
  if (file.size() >= 4 && std::memcmp(file.data(),
                                      "\x7F"
                                      "ELF",
                                      4) == 0)
    return read_elf(file, out, error);
  if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return read_pe(file, out, error);
  error = "neither an ELF nor a PE file";
  return false;
}

}  // namespace decode_check
