// The engine over the OS layer whose protection change fails on demand: a
// call that answers an error leaves the entry and the hook as they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hook/inline_hook.h"
#include "hook/patch.h"
#include "hook/x64_decoder.h"
#include "os/testing/code_page.h"
#include "os/testing/protection_faults.h"
#include "os/testing/start_process.h"

namespace {

using os::testing::CodePage;
using Unary = std::uint64_t (*)(std::uint64_t);

Unary trampoline;
std::uint64_t detour(std::uint64_t x) {
  return trampoline(x) + 100;
}

DWORD protection_of(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

TEST(ProtectionFailure, RefusedProtectionRestoreLeavesEntryAndHookAsTheyWere) {
  const CodePage code({
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  });
  void* const t = code.at();
  const auto f = code.fn<Unary>();
  const CodePage::Bytes unhooked = code.bytes(8);
  const DWORD protection = protection_of(t);
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(
      MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
      MH_OK);

  // The page is made writable; putting its protection back is refused once.
  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), unhooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(f(1), 2u);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_DISABLED);

  ASSERT_EQ(MH_EnableHook(t), MH_OK);
  const CodePage::Bytes hooked = code.bytes(8);
  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), hooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(f(1), 102u);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_ENABLED);

  os::testing::fail_protection_changes(1);
  EXPECT_EQ(MH_RemoveHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(f(1), 102u);
  EXPECT_EQ(MH_EnableHook(t), MH_ERROR_ENABLED);  // still created and enabled

  // The page cannot even be made writable: nothing to roll back.
  os::testing::fail_protection_changes(0);
  EXPECT_EQ(MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(code.bytes(8), hooked);
  EXPECT_EQ(MH_RemoveHook(t), MH_OK);
  EXPECT_EQ(code.bytes(8), unhooked);
  EXPECT_EQ(protection_of(t), protection);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
}

// An entry that straddles a page boundary: each of the rewrite's protection
// changes (making the first page writable, the second, putting the second's
// back, the first's) refused in turn, on enable and on disable. The call
// answers an error and leaves both pages' protections and the bytes as they
// were. The two pages differ, so that one page's protection put on the other
// shows too.
TEST(ProtectionFailure, EntryAcrossTwoPagesIsLeftAsItWasWhicheverChangeIsRefused) {
  CodePage::Bytes code_bytes(0x1005, 0xCC);
  const CodePage::Bytes function = {
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1] (its last byte on the second page)
      0xC3,                    // ret
  };
  std::copy(function.begin(), function.end(), code_bytes.begin() + 0xFFD);
  code_bytes[0xFFC] = 0xC3;  // the function before it ends right there: no padding to switch by
  const CodePage code(code_bytes, 0x2000);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code.at(0x1000), 0x1000, PAGE_EXECUTE_READWRITE, &old));
  void* const t = code.at(0xFFD);
  const auto f = code.fn<Unary>(0xFFD);
  const DWORD first = protection_of(code.at(0));
  const DWORD second = protection_of(code.at(0x1000));
  ASSERT_NE(first, second);
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(
      MH_CreateHook(t, reinterpret_cast<void*>(&detour), reinterpret_cast<void**>(&trampoline)),
      MH_OK);
  const CodePage::Bytes unhooked = code.bytes(8, 0xFFD);
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    const CodePage::Bytes as_it_was = code.bytes(8, 0xFFD);
    for (std::size_t refused = 0; refused < 4; ++refused) {
      SCOPED_TRACE(refused);
      os::testing::fail_protection_changes(refused);
      EXPECT_EQ(enable ? MH_EnableHook(t) : MH_DisableHook(t), MH_ERROR_MEMORY_PROTECT);
      EXPECT_EQ(code.bytes(8, 0xFFD), as_it_was);
      EXPECT_EQ(protection_of(code.at(0)), first);
      EXPECT_EQ(protection_of(code.at(0x1000)), second);
      EXPECT_EQ(f(1), enable ? 2u : 102u);
    }
    ASSERT_EQ(enable ? MH_EnableHook(t) : MH_DisableHook(t), MH_OK);
    EXPECT_NE(code.bytes(8, 0xFFD), as_it_was);
  }
  EXPECT_EQ(code.bytes(8, 0xFFD), unhooked);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
}

