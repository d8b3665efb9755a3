// The entry bytes and key texts checked against the shared signatures, and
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

#include "sdk/signatures.h"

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

// True when `signature` matches the bytes laid down at `at`: every fixed
// byte of it as hostsim writes it (a wildcard stands for a byte that moves
// between builds, such as a displacement, which the entry holds too).
bool matches_at(const scan::Signature& signature, const void* at) {
  const auto* p = static_cast<const std::uint8_t*>(at);
  return scan::find_pattern(signature, p, signature.length()) == p;
}

// The next version's build (hostsim_next) is today's host but for
// continue_game's entry: one new instruction before today's entry bytes.
#if defined(HOSTSIM_NEXT_BUILD)
constexpr std::size_t kContinueGameSignatureAt = 5;
#else
constexpr std::size_t kContinueGameSignatureAt = 0;
#endif

// What hostsim lays down is exactly what the plugin looks for: both entries,
// and both key texts followed by their NUL.
TEST(Entries, EntryBytesAndKeyTextsAreWhatTheSignaturesParseTo) {
  struct Row {
    const char* name;
    const void* at;
    scan::Signature signature;
  };
  const Row rows[] = {
      {"log_info", reinterpret_cast<const void*>(&log_info), sdk::kLogInfoSignature},
      {"fuel key", hostsim_fuel_key, sdk::kHostFuelKeySignature},
      {"energy key", hostsim_energy_key, sdk::kHostEnergyKeySignature},
  };
  for (const Row& row : rows) EXPECT_TRUE(matches_at(row.signature, row.at)) << row.name;
  EXPECT_EQ(std::strlen(hostsim_fuel_key), kFuelKeyLength);
  EXPECT_EQ(std::strlen(hostsim_energy_key), kEnergyKeyLength);
  EXPECT_STREQ(hostsim_fuel_key, sdk::kHostFuelKey);
  EXPECT_STREQ(hostsim_energy_key, sdk::kHostEnergyKey);
  const auto* entry = reinterpret_cast<const std::uint8_t*>(&continue_game);
  EXPECT_TRUE(matches_at(sdk::kContinueGameSignature, entry + kContinueGameSignatureAt));
}

// Both functions' unwind data begins at their entry, as the compiler's does:
// in the next build, continue_game's signature matches inside its function.
TEST(Entries, UnwindDataBeginsAtEachEntry) {
  for (const void* entry :
       {reinterpret_cast<const void*>(&continue_game), reinterpret_cast<const void*>(&log_info)}) {
    const auto at = reinterpret_cast<DWORD64>(entry);
    DWORD64 image = 0;
    const RUNTIME_FUNCTION* f = RtlLookupFunctionEntry(at + 5, &image, nullptr);  // a few bytes in
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(image + f->BeginAddress, at);
  }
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
