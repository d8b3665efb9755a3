#include "porter.h"

#include <gtest/gtest.h>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::Code;
using testing::TestImage;

// A body that makes a function long enough for its code to count (each
// function gets its own constant): mov eax, imm32, six times.
Code& body(Code& c, std::uint8_t id) {
  for (std::uint8_t k = 0; k < 6; ++k) c.raw({0xB8, id, k, 0x00, 0x00});  // mov eax, imm32
  return c;
}

// One build of a small program: `game` (the function we port) calls
// `helper`, a small accessor; `loader` calls `game`; `other` begins as game
// does but for one byte and calls `field`, another accessor. The next build
// moves everything by 0x80 and may change any of it.
struct Build {
  std::uint32_t shift = 0;
  bool new_frame = false;           ///< game compiled with another frame
  bool loader_changed = false;      ///< loader's code changed (its call proves nothing)
  bool helper_twice = false;        ///< an equal copy of helper after everything
  bool body_changed = false;        ///< game keeps its entry, but not its body
  bool game_twin = false;           ///< an equal copy of game after everything (OLD)
  bool game_last = false;           ///< game laid out after loader (NEW)
  bool second_caller = false;       ///< `caller2` also calls game...
  bool second_calls_other = false;  ///< ... or, here, an equal copy of game after everything
  bool inserted = false;            ///< a new function between first and game
  bool entry_to_other = false;      ///< other takes game's entry bytes
  bool fields_moved = false;        ///< the accessors read the next field: helper
                                    ///< takes field's old bytes, field a new offset
  bool key_twice = false;           ///< the key text once more, after the second
  bool key_longer = false;          ///< the key text goes on ("txt.adv_fuel_x")

  std::uint32_t first() const { return 0x1080 + shift; }
  std::uint32_t added() const { return 0x10C0 + shift; }
  std::uint32_t game() const { return (game_last ? 0x1500 : 0x1100) + shift; }
  std::uint32_t other() const { return 0x1200 + shift; }
  std::uint32_t helper() const { return 0x1300 + shift; }
  std::uint32_t field() const { return 0x1340 + shift; }
  std::uint32_t loader() const { return 0x1400 + shift; }
  std::uint32_t caller2() const { return 0x1440 + shift; }
  std::uint32_t twin() const { return 0x1600 + shift; }
  std::uint32_t key() const { return 0x4100 + shift; }

  std::vector<std::uint8_t> game_code(std::uint32_t at) const {
    Code g(at);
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
      g.lea_rcx(key());  // lea rcx, [key]
    }
    body(g, 0x10);
    g.raw({0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3});  // add rsp, 20h; pop rdi; ret
    return g.bytes;
  }

  TestImage make() const {
    TestImage t;
    Code f(first());
    t.function(first(),
               body(f, 0x01).raw({0xB9, 0x01, 0x00, 0x00, 0x00, 0xC3}).bytes);  // mov ecx, 1; ret
    if (inserted) {
      Code a(added());
      t.function(added(), body(a, 0x02).raw({0xC3}).bytes);
    }
    if (!game_last) t.function(game(), game_code(game()));
    Code o(other());
    if (entry_to_other) {
      o.raw({0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83, 0xEC, 0x20});
    } else {
      o.raw({0x48, 0x89, 0x5C, 0x24, 0x10, 0x57, 0x48, 0x83, 0xEC, 0x20});  // mov [rsp+10h], rbx...
    }
    o.call(field());
    t.function(other(), body(o, 0x20).raw({0x33, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3}).bytes);
    // mov eax, [rcx+10h] / [rcx+18h] / [rcx+20h]; ret
    const std::uint8_t helper_field = fields_moved ? 0x18 : 0x10;
    const std::uint8_t field_field = fields_moved ? 0x20 : 0x18;
    t.function(helper(), {0x8B, 0x41, helper_field, 0xC3});
    t.function(field(), {0x8B, 0x41, field_field, 0xC3});
    Code l(loader());
    l.raw({0x48, 0x83, 0xEC, 0x28}).call(game());       // sub rsp, 28h; call game
    if (loader_changed) l.raw({0x90});                  // nop
    body(l, 0x40).raw({0x48, 0x83, 0xC4, 0x28, 0xC3});  // add rsp, 28h; ret
    t.function(loader(), l.bytes);
    if (second_caller) {
      Code c(caller2());
      c.raw({0x48, 0x83, 0xEC, 0x38}).call(second_calls_other ? twin() : game());
      c.lea_rcx(key() + 0x20);  // lea rcx, [its own text]
      t.function(caller2(), body(c, 0x50).raw({0x48, 0x83, 0xC4, 0x38, 0xC3}).bytes);
    }
    if (game_last) t.function(game(), game_code(game()));
    if (helper_twice) t.function(twin(), {0x8B, 0x41, helper_field, 0xC3});
    if (game_twin || second_calls_other) t.function(twin(), game_code(twin()));
    const char* key_text = key_longer ? "txt.adv_fuel_x" : "txt.adv_fuel";
    t.text(key(), key_text);
    if (key_twice) t.text(key() + 0x40, key_text);
    if (second_caller) t.text(key() + 0x20, "loading the second way");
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
  Build next{0x80};
  next.new_frame = true;
  const Pair pair(Build{}, next);
  const Ported p = pair.port(kGameText);
  EXPECT_EQ(p.old_offsets, (std::vector<std::uint64_t>{0x1100}));
  EXPECT_EQ(p.verdict, Verdict::moved) << p.evidence;
  EXPECT_EQ(p.new_offsets, (std::vector<std::uint64_t>{0x1180}));
  EXPECT_NE(p.evidence.find("calls it at the same call"), std::string::npos) << p.evidence;
  EXPECT_EQ(p.signature, "55");  // push rbp: the only 55 byte of this small image
}