// ---------------------------------------------------------------------------
// Refusals anywhere in a sequence of calls on two targets

// f(x) = x + 1 and g(x) = x + 2, each with an entry of two instructions.
const CodePage::Bytes kPlusOne = {
    0x48, 0x89, 0xC8,  // mov rax, rcx
    0x48, 0xFF, 0xC0,  // inc rax
    0xC3,              // ret
};
const CodePage::Bytes kPlusTwo = {
    0x48, 0x8D, 0x41, 0x02,  // lea rax, [rcx+2]
    0xC3,                    // ret
};

Unary a_trampoline;
Unary a_second_trampoline;
Unary b_trampoline;
std::uint64_t a_detour(std::uint64_t x) {
  return a_trampoline(x) + 100;
}
std::uint64_t a_second_detour(std::uint64_t x) {
  return a_second_trampoline(x) + 200;
}
std::uint64_t b_detour(std::uint64_t x) {
  return b_trampoline(x) + 100;
}
Unary b_again_trampoline;
std::uint64_t b_again_detour(std::uint64_t x) {
  return b_again_trampoline(x) + 1000;
}

// Heap blocks of many sizes filled with a pattern and freed, so that memory
// the engine gets from the heap holds no zeros by chance.
void dirty_heap() {
  std::vector<void*> blocks;
  for (std::size_t size = 16; size <= (std::size_t{1} << 20); size *= 2) {
    for (int i = 0; i < 4; ++i) {
      void* p = std::malloc(size);
      if (p == nullptr) continue;
      std::memset(p, 0xA5, size);
      blocks.push_back(p);
    }
  }
  for (void* p : blocks) std::free(p);
}

// Whether a hooked or unhooked target answers one of its right results.
bool right_result(std::uint64_t got, std::uint64_t unhooked, bool second_detour) {
  return got == unhooked || got == unhooked + 100 || (second_detour && got == unhooked + 200);
}

// Creates, enables, disables and removes hooks of two targets (a removed
// slot reused by another detour among them), then uninitialises. Checks after
// every call that both targets answer right, at the end that they are
// unhooked unless MH_Uninitialize answered an error, and that the engine
// starts again.
void run_sequence(const char* trace) {
  SCOPED_TRACE(trace);
  const CodePage code_a(kPlusOne);
  const CodePage code_b(kPlusTwo);
  void* const a = code_a.at();
  void* const b = code_b.at();
  const auto fa = code_a.fn<Unary>();
  const auto fb = code_b.fn<Unary>();
  const auto both_right = [&](const char* step) {
    EXPECT_TRUE(right_result(fa(5), 6, true)) << step << ": " << fa(5);
    EXPECT_TRUE(right_result(fb(5), 7, false)) << step << ": " << fb(5);
  };
  const auto to = [](auto* fn) { return reinterpret_cast<void*>(fn); };
  ASSERT_EQ(MH_Initialize(), MH_OK);
  MH_CreateHook(a, to(&a_detour), reinterpret_cast<void**>(&a_trampoline));
  both_right("create a");
  MH_CreateHook(b, to(&b_detour), reinterpret_cast<void**>(&b_trampoline));
  both_right("create b");
  MH_EnableHook(a);
  both_right("enable a");
  MH_EnableHook(b);
  both_right("enable b");
  MH_DisableHook(a);
  both_right("disable a");
  MH_RemoveHook(a);
  both_right("remove a");
  MH_DisableHook(b);  // frees the removed slot for the next create
  both_right("disable b");
  MH_CreateHook(a, to(&a_second_detour), reinterpret_cast<void**>(&a_second_trampoline));
  both_right("create a again");
  MH_EnableHook(a);
  both_right("enable a again");
  MH_EnableHook(b);
  both_right("enable b again");
  MH_RemoveHook(b);
  both_right("remove b");
  const MH_STATUS left = MH_Uninitialize();
  os::testing::fail_protection_changes(0, 0);  // nothing refused from here on
  both_right("uninitialize");
  if (left == MH_OK) {
    EXPECT_EQ(fa(5), 6u);
    EXPECT_EQ(fb(5), 7u);
  }

  // The engine starts again over whatever the entries hold now.
  const std::uint64_t b_now = fb(5);
  ASSERT_EQ(MH_Initialize(), MH_OK);
  EXPECT_EQ(MH_CreateHook(b, to(&b_again_detour), reinterpret_cast<void**>(&b_again_trampoline)),
            MH_OK);
  EXPECT_EQ(MH_EnableHook(b), MH_OK);
  EXPECT_EQ(fb(5), b_now + 1000);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
  EXPECT_EQ(fb(5), b_now);
}

