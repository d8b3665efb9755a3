/*
 * Probes the range one address at a time with RtlLookupFunctionEntry and stops at the first hit;
 * an empty range gives false.
 */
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

}  // namespace os