TEST(Porter, VerdictsAndTheirPlaces) {
  struct Row {
    const char* what;
    Build old_build, next;
    std::string text;
    Verdict verdict;
    std::vector<std::uint64_t> old_offsets, new_offsets;
    const char* evidence;
  };
  auto with = [](Build b, bool Build::*flag, bool Build::*flag2 = nullptr,
                 bool Build::*flag3 = nullptr) {
    for (bool Build::*f : {flag, flag2, flag3})
      if (f != nullptr) b.*f = true;
    return b;
  };
  const Build base{}, moved{0x80};
  // clang-format off
  const Row rows[] = {
    {"same code elsewhere", base, moved, kGameText, Verdict::unchanged, {0x1100}, {0x1180}, "the text matches once in NEW, its function matched one to one"},
    {"a key text", base, moved, "74 78 74 2E 61 64 76 5F 66 75 65 6C", Verdict::unchanged, {0x4100}, {0x4180}, "the text occurs once in NEW"},
    {"twice in OLD", base, moved, "48 89 5C 24", Verdict::ambiguous, {0x1100, 0x1200}, {}, "more than once in OLD"},
    {"twice in NEW, but its caller calls one", base, with(moved, &Build::helper_twice), "8B 41 10 C3", Verdict::cannot_make, {0x1300}, {0x1380}, "calls it at the same call"},
    {"entry kept, its layout slot agrees", base, with(moved, &Build::body_changed), "48 89 5C 24 08 57", Verdict::unchanged, {0x1100}, {0x1180}, "its layout slot"},
    {"changed, but the only one referencing its text", base, with(moved, &Build::new_frame, &Build::loader_changed), kGameText, Verdict::moved, {0x1100}, {0x1180}, "a text only it references"},
    {"all of it changed, and its caller: its slot right between its neighbours", base, with(with(moved, &Build::new_frame, &Build::loader_changed), &Build::body_changed), kGameText, Verdict::moved, {0x1100}, {0x1180}, "right between its matched neighbours, of a like size"},
    {"a key text in neither", base, moved, "74 78 74 2E 6B 6F 76 69", Verdict::unchanged, {}, {}, "no match in OLD and none in NEW"},
    {"code in neither", base, moved, "11 22 33 44", Verdict::not_found, {}, {}, "code needs a place"},
    {"code only in NEW", base, with(moved, &Build::new_frame), "55 48 8B EC", Verdict::not_found, {}, {}, "nothing confirms"},
    // Faults that once gave a confident wrong place.
    {"two equal in OLD, one left in NEW", with(base, &Build::game_twin), with(with(moved, &Build::game_last), &Build::loader_changed), kGameText, Verdict::ambiguous, {0x1100, 0x1600}, {}, "more than once in OLD"},
    {"one of two equal callers disagrees", with(base, &Build::second_caller), with(with(moved, &Build::second_caller, &Build::second_calls_other), &Build::new_frame), "48 89 5C 24 08 57 48 83 EC 20 E8", Verdict::not_found, {0x1100}, {}, "no certain match"},
    {"a function inserted before it", base, with(with(moved, &Build::inserted, &Build::body_changed), &Build::loader_changed), "48 89 5C 24 08 57", Verdict::not_found, {0x1100}, {}, "no certain match"},
    {"the text matches once, at another function", base, with(with(moved, &Build::entry_to_other, &Build::new_frame), &Build::loader_changed), "48 89 5C 24 08 57 48 83 EC 20", Verdict::moved, {0x1100}, {0x1180}, "the old signature matches +1280 in NEW"},
    {"... and nothing else says where", base, with(with(moved, &Build::entry_to_other, &Build::new_frame), &Build::loader_changed, &Build::body_changed), "48 89 5C 24 08 57 48 83 EC 20", Verdict::not_found, {0x1100}, {}, "the text matches once in NEW, at +1280"},
    {"equal code and its own signature, nothing else", base, with(moved, &Build::inserted), "B8 01 00 00 00 B8 01 01", Verdict::not_found, {0x1080}, {}, "no certain match"},
    {"an accessor takes another's bytes", base, with(moved, &Build::fields_moved), "8B 41 18 C3", Verdict::not_found, {0x1340}, {}, "took each other's code"},
    {"a place inside its function, which changed", base, with(moved, &Build::new_frame, &Build::loader_changed), "48 8D 0D ?? ?? ?? ?? B8 10 00", Verdict::not_found, {0x110F}, {}, "but changed, and the place lies inside it"},
    {"a key text twice in NEW", base, with(moved, &Build::key_twice), "74 78 74 2E 61 64 76 5F 66 75 65 6C", Verdict::ambiguous, {0x4100}, {0x4180, 0x41C0}, "the text occurs more than once in NEW"},
    {"a key text in NEW only, twice", base, with(moved, &Build::key_twice, &Build::key_longer), "74 78 74 2E 61 64 76 5F 66 75 65 6C 5F 78", Verdict::ambiguous, {}, {0x4180, 0x41C0}, "no match in OLD"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Pair pair(row.old_build, row.next);
    const Ported p = pair.port(row.text);
    EXPECT_EQ(p.verdict, row.verdict) << p.evidence;
    EXPECT_EQ(p.old_offsets, row.old_offsets);
    EXPECT_EQ(p.new_offsets, row.new_offsets);
    EXPECT_NE(p.evidence.find(row.evidence), std::string::npos) << p.evidence;
  }
}

// One place in NEW answers for one target: a key text of OLD and a text OLD
// lacks that both land on NEW's one key text ("txt.adv_fuel" and the
// "txt.adv_fuel_x" it became) are refused together.
TEST(Porter, TwoTargetsOfDifferentOldPlacesOnOneNewPlaceAreRefused) {
  Build next{0x80};
  next.key_longer = true;
  const Pair pair(Build{}, next);
  const std::vector<Ported> p =
      pair.porter.port({{"host", "74 78 74 2E 61 64 76 5F 66 75 65 6C", 0},
                        {"mod", "74 78 74 2E 61 64 76 5F 66 75 65 6C 5F 78", 0}});
  for (const Ported& one : p) {
    SCOPED_TRACE(one.name);
    EXPECT_EQ(one.verdict, Verdict::ambiguous) << one.evidence;
    EXPECT_EQ(one.signature, "");
    EXPECT_NE(one.evidence.find("+4180 is the place found for 1 other target(s) too"),
              std::string::npos)
        << one.evidence;
  }
}

TEST(Porter, ExportsArePortedByTheSignatureMadeInOld) {
  Build next{0x80};
  next.new_frame = true;
  const Pair pair(Build{}, next);
  const std::vector<Ported> p =
      pair.porter.port({{"game", "", 0x1100}, {"other", "", 0x1200}, {"loader", "", 0x1400}});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].verdict, Verdict::moved);
  EXPECT_EQ(p[1].verdict, Verdict::unchanged);
  EXPECT_EQ(p[1].new_offsets, (std::vector<std::uint64_t>{0x1280}));
  EXPECT_EQ(p[2].verdict, Verdict::unchanged);
  EXPECT_TRUE(p[0].made_in_old);
  // Two names for one place: NEW may keep them apart, so it is not certain...
  const Ported folded = pair.porter.port({{"other", "", 0x1200, 1}}).front();
  EXPECT_EQ(folded.verdict, Verdict::ambiguous);
  // ...unless NEW is OLD itself: then nothing was split.
  const Pair same(Build{}, Build{});
  EXPECT_EQ(same.porter.port({{"other", "", 0x1200, 1}}).front().verdict, Verdict::unchanged);
}

