/*
 * These tests drive the double through the MH_* functions and inspect it through engine(),
 * covering scripted answers, transcript naming and the order in which trampolines are handed out.
 * All of them share one double, so each begins with a reset to shed the hooks, scripts and names
 * of the test before.
 */
#include "hook/testing/engine_double.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/inline_hook.h"
#include "hook/testing/mh_double.h"
#include "os/testing/code_page.h"

namespace {

using hook::testing::engine;
using hook::testing::Op;
using Lines = std::vector<std::string>;

// Two functions that can be hooked and a detour, in one page.
const os::testing::CodePage code({
    0xC3,  // ret (the first function)
    0xC3,  // ret (the second function)
    0xC3,  // ret (the detour)
});

void* first() {
  return code.at(0);
}
void* second() {
  return code.at(1);
}
void* detour() {
  return code.at(2);
}

TEST(EngineDouble, ScriptedAnswerComesAtItsCallAndChangesNothing) {
  engine().reset();
  ASSERT_EQ(MH_Initialize(), MH_OK);
  engine().script(Op::create, MH_ERROR_MEMORY_ALLOC);
  void* original = nullptr;
  EXPECT_EQ(MH_CreateHook(first(), detour(), &original), MH_ERROR_MEMORY_ALLOC);
  EXPECT_EQ(original, nullptr);
  EXPECT_FALSE(engine().hook_exists(first()));

  ASSERT_EQ(MH_CreateHook(first(), detour(), &original), MH_OK);
  EXPECT_NE(original, nullptr);
  // Set before any enable, so it counts from zero: the first enable below succeeds, the disable
  // has its own count, and the second enable gets the scripted error.
  engine().script(Op::enable, MH_ERROR_MEMORY_PROTECT, 2);
  EXPECT_EQ(MH_EnableHook(first()), MH_OK);
  EXPECT_EQ(MH_DisableHook(first()), MH_OK);
  EXPECT_EQ(MH_EnableHook(first()), MH_ERROR_MEMORY_PROTECT);
  EXPECT_FALSE(engine().hook_enabled(first()));
  EXPECT_EQ(engine().active_detour(first()), nullptr);
  // The third enable finds the script used up, and succeeds because the scripted failure left the
  // hook disabled.
  EXPECT_EQ(MH_EnableHook(first()), MH_OK);
  EXPECT_EQ(engine().active_detour(first()), detour());
}

TEST(EngineDouble, TranscriptNamesWhatTheTestNamed) {
  engine().reset();
  // The region spans offsets 0 and 1 only; the detour at offset 2 lies outside it and needs its
  // own name.
  engine().name_region(code.at(), 2, "image");
  engine().name(detour(), "detour");
  void* trampoline = nullptr;
  // The transcript shows the address passed as original, not what is stored there, so the
  // variable's own address is named.
  engine().name(&trampoline, "&trampoline");

  EXPECT_EQ(MH_CreateHook(second(), detour(), &trampoline), MH_ERROR_NOT_INITIALIZED);
  MH_Initialize();
  MH_CreateHook(second(), detour(), &trampoline);
  MH_CreateHook(second(), nullptr, nullptr);  // "already created" comes first
  MH_EnableHook(second());
  MH_Uninitialize();
  EXPECT_EQ(
      engine().transcript(),
      (Lines{"MH_CreateHook(image+1, detour, &trampoline) -> MH_ERROR_NOT_INITIALIZED",
             "MH_Initialize() -> MH_OK", "MH_CreateHook(image+1, detour, &trampoline) -> MH_OK",
             "MH_CreateHook(image+1, null, null) -> MH_ERROR_ALREADY_CREATED",
             "MH_EnableHook(image+1) -> MH_OK", "MH_Uninitialize() -> MH_OK"}));
  EXPECT_STREQ(MH_StatusToString(MH_ERROR_NOT_EXECUTABLE), "MH_ERROR_NOT_EXECUTABLE");
}

TEST(EngineDouble, HandsOutTheSetTrampolinesInTurnAndKeepsPresetHooks) {
  engine().reset();
  int a = 0;
  int b = 0;
  engine().set_trampolines({&a, &b});
  engine().preset_hook(first(), detour(), true);
  EXPECT_TRUE(engine().initialized());
  EXPECT_TRUE(engine().transcript().empty());
  EXPECT_EQ(engine().active_detour(first()), detour());

  void* original = nullptr;
  // A refused creation draws no trampoline, which is why the next one still gets the first of the
  // set.
  EXPECT_EQ(MH_CreateHook(first(), detour(), &original), MH_ERROR_ALREADY_CREATED);
  EXPECT_EQ(original, nullptr);
  EXPECT_EQ(MH_CreateHook(second(), detour(), &original), MH_OK);
  EXPECT_EQ(original, &a);
  // Removing a hook does not give its trampoline back: the next creation moves on to b.
  ASSERT_EQ(MH_RemoveHook(second()), MH_OK);
  EXPECT_EQ(MH_CreateHook(second(), detour(), &original), MH_OK);
  EXPECT_EQ(original, &b);
  ASSERT_EQ(MH_RemoveHook(second()), MH_OK);
  // The third successful creation has index 2, and 2 % 2 = 0 leads back to a.
  EXPECT_EQ(MH_CreateHook(second(), detour(), &original), MH_OK);
  EXPECT_EQ(original, &a);
}

}  // namespace
