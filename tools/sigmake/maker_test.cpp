#include "maker.h"

#include <gtest/gtest.h>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::Code;
using testing::TestImage;

constexpr std::uint32_t kTarget = 0x1100, kTwin = 0x1200, kCallee = 0x1300, kKey = 0x4100;

// The target and a function with the same first 18 bytes (its call goes
// elsewhere: the displacement is a wildcard either way).
std::vector<std::uint8_t> target_code() {
  return Code(kTarget)
      .raw({0x48, 0x89, 0x5C, 0x24, 0x08})  // mov [rsp+8], rbx
      .raw({0x57})                          // push rdi
      .raw({0x48, 0x83, 0xEC, 0x20})        // sub rsp, 20h
      .raw({0x48, 0x8B, 0xF9})              // mov rdi, rcx
      .call(kCallee)                        // call callee
      .lea_rcx(kKey)                        // lea rcx, [key]
      .raw({0x48, 0x83, 0xC4, 0x20})        // add rsp, 20h
      .raw({0x5F, 0xC3})                    // pop rdi; ret
      .bytes;
}
std::vector<std::uint8_t> twin_code() {
  return Code(kTwin)
      .raw({0x48, 0x89, 0x5C, 0x24, 0x08})  // mov [rsp+8], rbx
      .raw({0x57})                          // push rdi
      .raw({0x48, 0x83, 0xEC, 0x20})        // sub rsp, 20h
      .raw({0x48, 0x8B, 0xF9})              // mov rdi, rcx
      .call(kTwin + 0x40)                   // call elsewhere
      .raw({0x33, 0xC0})                    // xor eax, eax
      .raw({0x48, 0x83, 0xC4, 0x20})        // add rsp, 20h
      .raw({0x5F, 0xC3})                    // pop rdi; ret
      .bytes;
}

TestImage host() {
  TestImage t;
  t.function(kTarget, target_code()).function(kTwin, twin_code());
  t.function(kCallee, {0x33, 0xC0, 0xC3});  // xor eax, eax; ret
  t.text(kKey, "txt.adv_fuel");
  return t;
}

TEST(Maker, GrowsUntilUniqueWithMovingBytesAsWildcards) {
  const TestImage t = host();
  const ImageModel model(t.image);
  const Made m = make_signature(model, kTarget);
  ASSERT_TRUE(m.made) << m.why_not;
  EXPECT_EQ(m.text, "48 89 5C 24 08 57 48 83 EC 20 48 8B F9 E8 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ??");
  EXPECT_EQ(m.instructions, 6u);
  EXPECT_EQ(wildcard_count(m.pattern), 8u);
  // Raw bytes: the call's displacement tells the two apart already.
  const ImageModel raw(t.image, WildcardPolicy::raw);
  EXPECT_EQ(make_signature(raw, kTarget).text,
            "48 89 5C 24 08 57 48 83 EC 20 48 8B F9 E8 EE 01 00 00");
}

TEST(Maker, AKeyTextIsItsCharacters) {
  TestImage t = host();
  const Made m = make_signature(ImageModel(t.image), kKey);
  ASSERT_TRUE(m.made);
  EXPECT_TRUE(m.data);
  EXPECT_EQ(m.text, "74 78 74 2E 61 64 76 5F 66 75 65 6C");
  t.text(kKey + 0x100, "txt.adv_fuel");
  const Made twice = make_signature(ImageModel(t.image), kKey);
  EXPECT_FALSE(twice.made);
  EXPECT_EQ(twice.why_not, "the text also occurs at +4200");
}

struct Refused {
  const char* what;
  void (*change)(TestImage&);
  std::uint32_t target;
  std::size_t max;
  const char* why;
};

