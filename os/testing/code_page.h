// Test fixture: machine code laid into a fresh read-execute region, freed at
// scope end. Tests, tool tests and benchmarks that need code of their own to
// call, hook or run threads in use this one; never part of the product.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace os::testing {

/// `size` bytes of committed memory (a whole number of pages) filled with int3,
/// `bytes` at its start, then made read-execute and the instruction cache
/// flushed. Aborts when the memory cannot be had: a fixture that is not there
/// would make every later check meaningless.
class CodePage {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit CodePage(const Bytes& bytes, std::size_t size = 0x1000) : size_(size) {
    base_ = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ == nullptr || bytes.size() > size_) std::abort();
    std::memset(base_, 0xCC, size_);
    std::memcpy(base_, bytes.data(), bytes.size());
    DWORD old = 0;
    if (!VirtualProtect(base_, size_, PAGE_EXECUTE_READ, &old)) std::abort();
    FlushInstructionCache(GetCurrentProcess(), base_, size_);
  }
  CodePage(std::initializer_list<std::uint8_t> bytes, std::size_t size = 0x1000)
      : CodePage(Bytes(bytes), size) {}
  ~CodePage() { VirtualFree(base_, 0, MEM_RELEASE); }
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  /// The byte at `offset`.
  std::uint8_t* at(std::size_t offset = 0) const { return base_ + offset; }
  /// A copy of `n` bytes from `offset`.
  Bytes bytes(std::size_t n, std::size_t offset = 0) const {
    return Bytes(base_ + offset, base_ + offset + n);
  }
  /// The code at `offset` as a function of type F.
  template <typename F>
  F fn(std::size_t offset = 0) const {
    return reinterpret_cast<F>(base_ + offset);
  }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace os::testing
