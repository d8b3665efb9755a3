#include "modfix/game_load.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "modfix/host_fake.h"
#include "modfix/plugin_state.h"

using namespace modfix;

namespace {

using fake::Hook;
using fake::Keys;
using fake::MhOp;
using fake::Watch;
using Lines = std::vector<std::string>;

const std::string kScan = "log 1: [KOVI-RovIzo] Starting Mod Scan...";
const std::string kCreateFailed = "log 2: [KOVI-RovIzo] Failed to create hook: 'log_info'";
const std::string kEnableFailed = "log 2: [KOVI-RovIzo] Failed to enable hook";
const std::string kContinue = "continue_game(7) keys txt.adv_fuel txt.adv_energy";

std::string disable(const char* status) {
  return std::string("MH_DisableHook(log_info): ") + status;
}
std::string remove(const char* status) {
  return std::string("MH_RemoveHook(log_info): ") + status;
}
std::string enable(const char* status) {
  return std::string("MH_EnableHook(log_info): ") + status;
}
std::string create(const char* status) {
  return std::string("MH_CreateHook(log_info, log_info_detour, &trampoline_log_info): ") + status;
}

struct Script {
  MhOp op;
  MH_STATUS status;
};

struct LoadRow {
  const char* name;
  Watch from;
  std::vector<Script> script;
  Lines expected;
  Hook hook;  // afterwards; the flags always stay those of `from`
  const char* trampoline;
};

const Lines kFresh = {disable("OK"), remove("OK"), kScan, create("OK"), enable("OK"), kContinue};

// Every game load starts from the mod's keys left by an earlier game, so each
// row also shows the host's keys written back before the host's continue_game.
// clang-format off
const LoadRow kLoadRows[] = {
    {"IdleArmsFreshHook", Watch::idle, {},
     {disable("NOT_CREATED"), remove("NOT_CREATED"), kScan, create("OK"), enable("OK"), kContinue},
     Hook::enabled, "t1"},
    {"UnprimedRearmed", Watch::unprimed, {}, kFresh, Hook::enabled, "t1"},
    {"PrimedRearmed", Watch::primed, {}, kFresh, Hook::enabled, "t1"},
    {"FoundUnprimedRearmed", Watch::found_unprimed, {}, kFresh, Hook::enabled, "t1"},
    {"FoundPrimedRearmed", Watch::found_primed, {}, kFresh, Hook::enabled, "t1"},
    // The earlier hook survives its removal: creation answers "already
    // created", enabling revives the old hook and its trampoline stays in use.
    {"RemoveFailsOldHookCarriesOn", Watch::primed, {{MhOp::remove, MH_ERROR_MEMORY_PROTECT}},
     {disable("OK"), remove("MEMORY_PROTECT"), kScan, create("ALREADY_CREATED"), kCreateFailed,
      enable("OK"), kContinue},
     Hook::enabled, "t2"},
    {"DisableAndRemoveFailOldHookStillEnabled", Watch::primed,
     {{MhOp::disable, MH_ERROR_MEMORY_PROTECT}, {MhOp::remove, MH_ERROR_MEMORY_PROTECT}},
     {disable("MEMORY_PROTECT"), remove("MEMORY_PROTECT"), kScan, create("ALREADY_CREATED"),
      kCreateFailed, enable("ENABLED"), kEnableFailed, kContinue},
     Hook::enabled, "t2"},
    {"CreateFailsNoHookTrampolineKept", Watch::primed, {{MhOp::create, MH_ERROR_MEMORY_ALLOC}},
     {disable("OK"), remove("OK"), kScan, create("MEMORY_ALLOC"), kCreateFailed,
      enable("NOT_CREATED"), kEnableFailed, kContinue},
     Hook::absent, "t2"},
    {"EnableFailsHookStaysDisabled", Watch::idle, {{MhOp::enable, MH_ERROR_MEMORY_PROTECT}},
     {disable("NOT_CREATED"), remove("NOT_CREATED"), kScan, create("OK"), enable("MEMORY_PROTECT"),
      kEnableFailed, kContinue},
     Hook::disabled, "t1"},
};
// clang-format on

void PrintTo(const LoadRow& row, std::ostream* out) {
  *out << row.name;
}

class GameLoad : public ::testing::TestWithParam<LoadRow> {};

TEST_P(GameLoad, WritesHostKeysArmsWatchAndRunsHost) {
  const LoadRow& row = GetParam();
  fake::host_reset("txt.kovifuel", "txt.kovi_efuel");
  fake::enter(row.from);
  for (const Script& s : row.script) fake::mh_script(s.op, s.status);

  EXPECT_EQ(fake::host_load_game(7), fake::continue_game_answer(7));

  EXPECT_EQ(fake::transcript(), row.expected);
  EXPECT_EQ(fake::observe(), fake::expected(row.from, row.hook, row.trampoline, Keys::host));
  EXPECT_TRUE(fake::key_tails_intact());
}

INSTANTIATE_TEST_SUITE_P(Rows, GameLoad, ::testing::ValuesIn(kLoadRows),
                         [](const ::testing::TestParamInfo<LoadRow>& p) {
                           return std::string(p.param.name);
                         });

// After a failed creation the old hook, re-enabled, still carries the watch
// through the trampoline that was kept.
TEST(GameLoadFailure, OldTrampolineCarriesTheWatch) {
  fake::host_reset();
  fake::enter(Watch::primed);
  fake::mh_script(MhOp::remove, MH_ERROR_MEMORY_PROTECT);
  fake::host_load_game(7);
  fake::transcript().clear();

  const std::uint64_t result =
      fake::host_console("[mods] %s: '%s'", "pkg", "Velmora Tansik Orvelumbra");
  EXPECT_EQ(result, fake::last_log_info_result());

  EXPECT_EQ(fake::transcript(),
            (Lines{"t2: [mods] pkg: 'Velmora Tansik Orvelumbra'",
                   "log 1: [KOVI-RovIzo] Checking Mod: 'Velmora Tansik Orvelumbra'",
                   "log 1: [KOVI-RovIzo] Found mod: 'KOVI - Velmora Tansik Orvelumbra' | Patch "
                   "Applied"}));
}

// Without an enabled hook the watch sees nothing during that load: the target's
// line gets no report and the keys stay the host's; the next load tries again.
TEST(GameLoadFailure, NoEnabledHookSeesNoLineAndNextLoadRetries) {
  for (const Script failure : {Script{MhOp::create, MH_ERROR_MEMORY_ALLOC},
                               Script{MhOp::enable, MH_ERROR_MEMORY_PROTECT}}) {
    SCOPED_TRACE(failure.op == MhOp::create ? "create fails" : "enable fails");
    fake::host_reset();
    fake::enter(Watch::primed);
    fake::mh_script(failure.op, failure.status);
    fake::host_load_game(7);
    fake::transcript().clear();

    fake::host_console("[mods] %s: '%s'", "pkg", "Velmora Tansik Orvelumbra");
    fake::host_console("[bullet] Starting physics server: Bullet");
    EXPECT_EQ(fake::transcript(), (Lines{"host: [mods] pkg: 'Velmora Tansik Orvelumbra'",
                                         "host: [bullet] Starting physics server: Bullet"}));
    EXPECT_EQ(fake::observe().fuel_key, "txt.adv_fuel");

    fake::transcript().clear();
    fake::host_load_game(8);
    const bool left_disabled = failure.op == MhOp::enable;
    EXPECT_EQ(fake::transcript(),
              (Lines{disable(left_disabled ? "DISABLED" : "NOT_CREATED"),
                     remove(left_disabled ? "OK" : "NOT_CREATED"), kScan, create("OK"),
                     enable("OK"), "continue_game(8) keys txt.adv_fuel txt.adv_energy"}));
    EXPECT_TRUE(fake::observe().hook_enabled);
  }
}

// An exception of the host's own continue_game is the host's: it unwinds
// through the detour to the host's handler instead of ending the process.
std::uintptr_t throwing_continue_game(std::uintptr_t) {
  throw std::runtime_error("host");
}

TEST(GameLoadFailure, HostExceptionReachesTheHostsHandler) {
  fake::host_reset();
  g_plugin_state.trampoline_continue_game = reinterpret_cast<void*>(&throwing_continue_game);
  EXPECT_THROW(continue_game_detour(7), std::runtime_error);
}

}  // namespace
