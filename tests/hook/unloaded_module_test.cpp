// The engine when a hooked function's module is unloaded: the entry is gone,
// and no call may read it; each answers a status and the engine goes on.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hook/inline_hook.h"
#include "os/testing/code_page.h"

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

// The DLL's function `name`: unloadable_increment (its entry rewritten with
// the other threads held) or unloadable_padded_increment (switched).
Loaded load(const char* name = "unloadable_increment") {
  HMODULE module = LoadLibraryW(L"unloadable.dll");
  if (module == nullptr) return {nullptr, nullptr};
  return {module, reinterpret_cast<Unary>(reinterpret_cast<void*>(GetProcAddress(module, name)))};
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

// The module unloaded and loaded again at the same address: the entry holds
// its original bytes again, nothing of the hook. Every call either hooks the
// new copy or answers an error; a call that answers MH_OK leaves the target
// hooked or not, as it says.
TEST(UnloadedModule, AModuleLoadedAgainAtTheSameAddressIsHookedAfreshOrTheCallFails) {
  enum class Then { disable_enable, remove_create_enable, enable, uninitialize };
  struct Row {
    const char* name;
    bool enabled_at_unload;
    bool covered;  // another hook's jump written over ours, and ours disabled under it
    Then then;
  };
  const Row rows[] = {
      {"enabled: disable, enable", true, false, Then::disable_enable},
      {"enabled: remove, create, enable", true, false, Then::remove_create_enable},
      {"enabled: enable", true, false, Then::enable},
      {"enabled: uninitialise", true, false, Then::uninitialize},
      {"disabled: enable", false, false, Then::enable},
      {"disabled under another hook: enable", false, true, Then::enable},
  };
  for (const char* function : {"unloadable_increment", "unloadable_padded_increment"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(function) + ", " + row.name);
      const Loaded dll = load(function);
      ASSERT_NE(dll.f, nullptr);
      void* const t = reinterpret_cast<void*>(dll.f);
      ASSERT_EQ(MH_Initialize(), MH_OK);
      ASSERT_EQ(
          MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
          MH_OK);
      ASSERT_EQ(MH_EnableHook(t), MH_OK);
      EXPECT_EQ(dll.f(1), 102u);
      if (row.covered) {
        static constexpr std::uint8_t kOtherJump[] = {0xE9, 0x00, 0x00, 0x00, 0x00};  // jmp $+5
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(t, sizeof kOtherJump, PAGE_EXECUTE_READWRITE, &old));
        std::memcpy(t, kOtherJump, sizeof kOtherJump);
        ASSERT_TRUE(VirtualProtect(t, sizeof kOtherJump, old, &old));
      }
      if (!row.enabled_at_unload) {
        ASSERT_EQ(MH_DisableHook(t), MH_OK);
      }
      ASSERT_TRUE(FreeLibrary(dll.module));
      ASSERT_TRUE(unmapped(t));
      const Loaded again = load(function);
      ASSERT_EQ(again.f, dll.f);  // else the test shows nothing
      bool hooked = false;
      switch (row.then) {
        case Then::disable_enable:
          EXPECT_EQ(MH_DisableHook(t), MH_OK);
          EXPECT_EQ(again.f(1), 2u);
          hooked = MH_EnableHook(t) == MH_OK;
          EXPECT_TRUE(hooked);
          break;
        case Then::remove_create_enable:
          EXPECT_EQ(MH_RemoveHook(t), MH_OK);
          EXPECT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&detour),
                                  reinterpret_cast<void**>(&trampoline)),
                    MH_OK);
          hooked = MH_EnableHook(t) == MH_OK;
          EXPECT_TRUE(hooked);
          break;
        case Then::enable:
          hooked = MH_EnableHook(t) == MH_OK;
          EXPECT_EQ(hooked, !row.enabled_at_unload);
          break;
        case Then::uninitialize:
          break;
      }
      EXPECT_EQ(again.f(1), hooked ? 102u : 2u);
      EXPECT_EQ(MH_Uninitialize(), MH_OK);
      EXPECT_EQ(again.f(1), 2u);
      EXPECT_TRUE(FreeLibrary(again.module));
    }
  }
}

// ---------------------------------------------------------------------------
// An entry whose page has no access for a moment is not an unloaded module:
// the call answers an error, and the hook, its slot and the padding's jump
// stay as they were.

using os::testing::CodePage;

const CodePage::Bytes kIncrement = {
    0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
    0xC3,                    // ret
};