TEST(Porter, ARebasedCopyKeepsTheNamesOfOnePlace) {
  // A constant that reads as an address of OLD's image (but not of the
  // rebased one's) is masked in one build only: the code still is the same.
  auto build = [](std::uint64_t base) {
    TestImage t = Build{}.make();
    t.image.image_base = base;
    Code c(0x1700);
    c.raw({0x48, 0xB8, 0x34, 0x12, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00});  // mov rax, 140001234h
    c.lea_rcx(0x4300);                                                    // lea rcx, [its text]
    t.function(0x1700, body(c, 0x60).raw({0xC3}).bytes);
    t.text(0x4300, "a text of its own");
    return t;
  };
  TestImage a = build(0x140000000), b = build(0x150000000);
  const ImageModel am(a.image), bm(b.image);
  const Porter porter(am, bm);
  const Ported p = porter.port({{"constant", "", 0x1700, 1}}).front();
  EXPECT_EQ(p.verdict, Verdict::unchanged) << p.evidence;
  EXPECT_EQ(p.new_offsets, (std::vector<std::uint64_t>{0x1700}));
}

TEST(Porter, IdenticalAndReversedBuildsKeepEveryPlace) {
  Build next{0x80};
  next.new_frame = true;
  const Pair same(Build{}, Build{});
  const Pair reversed(next, Build{});
  const std::vector<PortTarget> targets = {{"first", "", 0x1080}, {"game", "", 0x1100},
                                           {"other", "", 0x1200}, {"helper", "", 0x1300},
                                           {"field", "", 0x1340}, {"loader", "", 0x1400}};
  for (const Ported& p : same.porter.port(targets)) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.verdict, Verdict::unchanged) << p.evidence;
    EXPECT_EQ(p.new_offsets, p.old_offsets);
  }
  // NEW -> OLD: the frame changed back; its caller still says where.
  const Ported back = reversed.porter.port({{"game", "", 0x1180}}).front();
  EXPECT_EQ(back.verdict, Verdict::moved) << back.evidence;
  EXPECT_EQ(back.new_offsets, (std::vector<std::uint64_t>{0x1100}));
}