TEST(ProtectionFailure, AnyRefusedChangesInASequenceLeaveBothTargetsRightThroughUninitialize) {
  const std::size_t before = os::testing::protection_changes();
  run_sequence("nothing refused");
  const std::size_t changes = os::testing::protection_changes() - before;
  ASSERT_GT(changes, 10u);
  for (const std::size_t refused : {std::size_t{1}, std::size_t{3}}) {
    for (std::size_t at = 0; at < changes; ++at) {
      dirty_heap();
      os::testing::fail_protection_changes(at, refused);
      const std::string trace = std::to_string(refused) + " refused from change " +
                                std::to_string(at) + " of " + std::to_string(changes);
      run_sequence(trace.c_str());
      if (HasFatalFailure()) return;
    }
  }
}

// Two engine instances, one after the other, over the same two entries: the
// first leaves its jump at an entry (a restore refused at MH_Uninitialize,
// the relay kept in a slot that stays mapped); the second hooks that entry as
// it finds it. Every call must return, and both targets answer right.
struct Sequence {
  const CodePage& code_a;
  const CodePage& code_b;
  std::size_t refused_from;
  bool finished;
};

DWORD WINAPI run_refusing_sequence(void* p) {
  auto& s = *static_cast<Sequence*>(p);
  void* const a = s.code_a.at();
  void* const b = s.code_b.at();
  const auto fa = s.code_a.fn<Unary>();
  const auto fb = s.code_b.fn<Unary>();
  const auto both_right = [&](const char* step) {
    // An earlier instance whose relay could not be sent to its trampoline
    // either keeps its detour in the chain, after the new one's.
    const std::uint64_t got_a = fa(5);
    EXPECT_TRUE(right_result(got_a, 6, true) || got_a == 306) << step << ": " << got_a;
    EXPECT_TRUE(right_result(fb(5), 7, false)) << step << ": " << fb(5);
  };
  const auto to = [](auto* fn) { return reinterpret_cast<void*>(fn); };
  os::testing::fail_protection_changes(s.refused_from, 3);
  EXPECT_EQ(MH_Initialize(), MH_OK);
  MH_CreateHook(a, to(&a_detour), reinterpret_cast<void**>(&a_trampoline));
  MH_CreateHook(b, to(&b_detour), reinterpret_cast<void**>(&b_trampoline));
  both_right("create both");
  MH_EnableHook(a);
  both_right("enable a");
  MH_EnableHook(b);
  both_right("enable b");
  MH_DisableHook(a);
  both_right("disable a");
  MH_RemoveHook(a);
  both_right("remove a");
  MH_CreateHook(a, to(&a_second_detour), reinterpret_cast<void**>(&a_second_trampoline));
  MH_EnableHook(a);
  both_right("create and enable a again");
  MH_DisableHook(a);
  MH_DisableHook(b);
  both_right("disable both");
  MH_EnableHook(a);
  MH_EnableHook(b);
  both_right("enable both");
  MH_Uninitialize();
  os::testing::fail_protection_changes(0, 0);
  MH_Uninitialize();
  both_right("uninitialize");
  s.finished = true;
  return 0;
}

