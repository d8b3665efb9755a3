#include "code_sections.h"

#include <cstring>

namespace decode_check {
namespace {

template <typename T>
bool read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, T& value) {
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

// PE32+: section table entries with IMAGE_SCN_CNT_CODE or IMAGE_SCN_MEM_EXECUTE.
bool read_pe(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
             std::string& error) {
  std::uint32_t pe = 0, signature = 0;
  std::uint16_t sections = 0, optional_size = 0, magic = 0;
  std::uint64_t image_base = 0;
  if (!read_at(file, 0x3C, pe) || !read_at(file, pe, signature) || signature != 0x00004550 ||
      !read_at(file, pe + 6, sections) || !read_at(file, pe + 20, optional_size) ||
      !read_at(file, pe + 24, magic) || magic != 0x20B ||
      !read_at(file, pe + 24 + 24, image_base)) {
    error = "not a PE32+ image";
    return false;
  }
  const std::uint64_t table = std::uint64_t{pe} + 24 + optional_size;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const std::uint64_t sh = table + std::uint64_t{i} * 40;
    char raw_name[9] = {};
    std::uint32_t virtual_size = 0, rva = 0, raw_size = 0, raw_offset = 0, characteristics = 0;
    if (sh + 40 > file.size() || !read_at(file, sh + 8, virtual_size) ||
        !read_at(file, sh + 12, rva) || !read_at(file, sh + 16, raw_size) ||
        !read_at(file, sh + 20, raw_offset) || !read_at(file, sh + 36, characteristics)) {
      error = "section table runs past the end of the file";
      return false;
    }
    std::memcpy(raw_name, file.data() + sh, 8);
    constexpr std::uint32_t kCntCode = 0x20, kMemExecute = 0x20000000;
    if ((characteristics & (kCntCode | kMemExecute)) == 0) continue;
    std::uint64_t size = raw_size;
    if (virtual_size != 0 && virtual_size < size) size = virtual_size;
    if (size == 0) continue;
    if (!add_section(file, raw_name, image_base + rva, raw_offset, size, out)) {
      error = std::string("section ") + raw_name + " runs past the end of the file";
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_code_sections(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
                        std::string& error) {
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
