#include "header_apply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "paste_lines.h"
#include "sdk/signatures.h"

namespace sigmake {
namespace {

// A header in sdk/signatures.h's form: a one-line definition, a split one, a
// key text's, the length checks, and lines around them that must stay.
const std::string kHeader =
    "// head\n"
    "namespace sdk {\n"
    "/// The entry of continue_game.\n"
    "inline constexpr scan::Signature kContinueGameSignature{\"48 89 4C 24 08 55\"};\n"
    "/// The entry of log_info.\n"
    "inline constexpr scan::Signature kLogInfoSignature{\n"
    "    \"48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C 24 20 48 83 EC 28 48 8B D1 4C 8D "
    "44 24 \"\n"
    "    \"38 B9 01 00 00 00\"};\n"
    "inline constexpr scan::Signature kHostFuelKeySignature{\"74 78 74\"};\n"
    "\n"
    "static_assert(kContinueGameSignature.length() == 6);\n"
    "static_assert(kLogInfoSignature.length() == 37);\n"
    "static_assert(kHostFuelKeySignature.spells(kHostFuelKey));\n"
    "}  // namespace sdk\n";

// The log_info literal of kHeader as one text: 31 elements from its first piece and 6 from its
// second, hence the 37 in its length check.
const std::string kLogInfo =
    "48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C 24 20 48 83 EC 28 48 8B D1 4C 8D 44 24 "
    "38 B9 01 00 00 00";

// kHeader with `from` replaced by `to` (each must occur once).
std::string with(std::string header, const std::string& from, const std::string& to) {
  // The two checks guard the test data: a missing `from` would leave the header as it was, and a
  // repeated one would change only its first place. They are EXPECT because the ASSERT macros
  // return no value and so cannot stand in a function that returns a string. `header` is a copy,
  // so kHeader itself stays whole.
  const std::size_t at = header.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(header.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) header.replace(at, from.size(), to);
  return header;
}

TEST(HeaderApply, RewritesTheDefinitionAndItsLengthCheckOnly) {
  struct Case {
    const char* what;
    std::vector<HeaderEdit> edits;
    std::string expected;
  };
  // The longer text has 27 elements, its four wildcards included, so its check goes from 6 to 27
  // and its literal moves to a line of its own. The key text has no `.length()` line, so only its
  // literal changes. In "two at once" the edits come in the opposite order to their places in the
  // header: the result must depend on the places alone, and a replacement of another size must not
  // shift a span still to be rewritten.
  const Case cases[] = {
      {"one line to two, longer",
       {{"continue_game", "48 89 4C 24 08 55",
         "48 89 4C 24 08 55 41 55 48 8D 6C 24 C8 48 83 EC 48 4C 8B E9 E8 ?? ?? ?? ?? 90 90"}},
       with(with(kHeader, "kContinueGameSignature{\"48 89 4C 24 08 55\"};\n",
                 "kContinueGameSignature{\n    \"48 89 4C 24 08 55 41 55 48 8D 6C 24 C8 48 83 EC "
                 "48 4C 8B E9 E8 ?? ?? ?? ?? 90 90\"};\n"),
            "kContinueGameSignature.length() == 6", "kContinueGameSignature.length() == 27")},
      {"three lines to one, shorter",
       {{"log_info", kLogInfo, "55 53 48 83 EC 38"}},
       with(with(kHeader,
                 "kLogInfoSignature{\n    \"48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C "
                 "24 20 48 83 EC 28 48 8B D1 4C 8D 44 24 \"\n    \"38 B9 01 00 00 00\"};\n",
                 "kLogInfoSignature{\"55 53 48 83 EC 38\"};\n"),
            "kLogInfoSignature.length() == 37", "kLogInfoSignature.length() == 6")},
      {"same length: the check stays",
       {{"continue_game", "48 89 4C 24 08 55", "55 53 48 83 EC ??"}},
       with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"55 53 48 83 EC ??\"}")},
      {"a key text has no length check",
       {{"host_fuel_key", "74 78 74", "74 78 75 76"}},
       with(kHeader, "{\"74 78 74\"}", "{\"74 78 75 76\"}")},
      {"the old text in another spelling",
       {{"continue_game", "48 89 4c 24 08 55 ", "55 53"}},
       with(with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"55 53\"}"),
            "kContinueGameSignature.length() == 6", "kContinueGameSignature.length() == 2")},
      {"two at once",
       {{"log_info", kLogInfo, "48 83 EC 28"}, {"continue_game", "48 89 4C 24 08 55", "55 53"}},
       with(with(with(with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"55 53\"}"),
                      "kContinueGameSignature.length() == 6",
                      "kContinueGameSignature.length() == 2"),
                 "kLogInfoSignature{\n    \"48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C "
                 "24 20 48 83 EC 28 48 8B D1 4C 8D 44 24 \"\n    \"38 B9 01 00 00 00\"};\n",
                 "kLogInfoSignature{\"48 83 EC 28\"};\n"),
            "kLogInfoSignature.length() == 37", "kLogInfoSignature.length() == 4")},
      {"nothing changes",
       {{"continue_game", "48 89 4C 24 08 55", "48 89 4C 24 08 55"},
        {"log_info", kLogInfo, kLogInfo}},
       kHeader},
  };
  // EXPECT lets the remaining cases run after a failure, and `what` tells which one failed.
  for (const Case& c : cases) {
    std::string out, error;
    EXPECT_TRUE(apply_to_header(kHeader, c.edits, out, error)) << c.what << ": " << error;
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(HeaderApply, RefusesAHeaderOfAnotherFormAndLeavesTheOutputAlone) {
  // This edit is valid for kHeader as it stands, so in the cases that pair it with an altered
  // header the alteration alone causes the refusal.
  const std::vector<HeaderEdit> continue_game = {
      {"continue_game", "48 89 4C 24 08 55", "55 53 48 83 EC 38"}};
  struct Case {
    const char* what;
    std::string header;
    std::vector<HeaderEdit> edits;
    const char* error;
  };
  // A second definition makes the count 2, which gives the "times" message whatever its form. The
  // escape stops find_definition at the backslash, while a trailing comment or a carriage return
  // fails its test for "};" and a newline. `length() > 2` is a second use of `.length()`, refused
  // although the first use has the right form. In "one name twice" the first edit passes all its
  // checks before the second is found to share its constant.
  const Case cases[] = {
      {"no definition", with(kHeader, "kContinueGameSignature{", "kContinueSignature{"),
       continue_game, "the header has no definition of kContinueGameSignature"},
      {"defined twice",
       kHeader + "inline constexpr scan::Signature kContinueGameSignature{\"90\"};\n",
       continue_game, "the header defines kContinueGameSignature 2 times"},
      {"not inline constexpr",
       with(kHeader, "inline constexpr scan::Signature kContinueGameSignature",
            "constexpr scan::Signature kContinueGameSignature"),
       continue_game, "defines kContinueGameSignature in another form"},
      {"not at the line's start",
       with(kHeader, "inline constexpr scan::Signature kContinueGameSignature",
            "/**/ inline constexpr scan::Signature kContinueGameSignature"),
       continue_game, "defines kContinueGameSignature in another form"},
      {"a constant, not a literal", with(kHeader, "{\"48 89 4C 24 08 55\"}", "{kContinueGameText}"),
       continue_game, "defines kContinueGameSignature in another form"},
      {"an escape in the literal",
       with(kHeader, "\"48 89 4C 24 08 55\"", "\"48 89 4C 24 08 \\x35\""), continue_game,
       "defines kContinueGameSignature in another form"},
      {"more on the line", with(kHeader, "08 55\"};\n", "08 55\"};  // the entry\n"), continue_game,
       "defines kContinueGameSignature in another form"},
      {"CRLF line ends", with(kHeader, "08 55\"};\n", "08 55\"};\r\n"), continue_game,
       "defines kContinueGameSignature in another form"},
      {"length checked in another form",
       with(kHeader, "kContinueGameSignature.length() == 6);",
            "kContinueGameSignature.length() == 6 && true);"),
       continue_game, "checks the length of kContinueGameSignature in another form"},
      {"length checked twice", kHeader + "static_assert(kContinueGameSignature.length() > 2);\n",
       continue_game,
       "checks the length of kContinueGameSignature in another form than "
       "'static_assert(kContinueGameSignature.length() == N);' or more than once"},
      {"the header holds another text",
       with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"48 89 4C 24 08 56\"}"), continue_game,
       "the header's kContinueGameSignature is \"48 89 4C 24 08 56\", not \"48 89 4C 24 08 55\", "
       "the text ported"},
      {"the new text is no signature",
       kHeader,
       {{"continue_game", "48 89 4C 24 08 55", "55 5G"}},
       "the new text of kContinueGameSignature is not a signature: \"55 5G\""},
      {"the new text is empty",
       kHeader,
       {{"continue_game", "48 89 4C 24 08 55", " "}},
       "the new text of kContinueGameSignature is not a signature"},
      {"one name twice",
       kHeader,
       {{"continue_game", "48 89 4C 24 08 55", "55"}, {"continue-game", "48 89 4C 24 08 55", "53"}},
       "two signatures are written as kContinueGameSignature (continue_game, continue-game)"},
      // A later edit's fault: the earlier, valid one is not written either.
      {"the second of two is wrong",
       with(kHeader, "kLogInfoSignature{", "kLogSignature{"),
       {continue_game[0], {"log_info", kLogInfo, "90"}},
       "the header has no definition of kLogInfoSignature"},
  };
  for (const Case& c : cases) {
    // A marker: an output that was cleared, or only partly rewritten, would no longer equal it.
    std::string out = "untouched", error;
    EXPECT_FALSE(apply_to_header(c.header, c.edits, out, error)) << c.what;
    // The expected text may be just a part of the message, so a case can name what matters and
    // leave out the rest.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(out, "untouched") << c.what;
  }
}

