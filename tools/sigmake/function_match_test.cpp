#include "function_match.h"

#include <gtest/gtest.h>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::Code;
using testing::TestImage;

// Two register moves whose ModRM bytes spell `id`: functions of other ids
// differ in more than their constants, so they are no family.
Code& tag(Code& c, std::uint8_t id) {
  return c
      .raw({0x89, static_cast<std::uint8_t>(0xC0 | (id & 63))})   // mov r32, r32
      .raw({0x89, static_cast<std::uint8_t>(0xC0 | (id >> 6))});  // mov r32, r32
}

// A function long enough for its code to count, with its own constants:
// mov eax, imm32, six times, and a call of `callee` when given.
std::vector<std::uint8_t> big(std::uint32_t at, std::uint8_t id, std::uint32_t callee = 0) {
  Code c(at);
  c.raw({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
  tag(c, id);
  if (callee != 0) c.call(callee);                                        // call callee
  for (std::uint8_t k = 0; k < 6; ++k) c.raw({0xB8, id, k, 0x00, 0x00});  // mov eax, imm32
  return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;                     // add rsp, 28h; ret
}
// A function long enough for its code to count, referencing `text` (when
// not 0) and calling each of `callees`.
std::vector<std::uint8_t> named(std::uint32_t at, std::uint8_t id, std::uint32_t text,
                                std::initializer_list<std::uint32_t> callees) {
  Code c(at);
  c.raw({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
  tag(c, id);
  if (text != 0) c.lea_rcx(text);                                         // lea rcx, [rip+text]
  for (std::uint32_t callee : callees) c.call(callee);                    // call callee
  for (std::uint8_t k = 0; k < 4; ++k) c.raw({0xB8, id, k, 0x00, 0x00});  // mov eax, imm32
  return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;                     // add rsp, 28h; ret
}

// A field accessor: mov eax, [rcx+field]; ret.
std::vector<std::uint8_t> accessor(std::uint8_t field) {
  return {0x8B, 0x41, field, 0xC3};
}
// An accessor of another family: mov rax, [rcx+field]; ret.
std::vector<std::uint8_t> accessor64(std::uint8_t field) {
  return {0x48, 0x8B, 0x41, field, 0xC3};
}

// A structure's fields moved by one: the accessor of `fuel` reads 18h, as
// the accessor of `energy` did, which now reads 20h. Each is called by a
// function that did not change. Both builds put everything at 0x80 apart.
struct Accessors {
  static constexpr std::uint32_t kStep = 0x80;
  TestImage build(bool moved) const {
    TestImage t;
    const std::uint32_t base = 0x1000 + (moved ? 0x40 : 0);
    auto at = [&](std::uint32_t k) { return base + k * kStep; };
    t.function(at(0), big(at(0), 1));
    t.function(at(1), big(at(1), 2, at(2)));  // calls fuel
    t.function(at(2), accessor(moved ? 0x18 : 0x10));
    t.function(at(3), big(at(3), 3, at(4)));  // calls energy
    t.function(at(4), accessor(moved ? 0x20 : 0x18));
    t.function(at(5), big(at(5), 4));
    return t;
  }
};

struct Matched {
  TestImage a, b;
  ImageModel am, bm;
  FunctionIndex ai, bi;
  FunctionMatch m;
  /// `hints`: (old begin, new begin) where a signature matches once in each.
  Matched(TestImage old_build, TestImage new_build,
          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& hints = {})
      : a(std::move(old_build)),
        b(std::move(new_build)),
        am(a.image),
        bm(b.image),
        ai(am),
        bi(bm),
        m(match_functions(ai, bi, indexes(hints))) {}
  std::vector<std::pair<std::uint32_t, std::uint32_t>> indexes(
      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& begins) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& [o, n] : begins)
      out.emplace_back(static_cast<std::uint32_t>(ai.at(o)), static_cast<std::uint32_t>(bi.at(n)));
    return out;
  }
  // The new begin of the old function at `begin`, or 0.
  std::uint32_t of(std::uint32_t begin) const {
    const long i = ai.at(begin);
    if (i < 0 || m.old_to_new[static_cast<std::size_t>(i)] < 0) return 0;
    return bi.shapes()[static_cast<std::size_t>(m.old_to_new[static_cast<std::size_t>(i)])].begin;
  }
};

TEST(FunctionMatch, AccessorsThatTookEachOthersBytesAreRefusedWithTheirFamily) {
  const Accessors acc;
  const Matched r(acc.build(false), acc.build(true));
  // energy's old code (18h) is fuel's new code, unique in both builds: the
  // family of accessors shifted, and one caller each does not say which is
  // which twice. Their callers, unchanged, are placed.
  EXPECT_EQ(r.of(0x1200), 0u);       // energy
  EXPECT_EQ(r.of(0x1100), 0u);       // fuel
  EXPECT_EQ(r.of(0x1080), 0x10C0u);  // fuel's caller
  EXPECT_EQ(r.of(0x1180), 0x11C0u);  // energy's caller
  const ShiftedFamilies shifted = shifted_families(r.ai, r.bi);
  EXPECT_TRUE(refused_by_family(shifted, r.ai, static_cast<std::uint32_t>(r.ai.at(0x1200)), r.bi,
                                static_cast<std::uint32_t>(r.bi.at(0x1240))));
}

TEST(FunctionMatch, ACallerThatChangedButWhoseCallsLineUpPlacesItsCallee) {
  // The caller and the callee both changed; the caller's one call still goes
  // to the callee, as its only call.
  auto build = [](bool next) {
    TestImage t;
    const std::uint8_t bump = next ? 0x10 : 0;
    t.function(0x1000, big(0x1000, 1, 0x1080));
    t.function(0x1080, big(0x1080, static_cast<std::uint8_t>(2 + bump), 0x1100));
    t.function(0x1100, big(0x1100, static_cast<std::uint8_t>(5 + bump)));
    t.function(0x1180, big(0x1180, 3));
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1080), 0x1080u);
  EXPECT_EQ(r.of(0x1100), 0x1100u);
}

TEST(FunctionMatch, EveryFunctionOfTheSameBuildIsItself) {
  const Accessors acc;
  for (bool moved : {false, true}) {
    const Matched r(acc.build(moved), acc.build(moved));
    for (std::size_t i = 0; i < r.ai.shapes().size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.m.old_to_new[i], static_cast<std::int32_t>(i));
    }
  }
}