// clang-format off
const Refused kRefused[] = {
  {"the whole function occurs twice", [](TestImage& t) { t.function(0x1400, {0x33, 0xC0, 0xC3}); }, kCallee, 64,
   "the function is 3 bytes long; all of it also occurs at +1400"},
  {"not unique within --max", [](TestImage&) {}, kTarget, 20,
   "no longer signature than 20 bytes is made (--max); its first 18 bytes also occur at +1200"},
  {"code that does not decode", [](TestImage& t) { t.bytes(kTwin + 13, {0x06}); t.bytes(kTarget + 13, {0x06}); }, kTarget, 64,
   "the code at +110d does not decode; its first 13 bytes also occur at +1200"},
  {"equal code up to the function's end, other bytes after it", [](TestImage& t) { t.function(0x1400, {0x33, 0xC0, 0xC3}).bytes(0x1403, {0x90}); }, kCallee, 64,
   "the function is 3 bytes long; all of it also occurs at +1400"},
  {"the other match ends where its readable run ends", [](TestImage& t) { t.image.sections[0].virtual_size = 0x2000; t.bytes(0x2FFD, {0x33, 0xC0, 0xC3}); }, kCallee, 64,
   "the function is 3 bytes long; all of it also occurs at +2ffd"},
  {"a section start-up does not search", [](TestImage& t) { t.image.sections[0].characteristics = 0x20000020; }, kTarget, 64,
   "+1100 lies where start-up does not search (no readable section)"},
};
// clang-format on

// Another match of the first instruction, then the next one's bytes cut by
// the end of its run: that one is not there, so the second instruction
// makes the signature unique.
TEST(Maker, AMatchCutShortByItsRunsEndIsNotAMatch) {
  TestImage t = host();
  t.image.sections[0].virtual_size = 0x2000;  // the run ends at 0x3000
  t.function(0x1400,
             {0x48, 0x83, 0xEC, 0x28, 0x33, 0xC0, 0xC3});  // sub rsp, 28h; xor eax, eax; ret
  t.bytes(0x2FFB, {0x48, 0x83, 0xEC, 0x28, 0x33, 0xC0});   // the last only past the run
  const Made m = make_signature(ImageModel(t.image), 0x1400);
  ASSERT_TRUE(m.made) << m.why_not;
  EXPECT_EQ(m.text, "48 83 EC 28 33 C0");
}

// Two functions alike up to a call of another callee and then apart: the
// call's displacement moves, so the call alone does not tell them apart.
TEST(Maker, AMovingDisplacementRightAfterTheSeedTellsNothingApart) {
  TestImage t = host();
  t.function(0x1400, Code(0x1400)
                         .raw({0x48, 0x83, 0xEC, 0x28})  // sub rsp, 28h
                         .call(kCallee)                  // call callee
                         .raw({0x33, 0xC0, 0xC3})        // xor eax, eax; ret
                         .bytes);
  t.function(0x1480, Code(0x1480)
                         .raw({0x48, 0x83, 0xEC, 0x28})  // sub rsp, 28h
                         .call(kTwin)                    // call twin
                         .raw({0x31, 0xC0, 0xC3})        // xor eax, eax (the other form); ret
                         .bytes);
  EXPECT_EQ(make_signature(ImageModel(t.image), 0x1400).text, "48 83 EC 28 E8 ?? ?? ?? ?? 33 C0");
}

TEST(Maker, SaysWhyNoSignatureFits) {
  for (const Refused& row : kRefused) {
    SCOPED_TRACE(row.what);
    TestImage t = host();
    row.change(t);
    const Made m = make_signature(ImageModel(t.image), row.target, row.max);
    EXPECT_FALSE(m.made);
    EXPECT_EQ(m.why_not, row.why);
  }
}

