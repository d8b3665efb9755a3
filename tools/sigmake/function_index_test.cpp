#include "function_index.h"

#include <gtest/gtest.h>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::Code;
using testing::TestImage;

// A leaf nothing lists: mov eax, [rcx+8]; ret.
const std::vector<std::uint8_t> kLeaf = {0x8B, 0x41, 0x08, 0xC3};

TEST(FunctionIndex, ALeafBeginsPastTheFillerAndNeverInDataOrAFragment) {
  // Each row: a listed function at 1000h and what follows it; the function
  // the index finds holding `probe`, by its begin, or none.
  struct Row {
    const char* what;
    std::uint32_t probe;
    long begin;  // -1: no function holds it
  };
  TestImage t;
  t.function(0x1000, {0x48, 0x8B, 0x01, 0xC3});  // mov rax, [rcx]; ret
  // A multi-byte nop fill to 1010h, then a leaf nothing calls (an export).
  t.bytes(0x1004, {0x0F, 0x1F, 0x40, 0x00});                          // nop [rax+0]
  t.bytes(0x1008, {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00});  // nop [rax+rax+0]
  t.bytes(0x1010, kLeaf);
  // A function with a switch's table after it (two RVAs), int3 fill after that.
  t.function(0x1100, {0x48, 0x8B, 0x01, 0xC3});     // mov rax, [rcx]; ret
  t.bytes(0x1104, {0x50, 0x11, 0x00, 0x00});        // push rax; adc [rax], al
  t.bytes(0x1108, {0x60, 0x11, 0x00, 0x00});        // (bad in 64-bit code: 60)
  t.bytes(0x1110, {0x50, 0x11, 0x00, 0x00, 0x90});  // push rax; adc [rax], al; nop
  // A function jumping to a fragment of itself the compiler moved away.
  Code hot(0x1200);
  hot.raw({0x85, 0xC9, 0x75, 0x01, 0xC3});                  // test ecx, ecx; jnz +1; ret
  t.function(0x1200, hot.raw({0xE9}).rel32(0x1300).bytes);  // jmp 1300h
  t.fragment(0x1300, 0x1310);
  t.bytes(0x1300, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 1; ret
  t.bytes(0x1308, kLeaf);                                 // code of the fragment too
  t.function(0x1400, {0x48, 0x8B, 0x01, 0xC3});           // mov rax, [rcx]; ret
  // A switch's table right after its function, a table of bytes after it
  // (it reads as code, and swallows the int3 after it), then an aligned leaf.
  t.function(0x1500, {0x48, 0x8B, 0x01, 0xC3});                       // mov rax, [rcx]; ret
  t.bytes(0x1504, {0x10, 0x15, 0x00, 0x00, 0x20, 0x15, 0x00, 0x00});  // 1510h, 1520h
  t.bytes(0x150C, {0x03, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x00,
                   0x03, 0x00, 0x03, 0x03, 0x03, 0x02});  // add eax, [rax]; ...; add cl, ah (151Fh)
  t.bytes(0x1520, kLeaf);
  t.function(0x1600, {0x48, 0x8B, 0x01, 0xC3});  // mov rax, [rcx]; ret
  const ImageModel model(t.image);
  const FunctionIndex index(model);
  // clang-format off
  const Row rows[] = {
    {"the leaf past the nop fill", 0x1010, 0x1010},
    {"the nop fill", 0x1008, -1},
    {"a jump table ended by the int3 fill", 0x1110, -1},
    {"a fragment a jump reaches", 0x1300, -1},
    {"code inside a fragment", 0x1308, -1},
    {"a jump table right after its function", 0x1504, -1},
    {"the table of bytes after it", 0x150C, -1},
    {"the leaf after them", 0x1520, 0x1520},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const long i = index.holding(row.probe);
    EXPECT_EQ(i < 0 ? -1 : static_cast<long>(index.shapes()[static_cast<std::size_t>(i)].begin),
              row.begin);
  }
}

}  // namespace
}  // namespace sigmake