TEST(FunctionMatch, EqualCodeAloneNeverPlacesASmallFunction) {
  // A function nothing calls, of unique code in both builds, between
  // functions that changed: a large one is placed by its code and its slot;
  // a small one is placed only by a matched function right next to it in
  // both builds or as many functions from one near it (its code alone
  // proves nothing). One more function on each side leaves it unplaced.
  struct Row {
    const char* what;
    bool small, next_to_matched;
    bool added;         // NEW has one more function before the next matched one
    bool added_before;  // ... and one more after the matched one before it
    std::uint32_t expected;
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    t.function(0x1000, big(0x1000, 1, 0x1200));                                // calls a later one
    if (!row.next_to_matched) t.function(0x1080, big(0x1080, next ? 14 : 4));  // changed
    if (next && row.added_before) t.function(0x10C0, accessor64(0x38));        // added
    t.function(0x1100, row.small ? accessor(0x10) : big(0x1100, 5));
    t.function(0x1180, big(0x1180, next ? 16 : 6));               // changed
    if (next && row.added) t.function(0x11C0, accessor64(0x30));  // added
    t.function(0x1200, big(0x1200, 2, 0x1280));
    t.function(0x1280, big(0x1280, 3));
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"large, in its slot", false, false, false, false, 0x1100},
    {"small, in its slot", true, false, false, false, 0x1100},
    {"small, as far from the matched one before it, one added after", true, false, true, false, 0x1100},
    {"small, as far from the matched one after it, one added before", true, false, false, true, 0x1100},
    {"small, one added on each side", true, false, true, true, 0},
    {"small, right after a matched one", true, true, false, false, 0x1100},
    {"large, right after a matched one, out of its slot", false, true, true, false, 0x1100},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1100), row.expected);
    EXPECT_EQ(r.of(0x1000), 0x1000u);
  }
  EXPECT_LT(accessor(0x10).size(), kSmallFunctionBytes);
  EXPECT_GE(big(0, 5).size(), kSmallFunctionBytes);
}

TEST(FunctionMatch, ChangedCodeIsPlacedByItsSignatureAndAMatchedNeighbour) {
  // A function that changed, nothing calls and calls nothing, out of its
  // layout slot (NEW has one more function after it): its signature's one
  // match in each build and a matched function right next to it, or as many
  // functions from one near it, place it; either alone does not.
  struct Row {
    const char* what;
    bool next_to_matched, hint;
    std::uint32_t expected;
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    t.function(0x1000, big(0x1000, 1, 0x1200));                                // calls a later one
    if (!row.next_to_matched) t.function(0x1080, big(0x1080, next ? 14 : 4));  // changed
    t.function(0x1100, big(0x1100, next ? 15 : 5));                            // changed
    t.function(0x1180, big(0x1180, next ? 16 : 6));                            // changed
    if (next) t.function(0x11C0, accessor(0x30));                              // added
    t.function(0x1200, big(0x1200, 2, 0x1280));
    t.function(0x1280, big(0x1280, 3));
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"right after a matched one, its signature's match", true, true, 0x1100},
    {"as far from the matched one before it, its signature's match", false, true, 0x1100},
    {"right after a matched one, no signature", true, false, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hints;
    if (row.hint) hints.emplace_back(0x1100, 0x1100);
    const Matched r(build(false, row), build(true, row), hints);
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1100), row.expected);
  }
}

TEST(FunctionMatch, ASmallFunctionOfUniqueCodeIsPlacedByACalleeAndACallerThatAgree) {
  // A small wrapper of unique code in both builds, out of its layout slot
  // between functions that changed: the function it calls and a caller that
  // changed (one more call in NEW) and still calls it place it; its callee
  // alone does not (an accessor that took another's bytes calls nothing).
  struct Row {
    const char* what;
    bool called;  // the changed caller calls it, in both builds
    std::uint32_t expected;
  };
  constexpr std::uint32_t kCaller = 0x4100, kCallee = 0x4120;
  auto wrapper = [](std::uint32_t at) {
    Code c(at);
    c.raw({0x48, 0x83, 0xEC, 0x28}).call(0x1200);        // sub rsp, 28h; call 1200h
    return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;  // add rsp, 28h; ret
  };
  auto build = [&](bool next, const Row& row) {
    TestImage t;
    const std::uint32_t callee = row.called ? 0x1100 : 0x1080;
    t.function(0x1000, next ? named(0x1000, 0x11, kCaller, {0x1300, callee, 0x1200})
                            : named(0x1000, 1, kCaller, {callee, 0x1200}));
    t.function(0x1080, big(0x1080, next ? 14 : 4));  // changed
    if (next) t.function(0x10C0, accessor(0x38));    // added
    t.function(0x1100, wrapper(0x1100));
    t.function(0x1180, big(0x1180, next ? 16 : 6));  // changed
    if (next) t.function(0x11C0, accessor(0x30));    // added
    t.function(0x1200, named(0x1200, 2, kCallee, {}));
    if (next) t.function(0x1300, big(0x1300, 7));  // added
    t.text(kCaller, "the caller's").text(kCallee, "the callee's");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"a caller and its callee agree", true, 0x1100},
    {"its callee alone", false, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1200), 0x1200u);
    EXPECT_EQ(r.of(0x1100), row.expected);
  }
  EXPECT_LT(wrapper(0x1100).size(), kSmallFunctionBytes);
}

