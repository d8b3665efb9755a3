#include "code_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sigmake {
namespace {

// Fixups on both sides of page boundaries, one across it, pages without any,
// and one past the image's end (a table may list it): each look-up through
// the pages answers as a search of all of them does.
TEST(CodeMask, TheFixupsOfAPageAnswerAsASearchOfAllOfThem) {
  const std::vector<std::uint32_t> fixups = {0x10,   0x18,   0xFF8,  0xFFC,  0x1000,
                                             0x2FFD, 0x5000, 0x5008, 0x6FF9, 0x9000};
  constexpr std::uint64_t kImageSize = 0x7000;
  const std::vector<std::uint32_t> pages = fixup_pages(fixups, kImageSize);
  pe::Image image;
  MaskContext paged{&image, &fixups, &pages};
  MaskContext plain{&image, &fixups, nullptr};
  for (std::uint64_t at = 0; at < 0xA000; ++at) {
    ASSERT_EQ(first_fixup_from(paged, at), std::lower_bound(fixups.begin(), fixups.end(), at))
        << std::hex << at;
    const bool covered = std::any_of(fixups.begin(), fixups.end(),
                                     [&](std::uint32_t f) { return f <= at && at < f + 8u; });
    ASSERT_EQ(fixed_up(paged, at), covered) << std::hex << at;
    ASSERT_EQ(fixed_up(plain, at), covered) << std::hex << at;
  }
}

}  // namespace
}  // namespace sigmake
