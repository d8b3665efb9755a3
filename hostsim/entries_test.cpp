// continue_game and log_info called directly, with the host's two routines
// replaced by probes: arguments, answers, va_list, and unwinding through both
// frames (C++ exceptions and stack walks).
#include "hostsim/entries.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

struct Probe {
  std::uint64_t game = 0;
  bool throw_in_load = false;
  bool walk_in_load = false;
  bool caller_on_stack = false;
  int type = -1;
  std::string line;
};
Probe g_probe;

// True when a walk of the stack from here reaches a frame of `caller`: the
// walk has to unwind continue_game's frame to get there.
bool stack_reaches(const void* caller) {
  void* frames[32];
  const USHORT n = RtlCaptureStackBackTrace(0, 32, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    DWORD64 image = 0;
    const RUNTIME_FUNCTION* f =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(frames[i]), &image, nullptr);
    if (f != nullptr && image + f->BeginAddress == reinterpret_cast<DWORD64>(caller)) return true;
  }
  return false;
}

__attribute__((noinline)) std::uint64_t call_continue_game(std::uint64_t game) {
  const std::uint64_t answer = continue_game(game);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  return answer;
}

}  // namespace

extern "C" void hostsim_game_load(std::uint64_t game) {
  g_probe.game = game;
  if (g_probe.walk_in_load)
    g_probe.caller_on_stack = stack_reaches(reinterpret_cast<const void*>(&call_continue_game));
  if (g_probe.throw_in_load) throw std::runtime_error("load failed");
}

extern "C" int hostsim_console_write(int type, const char* format, va_list args) {
  g_probe.type = type;
  char text[256];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  g_probe.line = text;
  if (std::strcmp(format, "throw") == 0) throw std::runtime_error("console failed");
  return n;
}

namespace {

TEST(Entries, EntryBytesAreTheFixedPrologues) {
  const unsigned char continue_entry[] = {0x48, 0x89, 0x4C, 0x24, 0x08, 0x55, 0x41,
                                          0x55, 0x48, 0x8D, 0x6C, 0x24, 0xC8};
  const unsigned char log_entry[] = {0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10,
                                     0x4C, 0x89, 0x44, 0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20,
                                     0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0xD1, 0x4C, 0x8D, 0x44,
                                     0x24, 0x38, 0xB9, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(&continue_game), continue_entry,
                        sizeof continue_entry),
            0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(&log_info), log_entry, sizeof log_entry), 0);
  EXPECT_STREQ(hostsim_fuel_key, "txt.adv_fuel");
  EXPECT_STREQ(hostsim_energy_key, "txt.adv_energy");
}

TEST(Entries, ContinueGamePassesItsArgumentAndAnswersFromIt) {
  g_probe = {};
  for (std::uint64_t game : {std::uint64_t{0}, std::uint64_t{0x1234}, ~std::uint64_t{0} - 5}) {
    EXPECT_EQ(call_continue_game(game), continue_game_answer(game));
    EXPECT_EQ(g_probe.game, game);
  }
}

TEST(Entries, StackWalkFromTheLoadWorkReachesTheCaller) {
  g_probe = {};
  g_probe.walk_in_load = true;
  call_continue_game(42);
  EXPECT_TRUE(g_probe.caller_on_stack);
}

TEST(Entries, ExceptionsUnwindThroughContinueGame) {
  g_probe = {};
  g_probe.throw_in_load = true;
  EXPECT_THROW(call_continue_game(7), std::runtime_error);
  g_probe.throw_in_load = false;
  EXPECT_EQ(call_continue_game(8), continue_game_answer(8));
}

TEST(Entries, LogInfoHandsTypeOneFormatAndItsArguments) {
  g_probe = {};
  const int n =
      log_info("[mods] %s mounted as '%s' %d %llx %s %d", "a.scs", "Mod", -3, 0xabcULL, "six", 7);
  EXPECT_EQ(g_probe.type, 1);
  EXPECT_EQ(g_probe.line, "[mods] a.scs mounted as 'Mod' -3 abc six 7");
  EXPECT_EQ(n, static_cast<int>(g_probe.line.size()));
}

TEST(Entries, ExceptionsUnwindThroughLogInfo) {
  g_probe = {};
  EXPECT_THROW(log_info("throw"), std::runtime_error);
  EXPECT_EQ(log_info("after %d", 1), 7);
}

}  // namespace

namespace {

// The page the scenario can make no-access lies wholly between the code and
// the key texts, and shares its page with neither.
TEST(Entries, NoAccessPageLiesAloneBetweenCodeAndKeyTexts) {
  const auto page = reinterpret_cast<std::uintptr_t>(hostsim_noaccess_page);
  const auto keys = reinterpret_cast<std::uintptr_t>(hostsim_fuel_key);
  EXPECT_EQ(page % kNoAccessPageSize, 0u);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(&continue_game), page);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(&log_info), page);
  EXPECT_LE(page + kNoAccessPageSize, keys);
  EXPECT_LE(page + kNoAccessPageSize, reinterpret_cast<std::uintptr_t>(hostsim_energy_key));
}

}  // namespace
