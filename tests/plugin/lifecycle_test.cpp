// Many lives of the plugin in one process, the way a host treats it: load the
// library, init, a game with the mod, shutdown, unload. This executable is the
// host: its own image holds the simulated host's two entry functions and key
// texts (linked from hostsim's assembly), and it supplies the two routines
// those entries call. No key text may appear in this file: the plugin searches
// this very image and takes the first occurrence.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hostsim/entries.h"
#include "sdk/host_sdk.h"

namespace {

constexpr const char* kPluginPath = KOVI_PLUGIN_PATH;

using init_fn = scs_result_t (*)(std::uint32_t, const void*);
using shutdown_fn = void (*)();

std::vector<std::string> g_log;
int g_console_lines = 0;

void host_log(std::int32_t type, const char* text) {
  g_log.push_back(std::to_string(type) + " " + text);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string offset_of(const void* p) {
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIx64,
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) - base));
  return text;
}

// The report line ends in "+<offset of p>".
bool reports_offset(const std::string& line, const void* p) {
  const std::string offset = offset_of(p);
  return line.size() > offset.size() && line[line.size() - offset.size() - 1] == '+' &&
         ends_with(line, offset);
}

// Where new handles land in the process's handle table: the highest value of
// a few fresh ones. The table hands out the lowest free slots first, so a
// handle leaked per round pushes this up; it also works where
// GetProcessHandleCount is not implemented (Wine answers 0).
std::uintptr_t handle_high_water() {
  HANDLE probes[64];
  std::uintptr_t highest = 0;
  for (HANDLE& h : probes) {
    h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    highest = std::max(highest, reinterpret_cast<std::uintptr_t>(h));
  }
  for (HANDLE h : probes) CloseHandle(h);
  return highest;
}

struct Round {
  scs_result_t init = 1;
  std::uint64_t game_answer = 0;
  std::size_t log_lines = 0;
  bool reported_keys_here = false;
  bool keys_were_mods = false;
};

// One life: load, init, a game with the target mod, shutdown, unload.
Round live_once() {
  Round r;
  g_log.clear();
  HMODULE plugin = LoadLibraryA(kPluginPath);
  if (plugin == nullptr) return r;
  const auto init = reinterpret_cast<init_fn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "scs_telemetry_init")));
  const auto shutdown = reinterpret_cast<shutdown_fn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "scs_telemetry_shutdown")));
  if (init != nullptr && shutdown != nullptr) {
    TelemetryInitParams params{"Simulated", "sim", 1, 0, &host_log};
    r.init = init(0x00010000, &params);
    r.game_answer = continue_game(7);
    // The 'k' of the mod's keys where the host's have an 'a'.
    r.keys_were_mods = hostsim_fuel_key[4] == 'k' && hostsim_energy_key[4] == 'k';
    shutdown();
    r.log_lines = g_log.size();
    r.reported_keys_here = g_log.size() > 4 && reports_offset(g_log[3], hostsim_fuel_key) &&
                           reports_offset(g_log[4], hostsim_energy_key);
  }
  FreeLibrary(plugin);
  return r;
}

TEST(PluginLifecycle, ThousandRoundsInOneProcessWithoutGrowingHandles) {
  // The first lives settle what the loader and the C runtime keep for good.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(live_once().init, SCS_RESULT_ok);
  DWORD handles_before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_before));
  const std::uintptr_t high_water_before = handle_high_water();
  const int lines_before = g_console_lines;

  for (int i = 0; i < 1000; ++i) {
    const Round r = live_once();
    ASSERT_EQ(r.init, SCS_RESULT_ok) << "round " << i;
    ASSERT_EQ(r.game_answer, continue_game_answer(7)) << "round " << i;
    // The banner, the four locations, Plugin Loaded; the game's scan lines;
    // Plugin Unloaded.
    ASSERT_TRUE(r.reported_keys_here) << "round " << i;
    ASSERT_TRUE(r.keys_were_mods) << "round " << i;
    ASSERT_GT(r.log_lines, 7u) << "round " << i;
  }

  DWORD handles_after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
  const std::uintptr_t high_water_after = handle_high_water();
  std::printf(
      "process handles: %lu before the 1,000 rounds, %lu after; new handles land up to "
      "%#llx before, %#llx after\n",
      handles_before, handles_after, static_cast<unsigned long long>(high_water_before),
      static_cast<unsigned long long>(high_water_after));
  EXPECT_LE(handles_after, handles_before);
  EXPECT_LE(high_water_after, high_water_before);
  EXPECT_EQ(g_console_lines - lines_before, 1000 * 3);
}

}  // namespace

// The host's side of the two entries in hostsim's assembly.
extern "C" void hostsim_game_load(std::uint64_t /*game*/) {
  log_info("[sys] Loading game '%s'", "lifecycle");
  log_info("[mods] %s mounted as '%s'", "kovi.scs", "KOVI - Velmora Tansik Orvelumbra");
  log_info("[bullet] Starting physics server: Bullet");
}

extern "C" int hostsim_console_write(int /*type*/, const char* format, va_list args) {
  ++g_console_lines;
  char line[256];
  return std::vsnprintf(line, sizeof line, format, args);
}
