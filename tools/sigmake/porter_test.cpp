#include "porter.h"

#include <gtest/gtest.h>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::Code;
using testing::TestImage;

// One build of a small program: `game` (the function we port) calls
// `helper`; `loader` calls `game`; `other` begins as game does but for one byte. The next
// build moves everything by 0x80 and may give `game` another frame.
struct Build {
  std::uint32_t shift;
  bool new_frame = false;
  bool loader_changed = false;
  bool helper_twice = false;
  bool body_changed = false;  ///< game keeps its entry, but not its body

  std::uint32_t first() const { return 0x1080 + shift; }
  std::uint32_t game() const { return 0x1100 + shift; }
  std::uint32_t other() const { return 0x1200 + shift; }
  std::uint32_t helper() const { return 0x1300 + shift; }
  std::uint32_t loader() const { return 0x1400 + shift; }
  std::uint32_t key() const { return 0x4100 + shift; }

  TestImage make() const {
    TestImage t;
    Code g(game());
    if (new_frame) {
      g.raw({0x55})                        // push rbp
          .raw({0x48, 0x8B, 0xEC})         // mov rbp, rsp
          .raw({0x48, 0x83, 0xEC, 0x30});  // sub rsp, 30h
    } else {
      g.raw({0x48, 0x89, 0x5C, 0x24, 0x08})  // mov [rsp+8], rbx
          .raw({0x57})                       // push rdi
          .raw({0x48, 0x83, 0xEC, 0x20});    // sub rsp, 20h
    }
    g.call(helper());
    if (body_changed) {
      g.raw({0x33, 0xC9, 0x90, 0x90, 0x90, 0x90, 0x90});  // xor ecx, ecx; nop x5
    } else {
      g.lea_rcx(key());
    }
    g.raw({0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3});
    t.function(first(), {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 7; ret
    t.function(game(), g.bytes);
    t.function(other(), Code(other())
                            .raw({0x48, 0x89, 0x5C, 0x24, 0x10, 0x57, 0x48, 0x83, 0xEC, 0x20})
                            .call(helper())
                            .raw({0x33, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3})
                            .bytes);
    t.function(helper(), {0x8B, 0x41, 0x10, 0xC3});  // mov eax, [rcx+10h]; ret
    if (helper_twice) t.function(0x1600, {0x8B, 0x41, 0x10, 0xC3});
    Code l(loader());
    l.raw({0x48, 0x83, 0xEC, 0x28}).call(game());  // sub rsp, 28h; call game
    if (loader_changed) l.raw({0x90});             // nop
    l.raw({0x48, 0x83, 0xC4, 0x28, 0xC3});         // add rsp, 28h; ret
    t.function(loader(), l.bytes);
    t.text(key(), "txt.adv_fuel");
    return t;
  }
};

struct Pair {
  TestImage old_build, new_build;
  ImageModel old_model, new_model;
  Porter porter;
  Pair(const Build& o, const Build& n)
      : old_build(o.make()),
        new_build(n.make()),
        old_model(old_build.image),
        new_model(new_build.image),
        porter(old_model, new_model) {}
  Ported port(const std::string& text) const { return porter.port({{"x", text, 0}}).front(); }
};

const char kGameText[] = "48 89 5C 24 08 57 48 83 EC 20 E8 ?? ?? ?? ?? 48 8D 0D";

TEST(Porter, ACodeWithAnotherFrameIsFoundByItsCaller) {
  const Pair pair(Build{0}, Build{0x80, true});
  const Ported p = pair.port(kGameText);
  EXPECT_EQ(p.old_offsets, (std::vector<std::uint64_t>{0x1100}));
  EXPECT_EQ(p.verdict, Verdict::moved) << p.evidence;
  EXPECT_EQ(p.new_offsets, (std::vector<std::uint64_t>{0x1180}));
  EXPECT_NE(p.evidence.find("call site"), std::string::npos) << p.evidence;
  EXPECT_EQ(p.signature, "55");  // push rbp: the only 55 byte of this small image
}

TEST(Porter, VerdictsAndTheirPlaces) {
  struct Row {
    const char* what;
    Build next;
    std::string text;
    Verdict verdict;
    std::vector<std::uint64_t> old_offsets, new_offsets;
    const char* evidence;
  };
  const Build moved{0x80};
  Build frame_and_loader{0x80, true, true};
  Build helper_twice{0x80};
  helper_twice.helper_twice = true;
  Build body_and_loader{0x80, false, true};
  body_and_loader.body_changed = true;
  // clang-format off
  const Row rows[] = {
    {"same code elsewhere", moved, kGameText, Verdict::unchanged, {0x1100}, {0x1180}, "the whole function"},
    {"a key text", moved, "74 78 74 2E 61 64 76 5F 66 75 65 6C", Verdict::unchanged, {0x4100}, {0x4180}, "the text occurs once in NEW"},
    {"twice in OLD", moved, "48 89 5C 24", Verdict::ambiguous, {0x1100, 0x1200}, {}, "more than once in OLD"},
    {"twice in NEW", helper_twice, "8B 41 10 C3", Verdict::ambiguous, {0x1300}, {0x1380, 0x1600}, "several places"},
    {"entry kept, between the same neighbours", body_and_loader, "48 89 5C 24 08 57", Verdict::unchanged, {0x1100}, {0x1180}, "its place between two functions"},
    {"nothing certain", frame_and_loader, kGameText, Verdict::not_found, {0x1100}, {}, "nothing certain"},
    {"no match in either", moved, "11 22 33 44", Verdict::unchanged, {}, {}, "no match in OLD and none in NEW"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Pair pair(Build{0}, row.next);
    const Ported p = pair.port(row.text);
    EXPECT_EQ(p.verdict, row.verdict) << p.evidence;
    EXPECT_EQ(p.old_offsets, row.old_offsets);
    EXPECT_EQ(p.new_offsets, row.new_offsets);
    EXPECT_NE(p.evidence.find(row.evidence), std::string::npos) << p.evidence;
  }
}

TEST(Porter, ExportsArePortedByTheSignatureMadeInOld) {
  const Pair pair(Build{0}, Build{0x80, true});
  const std::vector<Ported> p =
      pair.porter.port({{"game", "", 0x1100}, {"helper", "", 0x1300}, {"loader", "", 0x1400}});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].verdict, Verdict::moved);
  EXPECT_EQ(p[1].verdict, Verdict::unchanged);
  EXPECT_EQ(p[1].new_offsets, (std::vector<std::uint64_t>{0x1380}));
  EXPECT_EQ(p[2].verdict, Verdict::unchanged);
  EXPECT_TRUE(p[0].made_in_old);
  // Two names for one place: NEW may keep them apart, so it is not certain.
  const Ported folded = pair.porter.port({{"helper", "", 0x1300, 1}}).front();
  EXPECT_EQ(folded.verdict, Verdict::ambiguous);
}

}  // namespace
}  // namespace sigmake