TEST(FunctionMatch, AWrapperOfSharedCodeIsPlacedByTheCalleeOnlyItCallsAndANeighbour) {
  // Two wrappers of the same code: each is the only one of that code reaching
  // its own function at its first call, and the functions are placed by
  // texts; the first wrapper is right after a matched function in both builds
  // (NEW has one function more further on: no layout slot). When both reach
  // one function there, what they reach no longer tells them apart. The
  // wrappers: an argument set and a jump on; two calls, in one order or the
  // other; a jump through a pointer slot the loader fixes up; a jump through
  // a slot of the import table (the import's name tells them apart).
  enum class Shape { jump, calls, pointer, import };
  struct Row {
    const char* what;
    Shape shape;
    bool one_target;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kFirst = 0x4140, kSecond = 0x4160;
  constexpr std::uint32_t kSlotA = 0x4200, kSlotB = 0x4208;
  constexpr std::uint32_t kImportA = testing::kImports, kImportB = testing::kImports + 8;
  constexpr std::uint32_t kWrapper = 0x1080, kTarget = 0x1200, kOther = 0x1280;
  // The wrapper at `at` reaching `first` first (and `second` after it, for calls).
  auto wrapper = [](Shape shape, std::uint32_t at, std::uint32_t first, std::uint32_t second) {
    Code c(at);
    if (shape == Shape::jump) {
      c.raw({0x48, 0x8D, 0x54, 0x24, 0x10});    // lea rdx, [rsp+10h]
      return c.raw({0xE9}).rel32(first).bytes;  // jmp first
    }
    if (shape == Shape::pointer || shape == Shape::import)
      return c.raw({0xFF, 0x25}).rel32(first).bytes;           // jmp [rip+slot]
    c.raw({0x48, 0x83, 0xEC, 0x28}).call(first).call(second);  // sub rsp, 28h; call; call
    return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;        // add rsp, 28h; ret
  };
  auto build = [&](bool next, const Row& row) {
    TestImage t;
    const bool pointer = row.shape == Shape::pointer, import = row.shape == Shape::import;
    const std::uint32_t a = pointer ? kSlotA : import ? kImportA : kTarget;
    const std::uint32_t b = pointer ? kSlotB : import ? kImportB : kOther;
    t.function(0x1000, named(0x1000, 1, kZero, {}));
    t.function(kWrapper, wrapper(row.shape, kWrapper, a, b));
    t.function(0x10A0, row.one_target ? wrapper(row.shape, 0x10A0, a, b)
                                      : wrapper(row.shape, 0x10A0, b, a));
    t.function(0x1100, big(0x1100, next ? 0x15 : 5));  // changed
    if (next) t.function(0x1180, big(0x1180, 6));      // new
    t.function(kTarget, named(kTarget, 2, kFirst, {}));
    t.function(kOther, named(kOther, 3, kSecond, {}));
    t.function(0x1300, named(0x1300, 4, kOne, {}));
    if (pointer) t.pointer(kSlotA, kTarget).pointer(kSlotB, kOther);
    if (import) t.import(kImportA, 0x4300, "CloseHandle").import(kImportB, 0x4320, "ReadFileEx");
    t.text(kZero, "zero's text").text(kOne, "one's text");
    t.text(kFirst, "the first target's").text(kSecond, "the second target's");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"each jumps to its own function", Shape::jump, false, kWrapper},
    {"both jump to one function", Shape::jump, true, 0},
    {"each calls both, in its own order", Shape::calls, false, kWrapper},
    {"both call both in one order", Shape::calls, true, 0},
    {"each jumps through its own slot", Shape::pointer, false, kWrapper},
    {"both jump through one slot", Shape::pointer, true, 0},
    {"each jumps through its own import", Shape::import, false, kWrapper},
    {"both jump through one import", Shape::import, true, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(kTarget), kTarget);
    EXPECT_EQ(r.of(kWrapper), row.expected);
  }
}

