// The texts start-up searches for, as the search sees them: all fixed bytes,
// the key-text signatures spelling the key texts, and nothing of either pair
// searchable in the other.
#include "sdk/signatures.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bytes_of(const scan::Signature& signature) {
  const std::optional<scan::BytePattern> pattern = scan::parse_pattern(signature.text());
  std::string bytes;
  if (!pattern) return bytes;
  for (const scan::PatternElement& e : *pattern) {
    EXPECT_FALSE(e.wildcard) << signature.text();
    bytes.push_back(static_cast<char>(e.value));
  }
  return bytes;
}

TEST(signatures, ParseAtRunTimeAsWhenCompiled) {
  for (const sdk::NamedSignature& s : sdk::kStartupSignatures) {
    const std::optional<scan::BytePattern> pattern = scan::parse_pattern(s.signature.text());
    ASSERT_TRUE(pattern.has_value()) << s.name;
    EXPECT_EQ(pattern->size(), s.signature.length()) << s.name;
  }
}

TEST(signatures, KeySignaturesSpellTheKeyTexts) {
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
    const std::string bytes = bytes_of(s.signature);
    const std::size_t at = copy.size() - bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      copy[at + i] = static_cast<std::uint8_t>(bytes[i]);
    EXPECT_EQ(scan::find_pattern(s.signature, copy.data(), copy.size()), copy.data() + at)
        << s.name;
  }
}

}  // namespace
