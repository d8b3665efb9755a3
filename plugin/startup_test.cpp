#include "plugin/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hook/testing/mh_double.h"
#include "modfix/game_load.h"
#include "modfix/plugin_state.h"
#include "modfix/testing/recording_host.h"
#include "os/testing/code_page.h"
#include "sdk/signatures.h"

using namespace modfix;

using namespace plugin;

namespace {

using hook::testing::engine;
using hook::testing::Op;
using modfix::testing::transcript;
using os::testing::CodePage;
using ::testing::ElementsAreArray;

// The entry bytes of the host's two functions, as the host's code has them:
// what their signatures (sdk/signatures.h) match, a wildcard (a byte that
// moves between builds) as 00.
std::vector<std::uint8_t> entry_of(const scan::Signature& signature) {
  // A pattern that does not parse gives no bytes; the piece is then missing from the image and the
  // tests that expect a full start fail.
  std::vector<std::uint8_t> bytes;
  for (const scan::PatternElement& e :
       scan::parse_pattern(signature.text()).value_or(scan::BytePattern{}))
    bytes.push_back(e.wildcard ? 0 : e.value);
  return bytes;
}
const std::vector<std::uint8_t> kContinueGameEntry = entry_of(sdk::kContinueGameSignature);
const std::vector<std::uint8_t> kLogInfoEntry = entry_of(sdk::kLogInfoSignature);

// Where the fixture image holds each piece; 0x5 checks a one-digit offset.
constexpr std::size_t kContinueGameAt = 0x5;
constexpr std::size_t kLogInfoAt = 0x3a0;
// Each text has 16 bytes before the next begins: txt.adv_fuel with its terminator takes 13, from
// 0x2b0 to 0x2bc.
constexpr std::size_t kHostFuelAt = 0x2b0;
constexpr std::size_t kHostEnergyAt = 0x2c0;
// The mod's texts lie below the host's, so when the host's win it is due to the order of the
// searches and not to the lower address.
constexpr std::size_t kModFuelAt = 0x1e0;
constexpr std::size_t kModEnergyAt = 0x1f0;
constexpr std::size_t kImageSize = 0x400;

// One entry of the fixture image's exception directory: [begin, end), and
// whether it continues another function (a chained fragment) or is one.
struct Unwound {
  std::uint32_t begin;
  std::uint32_t end;
  bool chained = false;
};

// Which pieces the fixture image holds. With `functions`, the image gets
// PE32+ headers whose exception directory lists them (at most four, ascending).
struct Pieces {
  bool continue_game = true;
  bool log_info = true;
  bool host_fuel = true;
  bool host_energy = true;
  bool mod_fuel = false;
  bool mod_energy = false;
  std::vector<Unwound> functions = {};
};

// The headers and the table, between the entry of continue_game and the key
// texts: NT headers at 0x40, the table at 0x150, unwind data from 0x180.
void put_function_table(std::vector<std::uint8_t>& bytes, const std::vector<Unwound>& functions) {
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
  constexpr std::uint32_t kNt = 0x40, kTable = 0x150, kPrimaryUnwind = 0x180, kChainUnwind = 0x190;
  put32(0x3C, kNt);
  put32(kNt, 0x00004550);        // "PE\0\0"
  put16(kNt + 0x14, 0xF0);       // SizeOfOptionalHeader
  put16(kNt + 0x18, 0x20B);      // PE32+
  put32(kNt + 0x18 + 0x6C, 16);  // NumberOfRvaAndSizes
  put32(kNt + 0x18 + 0x70 + 3 * 8, kTable);
  put32(kNt + 0x18 + 0x70 + 3 * 8 + 4, static_cast<std::uint32_t>(functions.size() * 12));
  std::memset(&bytes[kPrimaryUnwind], 0, 0x20);
  bytes[kPrimaryUnwind] = 0x01;           // version 1, no flags, no codes
  bytes[kChainUnwind] = 0x01 | 0x4 << 3;  // version 1, chained, no codes: the parent follows
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const Unwound& f = functions[i];
    put32(kTable + i * 12, f.begin);
    put32(kTable + i * 12 + 4, f.end);
    put32(kTable + i * 12 + 8, f.chained ? kChainUnwind : kPrimaryUnwind);
    // The parent of every fragment: a function just before it.
    if (f.chained) {
      put32(kChainUnwind + 4, 0);
      put32(kChainUnwind + 8, f.begin);
      put32(kChainUnwind + 12, kPrimaryUnwind);
    }
  }
}