TEST(FunctionMatch, ACallThroughAThunkIsACallOfWhatItJumpsTo) {
  // `f` did not change, but OLD's calls `g` through a thunk (one jump to
  // g, placed right after it) and NEW's calls g straight: it is still the
  // same call. Without the thunk's jump, the call is of another function.
  struct Row {
    const char* what;
    bool thunk_jumps_to_g;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kF = 0x4140, kG = 0x4160;
  constexpr std::uint32_t kThunk = 0x1180, kElse = 0x1280;
  auto build = [&](bool next, const Row& row) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {}));
    t.function(0x1080, named(0x1080, 2, kF, {next ? 0x1100 : kThunk}));  // f
    t.function(0x1100, named(0x1100, 3, kG, {}));                        // g
    Code thunk(kThunk);
    t.function(kThunk, thunk.raw({0xE9}).rel32(row.thunk_jumps_to_g ? 0x1100 : kElse).bytes);
    t.function(0x1200, named(0x1200, 4, kOne, {}));
    t.function(kElse, big(kElse, 5));
    t.text(kZero, "zero's text").text(kOne, "one's text");
    t.text(kF, "f's own text").text(kG, "g's own text");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"the thunk jumps to g", true, 0x1080},
    {"the thunk jumps elsewhere", false, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1100), 0x1100u);
    EXPECT_EQ(r.of(0x1080), row.expected);
  }
}

TEST(FunctionMatch, TwoEqualOldFunctionsWithOneLeftInNewAreBothRefused) {
  // Side by side in OLD, one of them in NEW: the one in NEW has the code of
  // both, and neither their callers (none) nor their layout tell which.
  auto build = [](bool next) {
    TestImage t;
    t.function(0x1000, big(0x1000, 1, 0x1180));
    t.function(0x1080, big(0x1080, 7));
    if (!next) t.function(0x1100, big(0x1100, 7));
    t.function(0x1180, big(0x1180, 3));
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1000), 0x1000u);
  EXPECT_EQ(r.of(0x1080), 0u);
  EXPECT_EQ(r.of(0x1100), 0u);
}

TEST(FunctionMatch, TwoOldFunctionsClaimingOneNewAreBothRefused) {
  // Two functions that changed, each called by an unchanged caller and
  // calling one more; in NEW both callers call one function (the two were
  // folded, or one was dropped): each old one claims it as strongly as the
  // other.
  // Each caller is the only one referencing its text.
  auto caller = [](std::uint32_t at, std::uint32_t callee, std::uint32_t text) {
    Code c(at);
    c.raw({0x48, 0x83, 0xEC, 0x28}).call(callee).lea_rcx(text);  // sub rsp, 28h; call; lea rcx
    for (std::uint8_t k = 0; k < 4; ++k) c.raw({0xB8, 0x44, k, 0x00, 0x00});  // mov eax, imm32
    return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;                       // add rsp, 28h; ret
  };
  auto build = [&](bool next) {
    TestImage t;
    t.function(0x1000, caller(0x1000, 0x1100, 0x4100));
    t.function(0x1080, caller(0x1080, next ? 0x1100 : 0x1180, 0x4120));
    // Both call one more function, which the last caller's text places.
    t.function(0x1100, big(0x1100, next ? 17 : 7, 0x1200));
    if (!next) t.function(0x1180, big(0x1180, 8, 0x1200));
    t.function(0x1200, caller(0x1200, 0x1280, 0x4140));
    t.function(0x1280, big(0x1280, 3));
    t.text(0x4140, "the last caller's");
    t.text(0x4100, "the first caller's");
    t.text(0x4120, "the second caller's");
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1000), 0x1000u);
  EXPECT_EQ(r.of(0x1080), 0x1080u);
  EXPECT_EQ(r.of(0x1100), 0u);
  EXPECT_EQ(r.of(0x1180), 0u);
}

TEST(FunctionMatch, CodeUniqueInNewOnlyIsNoAnchor) {
  // Two equal functions in OLD; in NEW one keeps the code, the other
  // changed. The old code is unique in NEW only: it says nothing about the
  // changed one, which its caller and its slot place.
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120;
  auto build = [&](bool next) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {0x1100}));
    t.function(0x1080, big(0x1080, 7));
    t.function(0x1100, big(0x1100, next ? 0x17 : 7));
    t.function(0x1180, named(0x1180, 3, kOne, {0x1080}));
    t.text(kZero, "zero's text").text(kOne, "one's text");
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1080), 0x1080u);
  EXPECT_EQ(r.of(0x1100), 0x1100u);
}

TEST(FunctionMatch, ACallThatTheUpdateDroppedEverywhereDoesNotRefuseACaller) {
  // Every caller of a failure routine stopped calling it (the compiler now
  // reaches it inline); one of them, which changed, is still placed by its
  // unchanged caller and its layout slot.
  auto build = [](bool next) {
    TestImage t;
    const std::uint32_t fail = next ? 0 : 0x1080;
    t.function(0x1000, big(0x1000, 1, 0x1300));  // calls the changed one
    t.function(0x1080, big(0x1080, 9));          // the failure routine
    for (std::uint8_t k = 0; k < 4; ++k) {
      const std::uint32_t at = 0x1100 + 0x80u * k;
      t.function(at, big(at, static_cast<std::uint8_t>(0x20 + k), fail));
    }
    t.function(0x1300, big(0x1300, next ? 15 : 5, fail));
    t.function(0x1380, big(0x1380, 3));
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1300), 0x1300u);
}

