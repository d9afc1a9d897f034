/*
 * Checks that saturating addition and narrowing casts clamp to the target type's largest value
 * instead of wrapping around. It also checks that a deadline falling past the clock's last time
 * point is clamped to that point.
 */
#include "support/saturating.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace kestrune::support {
namespace {

using namespace std::chrono_literals;

TEST(Saturating, AddsUpToTheLargestValueAndStaysThere) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint32_t>(2, 3), 5u);
  EXPECT_EQ(saturating_add<std::uint32_t>(kMax32 - 1, 1), kMax32);
  EXPECT_EQ(saturating_add<std::uint32_t>(kMax32 - 1, 2), kMax32);
  EXPECT_EQ(saturating_add<std::uint32_t>(kMax32, kMax32), kMax32);
  // (max / 2 + 1) * 2 is max + 1, the smallest sum just past the range, so the result clamps to
  // max.
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax64 / 2 + 1, kMax64 / 2 + 1), kMax64);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{kMax32}), kMax32);
  // kMax32 + 1 is one past the uint32 range; a plain cast would wrap it to 0, but here it clamps
  // to kMax32.
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{kMax32} + 1), kMax32);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{7}), 7u);
}

TEST(Saturating, ADeadlineBeyondTheClocksLastInstantIsThatInstant) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(saturating_deadline<Clock>(now, 5s), now + 5s);
  EXPECT_EQ(saturating_deadline<Clock>(now, Clock::duration::max()), Clock::time_point::max());
  // now + (max - now) lands exactly on the last time point: the boundary itself must come out as
  // max.
  EXPECT_EQ(saturating_deadline<Clock>(now, Clock::time_point::max() - now),
            Clock::time_point::max());
}

}  // namespace
}  // namespace kestrune::support