// Spelled out here and not taken from the plugin's constants, so a changed message text fails a
// test.
const std::string kBanner = "log 0: [KOVI-RovIzo] Bug fix for 'KOVI - Velmora Tansik Orvelumbra'";
const std::string kCreateContinueGameHook =
    "MH_CreateHook(image+5, continue_game_detour, &trampoline_continue_game)";
// Must stay below kCreateContinueGameHook: objects at namespace scope in one source file are built
// in order of definition, and this one reads that string.
const std::string kEngineUp[] = {
    "MH_Initialize() -> MH_OK",
    kCreateContinueGameHook + " -> MH_OK",
    "MH_EnableHook(image+5) -> MH_OK",
};

std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<std::string> engine_up() {
  return {std::begin(kEngineUp), std::end(kEngineUp)};
}

// The first two offsets are fixed by the fixture; only those of the key texts vary. Offsets are
// bare lower-case hex, so 0x5 reads as a single 5.
std::vector<std::string> report(const char* fuel, const char* energy) {
  return {
      "log 0: [KOVI-RovIzo] Found the continue game function @ eurotrucks2.exe+5",
      "log 0: [KOVI-RovIzo] Found the console logger function @ eurotrucks2.exe+3a0",
      std::string("log 0: [KOVI-RovIzo] Found 'txt.adv_fuel' @ eurotrucks2.exe+") + fuel,
      std::string("log 0: [KOVI-RovIzo] Found 'txt.adv_energy' @ eurotrucks2.exe+") + energy,
      "log 0: [KOVI-RovIzo] Plugin Loaded",
  };
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_plugin_state = PluginState{};
    // The console watch's members belong to the game load; start-up leaves them.
    g_plugin_state.trampoline_log_info = &watch_marker_;
    g_plugin_state.line_primed = true;
    g_plugin_state.mod_found = true;
    params_.log = &modfix::testing::host_log;
    build(Pieces{});
  }

  // The image is code, as the host's is: the engine hooks only executable
  // targets. The engine starts afresh, uninitialised.
  void build(const Pieces& pieces) {
    std::vector<std::uint8_t> bytes(kImageSize, 0xCC);
    const auto put = [&](std::size_t at, const std::vector<std::uint8_t>& piece) {
      std::memcpy(bytes.data() + at, piece.data(), piece.size());
    };
    const auto put_text = [&](std::size_t at, const char* text) {
      std::memcpy(bytes.data() + at, text, std::strlen(text) + 1);
    };
    if (pieces.continue_game) put(kContinueGameAt, kContinueGameEntry);
    if (pieces.log_info) put(kLogInfoAt, kLogInfoEntry);
    if (pieces.host_fuel) put_text(kHostFuelAt, "txt.adv_fuel");
    if (pieces.host_energy) put_text(kHostEnergyAt, "txt.adv_energy");
    if (pieces.mod_fuel) put_text(kModFuelAt, "txt.kovifuel");
    if (pieces.mod_energy) put_text(kModEnergyAt, "txt.kovi_efuel");
    if (!pieces.functions.empty()) put_function_table(bytes, pieces.functions);
    image_ = std::make_unique<CodePage>(bytes);

    engine().reset();
    engine().name_region(at(0), kImageSize, "image");
    engine().name(reinterpret_cast<void*>(&modfix::continue_game_detour), "continue_game_detour");
    engine().name(&g_plugin_state.trampoline_continue_game, "&trampoline_continue_game");
    engine().set_trampolines({&continue_game_trampoline_});
  }

  HostImage image() const { return HostImage{image_->at(), kImageSize}; }
  scs_result_t start() { return start_plugin(&params_, image()); }
  std::uint8_t* at(std::size_t offset) { return image_->at(offset); }
  void* continue_game() { return at(kContinueGameAt); }

  void expect_watch_untouched() const {
    EXPECT_EQ(g_plugin_state.trampoline_log_info, &watch_marker_);
    EXPECT_TRUE(g_plugin_state.line_primed);
    EXPECT_TRUE(g_plugin_state.mod_found);
  }

  std::unique_ptr<CodePage> image_;
  TelemetryInitParams params_{};
  int watch_marker_ = 0;
  int continue_game_trampoline_ = 0;  ///< what the engine hands out for the game-load hook
};

