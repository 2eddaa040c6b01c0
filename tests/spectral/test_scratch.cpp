#include "spectral/scratch.h"

#include <gtest/gtest.h>

namespace {

TEST(Scratch, LimitMakesLaterAllocationsFailUntilLifted) {
  {
    ombrel::ScratchLimitGuard limit(2);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_EQ(ombrel::takeScratch(16), nullptr);
    EXPECT_EQ(ombrel::takeScratch(1), nullptr);
  }
  EXPECT_NE(ombrel::takeScratch(16), nullptr);
}

}  // namespace
