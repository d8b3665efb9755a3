// The watch with the real engine on the simulated host's own continue_game
// and log_info: 8 host threads write console lines without pause while 200
// games load with the target mod. Every line must reach the host exactly once
// and in its thread's order, every game must be patched and end its watch in
// the same words, and after each game's end-of-loading line the entry bytes of
// log_info must be the host's own again: no detour is left during play.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hook/inline_hook.h"
#include "hostsim/entries.h"
#include "modfix/game_load.h"
#include "modfix/plugin_state.h"

using namespace modfix;

namespace {

constexpr unsigned kThreads = 8;
constexpr unsigned kGames = 200;
constexpr std::size_t kEntryBytes = 37;  // log_info's fixed prologue

struct Host {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::string> lines;  // everything but the threads' lines
  unsigned last_line[kThreads] = {};
  bool thread_lines_in_order = true;
  volatile LONG stop = 0;
};
Host g_host;

void record(std::string line) {
  AcquireSRWLockExclusive(&g_host.lock);
  g_host.lines.push_back(std::move(line));
  ReleaseSRWLockExclusive(&g_host.lock);
}

void host_log(std::int32_t type, const char* text) {
  record("log " + std::to_string(type) + ": " + text);
}

// A thread's own lines reach the host on that thread, so each must carry the
// number after the one before it.
void thread_line(unsigned thread, unsigned line) {
  if (line != g_host.last_line[thread] + 1) g_host.thread_lines_in_order = false;
  g_host.last_line[thread] = line;
}

DWORD WINAPI writer(void* p) {
  const auto thread = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
  for (unsigned line = 1; InterlockedCompareExchange(&g_host.stop, 0, 0) == 0; ++line) {
    log_info("[thread %u] line %u", thread, line);
  }
  return 0;
}

}  // namespace

// The host's two routines behind continue_game and log_info.
extern "C" void hostsim_game_load(std::uint64_t game) {
  log_info("[sys] Loading game '%u'", static_cast<unsigned>(game));
  log_info("[mods] %s mounted as '%s'", "kovi_velmora.scs", "KOVI - Velmora Tansik Orvelumbra");
  log_info("[map] %d sectors of map '%s' loaded", 214, "europe");
  log_info("[bullet] Starting physics server: Bullet");
}

extern "C" int hostsim_console_write(int /*type*/, const char* format, va_list args) {
  char text[256];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  unsigned thread = 0, line = 0;
  if (std::sscanf(text, "[thread %u] line %u", &thread, &line) == 2 && thread < kThreads) {
    thread_line(thread, line);
  } else {
    record(text);
  }
  return length;
}

namespace {

std::vector<std::string> game_lines(unsigned game) {
  const std::string w = "log 1: [KOVI-RovIzo] ";
  return {w + "Starting Mod Scan...",
          "[sys] Loading game '" + std::to_string(game) + "'",
          "[mods] kovi_velmora.scs mounted as 'KOVI - Velmora Tansik Orvelumbra'",
          w + "Checking Mod: 'KOVI - Velmora Tansik Orvelumbra'",
          w + "Found mod: 'KOVI - Velmora Tansik Orvelumbra' | Patch Applied",
          "[map] 214 sectors of map 'europe' loaded",
          "[bullet] Starting physics server: Bullet",
          w + "Console Hook Disabled"};
}

TEST(WatchStress, ThreadsWriteWhileGamesLoad) {
  auto* const log_info_entry = reinterpret_cast<std::uint8_t*>(&log_info);
  auto* const continue_game_entry = reinterpret_cast<void*>(&continue_game);
  std::uint8_t original[kEntryBytes];
  std::memcpy(original, log_info_entry, kEntryBytes);

  // What start-up leaves behind.
  PluginState& s = g_plugin_state;
  s.host_log = &host_log;
  s.log_info_address = log_info_entry;
  s.fuel_key_address = reinterpret_cast<std::uint8_t*>(const_cast<char*>(hostsim_fuel_key));
  s.energy_key_address = reinterpret_cast<std::uint8_t*>(const_cast<char*>(hostsim_energy_key));
  ASSERT_EQ(MH_Initialize(), MH_OK);
  ASSERT_EQ(MH_CreateHook(continue_game_entry, reinterpret_cast<void*>(&continue_game_detour),
                          &s.trampoline_continue_game),
            MH_OK);
  ASSERT_EQ(MH_EnableHook(continue_game_entry), MH_OK);

  HANDLE threads[kThreads];
  for (unsigned t = 0; t < kThreads; ++t) {
    threads[t] =
        CreateThread(nullptr, 0, writer, reinterpret_cast<void*>(std::uintptr_t{t}), 0, nullptr);
    ASSERT_NE(threads[t], nullptr);
  }
  std::vector<std::string> expected;
  unsigned games_with_entry_restored = 0;
  unsigned right_answers = 0;
  for (unsigned game = 1; game <= kGames; ++game) {
    right_answers += continue_game(game) == continue_game_answer(game);
    games_with_entry_restored += std::memcmp(log_info_entry, original, kEntryBytes) == 0;
    const auto lines = game_lines(game);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  InterlockedExchange(&g_host.stop, 1);
  WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);

  EXPECT_EQ(right_answers, kGames);
  EXPECT_EQ(games_with_entry_restored, kGames);
  EXPECT_TRUE(g_host.thread_lines_in_order);
  unsigned thread_lines = 0;
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_GT(g_host.last_line[t], 0u) << "thread " << t;
    thread_lines += g_host.last_line[t];
  }
  std::printf("%u thread lines during %u games\n", thread_lines, kGames);
  EXPECT_EQ(g_host.lines, expected);
  EXPECT_STREQ(hostsim_fuel_key, "txt.kovifuel");
  EXPECT_STREQ(hostsim_energy_key, "txt.kovi_efuel");

  EXPECT_EQ(MH_Uninitialize(), MH_OK);
  EXPECT_EQ(std::memcmp(log_info_entry, original, kEntryBytes), 0);
}

}  // namespace