TEST(FunctionMatch, CallsTheUpdateAddedEverywhereDoNotRefuseTheCallee) {
  // Nothing or little called `f` in OLD; in NEW each of four changed
  // callers, placed by their texts, calls it. That the old callers do not
  // tells nothing when the update added most of its calls; when it added
  // one, that caller and f contradict each other, and the weaker, the
  // caller, goes.
  struct Row {
    const char* what;
    std::uint32_t old_callers;  // of the four, those that call f in OLD too
    std::uint32_t last_caller;  // where the last caller is placed
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kTexts = 0x4200, kF = 0x1080;
  auto build = [&](bool next, std::uint32_t old_callers) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {}));
    t.function(kF, big(kF, 9));
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t at = 0x1100 + 0x80 * k, text = kTexts + 0x20 * k;
      const auto id = static_cast<std::uint8_t>(0x20 + k);
      t.function(at, next || k < old_callers ? named(at, id, text, {kF}) : named(at, id, text, {}));
    }
    t.function(0x1300, named(0x1300, 3, kOne, {}));
    t.text(kZero, "zero's text").text(kOne, "one's text");
    t.text(kTexts, "the first caller's").text(kTexts + 0x20, "the second caller's");
    t.text(kTexts + 0x40, "the third caller's").text(kTexts + 0x60, "the fourth caller's");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"all four calls are new", 0, 0x1280},
    {"one call is new", 3, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row.old_callers), build(true, row.old_callers));
    EXPECT_EQ(r.of(0x1100), 0x1100u);
    EXPECT_EQ(r.of(0x1280), row.last_caller);
    EXPECT_EQ(r.of(kF), kF);
  }
}

TEST(FunctionMatch, AShortTextFoundElsewhereInNewDoesNotRefuse) {
  // `f` changed and its text moved to `g`: a short text (a word the linker
  // may share with the tail of a longer one) says nothing then, and f's
  // unchanged caller and its slot place it; a longer one refuses it.
  struct Row {
    const char* what;
    const char* text;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kMoved = 0x4140;
  auto build = [&](bool next, const char* text) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {0x1080}));
    t.function(0x1080, named(0x1080, next ? 0x21 : 0x20, next ? 0 : kMoved, {}));  // f
    t.function(0x1100, named(0x1100, next ? 0x31 : 0x30, next ? kMoved : 0, {}));  // g
    t.function(0x1180, named(0x1180, 4, kOne, {}));
    t.text(kZero, "zero's text").text(kOne, "one's text").text(kMoved, text);
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"a word", "JOIN", 0x1080},
    {"seven characters", "LATERAL", 0x1080},
    {"eight characters", "ANY_JOIN", 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row.text), build(true, row.text));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1080), row.expected);
  }
}

TEST(FunctionMatch, TheOneFunctionRightBetweenMatchedNeighboursIsPlacedWhenItsSizeIsAlike) {
  // Nothing calls the middle function, and it changed: what says where it
  // went is its slot between two neighbours placed by their texts, with no
  // function between them but it, and a size like its old one.
  struct Row {
    const char* what;
    std::uint8_t mov_count;  // of the new build's middle function (6 in the old)
    std::uint32_t expected;
  };
  constexpr std::uint32_t kBefore = 0x4100, kAfter = 0x4120;
  auto build = [&](bool next, std::uint8_t count) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kBefore, {}));
    Code c(0x1080);
    c.raw({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
    for (std::uint8_t k = 0; k < (next ? count : 6); ++k)
      c.raw({0xB8, static_cast<std::uint8_t>(next ? 9 : 8), k, 0x00, 0x00});  // mov eax, imm32
    t.function(0x1080, c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes);          // add rsp, 28h; ret
    t.function(0x1100, named(0x1100, 2, kAfter, {}));
    t.text(kBefore, "the one before").text(kAfter, "the one after");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"changed, its size alike", 7, 0x1080},
    {"changed, its size unlike", 16, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, 0), build(true, row.mov_count));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1100), 0x1100u);
    EXPECT_EQ(r.of(0x1080), row.expected);
  }
}

TEST(FunctionMatch, ASmallFunctionsSlotDoesNotHoldAgainstItsOldCodeFoundElsewhere) {
  // An accessor changed (a field moved) and sits alone between two matched
  // neighbours, of a like size. When its old code is unique elsewhere in
  // NEW (the linker had folded it into another function's copy, which now
  // stands on its own), its slot alone does not place it.
  struct Row {
    const char* what;
    bool old_code_elsewhere;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kBefore = 0x4100, kAfter = 0x4120, kElsewhere = 0x1300;
  auto build = [&](bool next, bool elsewhere) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kBefore, {}));
    t.function(0x1080, {0x48, 0x8B, 0x81, next ? std::uint8_t{0xB8} : std::uint8_t{0xB0}, 0x00,
                        0x00, 0x00, 0xC3});  // mov rax, [rcx+0B0h or 0B8h]; ret
    t.function(0x1100, named(0x1100, 2, kAfter, {}));
    t.function(0x1200, big(0x1200, 3));
    if (next && elsewhere)
      t.function(kElsewhere,
                 {0x48, 0x8B, 0x81, 0xB0, 0x00, 0x00, 0x00, 0xC3});  // mov rax, [rcx+0B0h]; ret
    t.text(kBefore, "the one before").text(kAfter, "the one after");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"its old code nowhere else", false, 0x1080},
    {"its old code elsewhere in NEW", true, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row.old_code_elsewhere), build(true, row.old_code_elsewhere));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1080), row.expected);
  }
}

