#include "hook/trampoline.h"

#include <gtest/gtest.h>

TEST(trampoline, Placeholder) {
  SUCCEED();
}