TEST(ProtectionFailure, EngineStartedAgainOverItsEarlierInstancesJumpNeverLoops) {
  const CodePage code_a(kPlusOne);
  const CodePage code_b(kPlusTwo);
  for (const std::size_t refused_from : {std::size_t{18}, std::size_t{19}}) {
    SCOPED_TRACE(refused_from);
    Sequence sequence{code_a, code_b, refused_from, false};
    HANDLE thread = CreateThread(nullptr, 0, &run_refusing_sequence, &sequence, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    if (WaitForSingleObject(thread, 30'000) != WAIT_OBJECT_0) {
      // The engine's lock is held for good: nothing after this could run.
      std::fprintf(stderr, "the sequence refusing changes from %zu has not returned in 30 s\n",
                   refused_from);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
    EXPECT_TRUE(sequence.finished);  // not ended by a fault on its way
  }
}

// An earlier instance's switched hook left at its entry (the 2-byte store
// refused at MH_Uninitialize): the entry's jmp rel8 leads through the padding's
// jump into that instance's relay. The next instance refuses the entry with a
// status rather than building a trampoline that leads back there; calls keep
// going through the chain as it was left.
TEST(ProtectionFailure, EngineStartedAgainOverAnEarlierSwitchedEntryRefusesIt) {
  CodePage::Bytes bytes(0x80, 0xCC);
  std::copy(kPlusTwo.begin(), kPlusTwo.end(), bytes.begin() + 0x40);
  struct Row {
    std::size_t refused;  // the entry's store, then the relay's two changes
    std::uint64_t after;  // what the target answers once the instance is gone
  };
  for (const Row row : {Row{1, 7}, Row{3, 107}}) {
    SCOPED_TRACE(row.refused);
    const CodePage code(bytes);
    void* const t = code.at(0x40);
    const auto f = code.fn<Unary>(0x40);
    ASSERT_EQ(MH_Initialize(), MH_OK);
    ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&b_detour),
                            reinterpret_cast<void**>(&b_trampoline)),
              MH_OK);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    EXPECT_EQ(f(5), 107u);
    os::testing::fail_protection_changes(0, row.refused);
    EXPECT_EQ(MH_Uninitialize(), MH_ERROR_MEMORY_PROTECT);
    os::testing::fail_protection_changes(0, 0);
    EXPECT_EQ(f(5), row.after);

    const Unary trampoline_before = b_trampoline;
    ASSERT_EQ(MH_Initialize(), MH_OK);
    EXPECT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&b_detour),
                            reinterpret_cast<void**>(&b_trampoline)),
              MH_ERROR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(b_trampoline, trampoline_before);
    EXPECT_EQ(f(5), row.after);
    EXPECT_EQ(MH_Uninitialize(), MH_OK);
  }
}

// A hook whose entry cannot be written back at Uninitialize is taken out of
// the chain in the engine's own memory: the entry still jumps there, and from
// there straight to the original code, never to the detour (which lives in a
// module that may be unloaded next).
std::uint64_t counting_calls;
Unary counting_trampoline;
std::uint64_t counting_detour(std::uint64_t x) {
  ++counting_calls;
  return counting_trampoline(x) + 100;
}

TEST(ProtectionFailure, EntryThatCannotBeRestoredAtUninitializeNoLongerReachesTheDetour) {
  const CodePage code(kPlusOne);
  void* const t = code.at();
  const auto f = code.fn<Unary>();
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&counting_detour),
                          reinterpret_cast<void**>(&counting_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(t), MH_OK);
  EXPECT_EQ(f(5), 106u);
  counting_calls = 0;

  os::testing::fail_protection_changes(0);  // the entry's page cannot be made writable
  EXPECT_EQ(MH_Uninitialize(), MH_ERROR_MEMORY_PROTECT);
  EXPECT_NE(code.bytes(kPlusOne.size()), kPlusOne);  // still jumps into the engine's memory
  EXPECT_EQ(f(5), 6u);
  EXPECT_EQ(counting_calls, 0u);

  // The engine starts again and hooks the entry as it is now.
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&counting_detour),
                          reinterpret_cast<void**>(&counting_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(t), MH_OK);
  EXPECT_EQ(f(5), 106u);
  EXPECT_EQ(counting_calls, 1u);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
  EXPECT_EQ(f(5), 6u);
}

// ---------------------------------------------------------------------------
// The whole sweep: one sequence of calls, the refused changes at every
// position of it, in one process and in a fresh process per position. After
// every call each entry's bytes must lead only into executable memory: the
// code of the targets, a detour (and on through the trampoline it calls), or a
// slot of the engine that still bears its mark.

Unary sweep_a_trampoline;
Unary sweep_a_second_trampoline;
Unary sweep_b_trampoline;
std::uint64_t sweep_a_detour(std::uint64_t x) {
  return sweep_a_trampoline(x) + 100;
}
std::uint64_t sweep_a_second_detour(std::uint64_t x) {
  return sweep_a_second_trampoline(x) + 200;
}
std::uint64_t sweep_b_detour(std::uint64_t x) {
  return sweep_b_trampoline(x) + 100;
}

