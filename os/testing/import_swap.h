// Test helper: stands a function of the test's own in for a system function,
// through the test program's import of it, for one scope. Code linked into the
// program (the OS layer's static library) calls it there; never part of the
// product.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace os::testing {

/// This program's import of a system function, to stand in for it; nullptr when it
/// imports none of that name.
inline void** import_slot(const char* dll, const char* name) {
  auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
  for (; d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

/// Puts `with` into an import slot for one scope.
class ImportSwap {
 public:
  ImportSwap(void** slot, void* with) : slot_(slot) {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    was_ = *slot_;
    *slot_ = with;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  ~ImportSwap() {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = was_;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  ImportSwap(const ImportSwap&) = delete;
  ImportSwap& operator=(const ImportSwap&) = delete;
  void* was() const { return was_; }

 private:
  void** slot_;
  void* was_;
};

}  // namespace os::testing