TEST(Porter, TheSameBuildKeepsCodeThatNoFunctionHolds) {
  // Code the index cannot bound (it ends in int3 after a call that does not
  // return, and nothing reaches it: no function holds it) is where it was in
  // the same build, or in a copy whose bytes differ there.
  struct Row {
    const char* what;
    std::uint8_t new_byte;  // NEW's byte at 1105h (OLD: 28h)
    Verdict verdict;
  };
  auto build = [](std::uint8_t b) {
    TestImage t;
    Code c(0x1000);
    c.raw({0x48, 0x83, 0xEC, 0x28}).raw({0xB8, 1, 2, 3, 4});  // sub rsp, 28h; mov eax, imm32
    t.function(0x1000, c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes);  // add rsp, 28h; ret
    Code leaf(0x1100);
    leaf.raw({0x48, 0x83, 0xEC, b}).call(0x1000);  // sub rsp, b; call 1000h
    t.bytes(0x1100, leaf.raw({0xCC}).bytes);       // int3
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"the same build", 0x28, Verdict::unchanged},
    {"a byte of it changed", 0x38, Verdict::not_found},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TestImage a = build(0x28), b = build(row.new_byte);
    const ImageModel am(a.image), bm(b.image);
    const Porter porter(am, bm);
    const Ported p = porter.port({{"leaf", "", 0x1100}}).front();
    EXPECT_EQ(p.verdict, row.verdict) << p.evidence;
    if (row.verdict == Verdict::unchanged)
      EXPECT_EQ(p.new_offsets, (std::vector<std::uint64_t>{0x1100}));
  }
}

