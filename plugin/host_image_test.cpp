/*
 * Checks the header walk twice: on a hand-made buffer that holds just the two fields read, and on
 * the running test executable.
 */
#include "plugin/host_image.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace plugin;

namespace {

TEST(HostImage, ReadsSizeOfImageThroughELfanew) {
  std::vector<std::uint8_t> image(0x200, 0);
  const std::int32_t lfanew = 0x80;
  // Larger than the 0x200-byte buffer, which does no harm: the size is reported and not used to
  // read.
  const std::uint32_t size_of_image = 0x3f0a2c;
  std::memcpy(image.data() + 0x3C, &lfanew, sizeof lfanew);
  // The size field lands at 0x80 + 0x50 = 0xD0.
  std::memcpy(image.data() + lfanew + 0x50, &size_of_image, sizeof size_of_image);

  const HostImage found = host_image_at(image.data());

  EXPECT_EQ(found.base, image.data());
  EXPECT_EQ(found.size, size_of_image);
}

TEST(HostImage, MainImageIsThisProcessExecutable) {
  const HostImage found = main_host_image();

  EXPECT_EQ(found.base, reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr)));
  // Our own code lies inside the region.
  const auto* here = reinterpret_cast<const std::uint8_t*>(&main_host_image);
  EXPECT_GE(here, found.base);
  EXPECT_LT(here, found.base + found.size);
}

}  // namespace
