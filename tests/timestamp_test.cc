/*
 * Checks, with the process zone set to UTC, that whole seconds print without a fraction, that a
 * fraction prints as six microsecond digits, and that a trailing zone letter is rejected.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vornelle {
namespace {

TEST(Timestamp, LocalTimeWithoutZoneAndOptionalFraction) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const system_clock::time_point base{seconds{1740837727}};  // 2025-03-01 14:02:07 UTC
  EXPECT_EQ(format_timestamp(base), "2025-03-01T14:02:07");
  EXPECT_EQ(format_timestamp(base + microseconds{615000}), "2025-03-01T14:02:07.615000");
  // Forty-two microseconds prints as ".000042": the fraction is zero-padded to a fixed six digits.
  EXPECT_EQ(format_timestamp(base + microseconds{42}), "2025-03-01T14:02:07.000042");
  EXPECT_TRUE(is_timestamp(now_timestamp()));
  EXPECT_FALSE(is_timestamp("2025-03-01T14:02:07Z"));
}

}  // namespace
}  // namespace vornelle
