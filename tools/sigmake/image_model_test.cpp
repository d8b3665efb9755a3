#include "image_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "test_image.h"

namespace sigmake {
namespace {

using testing::TestImage;

// Code of two byte values only: every four bytes are one of 16 keys, so
// hundreds of patterns share each and the search keys them again, several
// levels deep. The section is cut short at 0x2000 (a run ends there, code
// after it that start-up never reads), so patterns also meet a run's end.
TestImage crowded_code() {
  TestImage t;
  std::uint32_t state = 12345;
  for (std::uint32_t at = testing::kText; at < testing::kText + testing::kTextSize; ++at) {
    state = state * 1103515245u + 12345u;
    t.image.bytes[at] = (state >> 16 & 1u) != 0 ? 0x48 : 0x89;
  }
  t.image.sections[0].virtual_size = 0x1000;
  t.bytes(0x1800, {0x11, 0x22, 0x33, 0x44, 0x55}).bytes(0x1FFD, {0x11, 0x22, 0x33});
  return t;
}

// Patterns read from the code at pseudo-random places (some across the run's
// end), 1 to 48 elements long, about one in six a wildcard; some twice.
std::vector<scan::BytePattern> patterns_of(const pe::Image& image) {
  std::vector<scan::BytePattern> out;
  std::uint32_t state = 777;
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
  for (int k = 0; k < 600; ++k) {
    const std::size_t length = 1 + next() % 48;
    std::uint32_t at = testing::kText + next() % 0x1000;
    if (k % 10 == 0) at = 0x2000 - static_cast<std::uint32_t>(next() % 50);  // at the run's end
    scan::BytePattern p;
    for (std::size_t i = 0; i < length; ++i) p.push_back({next() % 6 == 0, image.bytes[at + i]});
    out.push_back(p);
    if (k % 50 == 0) out.push_back(p);
  }
  // Wildcards among the first two elements, on bytes only those places hold.
  const scan::PatternElement any{true, 0};
  out.push_back({any, {false, 0x22}, {false, 0x33}, {false, 0x44}, {false, 0x55}});
  out.push_back({{false, 0x11}, any, {false, 0x33}});
  out.push_back({any, any, {false, 0x33}, {false, 0x44}});
  out.push_back({any, {false, 0x22}});
  out.push_back({});
  out.push_back({{true, 0}, {true, 0}, {true, 0}, {true, 0}, {false, 0x48}});  // no seed to key on
  return out;
}

TEST(ImageModel, SearchingManyAtOnceFindsWhatEachSearchAloneFinds) {
  const TestImage t = crowded_code();
  const ImageModel model(t.image);
  ASSERT_EQ(model.runs().size(), 2u);  // the code cut short, and the data
  const std::vector<scan::BytePattern> patterns = patterns_of(t.image);
  for (std::size_t limit :
       {std::size_t{1}, std::size_t{3}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(limit);
    const auto many = model.find_all_many(patterns, limit);
    ASSERT_EQ(many.size(), patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i)
      ASSERT_EQ(many[i], model.find_all(patterns[i], limit)) << format_pattern(patterns[i]);
  }
}

}  // namespace
}  // namespace sigmake
