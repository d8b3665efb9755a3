// The engine when a hooked function's module is unloaded: the entry is gone,
// and no call may read it; each answers a status and the engine goes on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hook/inline_hook.h"

namespace {

using Unary = std::uint64_t (*)(std::uint64_t);

// Shared by every hook in the test: each MH_CreateHook call overwrites it, so only the newest
// hook's detour may run.
Unary trampoline;
std::uint64_t detour(std::uint64_t x) {
  return trampoline(x) + 100;
}

enum class Call { enable, disable, remove, uninitialize };

struct Step {
  Call call;
  MH_STATUS expected;
};

struct Case {
  const char* name;
  // True frees the module while the entry still carries the jump; false disables the hook first.
  bool enabled_at_unload;
  std::vector<Step> after_unload;
};

// The target is ignored for uninitialize, which acts on the whole engine.
MH_STATUS run(Call call, void* target) {
  switch (call) {
    case Call::enable:
      return MH_EnableHook(target);
    case Call::disable:
      return MH_DisableHook(target);
    case Call::remove:
      return MH_RemoveHook(target);
    case Call::uninitialize:
      return MH_Uninitialize();
  }
  return MH_OK;
}

struct Loaded {
  HMODULE module;
  Unary f;
};

Loaded load() {
  HMODULE module = LoadLibraryW(L"unloadable.dll");
  if (module == nullptr) return {nullptr, nullptr};
  return {module, reinterpret_cast<Unary>(
                      reinterpret_cast<void*>(GetProcAddress(module, "unloadable_increment")))};
}

// A failed query counts as unmapped too. The address is only queried, never read, since reading a
// freed page would fault.
bool unmapped(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  return VirtualQuery(p, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT;
}

TEST(UnloadedModule, CallsOnAHookWhoseModuleWasUnloadedAnswerAndTheEngineGoesOn) {
  const MH_STATUS gone = MH_ERROR_MEMORY_PROTECT;
  // An enabled hook has an entry to restore, so the first remove or uninitialize meets the missing
  // memory. After a failed remove, uninitialize is expected to succeed: the hook is already
  // forgotten. A disabled hook needs no restoring, so its remove succeeds. Each list ends with
  // uninitialize because the engine is initialized again below.
  const Case cases[] = {
      {"disable, remove, uninitialise",
       true,
       {{Call::disable, gone}, {Call::remove, gone}, {Call::uninitialize, MH_OK}}},
      {"remove, uninitialise", true, {{Call::remove, gone}, {Call::uninitialize, MH_OK}}},
      {"uninitialise", true, {{Call::uninitialize, gone}}},
      {"disabled: enable, remove, uninitialise",
       false,
       {{Call::enable, gone}, {Call::remove, MH_OK}, {Call::uninitialize, MH_OK}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded dll = load();
    ASSERT_NE(dll.f, nullptr);
    void* const t = reinterpret_cast<void*>(dll.f);
    ASSERT_EQ(MH_Initialize(), MH_OK);
    ASSERT_EQ(
        MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
        MH_OK);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    // The function gives 1 + 1 = 2 and the detour adds 100.
    EXPECT_EQ(dll.f(1), 102u);
    if (!c.enabled_at_unload) {
      ASSERT_EQ(MH_DisableHook(t), MH_OK);
    }
    ASSERT_TRUE(FreeLibrary(dll.module));
    ASSERT_TRUE(unmapped(t));  // else the test shows nothing
    for (const Step& step : c.after_unload) {
      EXPECT_EQ(run(step.call, t), step.expected) << static_cast<int>(step.call);
    }

    // Nothing of the old hook is left: the module loaded again is hooked afresh.
    const Loaded again = load();
    ASSERT_NE(again.f, nullptr);
    void* const u = reinterpret_cast<void*>(again.f);
    // MH_OK here shows that the engine did shut down, even in the case where MH_Uninitialize
    // answered an error.
    ASSERT_EQ(MH_Initialize(), MH_OK);
    EXPECT_EQ(
        MH_CreateHook(u, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
        MH_OK);
    EXPECT_EQ(MH_EnableHook(u), MH_OK);
    EXPECT_EQ(again.f(1), 102u);
    // The hook is still enabled, so this call must restore the entry while the module is loaded;
    // the plain result 2 below confirms it.
    EXPECT_EQ(MH_Uninitialize(), MH_OK);
    EXPECT_EQ(again.f(1), 2u);
    FreeLibrary(again.module);
  }
}

}  // namespace