TEST(FunctionMatch, ChangedCodeThatAFunctionMatchedToNoneWrapsIsRefused) {
  // `f`'s body moved, with its text and its callee, into a new function at
  // its place (an overload taking one more parameter); the old entry is now
  // a wrapper calling it, right after it or elsewhere. Which of the two is f
  // the changed code cannot say: f is refused, unless its signature matches
  // once in each build there (its entry took no new parameter). A larger
  // caller elsewhere is no wrapper.
  struct Row {
    const char* what;
    std::uint32_t wrapper;  // where NEW has it, or 0
    bool large, hint;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kBody = 0x4140, kCallee = 0x4160;
  constexpr std::uint32_t kF = 0x1080, kBeside = 0x10C0, kElsewhere = 0x1280, kTarget = 0x1200;
  auto build = [&](bool next, const Row& row) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {}));
    t.function(kF, named(kF, next ? 0x21 : 0x20, kBody, {kTarget}));
    if (next && row.wrapper != 0) {
      Code c(row.wrapper);
      c.raw({0x48, 0x83, 0xEC, 0x28}).call(kF);  // sub rsp, 28h; call f
      for (std::uint8_t k = 0; row.large && k < 6; ++k)
        c.raw({0xB8, 9, k, 0, 0});                                           // mov eax, imm32
      t.function(row.wrapper, c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes);  // add rsp, 28h; ret
    }
    t.function(0x1100, named(0x1100, 3, kOne, {}));
    t.function(kTarget, named(kTarget, 4, kCallee, {}));
    t.text(kZero, "zero's text").text(kOne, "one's text");
    t.text(kBody, "the body's text").text(kCallee, "the callee's text");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"no wrapper", 0, false, false, kF},
    {"a wrapper right after it", kBeside, false, false, 0},
    {"a small wrapper elsewhere", kElsewhere, false, false, 0},
    {"a larger caller elsewhere", kElsewhere, true, false, kF},
    {"a wrapper, and the signature matches there", kBeside, false, true, kF},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row),
                    row.hint ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kF, kF}}
                             : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
    EXPECT_EQ(r.of(kTarget), kTarget);
    EXPECT_EQ(r.of(kF), row.expected);
  }
}

TEST(FunctionMatch, ACallOfAHelperManyCallChangedInChangedCodeSaysNothing) {
  // `f` changed: in NEW it no longer calls `helper` (it has it inline now),
  // or calls it at another call. Its unchanged caller and its other callee
  // (or slot) place it, and the helper stays matched, when many functions
  // call the helper (one more or less inlining it tells no function from
  // another), or when the helper is small (any caller may have it inline);
  // when few call a large one, the dropped call refuses f.
  struct Row {
    const char* what;
    std::uint32_t others;  // other callers of the helper, in both builds
    bool another;          // f calls the helper at another call in NEW
    bool small;            // the helper is under kSmallFunctionBytes
    std::uint32_t expected;
  };
  constexpr std::uint32_t kZero = 0x4100, kOne = 0x4120, kHelper = 0x1180, kOwn = 0x3800;
  auto build = [&](bool next, const Row& row) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, kZero, {0x1080}));
    if (row.another)  // f, calling a function of its build only and the helper
      t.function(0x1080, next ? named(0x1080, 0x21, 0, {kOwn, kHelper})
                              : named(0x1080, 0x20, 0, {kHelper, kOwn}));
    else  // f
      t.function(0x1080, next ? named(0x1080, 0x21, 0, {0x1100})
                              : named(0x1080, 0x20, 0, {kHelper, 0x1100}));
    t.function(0x1100, named(0x1100, 3, kOne, {}));
    t.function(kHelper, row.small ? accessor(0x48) : big(kHelper, 9));
    for (std::uint32_t k = 0; k < row.others; ++k) {
      const std::uint32_t at = 0x1200 + 0x80 * k;
      t.function(at, big(at, static_cast<std::uint8_t>(0x40 + k), kHelper));
    }
    if (row.another) t.function(kOwn, big(kOwn, next ? 0x78 : 0x77));
    t.text(kZero, "zero's text").text(kOne, "one's text");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"many call the helper", 40, false, false, 0x1080},
    {"many call the helper, f at another call", 40, true, false, 0x1080},
    {"few call the helper", 3, false, false, 0},
    {"few call the helper, a small one", 3, false, true, 0x1080},
    {"few call the helper, a small one, f at another call", 3, true, true, 0x1080},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1080), row.expected);
    EXPECT_EQ(r.of(kHelper), kHelper);
  }
}

TEST(FunctionMatch, OfPairsThatContradictEachOtherTheWeakerGoFirstAndTheRestAreAskedAgain) {
  // `c` changed: in NEW it no longer calls `t` and `e` (it has them inline
  // now, say). In the first round all three are taken, by their callers,
  // callees, texts and layout slots; then each contradicts another (c's
  // counterpart calls neither t's nor e's). The weakest, e, goes first; then
  // c, which t still contradicts; t holds. Asked again without c, e holds.
  constexpr std::uint32_t kZero = 0x4100, kEcho = 0x4120, kTango = 0x4140, kOne = 0x4160,
                          kTwo = 0x4180, kThree = 0x41A0;
  auto build = [&](bool next) {
    TestImage t;
    const std::uint8_t bump = next ? 0x10 : 0;
    t.function(0x1000, named(0x1000, 1, kZero, {0x1080}));
    if (next)
      t.function(0x1080, named(0x1080, 0x50, 0, {0x1200}));  // c
    else
      t.function(0x1080, named(0x1080, 0x30, 0, {0x1180, 0x1200, 0x1100}));
    t.function(0x1100, named(0x1100, static_cast<std::uint8_t>(0x40 + bump), kEcho, {0x1200}));
    t.function(0x1180, named(0x1180, static_cast<std::uint8_t>(7 + bump), kTango,
                             {0x1200, 0x1280, 0x1300}));  // t
    t.function(0x1200, named(0x1200, 3, kOne, {}));
    t.function(0x1280, named(0x1280, 2, kTwo, {}));
    t.function(0x1300, named(0x1300, 4, kThree, {0x1080}));
    t.text(kZero, "zero's text").text(kEcho, "echo's text").text(kTango, "tango's text");
    t.text(kOne, "one's text").text(kTwo, "two's text").text(kThree, "three's text");
    return t;
  };
  const Matched r(build(false), build(true));
  EXPECT_EQ(r.of(0x1000), 0x1000u);
  EXPECT_EQ(r.of(0x1180), 0x1180u);  // t
  EXPECT_EQ(r.of(0x1100), 0x1100u);  // e
  EXPECT_EQ(r.of(0x1080), 0u);       // c
}

