/*
 * Checks the scenario parser purely through text in and Scenario out, running no operation.
 * Accepted input is compared field by field with the parsed operations, while rejected input is
 * compared with the exact error text, so rewording a parser message means changing the expectation
 * here too. Tables hold the accepted log formats and the rejected lines, and a loop feeds each row
 * through the same helper. The limits for pokes into functions come from the signatures
 * themselves, so they follow a change of signature without an edit.
 */
#include "hostsim/scenario.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sdk/signatures.h"

using namespace hostsim;

namespace {

// Wraps the text in a stream because parse_scenario reads from one. The result owns its strings
// and vectors, so it outlives the local stream.
Scenario parse(const std::string& text) {
  std::istringstream in(text);
  return parse_scenario(in);
}

// Covers the 14 operation kinds in 16 operations: init appears with and without a log function,
// and poke once as hex and once as text. The checks below address operations by position, so a
// line inserted in the middle shifts the indices after it.
TEST(Scenario, ParsesEveryOperation) {
  const Scenario s = parse(
      "# a comment\n"
      "\n"
      R"({"op":"init","version":7})"
      "\n"
      R"({"op":"continue","mods":[{"name":"A","package":"a.scs","texts":{"k":"v"}}]})"
      "\n"
      R"({"op":"load","save":"s1","mods":[]})"
      "\n"
      R"({"op":"log","format":"%s %d %p","args":["x",-1,null]})"
      "\n"
      R"({"op":"poke","target":"log_info","hex":"90 CC"})"
      "\n"
      R"({"op":"poke","target":"fuel_key","text":"txt.abcdefgh"})"
      "\n"
      R"({"op":"threads","count":2,"lines":3})"
      "\n"
      R"({"op":"join"})"
      "\n"
      R"({"op":"keys"})"
      "\n"
      R"({"op":"image"})"
      "\n"
      R"({"op":"shutdown"})"
      "\n"
      R"({"op":"unload"})"
      "\n"
      R"({"op":"init","log":false})"
      "\n"
      R"({"op":"noaccess"})"
      "\n"
      R"({"op":"memory"})"
      "\n"
      R"({"op":"guard"})"
      "\n");
  ASSERT_EQ(s.error, "");
  // Fatal on purpose: the indexing below would run past the end of a shorter vector. The comment
  // and the blank line yield no operation and are not counted.
  ASSERT_EQ(s.ops.size(), 16u);
  EXPECT_TRUE(s.ops[0].log);
  EXPECT_FALSE(s.ops[12].log);
  EXPECT_EQ(s.ops[13].kind, OpKind::noaccess);
  EXPECT_EQ(s.ops[14].kind, OpKind::memory);
  EXPECT_EQ(s.ops[15].kind, OpKind::guard);
  EXPECT_EQ(s.ops[0].line, 3);
  // Comparing the optional with a plain value also proves that it is set, since an empty optional
  // equals no value.
  EXPECT_EQ(s.ops[0].version, 7u);
  ASSERT_EQ(s.ops[1].mods.size(), 1u);
  EXPECT_EQ(s.ops[1].mods[0].package, "a.scs");
  EXPECT_EQ(s.ops[1].mods[0].texts.at(0).second, "v");
  EXPECT_EQ(s.ops[2].save, "s1");
  ASSERT_EQ(s.ops[3].args.size(), 3u);
  // A negative integer is kept as its 64-bit two's complement pattern in the unsigned member, so
  // -1 becomes all ones.
  EXPECT_EQ(s.ops[3].args[1].integer, ~std::uint64_t{0});
  EXPECT_EQ(s.ops[3].args[2].kind, LogArg::Kind::null);
  // The space in "90 CC" separates two byte pairs and adds no byte of its own.
  EXPECT_EQ(s.ops[4].bytes, (std::vector<std::uint8_t>{0x90, 0xCC}));
  // "txt.abcdefgh" is 4 + 8 = 12 characters, exactly the length a fuel_key poke demands, and no
  // terminating NUL is added to the bytes.
  EXPECT_EQ(s.ops[5].bytes.size(), 12u);
  EXPECT_EQ(s.ops[6].count, 2u);
  EXPECT_EQ(s.ops[6].lines, 3u);
}

// Both fields of load are optional: a missing save falls back to a fixed name, and missing mods
// mean an empty list, not an error.
TEST(Scenario, LoadDefaultsToAutosave) {
  const Scenario s = parse(R"({"op":"load"})");
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.ops.at(0).save, "autosave");
  EXPECT_TRUE(s.ops.at(0).mods.empty());
}

