#include "startup_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/signatures.h"

namespace sigcheck {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A signature's bytes as a host lays them down, a wildcard (a byte that moves
// between builds) as 00.
Bytes bytes_of(const scan::Signature& signature) {
  Bytes bytes;
  // A signature that does not parse gives no bytes, so nothing would be placed in the image and
  // the search would come up empty.
  for (const scan::PatternElement& e :
       scan::parse_pattern(signature.text()).value_or(scan::BytePattern{}))
    bytes.push_back(e.wildcard ? 0 : e.value);
  return bytes;
}

// continue_game's entry as the host has it: the signature (sdk/signatures.h),
// then sub rsp, 48h.
const Bytes kContinueGame = [] {
  Bytes b = bytes_of(sdk::kContinueGameSignature);
  b.insert(b.end(), {0x48, 0x83, 0xEC, 0x48});
  return b;
}();
// log_info's entry: the whole signature.
const Bytes kLogInfo = bytes_of(sdk::kLogInfoSignature);
// The start of the report's trace of an entry: its first byte, at +0.
std::string trace_start(const Bytes& entry) {
  // Mirrors the report's instruction line: the offset is left-aligned in three columns and
  // followed by a space, so +0 has three spaces after it. Two lower-case hex digits of the first
  // byte complete the 7 characters.
  static const char kDigits[] = "0123456789abcdef";
  return std::string("+0   ") + kDigits[entry[0] >> 4] + kDigits[entry[0] & 15];
}

constexpr std::uint32_t kText = 0x1000;   // executable
constexpr std::uint32_t kRdata = 0x3000;  // read-only data

// A host image: .text and .rdata, each 0x2000 bytes of int3 and zeros.
struct Host {
  pe::Image image;
  Host() {
    image.image_base = 0x140000000;
    image.bytes.resize(0x5000);
    std::memset(image.bytes.data() + kText, 0xCC, 0x2000);
    image.sections = {{".text", kText, 0x2000, 0x60000020}, {".rdata", kRdata, 0x2000, 0x40000040}};
  }
  Host& put(std::uint32_t offset, const Bytes& bytes) {
    std::memcpy(image.bytes.data() + offset, bytes.data(), bytes.size());
    return *this;
  }
  Host& text(std::uint32_t offset, const char* key) {
    std::memcpy(image.bytes.data() + offset, key, std::strlen(key) + 1);
    return *this;
  }
  // PE32+ headers whose exception directory lists `functions` (ascending), in
  // .rdata from 0x3800, their unwind data at 0x3900 (primary) and 0x3910
  // (chained: the parent, the function just before it, follows).
  struct Unwound {
    std::uint32_t begin, end;
    bool chained = false;
  };
  Host& functions(const std::vector<Unwound>& functions) {
    image.size_of_headers = 0x400;
    image.section_alignment = 0x1000;
    put32(0x3C, 0x40).put32(0x40, 0x00004550);  // "PE\0\0"
    put16(0x40 + 0x14, 0xF0).put16(0x40 + 0x18, 0x20B).put32(0x40 + 0x18 + 0x6C, 16);
    put32(0x40 + 0x18 + 0x70 + 3 * 8, 0x3800);
    put32(0x40 + 0x18 + 0x70 + 3 * 8 + 4, static_cast<std::uint32_t>(functions.size() * 12));
    image.bytes[0x3900] = 0x01;             // version 1, no codes
    image.bytes[0x3910] = 0x01 | 0x4 << 3;  // version 1, chained, no codes
    for (std::uint32_t i = 0; i < functions.size(); ++i) {
      const Unwound& f = functions[i];
      put32(0x3800 + i * 12, f.begin).put32(0x3804 + i * 12, f.end);
      put32(0x3808 + i * 12, f.chained ? 0x3910 : 0x3900);
      if (f.chained)
        put32(0x3914, functions[i - 1].begin).put32(0x3918, f.begin).put32(0x391c, 0x3900);
    }
    return *this;
  }
  Host& put32(std::uint32_t offset, std::uint32_t v) {
    std::memcpy(image.bytes.data() + offset, &v, sizeof v);
    return *this;
  }
  Host& put16(std::uint32_t offset, std::uint16_t v) {
    std::memcpy(image.bytes.data() + offset, &v, sizeof v);
    return *this;
  }
  Host& keys() { return text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); }
};

// A new instruction in front of an old entry: mov [rsp+10h], rdx.
const Bytes kHomeRdx = {0x48, 0x89, 0x54, 0x24, 0x10};

const std::string kBanner = "[KOVI-RovIzo] Bug fix for 'KOVI - Velmora Tansik Orvelumbra'";

