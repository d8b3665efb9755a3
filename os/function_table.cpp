#include "os/function_table.h"

#include <windows.h>

#include <cstdint>

namespace os {

bool in_function_table(const void* address, std::size_t size) noexcept {
  const auto first = reinterpret_cast<std::uint64_t>(address);
  for (std::uint64_t at = first; at < first + size; ++at) {
    DWORD64 image_base = 0;
    if (RtlLookupFunctionEntry(at, &image_base, nullptr) != nullptr) return true;
  }
  return false;
}

bool function_range(const void* address, std::uint64_t& begin, std::uint64_t& end) noexcept {
  begin = end = 0;
  DWORD64 image_base = 0;
  const RUNTIME_FUNCTION* f =
      RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(address), &image_base, nullptr);
  if (f == nullptr) return false;
  begin = image_base + f->BeginAddress;
  end = image_base + f->EndAddress;
  return true;
}

}  // namespace os
