#include "modfix/game_load.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hook/testing/mh_double.h"
#include "modfix/plugin_state.h"
#include "modfix/testing/recording_host.h"

using namespace modfix;

namespace {

namespace host = modfix::testing;
using hook::testing::engine;
using hook::testing::Op;
using host::Hook;
using host::Keys;
using host::Watch;
using Lines = std::vector<std::string>;

const std::string kScan = "log 1: [KOVI-RovIzo] Starting Mod Scan...";
const std::string kCreateFailed = "log 2: [KOVI-RovIzo] Failed to create hook: 'log_info'";
const std::string kEnableFailed = "log 2: [KOVI-RovIzo] Failed to enable hook";
const std::string kContinue = "continue_game(7) keys txt.adv_fuel txt.adv_energy";

// The engine calls of a game load on the `log_info` hook, as the transcript has them.
std::string disable(MH_STATUS status) {
  return std::string("MH_DisableHook(log_info) -> ") + MH_StatusToString(status);
}
std::string remove(MH_STATUS status) {
  return std::string("MH_RemoveHook(log_info) -> ") + MH_StatusToString(status);
}
std::string enable(MH_STATUS status) {
  return std::string("MH_EnableHook(log_info) -> ") + MH_StatusToString(status);
}
std::string create(MH_STATUS status) {
  return std::string("MH_CreateHook(log_info, log_info_detour, &trampoline_log_info) -> ") +
         MH_StatusToString(status);
}

struct Script {
  Op op;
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

const Lines kFresh = {disable(MH_OK), remove(MH_OK), kScan,
                      create(MH_OK),  enable(MH_OK), kContinue};

// Every game load starts from the mod's keys left by an earlier game, so each
// row also shows the host's keys written back before the host's continue_game.
// clang-format off
const LoadRow kLoadRows[] = {
    {"IdleArmsFreshHook", Watch::idle, {},
     {disable(MH_ERROR_NOT_CREATED), remove(MH_ERROR_NOT_CREATED), kScan, create(MH_OK),
      enable(MH_OK), kContinue},
     Hook::enabled, "t1"},
    {"UnprimedRearmed", Watch::unprimed, {}, kFresh, Hook::enabled, "t1"},
    {"PrimedRearmed", Watch::primed, {}, kFresh, Hook::enabled, "t1"},
    {"FoundUnprimedRearmed", Watch::found_unprimed, {}, kFresh, Hook::enabled, "t1"},
    {"FoundPrimedRearmed", Watch::found_primed, {}, kFresh, Hook::enabled, "t1"},
    // The earlier hook survives its removal: creation answers "already
    // created", enabling revives the old hook and its trampoline stays in use.
    {"RemoveFailsOldHookCarriesOn", Watch::primed, {{Op::remove, MH_ERROR_MEMORY_PROTECT}},
     {disable(MH_OK), remove(MH_ERROR_MEMORY_PROTECT), kScan, create(MH_ERROR_ALREADY_CREATED),
      kCreateFailed, enable(MH_OK), kContinue},
     Hook::enabled, "t2"},
    {"DisableAndRemoveFailOldHookStillEnabled", Watch::primed,
     {{Op::disable, MH_ERROR_MEMORY_PROTECT}, {Op::remove, MH_ERROR_MEMORY_PROTECT}},
     {disable(MH_ERROR_MEMORY_PROTECT), remove(MH_ERROR_MEMORY_PROTECT), kScan,
      create(MH_ERROR_ALREADY_CREATED), kCreateFailed, enable(MH_ERROR_ENABLED), kEnableFailed,
      kContinue},
     Hook::enabled, "t2"},
    {"CreateFailsNoHookTrampolineKept", Watch::primed, {{Op::create, MH_ERROR_MEMORY_ALLOC}},
     {disable(MH_OK), remove(MH_OK), kScan, create(MH_ERROR_MEMORY_ALLOC), kCreateFailed,
      enable(MH_ERROR_NOT_CREATED), kEnableFailed, kContinue},
     Hook::absent, "t2"},
    {"EnableFailsHookStaysDisabled", Watch::idle, {{Op::enable, MH_ERROR_MEMORY_PROTECT}},
     {disable(MH_ERROR_NOT_CREATED), remove(MH_ERROR_NOT_CREATED), kScan, create(MH_OK),
      enable(MH_ERROR_MEMORY_PROTECT), kEnableFailed, kContinue},
     Hook::disabled, "t1"},
};
// clang-format on

void PrintTo(const LoadRow& row, std::ostream* out) {
  *out << row.name;
}

class GameLoad : public ::testing::TestWithParam<LoadRow> {};

TEST_P(GameLoad, WritesHostKeysArmsWatchAndRunsHost) {
  const LoadRow& row = GetParam();
  host::reset("txt.kovifuel", "txt.kovi_efuel");
  host::enter(row.from);
  for (const Script& s : row.script) engine().script(s.op, s.status);

  EXPECT_EQ(host::load_game(7), host::continue_game_answer(7));

  EXPECT_EQ(host::transcript(), row.expected);
  EXPECT_EQ(host::observe(), host::expected(row.from, row.hook, row.trampoline, Keys::host));
  EXPECT_TRUE(host::key_tails_intact());
}

INSTANTIATE_TEST_SUITE_P(Rows, GameLoad, ::testing::ValuesIn(kLoadRows),
                         [](const ::testing::TestParamInfo<LoadRow>& p) {
                           return std::string(p.param.name);
                         });

// After a failed creation the old hook, re-enabled, still carries the watch
// through the trampoline that was kept.
TEST(GameLoadFailure, OldTrampolineCarriesTheWatch) {
  host::reset();
  host::enter(Watch::primed);
  engine().script(Op::remove, MH_ERROR_MEMORY_PROTECT);
  host::load_game(7);
  host::transcript().clear();

  const std::uint64_t result = host::console("[mods] %s: '%s'", "pkg", "Velmora Tansik Orvelumbra");
  EXPECT_EQ(result, host::last_log_info_result());

  EXPECT_EQ(host::transcript(),
            (Lines{"t2: [mods] pkg: 'Velmora Tansik Orvelumbra'",
                   "log 1: [KOVI-RovIzo] Checking Mod: 'Velmora Tansik Orvelumbra'",
                   "log 1: [KOVI-RovIzo] Found mod: 'KOVI - Velmora Tansik Orvelumbra' | Patch "
                   "Applied"}));
}

// Without an enabled hook the watch sees nothing during that load: the target's
// line gets no report and the keys stay the host's; the next load tries again.
TEST(GameLoadFailure, NoEnabledHookSeesNoLineAndNextLoadRetries) {
  for (const Script failure :
       {Script{Op::create, MH_ERROR_MEMORY_ALLOC}, Script{Op::enable, MH_ERROR_MEMORY_PROTECT}}) {
    SCOPED_TRACE(failure.op == Op::create ? "create fails" : "enable fails");
    host::reset();
    host::enter(Watch::primed);
    engine().script(failure.op, failure.status);
    host::load_game(7);
    host::transcript().clear();

    host::console("[mods] %s: '%s'", "pkg", "Velmora Tansik Orvelumbra");
    host::console("[bullet] Starting physics server: Bullet");
    EXPECT_EQ(host::transcript(), (Lines{"host: [mods] pkg: 'Velmora Tansik Orvelumbra'",
                                         "host: [bullet] Starting physics server: Bullet"}));
    EXPECT_EQ(host::observe().fuel_key, "txt.adv_fuel");

    host::transcript().clear();
    host::load_game(8);
    const bool left_disabled = failure.op == Op::enable;
    EXPECT_EQ(host::transcript(),
              (Lines{disable(left_disabled ? MH_ERROR_DISABLED : MH_ERROR_NOT_CREATED),
                     remove(left_disabled ? MH_OK : MH_ERROR_NOT_CREATED), kScan, create(MH_OK),
                     enable(MH_OK), "continue_game(8) keys txt.adv_fuel txt.adv_energy"}));
    EXPECT_TRUE(host::observe().hook_enabled);
  }
}

// An exception of the host's own continue_game is the host's: it unwinds
// through the detour to the host's handler instead of ending the process.
std::uintptr_t throwing_continue_game(std::uintptr_t) {
  throw std::runtime_error("host");
}

TEST(GameLoadFailure, HostExceptionReachesTheHostsHandler) {
  host::reset();
  g_plugin_state.trampoline_continue_game = reinterpret_cast<void*>(&throwing_continue_game);
  EXPECT_THROW(continue_game_detour(7), std::runtime_error);
}

}  // namespace