// mov rax, imm64; ret, at 0x2000 and (another immediate) at 0x2040: the
// immediate is a wildcard only when it is an address of the image (which has
// no relocation table to say so).
TEST(Maker, ASixtyFourBitImmediateMovesOnlyWhenItAddressesTheImage) {
  struct Row {
    const char* what;
    std::uint64_t value, other;
    const char* text;
  };
  const Row rows[] = {
      {"a number", 0x1122334455667788, 0x1122334455667789, "48 B8 88 77 66 55 44 33 22 11"},
      {"an address of the image", 0x140001300, 0x140001400, ""},
      {"just past the image", 0x140006000, 0x140006001, "48 B8 00 60 00 40 01 00 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestImage t = host();
    auto mov = [](std::uint64_t v) {
      std::vector<std::uint8_t> code = {0x48, 0xB8};  // mov rax, imm64
      for (int i = 0; i < 8; ++i) code.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      code.push_back(0xC3);  // ret
      return code;
    };
    t.function(0x2000, mov(row.value)).function(0x2040, mov(row.other));
    const Made m = make_signature(ImageModel(t.image), 0x2000);
    EXPECT_EQ(m.made, *row.text != 0) << m.why_not;
    EXPECT_EQ(m.text, row.text);
    if (!m.made)
      EXPECT_EQ(m.why_not, "the function is 11 bytes long; all of it also occurs at +2040");
  }
}

// An image of 4 MiB of zeros: a seed that matches almost everywhere.
TEST(Maker, ARunOfEqualCodeCostsNoMoreThanItsAnswer) {
  TestImage t;
  t.image.bytes = pe::ImageBytes(4u << 20);
  t.image.sections = {{".text", testing::kText, (4u << 20) - testing::kText, 0x60000020}};
  t.put<std::uint32_t>(0x3C, 0x40);
  // add [rax], al three times, then an immediate found nowhere else.
  t.bytes(0x200000,
          {0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                            // add [rax], al x3
           0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});  // mov rax, imm64
  const ImageModel model(t.image);
  const std::vector<Made> m = make_signatures(model, {0x200000, 0x100000});
  ASSERT_TRUE(m[0].made) << m[0].why_not;
  EXPECT_EQ(m[0].text, "00 00 00 00 00 00 48 B8 88 77 66 55 44 33 22 11");
  EXPECT_FALSE(m[1].made);
  EXPECT_EQ(m[1].why_not.rfind("no longer signature than 64 bytes is made (--max); its first 64 "
                               "bytes also occur at +",
                               0),
            0u)
      << m[1].why_not;
}

TEST(Maker, ManyAtOnceAgreeWithOneByOne) {
  TestImage t = host();
  // Enough targets for the one-pass search; kCallee's code twice more (equal
  // drafts answered together), and one place under two names.
  t.function(0x1400, {0x33, 0xC0, 0xC3}).function(0x1500, {0x33, 0xC0, 0xC3});
  std::vector<std::uint64_t> targets = {kTarget, kTwin, kCallee, kKey, 0x1400, 0x1500, kTarget};
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t at = 0x2000 + 0x40 * i;
    t.function(at, {0x48, 0x83, 0xEC, 0x28, 0xB8, static_cast<std::uint8_t>(i), 0, 0, 0, 0xC3});
    targets.push_back(at);
  }
  // Unique at their seed, and at each shorter boundary: the shortest is the signature.
  for (const std::uint8_t first :
       {std::uint8_t{0xF4}, std::uint8_t{0xFA}, std::uint8_t{0xFB}}) {  // hlt, cli, sti
    const std::uint32_t at = 0x2200 + 0x40u * (first & 0x0Fu);
    t.function(at, {first, 0x0F, 0xA2, 0x48, 0x83, 0xC4, 0x28, 0xC3});  // cpuid; add rsp, 28h; ret
    targets.push_back(at);
  }
  const ImageModel model(t.image);
  const std::vector<Made> many = make_signatures(model, targets);
  ASSERT_EQ(many.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(i);
    const Made one = make_signature(model, targets[i]);
    EXPECT_EQ(many[i].made, one.made);
    EXPECT_EQ(many[i].text, one.text);
    EXPECT_EQ(many[i].why_not, one.why_not);
  }
  EXPECT_EQ(many[7].text, "48 83 EC 28 B8 00 00 00 00");
  EXPECT_EQ(many[4].why_not, "the function is 3 bytes long; all of it also occurs at +1300");
  EXPECT_TRUE(many[6].made);
  EXPECT_EQ(many[13].text, "F4");
  EXPECT_EQ(many[15].text, "FB");
}

}  // namespace
}  // namespace sigmake
