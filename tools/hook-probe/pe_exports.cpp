#include "pe_exports.h"

#include <windows.h>

#include <map>

namespace probe {
namespace {

template <typename T>
const T* at_rva(const std::uint8_t* base, std::uint32_t rva) {
  return reinterpret_cast<const T*>(base + rva);
}

bool in_executable_section(const IMAGE_NT_HEADERS64* nt, std::uint32_t rva) {
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const std::uint32_t size =
        section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
    if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size) {
      return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
  }
  return false;
}

}  // namespace

std::vector<Export> list_exports(const void* module_base) {
  const auto* base = static_cast<const std::uint8_t*>(module_base);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
  const auto* nt = at_rva<IMAGE_NT_HEADERS64>(base, static_cast<std::uint32_t>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return {};
  }
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return {};
  const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(base, dir.VirtualAddress);
  const auto* functions = at_rva<std::uint32_t>(base, exports->AddressOfFunctions);
  const auto* names = at_rva<std::uint32_t>(base, exports->AddressOfNames);
  const auto* name_ordinals = at_rva<std::uint16_t>(base, exports->AddressOfNameOrdinals);

  std::map<std::uint32_t, std::string> name_of;  // index into functions -> first name
  for (std::uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    name_of.emplace(name_ordinals[i], at_rva<char>(base, names[i]));
  }
  std::vector<Export> out;
  for (std::uint32_t i = 0; i < exports->NumberOfFunctions; ++i) {
    const std::uint32_t rva = functions[i];
    if (rva == 0) continue;  // a hole in the ordinal range
    Export e;
    const auto named = name_of.find(i);
    if (named != name_of.end()) {
      e.name = named->second;
    } else {
      e.name = "#";
      e.name += std::to_string(exports->Base + i);
    }
    e.address = base + rva;
    if (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size) {
      e.kind = ExportKind::forwarded;
    } else {
      e.kind = in_executable_section(nt, rva) ? ExportKind::code : ExportKind::data;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace probe
