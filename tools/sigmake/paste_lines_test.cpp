/*
 * Holds the text produced by paste_lines.h against lines worked out by hand: the constant's name,
 * its definition and its length assertion. The definitions run through the layouts in turn, from
 * one line to a literal split over three.
 */
#include "paste_lines.h"

#include <gtest/gtest.h>

namespace sigmake {
namespace {

// Whole strings are compared, so a space or newline out of place fails too.
TEST(PasteLines, WrittenAsSignaturesHeaderWritesThem) {
  EXPECT_EQ(constant_name("continue_game"), "kContinueGameSignature");
  EXPECT_EQ(constant_name("host_energy_key"), "kHostEnergyKeySignature");
  // One line; the literal on the next line; the literal split (as clang-format
  // splits sdk/signatures.h's log_info signature).
  EXPECT_EQ(definition_lines("continue_game", "48 89 4C 24 08 55 41 55 48 8D 6C 24 C8"),
            "inline constexpr scan::Signature kContinueGameSignature{\"48 89 4C 24 08 55 41 55 48 "
            "8D 6C 24 C8\"};\n");
  // The first line's head takes 57 columns and the quoted text with its closing 45: 102 together,
  // over the limit of 100, so the literal drops to its own line.
  EXPECT_EQ(definition_lines("host_energy_key", "74 78 74 2E 61 64 76 5F 65 6E 65 72 67 79"),
            "inline constexpr scan::Signature kHostEnergyKeySignature{\n"
            "    \"74 78 74 2E 61 64 76 5F 65 6E 65 72 67 79\"};\n");
  // 37 bytes are 110 characters. A piece may hold 94, and the last space within that ends byte 31,
  // which leaves 6 bytes for the second line.
  EXPECT_EQ(definition_lines("log_info",
                             "48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C 24 20 48 83 "
                             "EC 28 48 8B D1 4C 8D 44 24 38 B9 01 00 00 00"),
            "inline constexpr scan::Signature kLogInfoSignature{\n"
            "    \"48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C 24 20 48 83 EC 28 48 8B "
            "D1 4C 8D 44 24 \"\n"
            "    \"38 B9 01 00 00 00\"};\n");
  // 64 elements: three lines, as clang-format 14 writes them.
  EXPECT_EQ(definition_lines("continue_game",
                             "?? ?? 8B C3 ?? 48 ?? 8B 48 C3 C3 8B C3 C3 48 C3 8B ?? 8B C3 48 C3 "
                             "48 48 8B ?? ?? ?? 8B 8B C3 C3 ?? 48 ?? C3 48 ?? 8B C3 ?? ?? 8B C3 "
                             "C3 ?? C3 8B 8B ?? 48 48 8B ?? ?? 8B 8B 8B 8B ?? C3 48 48 C3"),
            "inline constexpr scan::Signature kContinueGameSignature{\n"
            "    \"?? ?? 8B C3 ?? 48 ?? 8B 48 C3 C3 8B C3 C3 48 C3 8B ?? 8B C3 48 C3 48 48 8B ?? "
            "?? ?? 8B 8B C3 \"\n"
            "    \"C3 ?? 48 ?? C3 48 ?? 8B C3 ?? ?? 8B C3 C3 ?? C3 8B 8B ?? 48 48 8B ?? ?? 8B 8B "
            "8B 8B ?? C3 48 \"\n"
            "    \"48 C3\"};\n");
  // The length is written as passed, not counted from a pattern.
  EXPECT_EQ(length_assert_line("continue_game", 17),
            "static_assert(kContinueGameSignature.length() == 17);\n");
}

}  // namespace
}  // namespace sigmake