TEST_F(StartupTest, FindsEverythingHooksTheGameLoadAndReportsTheOffsets) {
  EXPECT_EQ(start(), SCS_RESULT_ok);

  // Hooking comes between the banner and the report: no location is logged until the hook is live
  // and both keys are found.
  EXPECT_THAT(transcript(),
              ElementsAreArray(lines({{kBanner}, engine_up(), report("2b0", "2c0")})));
  EXPECT_EQ(g_plugin_state.host_log, &modfix::testing::host_log);
  EXPECT_EQ(g_plugin_state.log_info_address, at(kLogInfoAt));
  EXPECT_EQ(g_plugin_state.fuel_key_address, at(kHostFuelAt));
  EXPECT_EQ(g_plugin_state.energy_key_address, at(kHostEnergyAt));
  EXPECT_EQ(g_plugin_state.trampoline_continue_game, &continue_game_trampoline_);
  EXPECT_TRUE(engine().hook_enabled(continue_game()));
  expect_watch_untouched();
}

// Where the key texts come from: the host's own keys, or the mod's keys an
// earlier run left in their place. A missing host key sends both members to
// the mod's keys; the report names the host's keys all the same.
struct KeyCase {
  const char* name;
  Pieces pieces;
  std::size_t fuel_at;
  std::size_t energy_at;
  const char* fuel_offset;
  const char* energy_offset;
};

// GoogleTest calls this to show a case in a failure message; without it the struct would appear as
// raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name;
}

class KeySources : public StartupTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeySources, ReportsTheKeysFound) {
  const KeyCase& c = GetParam();
  build(c.pieces);

  EXPECT_EQ(start(), SCS_RESULT_ok);