TEST(StartupCheck, PredictsTheReportOfASuccessfulStartup) {
  Host h;
  h.put(0x1100, kContinueGame).put(0x1230, kLogInfo);
  h.text(0x3100, "txt.adv_fuel").text(0x310d, "txt.adv_energy");
  const StartupCheck c = check_startup(h.image);
  const Lines expected = {
      kBanner,
      "[KOVI-RovIzo] Found the continue game function @ eurotrucks2.exe+1100",
      "[KOVI-RovIzo] Found the console logger function @ eurotrucks2.exe+1230",
      "[KOVI-RovIzo] Found 'txt.adv_fuel' @ eurotrucks2.exe+3100",
      "[KOVI-RovIzo] Found 'txt.adv_energy' @ eurotrucks2.exe+310d",
      "[KOVI-RovIzo] Plugin Loaded",
  };
  EXPECT_EQ(c.log, expected);
  EXPECT_EQ(c.failure, "");
  // An ASSERT, because the next lines index both hooks.
  ASSERT_EQ(c.hooks.size(), 2u);
  EXPECT_TRUE(c.hooks[0].accepted);
  EXPECT_TRUE(c.hooks[1].accepted);
  const std::string report = format_report(h.image, c);
  // Names are padded to 16 columns plus a space, so the 13 letters of continue_game are followed
  // by four spaces. The text depends on that width.
  EXPECT_NE(report.find("continue_game    1 match  1100 (.text)"), std::string::npos) << report;
  EXPECT_NE(report.find("mod_fuel_key     0 matches"), std::string::npos) << report;
  // The trace of continue_game's entry begins with its first byte.
  const std::size_t hook = report.find("continue_game @ 1100: accepted");
  ASSERT_NE(hook, std::string::npos) << report;
  // Compares the line after the hook's heading: the + 1 steps over the newline, and 11 is the four
  // spaces of indent plus the 7 characters from trace_start.
  EXPECT_EQ(report.compare(report.find('\n', hook) + 1, 11, "    " + trace_start(kContinueGame)), 0)
      << report;
  EXPECT_NE(report.find("result: the plugin would start on this build"), std::string::npos);
}

// `failure` is compared as a prefix, so a row need not repeat the relocator's own wording.
// `last_line` must match in full.
struct Row {
  const char* what;
  std::function<void(Host&)> build;
  std::string last_line;  ///< what start-up logs last
  std::string failure;    ///< the start of the step that fails ("" when it works)
};

// clang-format off
const Row kRows[] = {
  {"no continue_game", [](Host& h) { h.put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the continue game function", "no match for the continue_game"},
  {"no log_info", [](Host& h) { h.put(0x1100, kContinueGame).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the scs_log(0, ...) function", "no match for the log_info"},
  {"continue_game in data", [](Host& h) { h.put(0x3200, kContinueGame).put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); },
   "[KOVI-RovIzo] Failed to create hook: `continue_game`", "the engine refuses continue_game's entry: not in an executable section"},
  {"continue_game ends the code", [](Host& h) { h.put(static_cast<std::uint32_t>(kText + 0x2000 - sdk::kContinueGameSignature.length()), bytes_of(sdk::kContinueGameSignature)).put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); },
   "[KOVI-RovIzo] Plugin Loaded", ""},
  {"code section not readable", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); h.image.sections[0].characteristics = 0x20000020; },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the continue game function", "no match for the continue_game"},
  {"data section not readable", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); h.image.sections[1].characteristics = 0x00000040; },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the address of 'txt.adv_fuel' OR 'txt.adv_energy'", "neither pair"},
  {"mod keys left in place", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).text(0x3100, "txt.kovifuel").text(0x3110, "txt.kovi_efuel"); },
   "[KOVI-RovIzo] Plugin Loaded", ""},
  {"host fuel key, mod energy key", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.kovi_efuel"); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the address of 'txt.adv_fuel' OR 'txt.adv_energy'", "neither pair"},
  // Where the exception directory covers a hook signature's match, only a
  // function's start is an entry; a leaf function (no entry) stands.
  {"both at function starts", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1100, 0x1180}, {0x1230, 0x1260}}); },
   "[KOVI-RovIzo] Plugin Loaded", ""},
  {"leaf functions", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1000, 0x1010}}); },
   "[KOVI-RovIzo] Plugin Loaded", ""},
  {"continue_game behind a new instruction", [](Host& h) { h.put(0x1100, kHomeRdx).put(0x1105, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1100, 0x1180}, {0x1230, 0x1260}}); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the continue game function",
   "the continue_game signature's match at 1105 lies 5 bytes into the function that starts at 1100, not at its start"},
  {"continue_game at a fragment", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1080, 0x1100}, {0x1100, 0x1180, true}}); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the continue game function",
   "the continue_game signature's match at 1100 lies in a fragment (a chained unwind entry) of the function that starts at 1080, not at its start"},
  // The plugin cannot read a table the loader maps unreadable: it covers nothing.
  {"function table not readable", [](Host& h) { h.put(0x1100, kHomeRdx).put(0x1105, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1100, 0x1180}}); h.image.sections[1].characteristics = 0x00000040; },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the address of 'txt.adv_fuel' OR 'txt.adv_energy'", "neither pair"},
  {"log_info behind a new instruction", [](Host& h) { h.put(0x1100, kContinueGame).put(0x1230, kLogInfo).keys().functions({{0x1100, 0x1180}, {0x122c, 0x1260}}); },
   "[KOVI-RovIzo] Unexpected Error | Unable to find the scs_log(0, ...) function",
   "the log_info signature's match at 1230 lies 4 bytes into the function that starts at 122c, not at its start"},
  {"log_info in data", [](Host& h) { h.put(0x1100, kContinueGame).put(0x3200, kLogInfo).text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy"); },
   "[KOVI-RovIzo] Plugin Loaded", "start-up succeeds, but the console watch cannot hook log_info"},
};
// clang-format on