TEST(HeaderApply, EditsOnlyWhenEveryTargetHasACertainPlace) {
  // Sets the fields that header_edits reads. The old text is "48 89" throughout, so a moved
  // outcome with the signature "48 89" is one whose text does not change.
  const auto outcome = [](const char* name, Verdict v, const char* signature) {
    Ported p;
    p.name = name;
    p.old_text = "48 89";
    p.verdict = v;
    p.signature = signature;
    return p;
  };
  std::vector<HeaderEdit> edits;
  std::string error;
  // `c` moved but kept its text, so it gets an edit like the others, while changed_names leaves it
  // out together with `a` and gives only kBSignature.
  ASSERT_TRUE(
      header_edits({outcome("a", Verdict::unchanged, "48 89"),
                    outcome("b", Verdict::moved, "55 53"), outcome("c", Verdict::moved, "48 89")},
                   edits, error))
      << error;
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].new_text, "48 89");
  EXPECT_EQ(edits[1].new_text, "55 53");
  EXPECT_EQ(changed_names(edits), "kBSignature");

  struct Case {
    Verdict verdict;
    const char* signature;
    const char* error;
  };
  // The first three are refused for their verdict, before an edit is made. The last has an
  // accepted verdict and fails only when its empty signature is reached.
  const Case refused[] = {
      {Verdict::ambiguous, "", "b has no certain place in NEW (ambiguous)"},
      {Verdict::not_found, "", "b has no certain place in NEW (not-found)"},
      {Verdict::cannot_make, "", "b has no certain place in NEW (cannot-make)"},
      {Verdict::moved, "", "b moved, but no new signature was made for it"},
  };
  for (const Case& c : refused) {
    // In the first case `edits` still holds the three from above, and in the last `a` has already
    // been added when `b` is refused. The empty list expected below shows that both kinds of
    // leftovers are cleared.
    EXPECT_FALSE(
        header_edits({outcome("a", Verdict::moved, "55 53"), outcome("b", c.verdict, c.signature)},
                     edits, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(edits.empty()) << c.error;
  }
}

// Binary mode makes the comparison with kHeader one of exact bytes. A file that cannot be opened
// gives an empty string, which equals none of the texts expected here.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The header is read and checked before the port, and then rewritten whole
// or not at all: a refusal leaves it byte for byte, and no file of ours stays
// beside it.
TEST(HeaderApply, ReadsCheckedAndWritesWholeOrNotAtAll) {
  // The process id keeps test programs that run at the same time out of each other's directory.
  // The file count at the end needs a directory that nothing else writes to.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("sigmake_header_apply_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "signatures.h").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before read_header opens it.
  std::ofstream(path, std::ios::binary) << kHeader;
  const PortTarget target{"continue_game", "48 89 4C 24 08 55", 0};

  std::string header, summary, error;
  // The target's last byte is 56 where the header has 55, and that is enough to refuse. The
  // message carries the path in front of apply_to_header's own words.
  EXPECT_FALSE(read_header(path, {{"continue_game", "48 89 4C 24 08 56", 0}}, header, error));
  EXPECT_NE(error.find(path + ": the header's kContinueGameSignature is"), std::string::npos)
      << error;
  // A target with an empty text is refused before its definition is searched for, so the name `f`
  // need not occur in the header.
  EXPECT_FALSE(read_header(path, {{"f", "", 0x1000}}, header, error));
  EXPECT_EQ(error, path + ": f is a place, not a signature of the header");
  EXPECT_FALSE(read_header((dir / "missing.h").string(), {target}, header, error));
  EXPECT_EQ(error, (dir / "missing.h").string() + ": cannot read it");
  // A directory must give the same message as a missing file, whether it is the opening or the
  // reading that fails.
  EXPECT_FALSE(read_header(dir.string(), {target}, header, error));
  EXPECT_EQ(error, dir.string() + ": cannot read it");
  // ASSERT, because the writes below start from the text read here.
  ASSERT_TRUE(read_header(path, {target}, header, error)) << error;
  EXPECT_EQ(header, kHeader);

  Ported moved;
  moved.name = "continue_game";
  moved.old_text = "48 89 4C 24 08 55";
  moved.verdict = Verdict::moved;
  moved.signature = "55 53";
  // The copy keeps the signature "55 53", so the "nothing to change" below shows that the verdict
  // decides and the signature is ignored.
  Ported unchanged = moved;
  unchanged.verdict = Verdict::unchanged;
  Ported ambiguous = moved;
  ambiguous.name = "log_info";
  ambiguous.verdict = Verdict::ambiguous;
  // Another place without one, and one name twice: neither writes the other.
  for (const Ported& refused : {ambiguous, moved}) {
    // `ambiguous` is refused by header_edits for its verdict. A second `moved` passes there and is
    // refused by apply_to_header, because both outcomes name one constant.
    EXPECT_FALSE(write_header(path, header, {moved, refused}, summary, error));
    EXPECT_NE(error.find("; nothing written"), std::string::npos) << error;
    EXPECT_EQ(file_text(path), kHeader) << error;
  }
  // This run comes before the real rewrite, while the file can still be compared with kHeader.
  ASSERT_TRUE(write_header(path, header, {unchanged}, summary, error)) << error;
  EXPECT_EQ(summary, path + ": nothing to change");
  EXPECT_EQ(file_text(path), kHeader);
  ASSERT_TRUE(write_header(path, header, {moved}, summary, error)) << error;
  EXPECT_EQ(summary, path + ": rewrote kContinueGameSignature");
  EXPECT_EQ(file_text(path),
            with(with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"55 53\"}"),
                 "kContinueGameSignature.length() == 6", "kContinueGameSignature.length() == 2"));
  // The directory `none` does not exist, so the temporary file cannot be opened and the failure
  // comes before the rename.
  EXPECT_FALSE(
      write_header((dir / "none" / "signatures.h").string(), header, {moved}, summary, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;

  // The one entry is signatures.h: the temporary file of the successful write took that name, and
  // the failed writes left nothing.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  std::filesystem::remove_all(dir);
}

// Where the header is a symlink, has a mode of its own, was edited after it
// was read, or has a file of the old temporary name beside it: the target is
// written with its mode, an edit made meanwhile is kept, and nothing of
// anyone else's beside it is touched.
TEST(HeaderApply, WritesThroughALinkKeepsTheModeAndAnEditMadeMeanwhile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("sigmake_header_write_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sdk");
  const std::filesystem::path real = dir / "sdk" / "signatures.h", link = dir / "signatures.h";
  std::ofstream(real, std::ios::binary) << kHeader;
  std::filesystem::permissions(real, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  std::filesystem::create_symlink(real, link);
  std::ofstream(real.string() + ".sigmake-new", std::ios::binary) << "someone's";
  Ported moved;
  moved.name = "continue_game";
  moved.old_text = "48 89 4C 24 08 55";
  moved.verdict = Verdict::moved;
  moved.signature = "55 53";
  const std::string rewritten =
      with(with(kHeader, "{\"48 89 4C 24 08 55\"}", "{\"55 53\"}"),
           "kContinueGameSignature.length() == 6", "kContinueGameSignature.length() == 2");

  std::string header, summary, error;
  ASSERT_TRUE(
      read_header(link.string(), {{"continue_game", "48 89 4C 24 08 55", 0}}, header, error))
      << error;
  std::ofstream(real, std::ios::binary | std::ios::app) << "// an edit made meanwhile\n";
  EXPECT_FALSE(write_header(link.string(), header, {moved}, summary, error));
  EXPECT_EQ(error, link.string() +
                       ": it changed after sigmake read it; nothing written (run the port again)");
  EXPECT_EQ(file_text(real.string()), kHeader + "// an edit made meanwhile\n");

  std::ofstream(real, std::ios::binary | std::ios::trunc) << kHeader;
  ASSERT_TRUE(write_header(link.string(), header, {moved}, summary, error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(file_text(real.string()), rewritten);
  EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(file_text(real.string() + ".sigmake-new"), "someone's");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "sdk"))
    ++files;
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(dir);
}

// On sdk/signatures.h itself: each signature rewritten (to a text long enough
// to be split, and to a short one) changes its own lines only, and writing
// the old text back gives the header byte for byte.
TEST(HeaderApply, RoundTripsOnTheRealHeader) {
  // The macro gives the path of the header as a file, while sdk::kStartupSignatures is compiled
  // in. The two have to agree, since apply_to_header compares the file's literals with the
  // compiled texts.
  std::ifstream in(KOVI_SIGNATURES_HEADER, std::ios::binary);
  ASSERT_TRUE(in) << KOVI_SIGNATURES_HEADER;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string header = text.str();

  // Edits that change nothing make sure that each startup signature is found in the file in the
  // expected form before a rewrite is tried.
  std::vector<HeaderEdit> same;
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures)
    same.push_back(
        {std::string(s.name), std::string(s.signature.text()), std::string(s.signature.text())});
  std::string out, error;
  ASSERT_TRUE(apply_to_header(header, same, out, error)) << error;
  EXPECT_EQ(out, header);

  // Forty elements, with wildcards at i = 3, 10, 17, 24, 31 and 38: 120 characters, the trailing
  // space included.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += i % 7 == 3 ? "?? " : "C3 ";
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    for (const std::string& new_text : {long_text, std::string("CC")}) {
      SCOPED_TRACE(std::string(s.name) + " -> " + new_text);
      const std::string old_text(s.signature.text());
      std::string changed, back;
      ASSERT_TRUE(
          apply_to_header(header, {{std::string(s.name), old_text, new_text}}, changed, error))
          << error;
      // definition_lines is also what apply_to_header writes with, so the new lines must appear
      // exactly as it gives them, and the old ones must be gone.
      EXPECT_NE(changed.find(definition_lines(s.name, new_text)), std::string::npos);
      EXPECT_EQ(changed.find(definition_lines(s.name, old_text)), std::string::npos);
      // The way back swaps the two texts, so find_definition has to read what definition_lines has
      // just written, split literals included.
      ASSERT_TRUE(
          apply_to_header(changed, {{std::string(s.name), new_text, old_text}}, back, error))
          << error;
      // This holds only if the header's definitions are laid out as definition_lines does it, line
      // breaks included, and the length check returns to its old number.
      EXPECT_EQ(back, header);
    }
  }
}

}  // namespace
}  // namespace sigmake