TEST(FunctionMatch, SmallSharedCodeIsNotPlacedByItsLayoutSlotAlone) {
  // Accessors of one code, nothing calling them, each right between two
  // functions that changed and that texts place: the slot is the only thing
  // that says which is which, and it does not place them. A large function
  // of unique code there is placed by its code and the slot.
  struct Row {
    const char* what;
    bool small;
    std::uint32_t expected;
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    const std::uint8_t bump = next ? 0x10 : 0;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t at = 0x1000 + 0x100 * k;
      t.function(at, named(at, static_cast<std::uint8_t>(1 + k + bump), 0x4100 + 0x20 * k, {}));
      if (k < 2)
        t.function(at + 0x80,
                   row.small ? accessor(0x10) : big(at + 0x80, static_cast<std::uint8_t>(8 + k)));
    }
    t.text(0x4100, "zero's text").text(0x4120, "one's text").text(0x4140, "two's text");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"small, of one code", true, 0},
    {"large, of its own code", false, 0x1080},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1100), 0x1100u);
    EXPECT_EQ(r.of(0x1080), row.expected);
    EXPECT_EQ(r.of(0x1180), row.expected == 0 ? 0u : 0x1180u);
  }
}

TEST(FunctionMatch, TwoAcceptableCandidatesOfEqualWeightPlaceNeither) {
  // One small function in NEW between two that texts place; in OLD two
  // between them: the first has its code and sits right after the one
  // before, the second has a signature matching once in each build there
  // and sits right before the one after. Each claims it as strongly as the
  // other: neither is placed.
  constexpr std::uint32_t kFirst = 0x1080, kSecond = 0x10C0;
  auto build = [](bool next) {
    TestImage t;
    t.function(0x1000, named(0x1000, 1, 0x4100, {}));
    t.function(kFirst, accessor(0x10));
    if (!next) t.function(kSecond, accessor(0x28));
    t.function(0x1100, named(0x1100, 2, 0x4120, {}));
    t.text(0x4100, "zero's text").text(0x4120, "one's text");
    return t;
  };
  const Matched r(build(false), build(true), {{kSecond, kFirst}});
  EXPECT_EQ(r.of(0x1000), 0x1000u);
  EXPECT_EQ(r.of(0x1100), 0x1100u);
  EXPECT_EQ(r.of(kFirst), 0u);
  EXPECT_EQ(r.of(kSecond), 0u);
}

// A constructor storing its class's table: lea rax, [rip+table];
// mov [rcx], rax; mov rax, rcx; ret. Every class's has this code.
std::vector<std::uint8_t> constructor(std::uint32_t at, std::uint32_t table) {
  Code c(at);
  c.raw({0x48, 0x8D, 0x05}).rel32(table);  // lea rax, [rip+table]
  c.raw({0x48, 0x89, 0x01});               // mov [rcx], rax
  c.raw({0x48, 0x8B, 0xC1});               // mov rax, rcx
  return c.raw({0xC3}).bytes;              // ret
}

TEST(FunctionMatch, SmallSharedCodeIsPlacedByTheTableOnlyItReferences) {
  // Two constructors of one code right between functions that changed and
  // that texts place, each storing its class's table; NEW puts the tables the other way round.
  // A table is told by what its pointers point to (matched functions, a
  // class's name): that, and the equal code, place each. Tables holding
  // the same matched function tell nothing.
  struct Row {
    const char* what;
    bool names;     // the tables point to texts, not to methods
    bool same;      // both tables point to the same
    bool expected;  // each constructor placed at its own
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    const std::uint32_t first = next ? 0x4240 : 0x4200, second = next ? 0x4200 : 0x4240;
    const std::uint8_t bump = next ? 0x10 : 0;  // the functions around them changed
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t at = 0x1000 + 0x100 * k;
      t.function(at, named(at, static_cast<std::uint8_t>(1 + k + bump), 0x4100 + 0x20 * k, {}));
    }
    t.text(0x4100, "zero's text").text(0x4120, "one's text").text(0x4140, "two's text");
    t.text(0x4160, "three's text").text(0x4180, "wxFirst").text(0x41A0, "wxSecond");
    t.function(0x1080, constructor(0x1080, first)).function(0x1180, constructor(0x1180, second));
    t.pointer(first, row.names ? 0x4180 : 0x1000);
    t.pointer(second, row.names ? (row.same ? 0x4180 : 0x41A0) : (row.same ? 0x1000 : 0x1200));
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"tables of methods", false, false, true},
    {"records naming classes", true, false, true},
    {"tables of one method", false, true, false},
    {"records of one name", true, true, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1200), 0x1200u);
    EXPECT_EQ(r.of(0x1080), row.expected ? 0x1080u : 0u);
    EXPECT_EQ(r.of(0x1180), row.expected ? 0x1180u : 0u);
  }
}

