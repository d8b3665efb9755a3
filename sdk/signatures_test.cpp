// The texts start-up searches for, as the search sees them: the key-text
// signatures spelling the key texts in fixed bytes, and nothing of either pair
// searchable in the other. A code signature may hold wildcards (bytes that
// move between builds).
#include "sdk/signatures.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Bytes the signature matches: its fixed bytes, and `fill` for each wildcard.
std::string bytes_of(const scan::Signature& signature, char fill = '\0') {
  const std::optional<scan::BytePattern> pattern = scan::parse_pattern(signature.text());
  std::string bytes;
  if (!pattern) return bytes;
  for (const scan::PatternElement& e : *pattern)
    bytes.push_back(e.wildcard ? fill : static_cast<char>(e.value));
  return bytes;
}

bool all_fixed(const scan::Signature& signature) {
  const std::optional<scan::BytePattern> pattern = scan::parse_pattern(signature.text());
  if (!pattern) return false;
  for (const scan::PatternElement& e : *pattern)
    if (e.wildcard) return false;
  return true;
}

TEST(signatures, ParseAtRunTimeAsWhenCompiled) {
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    const std::optional<scan::BytePattern> pattern = scan::parse_pattern(s.signature.text());
    ASSERT_TRUE(pattern.has_value()) << s.name;
    EXPECT_EQ(pattern->size(), s.signature.length()) << s.name;
  }
}

TEST(signatures, KeySignaturesSpellTheKeyTexts) {
  for (const scan::Signature& key : {sdk::kHostFuelKeySignature, sdk::kHostEnergyKeySignature,
                                     sdk::kModFuelKeySignature, sdk::kModEnergyKeySignature})
    EXPECT_TRUE(all_fixed(key)) << key.text();
  EXPECT_EQ(bytes_of(sdk::kHostFuelKeySignature), sdk::kHostFuelKey);
  EXPECT_EQ(bytes_of(sdk::kHostEnergyKeySignature), sdk::kHostEnergyKey);
  EXPECT_EQ(bytes_of(sdk::kModFuelKeySignature), sdk::kModFuelKey);
  EXPECT_EQ(bytes_of(sdk::kModEnergyKeySignature), sdk::kModEnergyKey);
}

TEST(signatures, EachFindsItselfAndNoOther) {
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    const std::string region = bytes_of(s.signature);
    for (const sdk::NamedSignature& other : sdk::kStartupSignatures) {
      const std::uint8_t* found = scan::find_pattern(other.signature, region.data(), region.size());
      if (&other == &s) {
        EXPECT_EQ(found, reinterpret_cast<const std::uint8_t*>(region.data())) << s.name;
      } else {
        EXPECT_EQ(found, nullptr) << other.name << " in " << s.name;
      }
    }
  }
}

// Planted at the last possible offset of random bytes, each is found there.
TEST(signatures, FoundWherePlanted) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> region(4096);
  for (auto& b : region) b = static_cast<std::uint8_t>(rng());
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    std::vector<std::uint8_t> copy = region;
    const std::string bytes = bytes_of(s.signature, static_cast<char>(rng()));
    const std::size_t at = copy.size() - bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      copy[at + i] = static_cast<std::uint8_t>(bytes[i]);
    EXPECT_EQ(scan::find_pattern(s.signature, copy.data(), copy.size()), copy.data() + at)
        << s.name;
  }
}

}  // namespace
