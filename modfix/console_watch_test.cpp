#include "modfix/console_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "hook/testing/mh_double.h"
#include "modfix/plugin_state.h"
#include "modfix/testing/recording_host.h"

using namespace modfix;

// Lets a test make every allocation fail for a stretch of one console line.
// The library's own operator delete frees with free(), which fits malloc.
void* operator new(std::size_t size) {
  if (modfix::testing::fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace {

namespace host = modfix::testing;
using hook::testing::engine;
using hook::testing::Op;
using host::Hook;
using host::Keys;
using host::Watch;
using Lines = std::vector<std::string>;

constexpr const char* kMarker = "[bullet] Starting physics server: Bullet";
constexpr const char* kModLine = "[mods] %s: '%s'";
constexpr const char* kShort = "Velmora Tansik Orvelumbra";
constexpr const char* kFull = "KOVI - Velmora Tansik Orvelumbra";

const std::string kFound =
    "log 1: [KOVI-RovIzo] Found mod: 'KOVI - Velmora Tansik Orvelumbra' | Patch Applied";
const std::string kDisableFailed =
    "log 2: [KOVI-RovIzo] Failed to disable hook | Expect random crashes";
const std::string kRemoveFailed =
    "log 2: [KOVI-RovIzo] Failed to remove hook | Expect random crashes";
const std::string kHookDisabled = "log 1: [KOVI-RovIzo] Console Hook Disabled";
const std::string kNotFound =
    "log 1: [KOVI-RovIzo] Mod: 'KOVI - Velmora Tansik Orvelumbra' was not found | Patch wont be "
    "applied";

std::string checking(const char* name) {
  return std::string("log 1: [KOVI-RovIzo] Checking Mod: '") + name + "'";
}
std::string mod_line(const char* via, const char* name) {
  return std::string(via) + ": [mods] pkg: '" + name + "'";
}

// One host console line; the detour must hand back exactly what the host answered.
void line(const char* format, const char* name = nullptr) {
  const std::uint64_t result = host::console(format, "pkg", name);
  EXPECT_EQ(result, host::last_log_info_result()) << format;
}

struct Script {
  Op op;
  MH_STATUS status;
};

struct LineRow {
  const char* name;
  Watch from;
  const char* format;
  const char* display_name;  // slot 3
  std::vector<Script> script;
  Lines expected;  // everything after the host's own line
  Watch to;        // gives the flags afterwards
  Hook hook;       // afterwards
  Keys keys;       // afterwards
};

const std::string kWithdrawn[] = {"MH_DisableHook(log_info) -> MH_OK",
                                  "MH_RemoveHook(log_info) -> MH_OK"};
const std::string kDisableError = "MH_DisableHook(log_info) -> MH_ERROR_MEMORY_PROTECT";
const std::string kRemoveError = "MH_RemoveHook(log_info) -> MH_ERROR_MEMORY_PROTECT";
const Script kDisableFails{Op::disable, MH_ERROR_MEMORY_PROTECT};
const Script kRemoveFails{Op::remove, MH_ERROR_MEMORY_PROTECT};
constexpr const char* kOther = "Realistic Rain";

// clang-format off
const LineRow kLineRows[] = {
    // Unprimed and Found-unprimed: the line only primes the watch, whatever it is.
    {"UnprimedTargetNotInspected", Watch::unprimed, kModLine, kShort, {}, {},
     Watch::primed, Hook::enabled, Keys::host},
    {"UnprimedMarkerDoesNotEndWatch", Watch::unprimed, kMarker, nullptr, {}, {},
     Watch::primed, Hook::enabled, Keys::host},
    {"FoundUnprimedTargetNotInspected", Watch::found_unprimed, kModLine, kShort, {}, {},
     Watch::found_primed, Hook::enabled, Keys::host},
    {"FoundUnprimedMarkerDoesNotEndWatch", Watch::found_unprimed, kMarker, nullptr, {}, {},
     Watch::found_primed, Hook::enabled, Keys::host},
    // End-of-loading marker.
    {"PrimedMarkerNotFound", Watch::primed, kMarker, nullptr, {},
     {kWithdrawn[0], kWithdrawn[1], kHookDisabled, kNotFound},
     Watch::idle, Hook::absent, Keys::host},
    {"PrimedMarkerWithMoreText", Watch::primed, "[bullet] Starting physics server: Bullet\n",
     nullptr, {}, {kWithdrawn[0], kWithdrawn[1], kHookDisabled, kNotFound},
     Watch::idle, Hook::absent, Keys::host},
    {"FoundPrimedMarker", Watch::found_primed, kMarker, nullptr, {},
     {kWithdrawn[0], kWithdrawn[1], kHookDisabled},
     Watch::idle, Hook::absent, Keys::host},
    {"PrimedMarkerDisableFails", Watch::primed, kMarker, nullptr, {kDisableFails},
     {kDisableError, kDisableFailed, kWithdrawn[1], kHookDisabled, kNotFound},
     Watch::idle, Hook::absent, Keys::host},
    {"PrimedMarkerRemoveFails", Watch::primed, kMarker, nullptr, {kRemoveFails},
     {kWithdrawn[0], kRemoveError, kRemoveFailed, kHookDisabled, kNotFound},
     Watch::idle, Hook::disabled, Keys::host},
    {"FoundPrimedMarkerBothFail", Watch::found_primed, kMarker, nullptr,
     {kDisableFails, kRemoveFails},
     {kDisableError, kDisableFailed, kRemoveError, kRemoveFailed, kHookDisabled},
     Watch::idle, Hook::enabled, Keys::host},
    // Mod-list lines naming the target.
    {"PrimedShortNameMatches", Watch::primed, kModLine, kShort, {}, {checking(kShort), kFound},
     Watch::found_unprimed, Hook::enabled, Keys::mod},
    {"PrimedFullNameMatches", Watch::primed, kModLine, kFull, {}, {checking(kFull), kFound},
     Watch::found_unprimed, Hook::enabled, Keys::mod},
    {"FoundPrimedMatchesAgain", Watch::found_primed, kModLine, kShort, {},
     {checking(kShort), kFound},
     Watch::found_unprimed, Hook::enabled, Keys::mod},
    // Every other line.
    {"PrimedOtherMod", Watch::primed, kModLine, kOther, {}, {checking(kOther)},
     Watch::primed, Hook::enabled, Keys::host},
    {"FoundPrimedOtherMod", Watch::found_primed, kModLine, kOther, {}, {checking(kOther)},
     Watch::found_primed, Hook::enabled, Keys::host},
    {"PrimedOtherLine", Watch::primed, "[sound] %s %s", kShort, {}, {},
     Watch::primed, Hook::enabled, Keys::host},
    {"FoundPrimedOtherLine", Watch::found_primed, "[sound] %s %s", kShort, {}, {},
     Watch::found_primed, Hook::enabled, Keys::host},
    {"PrimedUpperCaseModsIsNoModLine", Watch::primed, "[MODS] %s: '%s'", kShort, {}, {},
     Watch::primed, Hook::enabled, Keys::host},
    {"PrimedModLineWithoutName", Watch::primed, "[mods] %s", nullptr, {}, {},
     Watch::primed, Hook::enabled, Keys::host},
};
// clang-format on

void PrintTo(const LineRow& row, std::ostream* out) {
  *out << row.name;
}

std::string host_line(const LineRow& row) {
  char text[256];
  std::snprintf(text, sizeof text, row.format, "pkg", row.display_name);
  return std::string("t2: ") + text;
}

class ConsoleLine : public ::testing::TestWithParam<LineRow> {};

TEST_P(ConsoleLine, HostLineFirstThenWatch) {
  const LineRow& row = GetParam();
  host::reset();
  host::enter(row.from);
  for (const Script& s : row.script) engine().script(s.op, s.status);

  line(row.format, row.display_name);

  Lines expected{host_line(row)};
  expected.insert(expected.end(), row.expected.begin(), row.expected.end());
  EXPECT_EQ(host::transcript(), expected);
  EXPECT_EQ(host::observe(), host::expected(row.to, row.hook, "t2", row.keys));
  EXPECT_TRUE(host::key_tails_intact());
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleLine, ::testing::ValuesIn(kLineRows),
                         [](const ::testing::TestParamInfo<LineRow>& p) {
                           return std::string(p.param.name);
                         });

struct MatchRow {
  bool (*test)(const char*) noexcept;
  const char* text;
  bool expected;
};

const MatchRow kMatchRows[] = {
    {is_target_mod_name, "Velmora Tansik Orvelumbra", true},
    {is_target_mod_name, "KOVI - Velmora Tansik Orvelumbra", true},
    {is_target_mod_name, "Velmora Tansik Orvelumbra v2.1", true},
    {is_target_mod_name, "KOVI - Velmora Tansik OrvXYZ", true},  // 25 chars of the full form
    {is_target_mod_name, "KOVI - Velmora Tansik Orv", true},
    {is_target_mod_name, "KOVI - Velmora Tansik Or", false},
    {is_target_mod_name, "Velmora Tansik Orvelumbr", false},  // 24-character prefix
    {is_target_mod_name, "velmora tansik orvelumbra", false},
    {is_target_mod_name, "KOVI - VELMORA TANSIK ORVELUMBRA", false},
    {is_target_mod_name, "Velmora", false},
    {is_target_mod_name, "", false},
    {is_target_mod_name, " Velmora Tansik Orvelumbra", false},
    {is_mod_list_line, "[mods] %s: '%s'", true},
    {is_mod_list_line, "[mods]", true},
    {is_mod_list_line, "[MODS] %s", false},
    {is_mod_list_line, "[mod] %s", false},
    {is_mod_list_line, " [mods]", false},
    {is_end_of_loading_marker, "[bullet] Starting physics server: Bullet", true},
    {is_end_of_loading_marker, "[bullet] Starting physics server: Bullet\n", true},
    {is_end_of_loading_marker, "[bullet] Starting physics server: Bullet (2.89)", true},
    {is_end_of_loading_marker, "[bullet] Starting physics server: Bulle", false},
    {is_end_of_loading_marker, "[bullet] starting physics server: Bullet", false},
};

TEST(LineTests, BoundedCaseSensitivePrefixes) {
  for (const MatchRow& row : kMatchRows) {
    EXPECT_EQ(row.test(row.text), row.expected) << "'" << row.text << "'";
  }
}

// The road of a game whose marker lands right after the match: the hook stays,
// the next load starts in Found-primed, and a game without the target ends with
// the "disabled" message alone although its keys are the host's.
TEST(ConsoleWatchRoad, UninspectedMarkerCarriesFlagsIntoNextGame) {
  host::reset();
  host::load_game(1);
  line("[core] first line");
  line(kModLine, kShort);
  line(kMarker);  // right after the match: not inspected
  EXPECT_EQ(host::observe(), host::expected(Watch::found_primed, Hook::enabled, "t1", Keys::mod));

  host::load_game(2);
  host::transcript().clear();
  line(kModLine, "Realistic Rain");
  line(kMarker);
  EXPECT_EQ(host::transcript(),
            (Lines{mod_line("t2", "Realistic Rain"), checking("Realistic Rain"),
                   "t2: " + std::string(kMarker), kWithdrawn[0], kWithdrawn[1], kHookDisabled}));
  EXPECT_EQ(host::observe(), host::expected(Watch::idle, Hook::absent, "t2", Keys::host));
}

// Two target lines in a row: the second comes right after the match and gets
// neither report nor comparison.
TEST(ConsoleWatchRoad, LineAfterMatchIsNotInspected) {
  host::reset();
  host::enter(Watch::primed);
  line(kModLine, kShort);
  line(kModLine, kFull);
  EXPECT_EQ(host::transcript(),
            (Lines{mod_line("t2", kShort), checking(kShort), kFound, mod_line("t2", kFull)}));
}

// A hook that survives its withdrawal at the marker keeps seeing lines: the
// first only primes, the next is inspected, and a further marker retries.
TEST(ConsoleWatchRoad, SurvivingHookRetriesAtNextMarker) {
  host::reset();
  host::enter(Watch::primed);
  engine().script(Op::disable, MH_ERROR_MEMORY_PROTECT);
  engine().script(Op::remove, MH_ERROR_MEMORY_PROTECT);
  line(kMarker);
  host::transcript().clear();

  line(kModLine, "Realistic Rain");
  line(kModLine, "Realistic Rain");
  line(kMarker);
  line("[core] during play");
  EXPECT_EQ(host::transcript(),
            (Lines{mod_line("t2", "Realistic Rain"), mod_line("t2", "Realistic Rain"),
                   checking("Realistic Rain"), "t2: " + std::string(kMarker), kWithdrawn[0],
                   kWithdrawn[1], kHookDisabled, kNotFound, "host: [core] during play"}));
}

// Lines with more arguments than the five slots the watch reads reach the host
// intact, floating-point and string arguments included.
TEST(ConsoleWatchForwarding, SixAndFifteenArgumentsReachTheHost) {
  host::reset();
  host::enter(Watch::primed);
  std::uint64_t result = host::console("[core] %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(result, host::last_log_info_result());
  result = host::console("[core] %s %d %.2f %d %s %lld %d %.1f %d %d %s %d %d %d %s", "a", 2, 3.25,
                         4, "five", 6LL, 7, 8.5, 9, 10, "eleven", 12, 13, 14, "fifteen");
  EXPECT_EQ(result, host::last_log_info_result());
  result = host::console(kModLine, "pkg_dir", "Realistic Rain", 4, 5, 6, 7);
  EXPECT_EQ(result, host::last_log_info_result());
  EXPECT_EQ(host::transcript(),
            (Lines{"t2: [core] 1 2 3 4 5 6",
                   "t2: [core] a 2 3.25 4 five 6 7 8.5 9 10 eleven 12 13 14 fifteen",
                   "t2: [mods] pkg_dir: 'Realistic Rain'", checking("Realistic Rain")}));
}

// The report's text is built without allocating: with no memory left the
// report is still written, and the match patches and says so.
TEST(ConsoleWatchNoMemory, ReportAndComparisonNeedNoMemory) {
  host::reset();
  host::enter(Watch::primed);
  host::fail_allocations_after_line = true;
  line(kModLine, kShort);
  EXPECT_EQ(host::transcript(), (Lines{mod_line("t2", kShort), checking(kShort), kFound}));
  EXPECT_EQ(host::observe(), host::expected(Watch::found_unprimed, Hook::enabled, "t2", Keys::mod));
}

// An exception of the host's own log_info is the host's: it unwinds through
// the detour to the host's handler instead of ending the process.
std::uint64_t throwing_log_info(const char*, ...) {
  throw std::runtime_error("host");
}

TEST(ConsoleWatchFailure, HostExceptionReachesTheHostsHandler) {
  host::reset();
  host::enter(Watch::primed);
  g_plugin_state.trampoline_log_info = reinterpret_cast<void*>(&throwing_log_info);
  EXPECT_THROW(host::console("[core] %d", 1), std::runtime_error);
}

}  // namespace