TEST(StartupCheck, FollowsStartUpsStepsAndRules) {
  // A row's last log line and its failure are independent: with log_info in data, start-up still
  // logs that it loaded, yet a failure is reported. In the row where continue_game ends the code,
  // the signature's last byte is the last byte of .text, so the hook is accepted only if the patch
  // stays within the signature's own bytes.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    Host h;
    row.build(h);
    const StartupCheck c = check_startup(h.image);
    // The banner and at least one outcome line are expected; stopping here keeps front() and
    // back() off an empty log.
    ASSERT_GE(c.log.size(), 2u);
    EXPECT_EQ(c.log.front(), kBanner);
    EXPECT_EQ(c.log.back(), row.last_line);
    EXPECT_EQ(c.failure.substr(0, row.failure.size()), row.failure);
    // Needed beside the prefix test, which any failure text passes when the row expects none.
    EXPECT_EQ(c.failure.empty(), row.failure.empty()) << c.failure;
  }
}

TEST(StartupCheck, TheReportNamesTheFunctionAMatchLiesIn) {
  Host h;
  h.put(0x1100, kHomeRdx).put(0x1105, kContinueGame).put(0x1230, kLogInfo).keys();
  h.functions({{0x1100, 0x1180}, {0x1230, 0x1260}});
  const std::string report = format_report(h.image, check_startup(h.image));
  EXPECT_NE(report.find("continue_game    1 match  1105 (.text)  <- not an entry: the first match "
                        "lies 5 bytes into the function that starts at 1100\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("result: the plugin would not work on this build: the continue_game"),
            std::string::npos)
      << report;
}

// With only the mod's texts in the image the fallback pair is used, but the log lines still name
// the main keys. Only the offsets show which pair was found.
TEST(StartupCheck, TheMainKeysAreReportedWhereTheModsWereFound) {
  Host h;
  h.put(0x1100, kContinueGame).put(0x1230, kLogInfo);
  h.text(0x3100, "txt.kovifuel").text(0x3110, "txt.kovi_efuel");
  const StartupCheck c = check_startup(h.image);
  // A complete start-up logs six lines: the banner, two functions, two keys and the loaded line.
  ASSERT_EQ(c.log.size(), 6u);
  EXPECT_EQ(c.log[3], "[KOVI-RovIzo] Found 'txt.adv_fuel' @ eurotrucks2.exe+3100");
  EXPECT_EQ(c.log[4], "[KOVI-RovIzo] Found 'txt.adv_energy' @ eurotrucks2.exe+3110");
}

// A second copy of the entry must not change the prediction: the hook and the log keep to the
// lower offset, 0x1100. Only the count, the list of offsets and the flag in the report reveal it.
TEST(StartupCheck, ASecondMatchIsCountedAndFlagged) {
  Host h;
  h.put(0x1100, kContinueGame).put(0x1800, kContinueGame).put(0x1230, kLogInfo);
  h.text(0x3100, "txt.adv_fuel").text(0x3110, "txt.adv_energy");
  const StartupCheck c = check_startup(h.image);
  EXPECT_EQ(c.matches[0].count, 2u);
  EXPECT_EQ(c.matches[0].offsets, (std::vector<std::uint64_t>{0x1100, 0x1800}));
  EXPECT_EQ(c.log[1], "[KOVI-RovIzo] Found the continue game function @ eurotrucks2.exe+1100");
  const std::string report = format_report(h.image, c);
  EXPECT_NE(report.find("2 matches  1100 (.text), 1800 (.text)  <- more than one match: start-up "
                        "takes the first"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace sigcheck
