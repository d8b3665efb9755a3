#include "hook/x64_decoder.h"

#include <gtest/gtest.h>

TEST(x64_decoder, Placeholder) {
  SUCCEED();
}