// The function at `offset` of its own page: at the page's start (rewritten
// with the other threads held) or after int3 padding (switched).
CodePage::Bytes laid_at(std::size_t offset) {
  CodePage::Bytes bytes(offset + kIncrement.size() + 0x40, 0xCC);
  std::copy(kIncrement.begin(), kIncrement.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

bool executable(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(p, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT) return false;
  if ((mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  return (mbi.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Where a jmp rel32 or jmp rel8 at `at` goes, or null for anything else.
const std::uint8_t* jump_from(const std::uint8_t* at) {
  if (at[0] == 0xEB) return at + 2 + static_cast<std::int8_t>(at[1]);
  if (at[0] != 0xE9) return nullptr;
  std::int32_t rel = 0;
  std::memcpy(&rel, at + 1, sizeof rel);
  return at + 5 + rel;
}

// Whether every jump from the entry, and from the padding's jump before it
// when there is padding, leads into executable memory (the relay of a slot);
// the relay itself jumps on to a detour or a trampoline.
bool jumps_lead_into_code(const std::uint8_t* entry, bool padded) {
  for (const std::uint8_t* at : {entry, padded ? entry - 5 : entry}) {
    for (const std::uint8_t* to = jump_from(at); to != nullptr; to = jump_from(to)) {
      if (!executable(to)) return false;
    }
  }
  return true;
}

Unary other_trampoline;
std::uint64_t other_detour(std::uint64_t x) {
  return other_trampoline(x) + 10;
}

TEST(UnloadedModule, AnEntryWithoutAccessForAMomentKeepsItsHookSlotAndPadding) {
  enum class During { disable, remove, uninitialize, remove_disabled };
  struct Row {
    const char* name;
    During call;
    MH_STATUS expected;
    std::uint64_t after;  // what the target answers once it has its access back
  };
  const Row rows[] = {
      {"disable", During::disable, MH_ERROR_MEMORY_PROTECT, 102},
      {"remove", During::remove, MH_ERROR_MEMORY_PROTECT, 102},
      {"uninitialise", During::uninitialize, MH_ERROR_MEMORY_PROTECT, 2},
      {"a freeze after a disabled hook's removal", During::remove_disabled, MH_OK, 2},
  };
  // Another hook whose enables and disables hold the other threads, and so sweep.
  const CodePage other_code(kIncrement);
  void* const other = other_code.at();
  for (const std::size_t offset : {std::size_t{0}, std::size_t{0x40}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(offset == 0 ? "frozen entry, " : "switched entry, ") + row.name);
      const CodePage code(laid_at(offset));
      auto* const t = code.at(offset);
      const auto f = code.fn<Unary>(offset);
      ASSERT_EQ(MH_Initialize(), MH_OK);
      ASSERT_EQ(MH_CreateHook(other, reinterpret_cast<void*>(&other_detour),
                              reinterpret_cast<void**>(&other_trampoline)),
                MH_OK);
      ASSERT_EQ(
          MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
          MH_OK);
      ASSERT_EQ(MH_EnableHook(t), MH_OK);
      EXPECT_EQ(f(1), 102u);
      if (row.call == During::remove_disabled) {
        ASSERT_EQ(MH_DisableHook(t), MH_OK);
      }

      DWORD old = 0;
      ASSERT_TRUE(VirtualProtect(code.at(), code.size(), PAGE_NOACCESS, &old));
      switch (row.call) {
        case During::disable:
          EXPECT_EQ(MH_DisableHook(t), row.expected);
          break;
        case During::remove:
        case During::remove_disabled:
          EXPECT_EQ(MH_RemoveHook(t), row.expected);
          break;
        case During::uninitialize:
          EXPECT_EQ(MH_Uninitialize(), row.expected);
          break;
      }
      if (row.call != During::uninitialize) {
        // A freeze that sweeps removed slots and puts padding back.
        EXPECT_EQ(MH_EnableHook(other), MH_OK);
        EXPECT_EQ(MH_DisableHook(other), MH_OK);
      }
      ASSERT_TRUE(VirtualProtect(code.at(), code.size(), old, &old));
      ASSERT_TRUE(jumps_lead_into_code(t, offset != 0));
      EXPECT_EQ(f(1), row.after);
      if (row.call != During::uninitialize) {
        EXPECT_EQ(MH_Uninitialize(), MH_OK);
        EXPECT_EQ(f(1), 2u);
      }
      ASSERT_TRUE(jumps_lead_into_code(t, offset != 0));
    }
  }
}

}  // namespace