struct DetourOf {
  const void* detour;
  const Unary* trampoline;
};

const DetourOf kSweepDetours[] = {
    {reinterpret_cast<const void*>(&sweep_a_detour), &sweep_a_trampoline},
    {reinterpret_cast<const void*>(&sweep_a_second_detour), &sweep_a_second_trampoline},
    {reinterpret_cast<const void*>(&sweep_b_detour), &sweep_b_trampoline},
};

bool executable(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(p, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT) return false;
  if ((mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  return (mbi.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Whether `p` lies in a slot page that still bears the engine's mark for it.
bool in_marked_slot(const std::uint8_t* p) {
  const std::uint64_t page = 0x1000;
  const auto* slot =
      reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uint64_t>(p) / page * page);
  const hook::SlotMark expected = hook::slot_mark(slot);
  return std::memcmp(slot + page - sizeof expected, &expected, sizeof expected) == 0;
}

// Follows the code from `from` (jumps, the relay's indirect jump, a detour to
// the trampoline it calls) until a ret; answers what went wrong, or "".
std::string where_it_leads(const std::uint8_t* from, const CodePage* const* code,
                           std::size_t code_count) {
  const std::uint8_t* at = from;
  char text[160];
  for (int steps = 0; steps < 64; ++steps) {
    const auto address = reinterpret_cast<std::uint64_t>(at);
    if (!executable(at)) {
      std::snprintf(text, sizeof text, "reaches %p, not executable", static_cast<const void*>(at));
      return text;
    }
    const DetourOf* detour = nullptr;
    for (const DetourOf& d : kSweepDetours) {
      if (d.detour == at) detour = &d;
    }
    if (detour != nullptr) {
      at = reinterpret_cast<const std::uint8_t*>(*detour->trampoline);
      continue;
    }
    bool ours = false;
    for (std::size_t i = 0; i < code_count; ++i) {
      ours = ours || (at >= code[i]->at() && at < code[i]->at() + code[i]->size());
    }
    if (!ours && !in_marked_slot(at)) {
      std::snprintf(text, sizeof text, "reaches %p, neither the targets' code nor a slot",
                    static_cast<const void*>(at));
      return text;
    }
    hook::Instruction insn;
    if (hook::decode(at, hook::kMaxInstructionLength, address, insn) != hook::DecodeStatus::ok) {
      std::snprintf(text, sizeof text, "reaches %p, no instruction", static_cast<const void*>(at));
      return text;
    }
    if (insn.branch == hook::BranchKind::jmp) {
      at = reinterpret_cast<const std::uint8_t*>(insn.target);
      continue;
    }
    if (at[0] == 0xFF && at[1] == 0x25 && insn.rip_relative) {  // jmp qword ptr [rip+disp]
      std::int32_t disp = 0;
      std::memcpy(&disp, at + 2, sizeof disp);
      std::uint64_t to = 0;
      std::memcpy(&to, at + insn.length + disp, sizeof to);
      at = reinterpret_cast<const std::uint8_t*>(to);
      continue;
    }
    if (at[0] == 0xC3) return "";
    if (insn.ends_flow) {
      std::snprintf(text, sizeof text, "reaches %p, a trap", static_cast<const void*>(at));
      return text;
    }
    at += insn.length;
  }
  return "loops";
}

// Two targets to sweep over, each at the start of a page (no padding before
// the entry: rewritten with the other threads held) or after int3 padding
// (switched by a 2-byte store): which of them is switched is the kind's bits.
constexpr int kSweepKinds = 4;
const char* const kSweepKindNames[kSweepKinds] = {"neither switched", "a switched", "b switched",
                                                  "both switched"};

struct SweepTargets {
  explicit SweepTargets(int kind)
      : offset_a((kind & 1) != 0 ? 0x40 : 0),
        offset_b((kind & 2) != 0 ? 0x40 : 0),
        a(laid(kPlusOne, offset_a)),
        b(laid(kPlusTwo, offset_b)) {}
  static CodePage::Bytes laid(const CodePage::Bytes& f, std::size_t at) {
    CodePage::Bytes bytes(at + f.size() + 0x40, 0xCC);
    std::copy(f.begin(), f.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  }
  std::size_t offset_a;
  std::size_t offset_b;
  CodePage a;
  CodePage b;
};

// The sequence, with `refused` protection changes refused from the change
// `at` on, until the last MH_Uninitialize, which runs with none refused.
// After every call: each entry leads only where it may, and then (only then:
// a broken path would crash the test) both targets answer right.
void run_sweep(const SweepTargets& t, std::size_t at, std::size_t refused) {
  void* const a = t.a.at(t.offset_a);
  void* const b = t.b.at(t.offset_b);
  const auto fa = t.a.fn<Unary>(t.offset_a);
  const auto fb = t.b.fn<Unary>(t.offset_b);
  const CodePage* const code[] = {&t.a, &t.b};
  const auto check = [&](const char* step) {
    for (const auto* entry : {t.a.at(t.offset_a), t.b.at(t.offset_b)}) {
      const std::string wrong = where_it_leads(entry, code, 2);
      if (!wrong.empty()) {
        ADD_FAILURE() << "after " << step << ", the entry at " << static_cast<const void*>(entry)
                      << " " << wrong;
        return false;
      }
    }
    const std::uint64_t got_a = fa(5);
    const std::uint64_t got_b = fb(5);
    // An earlier instance's detour may stay in the chain when even its relay
    // could not be sent to its trampoline (see MH_Uninitialize).
    EXPECT_TRUE(right_result(got_a, 6, true) || got_a == 306) << step << ": " << got_a;
    EXPECT_TRUE(right_result(got_b, 7, false) || got_b == 207) << step << ": " << got_b;
    return true;
  };
  const auto to = [](auto* fn) { return reinterpret_cast<void*>(fn); };
  const auto as_out = [](Unary* p) { return reinterpret_cast<void**>(p); };
  os::testing::fail_protection_changes(at, refused);
  bool sound = true;
  const auto step = [&](const char* name, auto call) {
    if (!sound) return;
    call();
    sound = check(name);
  };
  step("initialise", [] { MH_Initialize(); });
  step("create a", [&] { MH_CreateHook(a, to(&sweep_a_detour), as_out(&sweep_a_trampoline)); });
  step("create b", [&] { MH_CreateHook(b, to(&sweep_b_detour), as_out(&sweep_b_trampoline)); });
  step("enable a", [&] { MH_EnableHook(a); });
  step("enable b", [&] { MH_EnableHook(b); });
  step("disable a", [&] { MH_DisableHook(a); });
  step("remove a", [&] { MH_RemoveHook(a); });
  step("create a again",
       [&] { MH_CreateHook(a, to(&sweep_a_second_detour), as_out(&sweep_a_second_trampoline)); });
  step("enable a again", [&] { MH_EnableHook(a); });
  step("disable a", [&] { MH_DisableHook(a); });
  step("disable b", [&] { MH_DisableHook(b); });
  step("enable a", [&] { MH_EnableHook(a); });
  step("enable b", [&] { MH_EnableHook(b); });
  step("uninitialise", [] { MH_Uninitialize(); });
  os::testing::fail_protection_changes(0, 0);
  step("uninitialise again", [] { MH_Uninitialize(); });
  if (!sound) MH_Uninitialize();
}

// Changes the sequence makes with none refused.
std::size_t sweep_length(const SweepTargets& t) {
  const std::size_t before = os::testing::protection_changes();
  run_sweep(t, 0, 0);
  return os::testing::protection_changes() - before;
}

TEST(ProtectionFailure, SweepOfRefusalsInOneProcessKeepsEveryEntryLeadingIntoLiveCode) {
  for (int kind = 0; kind < kSweepKinds; ++kind) {
    SCOPED_TRACE(kSweepKindNames[kind]);
    const SweepTargets targets(kind);
    const std::size_t changes = sweep_length(targets);
    ASSERT_GT(changes, 10u);
    for (const std::size_t refused : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      for (std::size_t at = 0; at < changes; ++at) {
        SCOPED_TRACE(std::to_string(refused) + " refused from change " + std::to_string(at));
        run_sweep(targets, at, refused);
        if (HasFailure()) return;
      }
    }
  }
}

// Three instances, one after the other, on one entry. The first leaves its
// jump and its relay to detour D (both refused at MH_Uninitialize); the second
// hooks over it with detour E and leaves its jump too, its relay sent to its
// own trampoline. The third hooks with D again: its trampoline must see
// through the second's slot to the first's relay into D and go past it, or D
// calls itself through the chain for good.
TEST(ProtectionFailure, EngineStartedAgainSeesThroughAnEarlierInstanceTakenOutOfTheChain) {
  const SweepTargets targets(0);
  void* const a = targets.a.at();
  const auto fa = targets.a.fn<Unary>();
  const CodePage* const code[] = {&targets.a, &targets.b};
  const auto to = [](auto* fn) { return reinterpret_cast<void*>(fn); };
  const auto as_out = [](Unary* p) { return reinterpret_cast<void**>(p); };
  struct Instance {
    void* detour;
    Unary* trampoline;
    std::size_t refused;  // at MH_Uninitialize: the entry's change, then the relay's
  };
  const Instance instances[] = {
      {to(&sweep_a_detour), &sweep_a_trampoline, 100},
      {to(&sweep_a_second_detour), &sweep_a_second_trampoline, 1},
      {to(&sweep_a_detour), &sweep_a_trampoline, 0},
  };
  for (const Instance& instance : instances) {
    ASSERT_EQ(MH_Initialize(), MH_OK);
    ASSERT_EQ(MH_CreateHook(a, instance.detour, as_out(instance.trampoline)), MH_OK);
    ASSERT_EQ(MH_EnableHook(a), MH_OK);
    const std::string wrong = where_it_leads(targets.a.at(), code, 2);
    ASSERT_EQ(wrong, "");
    os::testing::fail_protection_changes(0, instance.refused);
    MH_Uninitialize();
    os::testing::fail_protection_changes(0, 0);
    ASSERT_EQ(where_it_leads(targets.a.at(), code, 2), "");
  }
  // The first instance's relay keeps D in the chain; the third's trampoline runs the original.
  EXPECT_EQ(fa(5), 106u);
}

// One position of the sweep, in the process the next test starts for it.
constexpr char kSweepPositionVariable[] = "KOVI_SWEEP_POSITION";

TEST(ProtectionFailure, SweepPositionChild) {
  char position[64];
  if (GetEnvironmentVariableA(kSweepPositionVariable, position, sizeof position) == 0) {
    GTEST_SKIP() << "run by SweepOfRefusalsInFreshProcesses";
  }
  int kind = 0;
  std::size_t at = 0;
  std::size_t refused = 0;
  ASSERT_EQ(std::sscanf(position, "%d %zu %zu", &kind, &at, &refused), 3) << position;
  ASSERT_TRUE(kind >= 0 && kind < kSweepKinds) << position;
  const SweepTargets targets(kind);
  run_sweep(targets, at, refused);
}

// Starts the sweep's position `value` in a process of its own; with `quiet`,
// its output goes nowhere.
HANDLE start_position(const char* value, bool quiet) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return nullptr;
  char line[MAX_PATH + 96];
  std::snprintf(line, sizeof line,
                "\"%s\" --gtest_filter=ProtectionFailure.SweepPositionChild --gtest_brief=1", self);
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE nowhere = quiet ? CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherited,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (nowhere != INVALID_HANDLE_VALUE) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = nowhere;
  }
  SetEnvironmentVariableA(kSweepPositionVariable, value);
  PROCESS_INFORMATION child{};
  const bool started =
      os::testing::start_process(line, nowhere != INVALID_HANDLE_VALUE, startup, child);
  SetEnvironmentVariableA(kSweepPositionVariable, nullptr);
  if (nowhere != INVALID_HANDLE_VALUE) CloseHandle(nowhere);
  if (!started) return nullptr;
  CloseHandle(child.hThread);
  return child.hProcess;
}

// Each position of the sweep in a process of its own, a few side by side: a
// fault that an earlier position's leftovers would hide (or cause) shows here
// alone. Each path alone (neither target switched, both) is enough here; the
// mixed kinds are swept in one process above. A child that faults ends with
// the exception's code; a position that fails runs once more with its output
// shown.
TEST(ProtectionFailure, SweepOfRefusalsInFreshProcessesKeepsEveryEntryLeadingIntoLiveCode) {
  struct Running {
    HANDLE process;
    std::string position;
  };
  std::vector<std::string> positions;
  for (const int kind : {0, kSweepKinds - 1}) {
    const std::size_t changes = sweep_length(SweepTargets(kind));
    for (const std::size_t refused : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      for (std::size_t at = 0; at < changes; ++at) {
        char value[64];
        std::snprintf(value, sizeof value, "%d %zu %zu", kind, at, refused);
        positions.push_back(value);
      }
    }
  }
  constexpr std::size_t kSideBySide = 4;
  std::vector<Running> running;
  std::vector<std::string> failed;
  std::size_t next = 0;
  while (next < positions.size() || !running.empty()) {
    while (next < positions.size() && running.size() < kSideBySide) {
      HANDLE process = start_position(positions[next].c_str(), true);
      ASSERT_NE(process, nullptr) << GetLastError();
      running.push_back({process, positions[next++]});
    }
    std::vector<HANDLE> handles;
    for (const Running& r : running) handles.push_back(r.process);
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 60'000);
    ASSERT_LT(woke, WAIT_OBJECT_0 + handles.size()) << "a position has not ended in 60 s";
    const Running done = running[woke - WAIT_OBJECT_0];
    running.erase(running.begin() + (woke - WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(done.process, &code);
    CloseHandle(done.process);
    EXPECT_EQ(code, 0u) << "position (kind, refused from, refusals) " << done.position << std::hex
                        << ": exit code 0x" << code;
    if (code != 0) failed.push_back(done.position);
  }
  for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
    HANDLE process = start_position(failed[i].c_str(), false);
    if (process == nullptr) continue;
    WaitForSingleObject(process, 60'000);
    CloseHandle(process);
  }
}
}  // namespace

// A function too short for the 5-byte jump, hooked through the int3 padding
// before it (its entry holds a jmp rel8 there): taken out, its entry is put
// back before its padding, so that whichever protection change is refused,
// an entry that still holds the jmp rel8 leads into the whole jmp rel32,
// never into int3.
std::uint64_t lone_calls;
void lone_detour() {
  ++lone_calls;
}

TEST(ProtectionFailure, EntryLeadingIntoThePaddingFindsTheJumpThereWhicheverChangeIsRefused) {
  constexpr std::size_t kLoneRet = 0x40;
  CodePage::Bytes bytes(0x80, 0xCC);
  bytes[kLoneRet - 0x11] = 0xC3;  // the previous function's ret
  const CodePage::Bytes lone = {
      0xC3, 0xCC, 0xCC, 0xCC,  // ret; int3 x3
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1] (the next function)
      0xC3,                    // ret
  };
  std::copy(lone.begin(), lone.end(), bytes.begin() + kLoneRet);
  for (const bool by_uninitialize : {false, true}) {
    for (std::size_t passed = 0; passed < 6; ++passed) {
      SCOPED_TRACE(std::string(by_uninitialize ? "MH_Uninitialize" : "MH_DisableHook") +
                   ", refused after " + std::to_string(passed));
      const CodePage code(bytes);
      std::uint8_t* const entry = code.at(kLoneRet);
      ASSERT_EQ(MH_Initialize(), MH_OK);
      ASSERT_EQ(MH_CreateHook(entry, reinterpret_cast<void*>(&lone_detour), nullptr), MH_OK);
      ASSERT_EQ(MH_EnableHook(entry), MH_OK);
      ASSERT_EQ(code.bytes(2, kLoneRet), (CodePage::Bytes{0xEB, 0xF9}));
      os::testing::fail_protection_changes(passed, 1);
      if (by_uninitialize) {
        MH_Uninitialize();
      } else {
        MH_DisableHook(entry);
      }
      os::testing::fail_protection_changes(0, 0);
      if (code.bytes(2, kLoneRet) == CodePage::Bytes{0xEB, 0xF9}) {
        const std::uint8_t* jump = entry - 5;
        ASSERT_EQ(jump[0], 0xE9) << "the entry leads into int3";
        std::int32_t rel = 0;
        std::memcpy(&rel, jump + 1, sizeof rel);
        EXPECT_NE(protection_of(jump + 5 + rel) & (PAGE_EXECUTE_READ | PAGE_EXECUTE), 0u);
      }
      const std::uint64_t before = lone_calls;
      code.fn<void (*)()>(kLoneRet)();  // runs through, one way or the other
      EXPECT_LE(lone_calls, before + 1);
      if (!by_uninitialize) {
        EXPECT_EQ(MH_Uninitialize(), MH_OK);
      }
    }
  }
}
