// A small laid-out image for sigmake's tests: headers with the data
// directories the reader looks at, .text (readable code, int3 filler) and
// .rdata (read-only data, the exception table at its end), and a builder of
// the few instructions the tests place.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "tools/pe/pe_image.h"

namespace sigmake::testing {

inline constexpr std::uint32_t kText = 0x1000, kTextSize = 0x3000;
inline constexpr std::uint32_t kRdata = 0x4000, kRdataSize = 0x2000;
inline constexpr std::uint32_t kPdata = 0x5800;    // the exception table
inline constexpr std::uint32_t kUnwind = 0x5FF0;   // one unwind record for every function
inline constexpr std::uint32_t kRelocs = 0x5600;   // the base relocation table
inline constexpr std::uint32_t kImports = 0x5400;  // the import address table

struct TestImage {
  pe::Image image;
  std::uint32_t functions = 0;
  std::uint32_t pointers = 0;

  TestImage() {
    image.image_base = 0x140000000;
    image.section_alignment = 0x1000;
    image.bytes.resize(0x6000);
    image.sections = {{".text", kText, kTextSize, 0x60000020},
                      {".rdata", kRdata, kRdataSize, 0x40000040}};
    std::memset(image.bytes.data() + kText, 0xCC, kTextSize);
    put<std::uint32_t>(0x3C, 0x40);                       // e_lfanew
    put<std::uint32_t>(0x40 + 24 + 108, 16);              // NumberOfRvaAndSizes
    put<std::uint32_t>(0x40 + 24 + 112 + 3 * 8, kPdata);  // the exception directory
    image.bytes[kUnwind] = 0x01;                          // version 1, no flags
  }
  template <typename T>
  void put(std::uint32_t at, T value) {
    std::memcpy(image.bytes.data() + at, &value, sizeof value);
  }
  TestImage& bytes(std::uint32_t at, const std::vector<std::uint8_t>& b) {
    std::memcpy(image.bytes.data() + at, b.data(), b.size());
    return *this;
  }
  /// A function of the exception table at [begin, begin + code.size()).
  TestImage& function(std::uint32_t begin, const std::vector<std::uint8_t>& code) {
    bytes(begin, code);
    const std::uint32_t entry = kPdata + 12 * functions++;
    put(entry, begin);
    put(entry + 4, begin + static_cast<std::uint32_t>(code.size()));
    put(entry + 8, kUnwind);
    put<std::uint32_t>(0x40 + 24 + 116 + 3 * 8, 12 * functions);
    return *this;
  }
  /// An entry of the exception table chained to the first one (its unwind
  /// address odd): a fragment of a function at [begin, end), code not placed.
  TestImage& fragment(std::uint32_t begin, std::uint32_t end) {
    const std::uint32_t entry = kPdata + 12 * functions++;
    put(entry, begin);
    put(entry + 4, end);
    put(entry + 8, kPdata | 1u);
    put<std::uint32_t>(0x40 + 24 + 116 + 3 * 8, 12 * functions);
    return *this;
  }
  /// A 64-bit address of `to` at `at`, which the loader fixes up (the base
  /// relocation table lists it, one block an address).
  TestImage& pointer(std::uint32_t at, std::uint32_t to) {
    put<std::uint64_t>(at, image.image_base + to);
    const std::uint32_t block = kRelocs + 12 * pointers++;
    put<std::uint32_t>(block, at & ~0xFFFu);
    put<std::uint32_t>(block + 4, 12);
    put<std::uint16_t>(block + 8, static_cast<std::uint16_t>(0xA000 | (at & 0xFFF)));  // DIR64
    put<std::uint16_t>(block + 10, 0);                                                 // padding
    put<std::uint32_t>(0x40 + 24 + 112 + 5 * 8, kRelocs);
    put<std::uint32_t>(0x40 + 24 + 116 + 5 * 8, 12 * pointers);
    return *this;
  }
  /// A slot of the import address table at `at` (the table is [kImports,
  /// kImports + 0x100)) importing `name` by name, its hint and name at `name_at`.
  TestImage& import(std::uint32_t at, std::uint32_t name_at, const char* name) {
    put<std::uint64_t>(at, name_at);
    std::memcpy(image.bytes.data() + name_at + 2, name, std::strlen(name) + 1);
    put<std::uint32_t>(0x40 + 24 + 112 + 12 * 8, kImports);
    put<std::uint32_t>(0x40 + 24 + 116 + 12 * 8, 0x100);
    return *this;
  }
  TestImage& text(std::uint32_t at, const char* s) {
    std::memcpy(image.bytes.data() + at, s, std::strlen(s) + 1);
    return *this;
  }
};

/// Machine code placed at a known address, with rel32 operands computed.
struct Code {
  std::uint32_t at;
  std::vector<std::uint8_t> bytes;
  explicit Code(std::uint32_t address) : at(address) {}
  Code& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  Code& rel32(std::uint32_t target) {
    const std::uint32_t next = at + static_cast<std::uint32_t>(bytes.size()) + 4;
    const std::uint32_t d = target - next;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
    return *this;
  }
  Code& call(std::uint32_t target) { return raw({0xE8}).rel32(target); }  // call rel32
  Code& lea_rcx(std::uint32_t target) {
    return raw({0x48, 0x8D, 0x0D}).rel32(target);
  }  // lea rcx, [rip+d]
};

}  // namespace sigmake::testing