// A function long enough for its code to count, its own constants (`id`),
// calling `callee` and referencing `text` when given: sub rsp, 28h; [call];
// [lea rcx, text]; mov eax, imm32 (six); add rsp, 28h; ret.
std::vector<std::uint8_t> framed(std::uint32_t at, std::uint8_t id, std::uint32_t callee = 0,
                                 std::uint32_t text = 0) {
  Code c(at);
  c.raw({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
  if (callee != 0) c.call(callee);
  if (text != 0) c.lea_rcx(text);
  return body(c, id).raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;  // add rsp, 28h; ret
}
// A bool getter: mov rax, [rcx]; movzx eax, byte [rax+field]; ret.
std::vector<std::uint8_t> getter(std::uint32_t field) {
  std::vector<std::uint8_t> g = {0x48, 0x8B, 0x01, 0x0F, 0xB6, 0x80};
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  g.push_back(0xC3);
  return g;
}
// A wrapper of 12 bytes: lea rcx, [text]; jmp target.
std::vector<std::uint8_t> wrapper12(std::uint32_t at, std::uint32_t text, std::uint32_t target) {
  Code c(at);
  return c.lea_rcx(text).raw({0xE9}).rel32(target).bytes;
}

TEST(Porter, BuiltPairsOfShapesThatOnceGaveAWrongPlace) {
  // Each row: OLD and NEW of one small program, and targets ported from OLD
  // (a signature made at each, as `--exports` does) with their true place
  // in NEW (0: none, the function is gone). A verdict may refuse; a place it
  // names must be the true one.
  struct Row {
    const char* what;
    TestImage (*old_build)();
    TestImage (*new_build)();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
  };
  // clang-format off
  const Row rows[] = {
    {"a field inserted: each getter has its next sibling's old bytes, a function added before them",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       for (std::uint32_t k = 0; k < 4; ++k) t.function(0x1080 + 0x20 * k, getter(0x94 + k));
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       t.function(0x1060, framed(0x1060, 9));  // added
       for (std::uint32_t k = 0; k < 4; ++k) t.function(0x1100 + 0x20 * k, getter(0x95 + k));
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     {{0x1080, 0x1100}, {0x10A0, 0x1120}, {0x10C0, 0x1140}, {0x10E0, 0x1160}}},
    {"a field removed: get_b has get_a's old bytes, a function removed before them",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       t.function(0x1060, framed(0x1060, 9));
       t.function(0x1100, getter(0x10));  // get_a
       t.function(0x1120, getter(0x18));  // get_b
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       t.function(0x1100, getter(0x08));
       t.function(0x1120, getter(0x10));
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     {{0x1100, 0x1100}, {0x1120, 0x1120}}},
    {"a tiny function removed, its neighbour takes its bytes",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       t.function(0x1080, getter(0x10));
       t.function(0x10A0, getter(0x18));
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1, 0, 0x4100));
       t.function(0x1080, getter(0x10));  // the second, its field moved
       t.function(0x1180, framed(0x1180, 2, 0, 0x4120));
       t.text(0x4100, "the first one's").text(0x4120, "the last one's");
       return t;
     },
     {{0x1080, 0}, {0x10A0, 0x1080}}},
    {"a leaf with no unwind data, the fill before it multi-byte nops in NEW",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       Code leaf(0x1080);
       for (std::uint8_t k = 0; k < 100; ++k) leaf.raw({0xB8, 7, k, 0x00, 0x00});  // mov eax, imm32
       t.bytes(0x1080, leaf.raw({0xC3}).bytes);                                     // ret
       t.function(0x1300, framed(0x1300, 2));
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       for (std::uint32_t at = 0x1028; at < 0x1080; at += 8)
         t.bytes(at, {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00});  // nop [rax+rax+0]
       t.bytes(0x1027, {0x90});                                           // nop
       Code leaf(0x1080);
       for (std::uint8_t k = 0; k < 100; ++k) leaf.raw({0xB8, 8, k, 0x00, 0x00});  // mov eax, imm32
       t.bytes(0x1080, leaf.raw({0xC3}).bytes);                                     // ret
       t.function(0x1300, framed(0x1300, 2));
       return t;
     },
     {{0x1080, 0x1080}}},
    {"a body moved unchanged into a new overload, the old entry its wrapper",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       t.function(0x1080, framed(0x1080, 7, 0x1200));  // f
       t.function(0x1100, framed(0x1100, 2));
       t.function(0x1200, framed(0x1200, 3));
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       Code w(0x1080);
       w.raw({0x48, 0x83, 0xEC, 0x28}).call(0x10A0);                    // sub rsp, 28h; call body
       t.function(0x1080, w.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes);  // add rsp, 28h; ret
       t.function(0x10A0, framed(0x10A0, 7, 0x1200));                      // f's old body
       t.function(0x1100, framed(0x1100, 2));
       t.function(0x1200, framed(0x1200, 3));
       return t;
     },
     {{0x1080, 0x1080}}},
    {"two bodies of one shape swapped between names",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       t.function(0x1080, framed(0x1080, 5, 0x1200));  // a
       t.function(0x1100, framed(0x1100, 6, 0x1200));  // b
       t.function(0x1180, framed(0x1180, 2));
       t.function(0x1200, framed(0x1200, 3));
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       t.function(0x1080, framed(0x1080, 6, 0x1200));  // a, with b's body
       t.function(0x1100, framed(0x1100, 5, 0x1200));  // b, with a's body
       t.function(0x1180, framed(0x1180, 2));
       t.function(0x1200, framed(0x1200, 3));
       return t;
     },
     {{0x1080, 0x1080}, {0x1100, 0x1100}}},
    {"texts swapped between two wrappers of 12 bytes",
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       t.function(0x1080, wrapper12(0x1080, 0x4100, 0x1200));
       t.function(0x10A0, wrapper12(0x10A0, 0x4120, 0x1200));
       t.function(0x1100, framed(0x1100, 2));
       t.function(0x1200, framed(0x1200, 3));
       t.text(0x4100, "the first wrapper's").text(0x4120, "the second wrapper's");
       return t;
     },
     [] {
       TestImage t;
       t.function(0x1000, framed(0x1000, 1));
       t.function(0x1080, wrapper12(0x1080, 0x4120, 0x1200));
       t.function(0x10A0, wrapper12(0x10A0, 0x4100, 0x1200));
       t.function(0x1100, framed(0x1100, 2));
       t.function(0x1200, framed(0x1200, 3));
       t.text(0x4100, "the first wrapper's").text(0x4120, "the second wrapper's");
       return t;
     },
     {{0x1080, 0x1080}, {0x10A0, 0x10A0}}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TestImage a = row.old_build(), b = row.new_build();
    const ImageModel am(a.image), bm(b.image);
    const Porter porter(am, bm);
    std::vector<PortTarget> targets;
    for (const auto& [from, to] : row.targets) targets.push_back({"t", "", from});
    const std::vector<Ported> out = porter.port(targets);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const Ported& p = out[k];
      const bool placed = p.verdict == Verdict::unchanged || p.verdict == Verdict::moved ||
                          p.verdict == Verdict::cannot_make;
      if (!placed || p.new_offsets.size() != 1) continue;
      EXPECT_EQ(p.new_offsets[0], row.targets[k].second)
          << "+" << std::hex << row.targets[k].first << ": " << verdict_text(p.verdict) << ", "
          << p.evidence;
    }
  }
}