  EXPECT_THAT(
      transcript(),
      ElementsAreArray(lines({{kBanner}, engine_up(), report(c.fuel_offset, c.energy_offset)})));
  // With the host's fuel key alone, the first search finds 0x2b0 and the energy search nothing;
  // both members are then searched again and end at 0x1e0 and 0x1f0.
  EXPECT_EQ(g_plugin_state.fuel_key_address, at(c.fuel_at));
  EXPECT_EQ(g_plugin_state.energy_key_address, at(c.energy_at));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Startup, KeySources,
    ::testing::Values(
        // Both host keys found: the mod's keys, present too, are not searched.
        KeyCase{"HostKeysWin", {true, true, true, true, true, true}, kHostFuelAt, kHostEnergyAt, "2b0", "2c0"},
        KeyCase{"ModKeysOnly", {true, true, false, false, true, true}, kModFuelAt, kModEnergyAt, "1e0", "1f0"},
        KeyCase{"HostFuelOnlyThenModKeys", {true, true, true, false, true, true}, kModFuelAt, kModEnergyAt, "1e0", "1f0"},
        KeyCase{"HostEnergyOnlyThenModKeys", {true, true, false, true, true, true}, kModFuelAt, kModEnergyAt, "1e0", "1f0"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST_F(StartupTest, MissingContinueGameStopsBeforeTheEngine) {
  build({.continue_game = false});

  EXPECT_EQ(start(), SCS_RESULT_not_found);

  EXPECT_THAT(transcript(),
              ElementsAreArray(
                  {kBanner, std::string("log 2: [KOVI-RovIzo] Unexpected Error | Unable to find "
                                        "the continue game function")}));
  // The log function is stored before any search, which is how the failure line could reach the
  // host.
  EXPECT_EQ(g_plugin_state.host_log, &modfix::testing::host_log);
  // The image does hold log_info; the null shows that the search for it never ran.
  EXPECT_EQ(g_plugin_state.log_info_address, nullptr);
  EXPECT_FALSE(engine().initialized());
  expect_watch_untouched();
}

TEST_F(StartupTest, MissingLogInfoStopsBeforeTheEngine) {
  build({.log_info = false});

  EXPECT_EQ(start(), SCS_RESULT_not_found);

  EXPECT_THAT(transcript(),
              ElementsAreArray(
                  {kBanner, std::string("log 2: [KOVI-RovIzo] Unexpected Error | Unable to find "
                                        "the scs_log(0, ...) function")}));
  EXPECT_EQ(g_plugin_state.log_info_address, nullptr);
  // Both host keys are present but not searched for, since the key searches come after the hook is
  // enabled.
  EXPECT_EQ(g_plugin_state.fuel_key_address, nullptr);
  EXPECT_FALSE(engine().initialized());
}

// A hook target is a function's start. Where the exception directory covers
// a match, only a primary entry's begin is taken; a match a few bytes into a
// function (its entry moved behind a new instruction) or at a fragment of one
// is no match at all: the same line, -4, and nothing hooked. A match no entry
// covers (a leaf function) stands.
struct EntryCase {
  const char* name;
  std::vector<Unwound> functions;
  const char* failure;  // the line logged, or null: start-up succeeds
};

void PrintTo(const EntryCase& c, std::ostream* out) {
  *out << c.name;
}

class EntryPlaces : public StartupTest, public ::testing::WithParamInterface<EntryCase> {};

const char kNoContinueGameLine[] =
    "log 2: [KOVI-RovIzo] Unexpected Error | Unable to find the continue game function";
const char kNoLogInfoLine[] =
    "log 2: [KOVI-RovIzo] Unexpected Error | Unable to find the scs_log(0, ...) function";

TEST_P(EntryPlaces, TakesAMatchOnlyAtAFunctionStart) {
  const EntryCase& c = GetParam();
  build({.functions = c.functions});

  if (c.failure == nullptr) {
    EXPECT_EQ(start(), SCS_RESULT_ok);
    EXPECT_THAT(transcript(),
                ElementsAreArray(lines({{kBanner}, engine_up(), report("2b0", "2c0")})));
    return;
  }
  EXPECT_EQ(start(), SCS_RESULT_not_found);
  EXPECT_THAT(transcript(), ElementsAreArray({kBanner, std::string(c.failure)}));
  EXPECT_FALSE(engine().initialized());
  EXPECT_FALSE(engine().hook_exists(continue_game()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Startup, EntryPlaces,
    ::testing::Values(
        EntryCase{"BothAtPrimaryStarts", {{0x5, 0x20}, {0x3a0, 0x3d0}}, nullptr},
        EntryCase{"LeafFunctionsWithoutEntries", {{0x20, 0x30}, {0x3d0, 0x3e0}}, nullptr},
        EntryCase{"ContinueGameOneByteIn", {{0x4, 0x20}, {0x3a0, 0x3d0}}, kNoContinueGameLine},
        EntryCase{"ContinueGameAtAFragment", {{0x5, 0x20, true}, {0x3a0, 0x3d0}}, kNoContinueGameLine},
        EntryCase{"LogInfoFiveBytesIn", {{0x5, 0x20}, {0x39b, 0x3d0}}, kNoLogInfoLine}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

// Engine failures answer -7 and leave the engine as they found it: nothing set
// up before is withdrawn (shutdown releases it).
TEST_F(StartupTest, EngineAlreadyInitialisedFailsAtInit) {
  ASSERT_EQ(MH_Initialize(), MH_OK);  // an earlier start-up, never shut down
  transcript().clear();

  EXPECT_EQ(start(), SCS_RESULT_generic_error);

  EXPECT_THAT(
      transcript(),
      ElementsAreArray({kBanner, std::string("MH_Initialize() -> MH_ERROR_ALREADY_INITIALIZED"),
                        std::string("log 2: [KOVI-RovIzo] Failed to init MinHook")}));
  // Found before the engine step, and a failed start does not take it back.
  EXPECT_EQ(g_plugin_state.log_info_address, at(kLogInfoAt));
  EXPECT_EQ(g_plugin_state.trampoline_continue_game, nullptr);
  EXPECT_FALSE(engine().hook_exists(continue_game()));
}

TEST_F(StartupTest, FailedCreationLeavesTheEngineInitialisedWithoutAHook) {
  engine().script(Op::create, MH_ERROR_MEMORY_ALLOC);

  EXPECT_EQ(start(), SCS_RESULT_generic_error);

  EXPECT_THAT(transcript(),
              ElementsAreArray(
                  {kBanner, std::string("MH_Initialize() -> MH_OK"),
                   kCreateContinueGameHook + " -> MH_ERROR_MEMORY_ALLOC",
                   std::string("log 2: [KOVI-RovIzo] Failed to create hook: `continue_game`")}));
  // The engine stays up, so another start without a shutdown would fail at MH_Initialize.
  EXPECT_TRUE(engine().initialized());
  EXPECT_FALSE(engine().hook_exists(continue_game()));
  EXPECT_EQ(g_plugin_state.trampoline_continue_game, nullptr);
  EXPECT_EQ(g_plugin_state.fuel_key_address, nullptr);
}

TEST_F(StartupTest, FailedEnableLeavesTheHookCreatedButOff) {
  engine().script(Op::enable, MH_ERROR_MEMORY_PROTECT);

  EXPECT_EQ(start(), SCS_RESULT_generic_error);

  EXPECT_THAT(
      transcript(),
      ElementsAreArray(
          {kBanner, std::string("MH_Initialize() -> MH_OK"), kCreateContinueGameHook + " -> MH_OK",
           std::string("MH_EnableHook(image+5) -> MH_ERROR_MEMORY_PROTECT"),
           std::string("log 2: [KOVI-RovIzo] Failed to enable hook: `continue_game`")}));
  EXPECT_TRUE(engine().initialized());
  EXPECT_TRUE(engine().hook_exists(continue_game()));
  EXPECT_FALSE(engine().hook_enabled(continue_game()));
  // Creation succeeded, so the trampoline is already stored although the hook is off.
  EXPECT_EQ(g_plugin_state.trampoline_continue_game, &continue_game_trampoline_);
  EXPECT_EQ(g_plugin_state.fuel_key_address, nullptr);
}

// No usable pair of key texts: the missing-keys error, -4, and the game-load
// hook and the engine are withdrawn before the answer, since the host may unload the
// library right away. The key members keep what the mod-key searches gave.
struct MissingKeyCase {
  const char* name;
  Pieces pieces;
  bool energy_found;  // the mod's energy key, at kModEnergyAt
};

void PrintTo(const MissingKeyCase& c, std::ostream* out) {
  *out << c.name;
}

class MissingKeys : public StartupTest, public ::testing::WithParamInterface<MissingKeyCase> {};

TEST_P(MissingKeys, AnswersNotFoundAndWithdrawsTheHook) {
  const MissingKeyCase& c = GetParam();
  build(c.pieces);

  EXPECT_EQ(start(), SCS_RESULT_not_found);

  // The failure is logged first, then the hook is disabled and removed before the engine goes
  // down.
  EXPECT_THAT(
      transcript(),
      ElementsAreArray(lines({{kBanner},
                              engine_up(),
                              {"log 2: [KOVI-RovIzo] Unexpected Error | Unable to find the "
                               "address of 'txt.adv_fuel' OR 'txt.adv_energy'",
                               "MH_DisableHook(image+5) -> MH_OK",
                               "MH_RemoveHook(image+5) -> MH_OK", "MH_Uninitialize() -> MH_OK"}})));
  // In HostFuelAndModEnergy the first pass finds the host's fuel key at 0x2b0, but the mod search
  // overwrites it with null, while the energy member ends at 0x1f0.
  EXPECT_EQ(g_plugin_state.fuel_key_address, nullptr);
  EXPECT_EQ(g_plugin_state.energy_key_address, c.energy_found ? at(kModEnergyAt) : nullptr);
  EXPECT_FALSE(engine().initialized());
  EXPECT_FALSE(engine().hook_exists(continue_game()));
  // Withdrawal does not clear the member: it still holds the pointer from creation.
  EXPECT_EQ(g_plugin_state.trampoline_continue_game, &continue_game_trampoline_);
  expect_watch_untouched();
}

// Each row keeps continue_game and log_info, so start-up gets as far as the key searches.
// HostKeysHalfEach has only the host's fuel key, which is no usable pair.
INSTANTIATE_TEST_SUITE_P(
    Startup, MissingKeys,
    ::testing::Values(
        MissingKeyCase{"NoKeysAtAll", {true, true, false, false, false, false}, false},
        // The host's fuel key, and of the mod's keys only the energy one.
        MissingKeyCase{"HostFuelAndModEnergy", {true, true, true, false, false, true}, true},
        MissingKeyCase{"HostKeysHalfEach", {true, true, true, false, false, false}, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartupTest, WithoutParametersAnswersGenericErrorAndTouchesNothing) {
  // The null check comes before the first write and the first log line.
  EXPECT_EQ(start_plugin(nullptr, image()), SCS_RESULT_generic_error);
  EXPECT_TRUE(transcript().empty());
  EXPECT_EQ(g_plugin_state.host_log, nullptr);
}

TEST_F(StartupTest, WithoutALogFunctionStartsSilently) {
  params_.log = nullptr;
  EXPECT_EQ(start(), SCS_RESULT_ok);
  // The three engine lines are all that remains: logging is skipped, the hook is set all the same.
  EXPECT_THAT(transcript(), ElementsAreArray(engine_up()));
}

TEST_F(StartupTest, ShutdownWithdrawsEveryHookAndKeepsTheMembers) {
  ASSERT_EQ(start(), SCS_RESULT_ok);
  transcript().clear();
  const PluginState before = g_plugin_state;

  stop_plugin();

  // One engine call is enough: uninitialising drops the hook without a disable or remove.
  EXPECT_THAT(transcript(),
              ElementsAreArray({std::string("MH_Uninitialize() -> MH_OK"),
                                std::string("log 0: [KOVI-RovIzo] Plugin Unloaded")}));
  EXPECT_FALSE(engine().initialized());
  EXPECT_FALSE(engine().hook_exists(continue_game()));
  EXPECT_EQ(std::memcmp(&before, &g_plugin_state, sizeof before), 0);
}

TEST_F(StartupTest, ShutdownAfterAnEarlyFailureStillReportsTheUnload) {
  build({.continue_game = false});
  ASSERT_EQ(start(), SCS_RESULT_not_found);
  transcript().clear();

  stop_plugin();

  // The engine was not up, so its call is refused; shutdown does not look at the status and logs
  // through the function stored by the failed start.
  EXPECT_THAT(transcript(),
              ElementsAreArray({std::string("MH_Uninitialize() -> MH_ERROR_NOT_INITIALIZED"),
                                std::string("log 0: [KOVI-RovIzo] Plugin Unloaded")}));
}

TEST_F(StartupTest, StartsAgainAfterShutdownWithAFreshEngine) {
  ASSERT_EQ(start(), SCS_RESULT_ok);
  // Without this the second start would fail at MH_Initialize, as an initialised engine refuses
  // it. Start-up writes no key text, so the same offsets are found again.
  stop_plugin();
  transcript().clear();

  EXPECT_EQ(start(), SCS_RESULT_ok);
  EXPECT_THAT(transcript(),
              ElementsAreArray(lines({{kBanner}, engine_up(), report("2b0", "2c0")})));
}

}  // namespace