// A getter of a class's record: lea rax, [rip+record]; ret.
std::vector<std::uint8_t> getter(std::uint32_t at, std::uint32_t record) {
  Code c(at);
  c.raw({0x48, 0x8D, 0x05}).rel32(record);  // lea rax, [rip+record]
  return c.raw({0xC3}).bytes;               // ret
}
// The code initializing a class's record with its name: long enough for
// its code to count; lea rcx, [rip+name]; lea rdx, [rip+record].
std::vector<std::uint8_t> initializer(std::uint32_t at, std::uint8_t id, std::uint32_t name,
                                      std::uint32_t record) {
  Code c(at);
  c.raw({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
  tag(c, id);
  c.lea_rcx(name);                                                        // lea rcx, [rip+name]
  c.raw({0x48, 0x8D, 0x15}).rel32(record);                                // lea rdx, [rip+record]
  for (std::uint8_t k = 0; k < 4; ++k) c.raw({0xB8, id, k, 0x00, 0x00});  // mov eax, imm32
  return c.raw({0x48, 0x83, 0xC4, 0x28, 0xC3}).bytes;                     // add rsp, 28h; ret
}

TEST(FunctionMatch, SmallSharedCodeIsPlacedByTheDatumThatMatchedCodeReferencesWithIt) {
  // Two getters of one code right between functions that changed and that
  // texts place, each returning its class's record, which the file leaves
  // zero (code fills it in); NEW puts the records the other way round. The
  // code initializing each, equal in both builds and placed by its text,
  // says which record is which: that, and the equal code, place each
  // getter. An initializer whose code changed says nothing.
  struct Row {
    const char* what;
    bool changed;  // the initializers' code changed
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    const std::uint32_t first = next ? 0x4340 : 0x4300, second = next ? 0x4300 : 0x4340;
    const std::uint8_t bump = next ? 0x10 : 0;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t at = 0x1000 + 0x100 * k;
      t.function(at, named(at, static_cast<std::uint8_t>(1 + k + bump), 0x4100 + 0x20 * k, {}));
    }
    t.text(0x4100, "zero's text").text(0x4120, "one's text").text(0x4140, "two's text");
    t.text(0x4180, "wxFirst").text(0x41A0, "wxSecond");
    t.function(0x1080, getter(0x1080, first)).function(0x1180, getter(0x1180, second));
    const std::uint8_t again = next && row.changed ? 0x20 : 0;
    t.function(0x1300, initializer(0x1300, static_cast<std::uint8_t>(7 + again), 0x4180, first));
    t.function(0x1380, initializer(0x1380, static_cast<std::uint8_t>(8 + again), 0x41A0, second));
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"initializers of equal code", false},
    {"initializers that changed", true},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1300), 0x1300u);
    EXPECT_EQ(r.of(0x1380), 0x1380u);
    EXPECT_EQ(r.of(0x1080), row.changed ? 0u : 0x1080u);
    EXPECT_EQ(r.of(0x1180), row.changed ? 0u : 0x1180u);
  }
}

TEST(FunctionMatch, ChangedCodeInItsSlotIsPlacedByACallNoOtherOfItsRunMakes) {
  // Two functions that changed, side by side between two that texts place;
  // each calls a helper of its own. In its layout slot, the one function
  // of the run calling that helper, in both builds: the call tells it from
  // its neighbour. When both call the one helper, nothing does; nor on a
  // start only decoding suggests (no exception table entry, nothing
  // reaching it: found in a gap past the fill).
  struct Row {
    const char* what;
    bool one_helper;
    bool gap;  // NEW has neither in its exception table
    bool expected;
  };
  auto build = [](bool next, const Row& row) {
    TestImage t;
    const std::uint8_t bump = next ? 0x10 : 0;
    t.function(0x1000, named(0x1000, static_cast<std::uint8_t>(1 + bump), 0x4100, {}));
    const auto first = big(0x1080, static_cast<std::uint8_t>(10 + bump), 0x1300);
    const auto second =
        big(0x1100, static_cast<std::uint8_t>(11 + bump), row.one_helper ? 0x1300 : 0x1380);
    if (next && row.gap) {
      t.bytes(0x1080, first).bytes(0x1100, second);
    } else {
      t.function(0x1080, first).function(0x1100, second);
    }
    t.function(0x1180, named(0x1180, static_cast<std::uint8_t>(2 + bump), 0x4120, {}));
    t.function(0x1300, named(0x1300, 3, 0x4140, {})).function(0x1380, named(0x1380, 4, 0x4160, {}));
    t.text(0x4100, "zero's text").text(0x4120, "one's text");
    t.text(0x4140, "two's text").text(0x4160, "three's text");
    return t;
  };
  // clang-format off
  const Row rows[] = {
    {"a helper each", false, false, true},
    {"one helper for both", true, false, false},
    {"a start in a gap", false, true, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Matched r(build(false, row), build(true, row));
    EXPECT_EQ(r.of(0x1000), 0x1000u);
    EXPECT_EQ(r.of(0x1180), 0x1180u);
    EXPECT_EQ(r.of(0x1300), 0x1300u);
    EXPECT_EQ(r.of(0x1080), row.expected ? 0x1080u : 0u);
    EXPECT_EQ(r.of(0x1100), row.expected ? 0x1100u : 0u);
  }
}

}  // namespace
}  // namespace sigmake
