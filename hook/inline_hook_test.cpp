#include "hook/inline_hook.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hook/inline_hook_internal.h"
#include "hook/testing/engine_double.h"
#include "hook/testing/status_rows.h"
#include "os/testing/code_page.h"
#include "os/testing/thread_at.h"
#include "os/threads.h"

namespace {

using os::testing::CodePage;
using Bytes = CodePage::Bytes;

void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  std::memcpy(b.data() + at, &v, 8);
}

DWORD protection_of(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

bool writable_and_executable(DWORD protect) {
  return (protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Every committed page of the engine's blocks and of the given targets is
// either writable or executable, never both.
void expect_no_wx_page(const std::vector<const void*>& targets) {
  std::vector<hook::internal::BlockView> blocks(4096);
  const std::size_t n = hook::internal::engine_blocks(blocks.data(), blocks.size());
  blocks.resize(n < blocks.size() ? n : blocks.size());
  for (const auto& b : blocks) {
    auto* p = static_cast<const std::uint8_t*>(b.base);
    while (p < static_cast<const std::uint8_t*>(b.base) + b.size) {
      MEMORY_BASIC_INFORMATION mbi{};
      ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
      if (mbi.State == MEM_COMMIT) {
        EXPECT_FALSE(writable_and_executable(mbi.Protect)) << "block page " << (const void*)p;
      }
      p = static_cast<const std::uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    }
  }
  for (const void* t : targets) EXPECT_FALSE(writable_and_executable(protection_of(t)));
}

// ---------------------------------------------------------------------------
// Status table

const Bytes kReturnOne = {
    0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 1
    0xC3,                          // ret
};
constexpr std::size_t kSecond = 0x100;  // a second function in the same buffer
constexpr std::size_t kUnsupported = 0x200;
constexpr std::size_t kDetour = 0x300;

Bytes status_table_code() {
  Bytes b(0x400, 0xCC);
  std::memcpy(b.data(), kReturnOne.data(), kReturnOne.size());
  std::memcpy(b.data() + kSecond, kReturnOne.data(), kReturnOne.size());
  const Bytes loop = {
      0xE2, 0x10,        // loop +10h (out of the entry: cannot be relocated)
      0x90, 0x90, 0x90,  // nop x3
      0xC3,              // ret
  };
  std::memcpy(b.data() + kUnsupported, loop.data(), loop.size());
  const Bytes two = {
      0xB8, 0x02, 0x00, 0x00, 0x00,  // mov eax, 2
      0xC3,                          // ret
  };
  std::memcpy(b.data() + kDetour, two.data(), two.size());
  return b;
}

using hook::testing::Arg;
using hook::testing::EngineDouble;
using hook::testing::Op;
using hook::testing::StatusRow;

MH_STATUS run_on_engine(const StatusRow& r, void* target, void* detour, void** original) {
  switch (r.op) {
    case Op::initialize:
      return MH_Initialize();
    case Op::uninitialize:
      return MH_Uninitialize();
    case Op::create:
      return MH_CreateHook(target, detour, original);
    case Op::enable:
      return MH_EnableHook(target);
    case Op::disable:
      return MH_DisableHook(target);
    case Op::remove:
      return MH_RemoveHook(target);
  }
  return MH_OK;
}

MH_STATUS run_on_double(EngineDouble& twin, const StatusRow& r, void* target, void* detour,
                        void** original) {
  switch (r.op) {
    case Op::initialize:
      return twin.initialize();
    case Op::uninitialize:
      return twin.uninitialize();
    case Op::create:
      return twin.create(target, detour, original);
    case Op::enable:
      return twin.enable(target);
    case Op::disable:
      return twin.disable(target);
    case Op::remove:
      return twin.remove(target);
  }
  return MH_OK;
}

// Every row runs against the engine and then against its double, on the same
// addresses: both must answer the row's status, write `*original` alike and
// hold the same hooks afterwards. What the engine answers from a target's
// bytes or from the system's memory is scripted into the double.
TEST(InlineHook, StatusTable) {
  const CodePage code(status_table_code());
  void* writable = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  auto resolve = [&](Arg a) -> void* {
    switch (a) {
      case Arg::fn:
        return code.at();
      case Arg::second:
        return code.at(kSecond);
      case Arg::unsupported:
        return code.at(kUnsupported);
      case Arg::data:
        return writable;
      case Arg::null:
        return nullptr;
      case Arg::detour:
        return code.at(kDetour);
    }
    return nullptr;
  };
  const Bytes pristine = code.bytes(0x400);
  EngineDouble twin;
  bool enabled = false;
  int line = 0;
  for (const StatusRow& r : hook::testing::kStatusRows) {
    ++line;
    void* const sentinel = reinterpret_cast<void*>(0x5A5A);
    void* original = sentinel;
    const MH_STATUS got = run_on_engine(r, resolve(r.target), resolve(r.detour), &original);
    EXPECT_EQ(got, r.expected) << "row " << line << ": " << MH_StatusToString(got);
    if (r.op == Op::create) {
      // Written only on success, with a trampoline that runs the original.
      if (got == MH_OK) {
        ASSERT_NE(original, sentinel) << "row " << line;
        EXPECT_EQ(reinterpret_cast<int (*)()>(original)(), 1) << "row " << line;
      } else {
        EXPECT_EQ(original, sentinel) << "row " << line;
      }
    }
    if (r.target == Arg::fn && got == MH_OK) {
      if (r.op == Op::enable) enabled = true;
      if (r.op == Op::disable || r.op == Op::remove || r.op == Op::uninitialize) enabled = false;
    }
    EXPECT_EQ(code.fn<int (*)()>()(), enabled ? 2 : 1) << "row " << line;
    if (!enabled) {
      EXPECT_EQ(code.bytes(0x400), pristine) << "row " << line;
    }

    if (hook::testing::decided_by_memory(r.expected)) twin.script(r.op, r.expected);
    void* twin_original = sentinel;
    const MH_STATUS twin_got =
        run_on_double(twin, r, resolve(r.target), resolve(r.detour), &twin_original);
    EXPECT_EQ(twin_got, got) << "row " << line << ": the double answers "
                             << hook::testing::status_name(twin_got);
    EXPECT_EQ(twin_original != sentinel, original != sentinel) << "row " << line;
    for (const Arg a : {Arg::fn, Arg::second, Arg::unsupported}) {
      hook::internal::HookView view{};
      const bool exists = hook::internal::hook_view(resolve(a), view);
      EXPECT_EQ(twin.hook_exists(resolve(a)), exists) << "row " << line;
      EXPECT_EQ(twin.hook_enabled(resolve(a)), exists && view.enabled) << "row " << line;
    }
  }
  VirtualFree(writable, 0, MEM_RELEASE);
}

TEST(InlineHook, StatusNames) {
  EXPECT_STREQ(MH_StatusToString(MH_OK), "MH_OK");
  EXPECT_STREQ(MH_StatusToString(MH_ERROR_NOT_CREATED), "MH_ERROR_NOT_CREATED");
  EXPECT_STREQ(MH_StatusToString(MH_ERROR_MEMORY_PROTECT), "MH_ERROR_MEMORY_PROTECT");
  EXPECT_STREQ(MH_StatusToString(MH_ERROR_REENTERED), "MH_ERROR_REENTERED");
  // The double names every status as the engine does, an unknown one too.
  for (int s = MH_OK; s <= MH_ERROR_REENTERED + 1; ++s) {
    const auto status = static_cast<MH_STATUS>(s);
    EXPECT_STREQ(hook::testing::status_name(status), MH_StatusToString(status)) << s;
  }
}

// ---------------------------------------------------------------------------
// The host's two prologues, hooked and called through

struct Engine {
  Engine() { EXPECT_EQ(MH_Initialize(), MH_OK); }
  ~Engine() { EXPECT_EQ(MH_Uninitialize(), MH_OK); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

std::uint64_t seen_args[6];

using ContinueGame = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                       std::uint64_t, std::uint64_t);
ContinueGame continue_game_trampoline;
int continue_game_detour_calls;

std::uint64_t continue_game_detour(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                   std::uint64_t d, std::uint64_t e, std::uint64_t f) {
  ++continue_game_detour_calls;
  return continue_game_trampoline(a, b, c, d, e, f);
}

// continue_game's entry, then a body that stores its six arguments.
Bytes continue_game_code() {
  Bytes b = {
      0x48, 0x89, 0x4C, 0x24, 0x08,                 // mov [rsp+8], rcx
      0x55,                                         // push rbp
      0x41, 0x55,                                   // push r13
      0x48, 0x8D, 0x6C, 0x24, 0xC8,                 // lea rbp, [rsp-38h]
      0x49, 0xBA, 0,    0,    0,    0, 0, 0, 0, 0,  // mov r10, imm64 (&seen_args)
      0x49, 0x89, 0x0A,                             // mov [r10], rcx
      0x49, 0x89, 0x52, 0x08,                       // mov [r10+8], rdx
      0x4D, 0x89, 0x42, 0x10,                       // mov [r10+10h], r8
      0x4D, 0x89, 0x4A, 0x18,                       // mov [r10+18h], r9
      0x48, 0x8B, 0x44, 0x24, 0x38,                 // mov rax, [rsp+38h] (5th)
      0x49, 0x89, 0x42, 0x20,                       // mov [r10+20h], rax
      0x48, 0x8B, 0x44, 0x24, 0x40,                 // mov rax, [rsp+40h] (6th)
      0x49, 0x89, 0x42, 0x28,                       // mov [r10+28h], rax
      0x48, 0x8B, 0x45, 0x50,                       // mov rax, [rbp+50h] (rcx home)
      0x41, 0x5D,                                   // pop r13
      0x5D,                                         // pop rbp
      0xC3,                                         // ret
  };
  put_u64(b, 15, reinterpret_cast<std::uint64_t>(&seen_args));
  return b;
}

TEST(InlineHook, ContinueGamePrologueCallsThrough) {
  const Engine engine;
  const CodePage code(continue_game_code());
  const Bytes before = code.bytes(13);
  ASSERT_EQ(MH_CreateHook(code.at(), reinterpret_cast<void*>(&continue_game_detour),
                          reinterpret_cast<void**>(&continue_game_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  continue_game_detour_calls = 0;
  const auto hooked = code.fn<ContinueGame>();
  EXPECT_EQ(hooked(0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666), 0x1111u);
  EXPECT_EQ(continue_game_detour_calls, 1);
  const std::uint64_t expected[6] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
  EXPECT_EQ(std::memcmp(seen_args, expected, sizeof expected), 0);
  EXPECT_NE(code.bytes(13), before);
  ASSERT_EQ(MH_DisableHook(code.at()), MH_OK);
  EXPECT_EQ(code.bytes(13), before);
  EXPECT_EQ(hooked(7, 8, 9, 10, 11, 12), 7u);
  EXPECT_EQ(continue_game_detour_calls, 1);
}

char formatted[256];

extern "C" int format_line(int type, const char* format, va_list args) {
  const int n = std::vsnprintf(formatted, sizeof formatted, format, args);
  return n + type * 1000;
}

// log_info's entry (spill, frame, va_list of the arguments after the format),
// then the call of the formatter and the epilogue.
Bytes log_info_code() {
  Bytes b = {
      0x48, 0x89, 0x4C, 0x24, 0x08,                 // mov [rsp+8], rcx
      0x48, 0x89, 0x54, 0x24, 0x10,                 // mov [rsp+10h], rdx
      0x4C, 0x89, 0x44, 0x24, 0x18,                 // mov [rsp+18h], r8
      0x4C, 0x89, 0x4C, 0x24, 0x20,                 // mov [rsp+20h], r9
      0x48, 0x83, 0xEC, 0x28,                       // sub rsp, 28h
      0x48, 0x8B, 0xD1,                             // mov rdx, rcx
      0x4C, 0x8D, 0x44, 0x24, 0x38,                 // lea r8, [rsp+38h]
      0xB9, 0x01, 0x00, 0x00, 0x00,                 // mov ecx, 1
      0x48, 0xB8, 0,    0,    0,    0, 0, 0, 0, 0,  // mov rax, imm64 (format_line)
      0xFF, 0xD0,                                   // call rax
      0x48, 0x83, 0xC4, 0x28,                       // add rsp, 28h
      0xC3,                                         // ret
  };
  put_u64(b, 39, reinterpret_cast<std::uint64_t>(&format_line));
  return b;
}

using LogInfo = int (*)(const char*, ...);
using LogInfoSlots = int (*)(const char*, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
LogInfoSlots log_info_trampoline;
int log_info_detour_calls;

// As the plugin's console watch does: five argument slots, passed on.
int log_info_detour(const char* format, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                    std::uint64_t d) {
  ++log_info_detour_calls;
  return log_info_trampoline(format, a, b, c, d);
}

// A pass-through detour that leaves every register and the whole stack as
// the caller made them: counts the call and jumps to the trampoline.
Bytes pass_through_code(const std::uint64_t* counter, void* const* trampoline) {
  Bytes b = {
      0x48, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0,  // mov rax, imm64 (counter)
      0xF0, 0x48, 0xFF, 0x00,                    // lock inc qword [rax]
      0x48, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0,  // mov rax, imm64 (trampoline variable)
      0xFF, 0x20,                                // jmp qword [rax]
  };
  put_u64(b, 2, reinterpret_cast<std::uint64_t>(counter));
  put_u64(b, 16, reinterpret_cast<std::uint64_t>(trampoline));
  return b;
}

TEST(InlineHook, LogInfoPrologueCallsThroughWithVariadicArguments) {
  const Engine engine;
  const CodePage code(log_info_code());
  const auto log_info = code.fn<LogInfo>();
  const Bytes before = code.bytes(24);

  ASSERT_EQ(MH_CreateHook(code.at(), reinterpret_cast<void*>(&log_info_detour),
                          reinterpret_cast<void**>(&log_info_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  log_info_detour_calls = 0;
  EXPECT_EQ(log_info("[mods] %s %d %s %d", "a", 42, "KOVI", -7), 1000 + 19);
  EXPECT_STREQ(formatted, "[mods] a 42 KOVI -7");
  EXPECT_EQ(log_info_detour_calls, 1);
  ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(code.bytes(24), before);

  // More arguments than five slots: the pass-through detour keeps them all.
  static std::uint64_t calls = 0;
  static void* trampoline = nullptr;
  const CodePage stub(pass_through_code(&calls, &trampoline));
  ASSERT_EQ(MH_CreateHook(code.at(), stub.at(), &trampoline), MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_EQ(log_info("%d %d %d %d %d %d %d %s", 1, 2, 3, 4, 5, 6, 7, "eight"), 1000 + 19);
  EXPECT_STREQ(formatted, "1 2 3 4 5 6 7 eight");
  EXPECT_EQ(calls, 1u);
  ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(code.bytes(24), before);
}

// ---------------------------------------------------------------------------
// Relocation fixtures, run for real through the hook and through the trampoline

constexpr std::size_t kHelper = 0x800;  // a callee in the same buffer
constexpr std::size_t kFarAway = 0x900;

Bytes with_helpers(Bytes entry) {
  entry.resize(0xA00, 0xCC);
  const Bytes helper = {
      0xB8, 0x29, 0x00, 0x00, 0x00,  // mov eax, 29h
      0xC3,                          // ret
  };
  std::memcpy(entry.data() + kHelper, helper.data(), helper.size());
  const Bytes far_away = {
      0xB8, 0x63, 0x00, 0x00, 0x00,  // mov eax, 63h
      0xC3,                          // ret
  };
  std::memcpy(entry.data() + kFarAway, far_away.data(), far_away.size());
  return entry;
}

struct Fixture {
  const char* name;
  Bytes entry;
  std::uint64_t arg0, result0;  // f(arg0) == result0
  std::uint64_t arg1, result1;  // f(arg1) == result1
};

std::vector<Fixture> supported_fixtures() {
  return {
      {"rip-relative load",
       {
           0x48, 0x8B, 0x05, 0x01, 0x00, 0x00, 0x00,        // mov rax, [rip+1] (the qword below)
           0xC3,                                            // ret
           0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0x00, 0x00,  // dq 0DEADBEEFh
       },
       0,
       0xDEADBEEF,
       1,
       0xDEADBEEF},
      {"jcc rel8 in the entry",
       {
           0x48, 0x85, 0xC9,              // test rcx, rcx
           0x74, 0x06,                    // je +6 (to mov eax, 2)
           0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 1
           0xC3,                          // ret
           0xB8, 0x02, 0x00, 0x00, 0x00,  // mov eax, 2
           0xC3,                          // ret
       },
       0,
       2,
       5,
       1},
      {"call rel32 in the entry",
       {
           0xE8, 0xFB, 0x07, 0x00, 0x00,  // call helper (+7FBh)
           0xFF, 0xC0,                    // inc eax
           0xC3,                          // ret
       },
       0,
       0x2A,
       1,
       0x2A},
      {"jmp rel32 out of the entry",
       {
           0xE9, 0xFB, 0x08, 0x00, 0x00,  // jmp far_away (+8FBh)
       },
       0,
       0x63,
       1,
       0x63},
      {"short function followed by padding",
       {
           0x6A, 0x07,  // push 7
           0x58,        // pop rax
           0xC3,        // ret
           0xCC,        // int3 (padding)
       },
       0,
       7,
       1,
       7},
      {"jmp rel8 to the bytes after the entry",
       {
           0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
           0xEB, 0x00,              // jmp +0 (the next instruction)
           0xC3,                    // ret
       },
       0,
       1,
       9,
       10},
  };
}

TEST(InlineHook, RelocationFixturesRunThroughHookAndTrampoline) {
  using Fn = std::uint64_t (*)(std::uint64_t);
  for (const Fixture& f : supported_fixtures()) {
    SCOPED_TRACE(f.name);
    const Engine engine;
    const CodePage code(with_helpers(f.entry));
    const Bytes before = code.bytes(32);
    const DWORD protection = protection_of(code.at());
    static std::uint64_t calls;
    static void* trampoline;
    calls = 0;
    trampoline = nullptr;
    const CodePage stub(pass_through_code(&calls, &trampoline));

    ASSERT_EQ(MH_CreateHook(code.at(), stub.at(), &trampoline), MH_OK);
    ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
    EXPECT_NE(code.bytes(5), Bytes(before.begin(), before.begin() + 5));
    const Fn hooked = code.fn<Fn>();
    const auto through = reinterpret_cast<Fn>(trampoline);
    EXPECT_EQ(hooked(f.arg0), f.result0);
    EXPECT_EQ(hooked(f.arg1), f.result1);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(through(f.arg0), f.result0);
    EXPECT_EQ(through(f.arg1), f.result1);
    expect_no_wx_page({code.at()});
    EXPECT_EQ(protection_of(code.at()), protection);

    ASSERT_EQ(MH_DisableHook(code.at()), MH_OK);
    EXPECT_EQ(code.bytes(32), before);
    EXPECT_EQ(hooked(f.arg0), f.result0);
    EXPECT_EQ(calls, 2u);
    ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
    ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);
    EXPECT_EQ(code.bytes(32), before);
    // Quarantined: the removed hook's trampoline still runs the original.
    EXPECT_EQ(through(f.arg1), f.result1);

    ASSERT_EQ(MH_CreateHook(code.at(), stub.at(), &trampoline), MH_OK);
    ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
    ASSERT_EQ(MH_Uninitialize(), MH_OK);
    EXPECT_EQ(code.bytes(32), before);
    EXPECT_EQ(protection_of(code.at()), protection);
    EXPECT_EQ(hooked(f.arg1), f.result1);
    ASSERT_EQ(MH_Initialize(), MH_OK);
  }
}

struct Refused {
  const char* name;
  Bytes entry;
};

TEST(InlineHook, UnsupportedEntriesAreLeftUntouched) {
  const Refused rows[] = {
      {"loop out of the entry", {0xE2, 0x10, 0x90, 0x90, 0x90, 0xC3}},       // loop +10h
      {"jrcxz out of the entry", {0xE3, 0x10, 0x90, 0x90, 0x90, 0xC3}},      // jrcxz +10h
      {"ret followed by code", {0xC3, 0x48, 0x89, 0x4C, 0x24, 0x08}},        // ret; mov ...
      {"invalid opcode", {0x06, 0x90, 0x90, 0x90, 0x90, 0xC3}},              // push es
      {"jmp into the patched bytes", {0xEB, 0x01, 0x90, 0x90, 0x90, 0xC3}},  // jmp +1
      {"eip-relative load", {0x67, 0x8B, 0x05, 0, 0, 0, 0, 0xC3}},           // mov eax,[eip]
  };
  const Engine engine;
  for (const Refused& r : rows) {
    SCOPED_TRACE(r.name);
    const CodePage code(r.entry);
    const Bytes before = code.bytes(16);
    void* original = nullptr;
    EXPECT_EQ(MH_CreateHook(code.at(), code.at(0x100), &original), MH_ERROR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(original, nullptr);
    EXPECT_EQ(code.bytes(16), before);
    EXPECT_EQ(MH_EnableHook(code.at()), MH_ERROR_NOT_CREATED);
  }
}

// ---------------------------------------------------------------------------
// A function too short for the 5-byte jump: a lone ret, the next function
// 4 bytes on, int3 padding before it

constexpr std::size_t kLoneRet = 0x40;

// The page: int3 everywhere but a previous function's ret, the lone ret, and
// the function after it. `fill` goes into the 16 bytes before the lone ret.
Bytes lone_ret_code(std::uint8_t fill) {
  Bytes b(0x80, 0xCC);
  b[kLoneRet - 0x11] = 0xC3;  // the previous function's ret
  for (std::size_t i = kLoneRet - 0x10; i < kLoneRet; ++i) b[i] = fill;
  const Bytes code = {
      0xC3, 0xCC, 0xCC, 0xCC,  // ret; int3 x3
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1] (the next function)
      0xC3,                    // ret
  };
  std::copy(code.begin(), code.end(), b.begin() + kLoneRet);
  return b;
}

TEST(InlineHook, LoneRetIsHookedThroughThePaddingBeforeIt) {
  const CodePage code(lone_ret_code(0xCC));
  std::uint64_t calls = 0;
  void* trampoline = nullptr;
  const CodePage detour(pass_through_code(&calls, &trampoline));
  const Bytes before = code.bytes(0x80);
  const auto lone_ret = code.fn<void (*)()>(kLoneRet);
  const auto next = code.fn<std::uint64_t (*)(std::uint64_t)>(kLoneRet + 4);
  const auto jump_to_relay = [&](const hook::internal::HookView& view) {
    Bytes jump = {0xE9, 0, 0, 0, 0};
    const auto rel = static_cast<std::int32_t>(view.relay - code.at(kLoneRet));
    std::memcpy(jump.data() + 1, &rel, 4);
    return jump;
  };
  const Bytes short_jump = {0xEB, 0xF9};  // jmp rel8 to the 5 bytes before the entry

  ASSERT_EQ(MH_Initialize(), MH_OK);
  for (const bool by_uninitialize : {false, true}) {
    SCOPED_TRACE(by_uninitialize ? "taken out by MH_Uninitialize" : "by MH_DisableHook");
    ASSERT_EQ(MH_CreateHook(code.at(kLoneRet), detour.at(), &trampoline), MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(code.at(kLoneRet), view));
    EXPECT_EQ(view.built.lead, hook::kPatchSize);
    EXPECT_EQ(view.built.patch_size, hook::kShortJumpSize);
    ASSERT_EQ(MH_EnableHook(code.at(kLoneRet)), MH_OK);
    EXPECT_EQ(code.bytes(5, kLoneRet - 5), jump_to_relay(view));
    EXPECT_EQ(code.bytes(2, kLoneRet), short_jump);
    EXPECT_EQ(code.bytes(0x3B), Bytes(before.begin(), before.begin() + 0x3B));
    EXPECT_EQ(code.bytes(0x3E, kLoneRet + 2), Bytes(before.begin() + kLoneRet + 2, before.end()));
    lone_ret();
    EXPECT_EQ(calls, 1u);
    reinterpret_cast<void (*)()>(trampoline)();
    EXPECT_EQ(next(1), 2u);
    expect_no_wx_page({code.at(kLoneRet - 5), code.at(kLoneRet)});
    if (by_uninitialize) {
      ASSERT_EQ(MH_Uninitialize(), MH_OK);
      ASSERT_EQ(MH_Initialize(), MH_OK);
    } else {
      ASSERT_EQ(MH_DisableHook(code.at(kLoneRet)), MH_OK);
      EXPECT_EQ(code.bytes(0x80), before);
      ASSERT_EQ(MH_RemoveHook(code.at(kLoneRet)), MH_OK);
    }
    EXPECT_EQ(code.bytes(0x80), before);
    lone_ret();
    EXPECT_EQ(calls, 1u);
    calls = 0;
  }

  // The padding is part of the patch: a hook whose own patch covers it is refused.
  ASSERT_EQ(MH_CreateHook(code.at(kLoneRet), detour.at(), nullptr), MH_OK);
  EXPECT_EQ(MH_CreateHook(code.at(kLoneRet - 6), detour.at(), nullptr),
            MH_ERROR_UNSUPPORTED_FUNCTION);  // int3; int3 padding over the lone ret's jump
  ASSERT_EQ(MH_RemoveHook(code.at(kLoneRet)), MH_OK);
  ASSERT_EQ(MH_CreateHook(code.at(kLoneRet - 6), detour.at(), nullptr), MH_OK);
  EXPECT_EQ(MH_CreateHook(code.at(kLoneRet), detour.at(), nullptr), MH_ERROR_UNSUPPORTED_FUNCTION);
  ASSERT_EQ(MH_Uninitialize(), MH_OK);

  // Padding that code may run through, or none before the page: refused, untouched.
  const Engine engine;
  const CodePage nops(lone_ret_code(0x90));
  EXPECT_EQ(MH_CreateHook(nops.at(kLoneRet), detour.at(), nullptr), MH_ERROR_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(nops.bytes(0x80), lone_ret_code(0x90));
  const Bytes alone = {0xC3, 0xCC, 0xCC, 0xCC, 0x48, 0x8D, 0x41, 0x01, 0xC3};
  const CodePage at_page_start(alone);
  EXPECT_EQ(MH_CreateHook(at_page_start.at(), detour.at(), nullptr), MH_ERROR_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(at_page_start.bytes(alone.size()), alone);
}

// ---------------------------------------------------------------------------
// A function of this very module: its pages hold code the engine runs nearby.

extern "C" __attribute__((noinline)) std::uint64_t add_three(std::uint64_t x) {
  asm volatile("" ::: "memory");
  return x + 3;
}

std::uint64_t (*add_three_trampoline)(std::uint64_t);
std::uint64_t add_three_detour(std::uint64_t x) {
  return add_three_trampoline(x) * 10;
}

TEST(InlineHook, HooksAFunctionOfItsOwnModule) {
  const Engine engine;
  std::uint64_t (*volatile call)(std::uint64_t) = &add_three;
  auto* target = reinterpret_cast<std::uint8_t*>(&add_three);
  const Bytes before(target, target + 16);
  const DWORD protection = protection_of(target);
  ASSERT_EQ(MH_CreateHook(target, reinterpret_cast<void*>(&add_three_detour),
                          reinterpret_cast<void**>(&add_three_trampoline)),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(target), MH_OK);
  EXPECT_EQ(call(1), 40u);
  EXPECT_EQ(protection_of(target), protection);
  ASSERT_EQ(MH_RemoveHook(target), MH_OK);
  EXPECT_EQ(call(1), 4u);
  EXPECT_EQ(Bytes(target, target + 16), before);
  EXPECT_EQ(protection_of(target), protection);
}

// ---------------------------------------------------------------------------
// Hooks changed from inside their own detour, as the console watch does

using Unary = std::uint64_t (*)(std::uint64_t);
Unary self_removing_trampoline;
void* self_removing_target;
MH_STATUS self_disable_status, self_remove_status;

std::uint64_t self_removing_detour(std::uint64_t x) {
  const std::uint64_t result = self_removing_trampoline(x);
  self_disable_status = MH_DisableHook(self_removing_target);
  self_remove_status = MH_RemoveHook(self_removing_target);
  return result + 100;
}

TEST(InlineHook, DetourDisablesAndRemovesItsOwnHook) {
  const Engine engine;
  const CodePage code({
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  });
  const Bytes before = code.bytes(16);
  self_removing_target = code.at();
  const auto f = code.fn<Unary>();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(MH_CreateHook(code.at(), reinterpret_cast<void*>(&self_removing_detour),
                            reinterpret_cast<void**>(&self_removing_trampoline)),
              MH_OK);
    ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
    EXPECT_EQ(f(1), 102u);  // through the detour, which withdraws the hook
    EXPECT_EQ(self_disable_status, MH_OK);
    EXPECT_EQ(self_remove_status, MH_OK);
    EXPECT_EQ(f(1), 2u);  // the original again
    EXPECT_EQ(code.bytes(16), before);
  }
}

// ---------------------------------------------------------------------------
// A thread stopped inside the bytes being rewritten

struct Spinner {
  void (*entry)();
  std::atomic<bool> started{false};
};

DWORD WINAPI spin(void* p) {
  auto* s = static_cast<Spinner*>(p);
  s->started = true;
  s->entry();  // spins until its instruction pointer is moved to a ret
  return 0;
}

TEST(InlineHook, ThreadInsideTheEntryIsMovedBetweenTargetAndTrampoline) {
  Bytes entry = {
      0x90,        // nop
      0xEB, 0xFE,  // jmp $ (the thread spins here, inside the patched bytes)
      0xCC, 0xCC,  // int3 x2 (padding)
  };
  entry.resize(0x20, 0xCC);
  entry[0x10] = 0xC3;  // ret: where the test finally sends the thread
  const CodePage code(entry);
  Spinner spinner;
  spinner.entry = code.fn<void (*)()>();
  HANDLE thread = CreateThread(nullptr, 0, &spin, &spinner, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(os::testing::thread_at(code.at(1)));

  const Engine engine;
  ASSERT_EQ(MH_CreateHook(code.at(), code.at(0x100), nullptr), MH_OK);
  hook::internal::HookView view{};
  ASSERT_TRUE(hook::internal::hook_view(code.at(), view));
  ASSERT_EQ(view.built.new_offset[1], 1u);
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_TRUE(os::testing::thread_at(view.trampoline + 1));  // on the copy of jmp $
  ASSERT_EQ(MH_DisableHook(code.at()), MH_OK);
  EXPECT_TRUE(os::testing::thread_at(code.at(1)));  // back on the original
  ASSERT_EQ(MH_EnableHook(code.at()), MH_OK);
  EXPECT_TRUE(os::testing::thread_at(view.trampoline + 1));
  ASSERT_EQ(MH_Uninitialize(), MH_OK);  // the trampoline is released: out of it first
  EXPECT_TRUE(os::testing::thread_at(code.at(1), code.at(0x10)));
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  ASSERT_EQ(MH_Initialize(), MH_OK);
}

// A thread that took a lone ret's jmp rel8 and stands on the jmp rel32 in the
// padding when the hook is disabled: it goes back to the entry, since the
// padding becomes int3 again.
TEST(InlineHook, ThreadOnThePaddingsJumpIsMovedBackToTheEntry) {
  Bytes bytes = lone_ret_code(0xCC);
  bytes[0x60] = 0xEB;  // jmp $ (where the thread spins first)
  bytes[0x61] = 0xFE;
  const CodePage code(bytes);
  Spinner spinner;
  spinner.entry = code.fn<void (*)()>(0x60);
  HANDLE thread = CreateThread(nullptr, 0, &spin, &spinner, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(os::testing::thread_at(code.at(0x60)));

  const Engine engine;
  ASSERT_EQ(MH_CreateHook(code.at(kLoneRet), code.at(0x70), nullptr), MH_OK);
  ASSERT_EQ(MH_EnableHook(code.at(kLoneRet)), MH_OK);
  // Held by the test, as if stopped right after the jmp rel8.
  ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  ASSERT_TRUE(GetThreadContext(thread, &context));
  context.Rip = reinterpret_cast<DWORD64>(code.at(kLoneRet - hook::kPatchSize));
  ASSERT_TRUE(SetThreadContext(thread, &context));

  ASSERT_EQ(MH_DisableHook(code.at(kLoneRet)), MH_OK);
  EXPECT_EQ(code.bytes(0x60), Bytes(bytes.begin(), bytes.begin() + 0x60));
  ASSERT_TRUE(GetThreadContext(thread, &context));
  EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(code.at(kLoneRet)));
  context.Rip = reinterpret_cast<DWORD64>(code.at(kLoneRet));  // the ret, whatever happened
  ASSERT_TRUE(SetThreadContext(thread, &context));
  ResumeThread(thread);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// ---------------------------------------------------------------------------
// The entry's write, seen by a thread that is never held

// A function that answers 1 becomes a jmp rel32 to one that answers 2, and
// back, while another thread calls it all the time. The two tails differ in
// two bytes, so every mix of old and new bytes is caught: under the mov's
// opcode a mix answers 0x101, 0x10001 or 0x10101; under the jmp's it lands
// on one of three functions that answer 0xEE.
constexpr std::size_t kTorn = 0x10;                    // the function rewritten
constexpr std::int32_t kTornJump = 0x0001013B;         // its jmp rel32's displacement
constexpr std::size_t kTornNew = kTorn + 5 + 0x1013B;  // where that jump lands

Bytes torn_write_code() {
  Bytes b(kTornNew + 0x10, 0xCC);
  const Bytes answer_one = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 1; ret
  const Bytes answer_two = {0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 2; ret
  const Bytes torn = {0xB8, 0xEE, 0x00, 0x00, 0x00, 0xC3};        // mov eax, 0EEh; ret
  std::copy(answer_one.begin(), answer_one.end(), b.begin() + kTorn);
  std::copy(answer_two.begin(), answer_two.end(), b.begin() + kTornNew);
  // The displacement with one or both of its changed bytes still old.
  for (const std::int32_t mixed : {0x0000003B, 0x0000013B, 0x0001003B}) {
    std::copy(torn.begin(), torn.end(), b.begin() + kTorn + 5 + mixed);
  }
  return b;
}

struct Caller {
  int (*f)();
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::uint64_t old_answers = 0, new_answers = 0, torn_answers = 0;
};

// Yields until the caller has made two more calls (or long enough on a busy
// machine), so that a write meets the entry it leaves however threads run.
void let_call(const Caller& caller) {
  const std::uint64_t from = caller.calls.load();
  for (int spin = 0; caller.calls.load() < from + 2 && spin < 100000; ++spin) SwitchToThread();
}

DWORD WINAPI keep_calling(void* p) {
  auto* c = static_cast<Caller*>(p);
  std::uint64_t answers[3] = {};
  c->started = true;
  while (!c->stop.load(std::memory_order_relaxed)) {
    const int r = c->f();
    ++answers[r == 1 ? 0 : r == 2 ? 1 : 2];
    c->calls.fetch_add(1, std::memory_order_relaxed);
  }
  c->old_answers = answers[0];
  c->new_answers = answers[1];
  c->torn_answers = answers[2];
  return 0;
}

TEST(InlineHook, EntryWriteIsNeverTornForAThreadThatIsNotHeld) {
  const CodePage code(torn_write_code(), 0x11000);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code.at(), code.size(), PAGE_EXECUTE_READWRITE, &old));
  Bytes jump = {0xE9, 0, 0, 0, 0};
  std::memcpy(jump.data() + 1, &kTornJump, 4);
  const Bytes unhooked = code.bytes(5, kTorn);
  Caller caller;
  caller.f = code.fn<int (*)()>(kTorn);
  HANDLE thread = CreateThread(nullptr, 0, &keep_calling, &caller, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!caller.started) Sleep(0);
  // Flips as fast as they go, for writes that meet calls in flight; every 64th
  // entry stays until the caller has made two calls on it, so that it meets
  // both however the threads are scheduled (on a busy machine the caller may
  // run whole time slices on one entry). The writer yields meanwhile in case
  // the two share a processor.
  // Until the caller has made enough calls during the writes, however busy the machine.
  for (std::uint64_t round = 0; (caller.calls.load() < 200000 || round < 4096) && round < 100000000;
       ++round) {
    hook::internal::write_entry(code.at(kTorn), jump.data(), jump.size());
    if (round % 64 == 0) let_call(caller);
    hook::internal::write_entry(code.at(kTorn), unhooked.data(), unhooked.size());
    if (round % 64 == 0) let_call(caller);
  }
  caller.stop = true;
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(caller.torn_answers, 0u);
  // The calls did meet both entries.
  EXPECT_GT(caller.old_answers, 0u);
  EXPECT_GT(caller.new_answers, 0u);
}

// ---------------------------------------------------------------------------
// Entries switched by one 2-byte store, holding no thread

// A function after int3 padding, its first instruction 5 bytes long, and a
// detour that answers differently, in one page. `kSwitched` is the entry.
constexpr std::size_t kSwitched = 0x40;
constexpr std::size_t kSwitchDetour = 0x80;

Bytes switched_code() {
  Bytes b(0x100, 0xCC);
  const Bytes one = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 1; ret
  const Bytes two = {0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 2; ret
  std::copy(one.begin(), one.end(), b.begin() + kSwitched);
  std::copy(two.begin(), two.end(), b.begin() + kSwitchDetour);
  return b;
}

// Enables and disables as fast as they go while another thread, never held,
// calls the target all the time: it meets the old entry or the new one, never
// a mix (which would run the tail of `mov eax, 1` or an int3 of the padding).
TEST(InlineHook, SwitchedEntryIsNeverTornForAThreadThatCallsItMeanwhile) {
  const Engine engine;
  const CodePage code(switched_code());
  ASSERT_EQ(MH_CreateHook(code.at(kSwitched), code.at(kSwitchDetour), nullptr), MH_OK);
  hook::internal::HookView view{};
  ASSERT_TRUE(hook::internal::hook_view(code.at(kSwitched), view));
  ASSERT_EQ(view.built.lead, hook::kPatchSize);
  ASSERT_EQ(view.built.patch_size, hook::kShortJumpSize);
  Caller caller;
  caller.f = code.fn<int (*)()>(kSwitched);
  HANDLE thread = CreateThread(nullptr, 0, &keep_calling, &caller, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!caller.started) Sleep(0);
  int failures = 0;
  for (std::uint64_t round = 0; (caller.calls.load() < 100000 || round < 2048) && round < 1000000;
       ++round) {
    failures += MH_EnableHook(code.at(kSwitched)) != MH_OK;
    if (round % 64 == 0) let_call(caller);
    failures += MH_DisableHook(code.at(kSwitched)) != MH_OK;
    if (round % 64 == 0) let_call(caller);
  }
  caller.stop = true;
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(caller.torn_answers, 0u);
  EXPECT_GT(caller.old_answers, 0u);
  EXPECT_GT(caller.new_answers, 0u);
  const Bytes unhooked = switched_code();
  EXPECT_EQ(code.bytes(6, kSwitched),
            Bytes(unhooked.begin() + kSwitched, unhooked.begin() + kSwitched + 6));
  expect_no_wx_page({code.at(kSwitched)});
}

// A thread that stands where a removed hook can still be reached when a
// freeze sweeps: in its slot (the relay), or on a switched hook's jump in the
// padding. The sweep keeps both as they are; once the thread has gone on, the
// next sweep frees the slot and puts the padding back.
TEST(InlineHook, SweepKeepsWhatAThreadStandsOnOfARemovedHook) {
  struct Row {
    bool switched;
    const char* text;
  };
  for (const Row row : {Row{false, "in the slot"}, Row{true, "on the padding's jump"}}) {
    SCOPED_TRACE(row.text);
    Bytes bytes = switched_code();
    bytes[0x60] = 0xEB;  // jmp $: where the thread spins first
    bytes[0x61] = 0xFE;
    bytes[kSwitched - 1] = row.switched ? 0xCC : 0xC3;  // a ret right before: no padding
    const CodePage code(bytes);
    const CodePage other({
        0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]: a hook whose freezes sweep
        0xC3,                    // ret
    });
    const CodePage ret({0xC3});  // the detour: returns to the spinning thread's caller
    Spinner spinner;
    spinner.entry = code.fn<void (*)()>(0x60);
    HANDLE thread = CreateThread(nullptr, 0, &spin, &spinner, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(os::testing::thread_at(code.at(0x60)));

    const Engine engine;
    void* const t = code.at(kSwitched);
    ASSERT_EQ(MH_CreateHook(t, ret.at(), nullptr), MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(t, view));
    ASSERT_EQ(view.built.lead != 0, row.switched);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    ASSERT_EQ(MH_RemoveHook(t), MH_OK);
    const Bytes padding = code.bytes(hook::kPatchSize, kSwitched - hook::kPatchSize);
    const std::uint8_t* stand = row.switched ? code.at(kSwitched - hook::kPatchSize) : view.relay;

    // Held by the test there, as if stopped on its way in.
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    context.Rip = reinterpret_cast<DWORD64>(stand);
    ASSERT_TRUE(SetThreadContext(thread, &context));
    ASSERT_EQ(MH_CreateHook(other.at(), ret.at(), nullptr), MH_OK);
    ASSERT_EQ(MH_EnableHook(other.at()), MH_OK);  // a freeze, and its sweep
    ASSERT_EQ(MH_DisableHook(other.at()), MH_OK);
    EXPECT_EQ(code.bytes(hook::kPatchSize, kSwitched - hook::kPatchSize), padding);
    EXPECT_EQ(protection_of(view.relay), static_cast<DWORD>(PAGE_EXECUTE_READ));
    if (HasFailure()) {
      // Let go, it would fault where it stands, and the process with it.
      TerminateThread(thread, 1);
      CloseHandle(thread);
      return;
    }
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);  // through the relay, out
    CloseHandle(thread);

    ASSERT_EQ(MH_EnableHook(other.at()), MH_OK);
    ASSERT_EQ(MH_DisableHook(other.at()), MH_OK);
    EXPECT_EQ(code.bytes(0x20, kSwitched - 0x20),
              Bytes(bytes.begin() + kSwitched - 0x20, bytes.begin() + kSwitched));
    EXPECT_NE(protection_of(view.relay), static_cast<DWORD>(PAGE_EXECUTE_READ));  // freed
  }
}

// A later 5-byte jump at an entry, under a trampoline that a thread may still
// run: the trampoline returns past the bytes it covers, on a switched entry
// (whose own patch is 2 bytes) as on a frozen one. The entry: int3 padding
// before it (switched) or the previous function's ret (frozen), then a 2-byte
// first instruction, so that a trampoline of the first instruction alone
// would return into the middle of that jump.
struct CutKind {
  std::uint8_t before;
  std::size_t lead;  // what the first hook is built with
  const char* text;
};
constexpr CutKind kCutKinds[] = {{0xCC, hook::kPatchSize, "switched"}, {0xC3, 0, "frozen"}};
constexpr std::size_t kCutEntry = 0x40;
constexpr std::size_t kCutSpin = 0xA0;

Bytes cut_code(std::uint8_t before) {
  Bytes b(0x100, 0xCC);
  const Bytes function = {
      0x89, 0xC8,        // mov eax, ecx
      0x8D, 0x40, 0x01,  // lea eax, [rax+1]
      0xC3,              // ret
  };
  std::copy(function.begin(), function.end(), b.begin() + kCutEntry);
  b[kCutEntry - 1] = before;
  b[kCutSpin] = 0xEB;  // jmp $: where a thread waits to be sent into a trampoline
  b[kCutSpin + 1] = 0xFE;
  return b;
}

Unary first_trampoline;
Unary second_trampoline;
std::uint64_t first_detour(std::uint64_t x) {
  return first_trampoline(x) + 100;
}
std::uint64_t second_detour(std::uint64_t x) {
  return second_trampoline(x) + 1000;
}

// Another library's hook, a jmp rel32 at the entry, placed over our disabled
// one: a call of our trampoline (a detour that read it earlier) runs on past
// that jump into the original code.
TEST(InlineHook, TrampolineReturnsPastAnotherLibrarysJumpAtTheEntry) {
  for (const CutKind& kind : kCutKinds) {
    SCOPED_TRACE(kind.text);
    const Engine engine;
    const CodePage code(cut_code(kind.before));
    const CodePage other({
        0x48, 0x8D, 0x81, 0xE8, 0x03, 0x00, 0x00,  // lea rax, [rcx+1000]
        0xC3,                                      // ret
    });
    std::uint8_t* const t = code.at(kCutEntry);
    ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&first_detour),
                            reinterpret_cast<void**>(&first_trampoline)),
              MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(t, view));
    ASSERT_EQ(view.built.lead, kind.lead);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    ASSERT_EQ(code.fn<Unary>(kCutEntry)(1), 102u);
    ASSERT_EQ(MH_DisableHook(t), MH_OK);

    std::uint8_t jump[5] = {0xE9};
    const auto rel = static_cast<std::int32_t>(other.at() - (t + sizeof jump));
    std::memcpy(jump + 1, &rel, sizeof rel);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(t, sizeof jump, PAGE_EXECUTE_READWRITE, &old));
    std::memcpy(t, jump, sizeof jump);
    ASSERT_TRUE(VirtualProtect(t, sizeof jump, old, &old));
    FlushInstructionCache(GetCurrentProcess(), t, sizeof jump);
    EXPECT_EQ(code.fn<Unary>(kCutEntry)(1), 1001u);
    EXPECT_EQ(first_trampoline(1), 2u);
  }
}

struct Parked {
  Unary entry;
  std::uint64_t result = 0;
};

DWORD WINAPI call_parked(void* p) {
  auto* parked = static_cast<Parked*>(p);
  parked->result = parked->entry(1);  // spins until it is sent into a trampoline
  return 0;
}

// Our own later jump: a removed hook's padding still leads to its slot, so a
// new hook of the entry (another detour) is built without it, a 5-byte jump
// at the entry, while a thread stands in the removed hook's trampoline. Once
// let go, that thread runs on past the new jump and returns the original
// answer.
TEST(InlineHook, ThreadInARemovedHooksTrampolineReturnsPastTheNextHooksJump) {
  for (const CutKind& kind : kCutKinds) {
    SCOPED_TRACE(kind.text);
    const Engine engine;
    const CodePage code(cut_code(kind.before));
    Parked parked;
    parked.entry = code.fn<Unary>(kCutSpin);
    HANDLE thread = CreateThread(nullptr, 0, &call_parked, &parked, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(os::testing::thread_at(code.at(kCutSpin)));

    std::uint8_t* const t = code.at(kCutEntry);
    ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&first_detour),
                            reinterpret_cast<void**>(&first_trampoline)),
              MH_OK);
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    ASSERT_EQ(MH_DisableHook(t), MH_OK);
    ASSERT_EQ(MH_RemoveHook(t), MH_OK);

    // Held by the test at the start of the removed trampoline, as if it had just called it.
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    context.Rip = reinterpret_cast<DWORD64>(first_trampoline);
    ASSERT_TRUE(SetThreadContext(thread, &context));

    ASSERT_EQ(MH_CreateHook(t, reinterpret_cast<void*>(&second_detour),
                            reinterpret_cast<void**>(&second_trampoline)),
              MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(t, view));
    EXPECT_EQ(view.built.lead, 0u);  // a 5-byte jump at the entry
    ASSERT_EQ(MH_EnableHook(t), MH_OK);
    EXPECT_EQ(code.fn<Unary>(kCutEntry)(1), 1002u);
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(parked.result, 2u);
    EXPECT_EQ(MH_RemoveHook(t), MH_OK);
  }
}

// The bytes a switched trampoline copies past its 2-byte patch are no other
// hook's to write: a jump there would be cut by the trampoline's way back,
// and a trampoline that copied another hook's jump would call that hook's
// detour after it was disabled. Refused either way round, as on a frozen entry,
// whose patch covers them.
TEST(InlineHook, HookInsideTheBytesAnotherHookRelocatesIsRefused) {
  for (const CutKind& kind : kCutKinds) {
    SCOPED_TRACE(kind.text);
    const Engine engine;
    const CodePage code(cut_code(kind.before));
    const CodePage ret({0xC3});
    std::uint8_t* const t = code.at(kCutEntry);
    std::uint8_t* const inside = t + 2;  // lea eax, [rax+1]; ret; int3 padding
    for (std::uint8_t* const first : {t, inside}) {
      std::uint8_t* const second = first == t ? inside : t;
      ASSERT_EQ(MH_CreateHook(first, ret.at(), nullptr), MH_OK);
      ASSERT_EQ(MH_EnableHook(first), MH_OK);
      EXPECT_EQ(MH_CreateHook(second, ret.at(), nullptr), MH_ERROR_UNSUPPORTED_FUNCTION);
      ASSERT_EQ(MH_RemoveHook(first), MH_OK);
    }
    // Another library's jump written there after our create: the trampoline's
    // copy is stale, and enabling is refused.
    ASSERT_EQ(MH_CreateHook(t, ret.at(), nullptr), MH_OK);
    const Bytes jump = {0xEB, 0xFE, 0xCC};  // jmp $, int3: anything but what was copied
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(inside, jump.size(), PAGE_EXECUTE_READWRITE, &old));
    std::memcpy(inside, jump.data(), jump.size());
    ASSERT_TRUE(VirtualProtect(inside, jump.size(), old, &old));
    EXPECT_EQ(MH_EnableHook(t), MH_ERROR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(code.bytes(2, kCutEntry), (Bytes{0x89, 0xC8}));
  }
}

TEST(InlineHook, PatchOverlappingAnotherHooksPatchIsRefused) {
  const Engine engine;
  const CodePage code({
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  });
  ASSERT_EQ(MH_CreateHook(code.at(), code.at(0x100), nullptr), MH_OK);
  // At +1 the bytes read `lea eax, [rcx+1]; ret`: relocatable, but inside the first patch.
  EXPECT_EQ(MH_CreateHook(code.at(1), code.at(0x100), nullptr), MH_ERROR_UNSUPPORTED_FUNCTION);
  ASSERT_EQ(MH_RemoveHook(code.at()), MH_OK);
  EXPECT_EQ(MH_CreateHook(code.at(1), code.at(0x100), nullptr), MH_OK);
}

// ---------------------------------------------------------------------------
// No near memory to be had

TEST(InlineHook, NoNearMemoryIsMemoryAlloc) {
  const CodePage code(kReturnOne);
  const CodePage detour({0x31, 0xC0, 0xC3});  // xor eax, eax; ret
  // Reserve every free region within reach of the target.
  const auto target = reinterpret_cast<std::uint64_t>(code.at());
  const std::uint64_t reach = 0x80000000ull;
  std::vector<void*> reserved;
  std::uint64_t at = target > reach ? target - reach : 0x10000;
  while (at < target + reach) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) != sizeof mbi) break;
    const auto base = reinterpret_cast<std::uint64_t>(mbi.BaseAddress);
    if (mbi.State == MEM_FREE) {
      const std::uint64_t start = (base + 0xFFFF) & ~0xFFFFull;
      const std::uint64_t end = base + mbi.RegionSize;
      // All at once where the system allows it, else granule by granule.
      void* whole = end > start ? VirtualAlloc(reinterpret_cast<void*>(start), end - start,
                                               MEM_RESERVE, PAGE_NOACCESS)
                                : nullptr;
      if (whole != nullptr) {
        reserved.push_back(whole);
      } else {
        for (std::uint64_t g = start; g + 0x10000 <= end; g += 0x10000) {
          if (void* p =
                  VirtualAlloc(reinterpret_cast<void*>(g), 0x10000, MEM_RESERVE, PAGE_NOACCESS)) {
            reserved.push_back(p);
          }
        }
      }
    }
    at = base + mbi.RegionSize;
  }
  ASSERT_EQ(MH_Initialize(), MH_OK);
  void* original = nullptr;
  EXPECT_EQ(MH_CreateHook(code.at(), detour.at(), &original), MH_ERROR_MEMORY_ALLOC);
  EXPECT_EQ(original, nullptr);
  EXPECT_EQ(code.bytes(kReturnOne.size()), kReturnOne);
  EXPECT_EQ(MH_Uninitialize(), MH_OK);
  for (void* p : reserved) VirtualFree(p, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------
// A protection change that the system refuses

TEST(InlineHook, RefusedProtectionChangeIsMemoryProtect) {
  // A view of a read-execute section cannot be made writable. Its zero bytes
  // decode as `add [rax], al`, which relocates as it stands.
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READ, 0, 0x10000, nullptr);
  if (section == nullptr) GTEST_SKIP() << "no read-execute section";
  auto* view = static_cast<std::uint8_t*>(
      MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 0x10000));
  if (view == nullptr) GTEST_SKIP() << "no executable view";
  DWORD old = 0;
  if (VirtualProtect(view, 1, PAGE_READWRITE, &old)) {
    GTEST_SKIP() << "this system lets a read-execute section's view be made writable";
  }
  const CodePage detour({0x31, 0xC0, 0xC3});  // xor eax, eax; ret
  const Engine engine;
  ASSERT_EQ(MH_CreateHook(view, detour.at(), nullptr), MH_OK);
  EXPECT_EQ(MH_EnableHook(view), MH_ERROR_MEMORY_PROTECT);
  EXPECT_EQ(Bytes(view, view + 8), Bytes(8, 0));
  EXPECT_EQ(MH_DisableHook(view), MH_ERROR_DISABLED);
  EXPECT_EQ(MH_RemoveHook(view), MH_OK);
  UnmapViewOfFile(view);
  CloseHandle(section);
}

// ---------------------------------------------------------------------------
// The engine's own memory as a target

// A trampoline or a relay of ours, live or of a removed hook, is refused: a
// hook there would be cut away with the slot when the hook that owns it goes.
TEST(InlineHook, TargetsInTheEnginesOwnMemoryAreRefused) {
  constexpr std::size_t kPadded = 0x100;  // after int3 padding: switched
  const CodePage code(status_table_code());
  using Fn = int (*)();
  const Engine engine;
  std::vector<const std::uint8_t*> ours;
  for (const std::size_t at : {std::size_t{0}, kPadded}) {
    ASSERT_EQ(MH_CreateHook(code.at(at), code.at(kDetour), nullptr), MH_OK);
    ASSERT_EQ(MH_EnableHook(code.at(at)), MH_OK);
    hook::internal::HookView view{};
    ASSERT_TRUE(hook::internal::hook_view(code.at(at), view));
    ours.insert(ours.end(), {view.relay, view.trampoline, view.trampoline + 5});
  }
  ASSERT_EQ(MH_RemoveHook(code.at(0)), MH_OK);  // its slot stays until a sweep finds it unused
  for (const std::uint8_t* target : ours) {
    SCOPED_TRACE(static_cast<const void*>(target));
    void* original = nullptr;
    EXPECT_EQ(MH_CreateHook(const_cast<std::uint8_t*>(target), code.at(kDetour), &original),
              MH_ERROR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(original, nullptr);
  }
  EXPECT_EQ(code.fn<Fn>()(), 1);
  EXPECT_EQ(code.fn<Fn>(kPadded)(), 2);
  EXPECT_EQ(MH_RemoveHook(code.at(kPadded)), MH_OK);
  EXPECT_EQ(code.fn<Fn>(kPadded)(), 1);
}

}  // namespace