// Formats whose directives the arguments fit; arguments left over are allowed.
TEST(Scenario, LogArgumentsThatFitTheirFormatAreKept) {
  // Each row stresses one pairing rule. "%%" takes no argument; "%p" accepts a string as well as
  // null; a '*' takes an integer of its own before the value. So "%*d|%.*s|%s" uses five
  // arguments: 4 as width for 7, 2 as precision for "abc", then null for the last "%s". The final
  // row leaves two arguments over.
  const char* const good[] = {
      R"({"op":"log","format":"100%% plain"})",
      R"({"op":"log","format":"%s %-5d %08llx %I64u %c %p %p","args":["a",1,2,3,65,"b",null]})",
      R"({"op":"log","format":"%*d|%.*s|%s","args":[4,7,2,"abc",null]})",
      R"({"op":"log","format":"[mods] %s","args":["a.scs","Name",3]})",
  };
  for (const char* line : good) {
    const Scenario s = parse(line);
    EXPECT_EQ(s.error, "") << line;
    EXPECT_EQ(s.ops.size(), 1u) << line;
  }
}

// One rejected line and the complete message expected for it. Columns count from 1, so the
// unclosed object of 12 characters in the first row fails at column 13, just past its end.
struct BadCase {
  const char* input;
  const char* error;
};

// One bad line after a good one: the error names line 2 and no operation is kept.
const BadCase kBad[] = {
    {R"({"op":"init")", "line 2: malformed JSON at column 13"},
    {R"([1,2])", "line 2: an operation must be a JSON object, not an array"},
    {R"({"version":1})", "line 2: an operation needs \"op\""},
    {R"({"op":7})", "line 2: \"op\" in an operation must be a string, not an integer"},
    {R"({"op":"fly"})", "line 2: unknown op 'fly'"},
    {R"({"op":"init","verbose":true})", "line 2: unknown field 'verbose' in init"},
    {R"({"op":"init","version":-1})", "line 2: \"version\" must be between 0 and 4294967295"},
    {R"({"op":"init","version":"1"})", "line 2: \"version\" must be an integer, not a string"},
    {R"({"op":"init","version":99999999999999999999})",
     "line 2: \"version\" must be between 0 and 4294967295"},
    {R"({"op":"log","format":"%d","args":[-99999999999999999999]})",
     "line 2: args[0] must be a string, an integer or null, not an integer beyond 64 bits"},
    {R"({"op":"init","version":2.5})",
     "line 2: \"version\" must be an integer, not a fractional number"},
    {R"({"op":"keys","x":1})", "line 2: unknown field 'x' in keys"},
    {R"({"op":"continue","mods":"a"})", "line 2: \"mods\" must be an array, not a string"},
    {R"({"op":"continue","mods":[{"name":"A"}]})", "line 2: mods[0] needs \"package\""},
    {R"({"op":"load","mods":[{"name":"A","package":"a","size":1}]})",
     "line 2: unknown field 'size' in mods[0]"},
    {R"({"op":"load","mods":[{"name":"A","package":"a","texts":{"k":1}}]})",
     "line 2: text of 'k' in mods[0] must be a string, not an integer"},
    {R"({"op":"load","save":3})", "line 2: \"save\" in load must be a string, not an integer"},
    {R"({"op":"log"})", "line 2: log needs \"format\""},
    {R"({"op":"log","format":"%s","args":[1.5]})",
     "line 2: args[0] must be a string, an integer or null, not a fractional number"},
    {R"({"op":"log","format":"%s","args":[true]})",
     "line 2: args[0] must be a string, an integer or null, not a boolean"},
    {R"({"op":"log","format":"x","args":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})",
     "line 2: \"args\" has 16 entries, at most 15 are allowed"},
    {R"({"op":"init","log":1})", "line 2: \"log\" in init must be a boolean, not an integer"},
    {R"({"op":"noaccess","page":1})", "line 2: unknown field 'page' in noaccess"},
    {R"({"op":"guard","page":1})", "line 2: unknown field 'page' in guard"},
    {R"({"op":"log","format":"%s","args":[1]})",
     "line 2: args[0] is an integer, but \"format\" directive 1 (%s) needs a string or null"},
    {R"({"op":"log","format":"%s %d","args":["a","b"]})",
     "line 2: args[1] is a string, but \"format\" directive 2 (%d) needs an integer or null"},
    {R"({"op":"log","format":"%s and %d","args":["a"]})",
     "line 2: \"format\" directive 2 (%d) has no argument in \"args\""},
    {R"({"op":"log","format":"[x] %s"})",
     "line 2: \"format\" directive 1 (%s) has no argument in \"args\""},
    {R"({"op":"log","format":"%*d","args":[5]})",
     "line 2: \"format\" directive 1 (%*d) has no argument in \"args\""},
    {R"({"op":"log","format":"%.*s","args":["a","b"]})",
     "line 2: args[0] is a string, but \"format\" directive 1 (%.*s) needs an integer or null"},
    {R"({"op":"log","format":"%ls","args":["a"]})",
     "line 2: \"format\" directive 1 (%ls) is not supported: strings are narrow, without a size"},
    {R"({"op":"log","format":"%n","args":[null]})",
     "line 2: \"format\" directive 1 (%n) is not supported (d i u o x X c s p, with flags, "
     "width, precision and integer sizes)"},
    {R"({"op":"log","format":"%f","args":[1]})",
     "line 2: \"format\" directive 1 (%f) is not supported (d i u o x X c s p, with flags, "
     "width, precision and integer sizes)"},
    {R"({"op":"log","format":"50%"})", "line 2: \"format\" ends inside directive 1 (%)"},
    {R"({"op":"poke","target":"bss","hex":"00"})",
     "line 2: unknown poke target 'bss' (continue_game, log_info, fuel_key or energy_key)"},
    {R"({"op":"poke","target":"fuel_key"})",
     "line 2: poke needs exactly one of \"hex\" and \"text\""},
    {R"({"op":"poke","target":"fuel_key","hex":"00","text":"a"})",
     "line 2: poke needs exactly one of \"hex\" and \"text\""},
    {R"({"op":"poke","target":"fuel_key","text":"txt.short"})",
     "line 2: poke of fuel_key must write exactly 12 bytes (the key's length), not 9"},
    {R"({"op":"poke","target":"energy_key","text":"txt.adv_energy!"})",
     "line 2: poke of energy_key must write exactly 14 bytes (the key's length), not 15"},
    {R"({"op":"poke","target":"log_info","text":"abc"})",
     "line 2: poke \"text\" is for fuel_key and energy_key; use \"hex\" for code"},
    {R"({"op":"poke","target":"log_info","hex":"4"})",
     "line 2: \"hex\" must be pairs of hexadecimal digits: \"4\""},
    {R"({"op":"poke","target":"continue_game","hex":"zz"})",
     "line 2: \"hex\" must be pairs of hexadecimal digits: \"zz\""},
    {R"({"op":"threads","count":2})", "line 2: threads needs \"count\" and \"lines\""},
    {R"({"op":"threads","count":0,"lines":1})", "line 2: \"count\" must be between 1 and 64"},
    {R"({"op":"threads","count":65,"lines":1})", "line 2: \"count\" must be between 1 and 64"},
};

