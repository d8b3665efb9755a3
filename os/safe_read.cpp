#include "os/safe_read.h"

#include <windows.h>

namespace os {
namespace {

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Bytes of [address, address + size) that lie in one committed, readable region
// without a guard, from address on; 0 when the first byte does not.
std::size_t readable_run(std::uint64_t address, std::size_t size) noexcept {
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) != sizeof mbi) {
    return 0;
  }
  if (mbi.State != MEM_COMMIT || (mbi.Protect & kReadable) == 0 ||
      (mbi.Protect & PAGE_GUARD) != 0) {
    return 0;
  }
  const std::uint64_t end = reinterpret_cast<std::uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
  return end - address < size ? static_cast<std::size_t>(end - address) : size;
}

// One piece of a word search: a page's worth, kept on the stack.
constexpr std::size_t kPieceWords = 512;

}  // namespace

Status read_memory(std::uint64_t address, void* out, std::size_t size) noexcept {
  auto* to = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const std::size_t run = readable_run(address, size);
    if (run == 0) return Status{ERROR_PARTIAL_COPY};
    SIZE_T copied = 0;
    // The system copies, and answers an error where a page went away since the query.
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), to, run,
                           &copied)) {
      const DWORD error = GetLastError();
      return Status{error != 0 ? error : static_cast<DWORD>(ERROR_PARTIAL_COPY)};
    }
    if (copied != run) return Status{ERROR_PARTIAL_COPY};
    address += run;
    to += run;
    size -= run;
  }
  return kOk;
}

Status holds_word(std::uint64_t low, std::uint64_t high, const std::uint64_t* words,
                  std::size_t count, bool& found) noexcept {
  found = false;
  std::uint64_t piece[kPieceWords];
  for (std::uint64_t at = low & ~std::uint64_t{7}; at + 8 <= high;) {
    std::uint64_t n = (high - at) / 8;
    if (n > kPieceWords) n = kPieceWords;
    const Status read = read_memory(at, piece, static_cast<std::size_t>(n * 8));
    if (!read) return read;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::size_t w = 0; w < count; ++w) {
        if (piece[i] != words[w]) continue;
        found = true;
        return kOk;
      }
    }
    at += n * 8;
  }
  return kOk;
}

}  // namespace os
