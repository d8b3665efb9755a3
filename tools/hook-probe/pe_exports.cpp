/*
 * Reads a PE image in place, from the DOS header through the NT headers to one data directory,
 * turning each RVA into a pointer by adding the image base. Both listings begin with the same
 * header check and give an empty list when the image is not 64-bit or lacks the directory. They
 * share one walk over the section table, which decides whether an address counts as code. The
 * addresses they return point into the image, so they hold only while the module stays mapped.
 */
#include "pe_exports.h"

#include <windows.h>

#include <algorithm>
#include <map>

namespace probe {
namespace {

template <typename T>
const T* at_rva(const std::uint8_t* base, std::uint32_t rva) {
  return reinterpret_cast<const T*>(base + rva);
}

// An RVA outside every section, such as one in the headers, counts as not executable.
bool in_executable_section(const IMAGE_NT_HEADERS64* nt, std::uint32_t rva) {
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // A header may leave VirtualSize at 0; the raw size then bounds the section.
    const std::uint32_t size =
        section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
    // The first comparison keeps the unsigned subtraction from wrapping for an RVA below the
    // section.
    if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size) {
      return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
  }
  return false;
}

const IMAGE_NT_HEADERS64* nt_headers(const std::uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = at_rva<IMAGE_NT_HEADERS64>(base, static_cast<std::uint32_t>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return nullptr;
  }
  return nt;
}

// UNWIND_INFO: version in bits 0-2 of the first byte, flags in bits 3-7.
constexpr std::uint8_t kUnwindFlagChainInfo = 0x4;

}  // namespace

std::vector<const void*> list_function_starts(const void* module_base) {
  const auto* base = static_cast<const std::uint8_t*>(module_base);
  const IMAGE_NT_HEADERS64* nt = nt_headers(base);
  if (nt == nullptr) return {};
  const IMAGE_DATA_DIRECTORY& dir =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return {};
  const auto* entries = at_rva<IMAGE_RUNTIME_FUNCTION_ENTRY>(base, dir.VirtualAddress);
  const std::size_t count = dir.Size / sizeof(IMAGE_RUNTIME_FUNCTION_ENTRY);
  std::vector<std::uint32_t> starts;
  for (std::size_t i = 0; i < count; ++i) {
    const IMAGE_RUNTIME_FUNCTION_ENTRY& e = entries[i];
    if (e.BeginAddress == 0) continue;
    // An odd unwind address points at another entry: this one continues it.
    if ((e.UnwindData & 1u) != 0) continue;
    // The shift drops the three version bits: 0x21 gives 4, chained, and 0x01 gives 0.
    const std::uint8_t flags =
        static_cast<std::uint8_t>(*at_rva<std::uint8_t>(base, e.UnwindData) >> 3);
    if ((flags & kUnwindFlagChainInfo) != 0) continue;
    if (!in_executable_section(nt, e.BeginAddress)) continue;
    starts.push_back(e.BeginAddress);
  }
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<const void*> out;
  out.reserve(starts.size());
  for (std::uint32_t rva : starts) out.push_back(base + rva);
  return out;
}

std::vector<Export> list_exports(const void* module_base) {
  const auto* base = static_cast<const std::uint8_t*>(module_base);
  const IMAGE_NT_HEADERS64* nt = nt_headers(base);
  if (nt == nullptr) return {};
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return {};
  const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(base, dir.VirtualAddress);
  const auto* functions = at_rva<std::uint32_t>(base, exports->AddressOfFunctions);
  const auto* names = at_rva<std::uint32_t>(base, exports->AddressOfNames);
  const auto* name_ordinals = at_rva<std::uint16_t>(base, exports->AddressOfNameOrdinals);

  std::map<std::uint32_t, std::string> name_of;  // index into functions -> first name
  for (std::uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    // emplace keeps the name already stored, so further aliases of the same function are ignored.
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
      // The index counts from zero and the ordinal from Base: with Base 5, index 2 becomes "#7".
      e.name += std::to_string(exports->Base + i);
    }
    e.address = base + rva;
    // An RVA inside the export directory itself leads to a forwarder string. This test must
    // precede the section test, which would class the string by the section it happens to lie in.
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