// Each bad line sits between two valid ones. The valid line before it proves that operations
// already parsed are dropped, and the one after it that later input neither replaces the error nor
// brings operations back. The checks are non-fatal and print the input, so one run shows each
// failing row.
TEST(Scenario, BadLinesAreRejectedWithTheirLineNumber) {
  for (const BadCase& c : kBad) {
    const Scenario s =
        parse(std::string(R"({"op":"init"})") + "\n" + c.input + "\n" + R"({"op":"keys"})" + "\n");
    EXPECT_EQ(s.error, c.error) << c.input;
    EXPECT_TRUE(s.ops.empty()) << c.input;
  }
}

// A function's poke reaches as far as its entry's fixed bytes, which are its
// signature's (sdk/signatures.h): that many are taken, one more or none not.
TEST(Scenario, EntryPokesReachAsFarAsTheSignatures) {
  // Tests both edges of the allowed range for each function: the full signature length passes,
  // while one byte more and zero bytes fail. Lengths are read from the signatures, not written as
  // numbers, so this also catches a parser limit that drifts away from them.
  const struct {
    const char* target;
    std::size_t length;
  } entries[] = {{"continue_game", sdk::kContinueGameSignature.length()},
                 {"log_info", sdk::kLogInfoSignature.length()}};
  for (const auto& e : entries) {
    // Builds a poke of the given number of bytes. Two hex digits make one byte, so 3 bytes become
    // "CCCCCC", and 0 gives an empty hex string, which must be refused for its size and not for
    // its digits.
    const auto poke = [&](std::size_t bytes) {
      return parse(std::string(R"({"op":"poke","target":")") + e.target + R"(","hex":")" +
                   std::string(2 * bytes, 'C') + "\"}\n");
    };
    const std::string limit = "line 1: poke of " + std::string(e.target) + " writes 1 to " +
                              std::to_string(e.length) + " bytes, not ";
    EXPECT_EQ(poke(e.length).error, "") << e.target;
    EXPECT_EQ(poke(e.length + 1).error, limit + std::to_string(e.length + 1));
    EXPECT_EQ(poke(0).error, limit + "0");
  }
}

}  // namespace
