/*
 * Checks two scoped ways to make scratch requests fail: a limit that refuses everything past a
 * count, and a refusal that hits a single request.
 */
#include "spectral/scratch.h"

#include <gtest/gtest.h>

namespace {

TEST(Scratch, LimitMakesLaterAllocationsFailUntilLifted) {
  {
    ombrel::ScratchLimitGuard limit(2);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_EQ(ombrel::takeScratch(16), nullptr);
    // A smaller request fails too: the limit counts requests, not their size.
    EXPECT_EQ(ombrel::takeScratch(1), nullptr);
  }
  EXPECT_NE(ombrel::takeScratch(16), nullptr);
}

}  // namespace

namespace {

TEST(Scratch, SingleRefusalRefusesOnlyThatAllocation) {
  struct Wide {
    float values[64];
  };
  {
    // Zero-based: 2 passes two requests and refuses the third, raw and typed ones sharing one
    // count.
    ombrel::ScratchRefusalGuard refusal(2);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_NE(ombrel::takeScratchObject<Wide>(), nullptr);
    EXPECT_EQ(ombrel::takeScratch(16), nullptr);
    EXPECT_NE(ombrel::takeScratch(16), nullptr);
    EXPECT_NE(ombrel::takeScratchObject<Wide>(), nullptr);
  }
  {
    ombrel::ScratchRefusalGuard refusal(0);
    EXPECT_EQ(ombrel::takeScratchObject<Wide>(), nullptr);
  }
  EXPECT_NE(ombrel::takeScratch(16), nullptr);
}

}  // namespace