TEST(Porter, NoSignatureForSharedCodeShowsNoPlace) {
  // `g` has the code of another function, in both builds; its slot between
  // two neighbours their texts place says which it is, and nothing else. No
  // signature can be made (all of it occurs twice): the place would rest on
  // the slot alone, so none is shown.
  auto build = [](std::uint32_t shift) {
    TestImage t;
    t.function(0x1000 + shift, framed(0x1000 + shift, 1, 0, 0x4100));
    t.function(0x1080 + shift, framed(0x1080 + shift, 7));  // g
    t.function(0x1100 + shift, framed(0x1100 + shift, 2, 0, 0x4120));
    t.function(0x1600 + shift, framed(0x1600 + shift, 7));  // g's twin
    t.text(0x4100, "the first one's").text(0x4120, "the last one's");
    return t;
  };
  const TestImage a = build(0), b = build(0x80);
  const ImageModel am(a.image), bm(b.image);
  const Porter porter(am, bm);
  const Ported p = porter.port({{"g", "", 0x1080}}).front();
  EXPECT_EQ(p.verdict, Verdict::ambiguous) << p.evidence;
  EXPECT_TRUE(p.new_offsets.empty());
  EXPECT_NE(p.evidence.find("no caller or text says which"), std::string::npos) << p.evidence;
}

}  // namespace
}  // namespace sigmake
