#include "probe/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

namespace {

constexpr uint64_t MiB = 1048576;

TEST(RateLimitDelay, EachStepJudgedAlone) {
  struct row {
    uint64_t bytes;
    double step_ms;
    double max_rate;
    double delay;
  };
  const row rows[] = {
      {8 * MiB, 40, 100, 40},    // needs 80 ms
      {8 * MiB, 80, 100, 0},     // exactly at the limit
      {8 * MiB, 500, 100, 0},    // slow step: no credit, no delay
      {8 * MiB, 0, 100, 80},
      {8 * MiB, 1, 0, 0},        // no limit
      {8 * MiB, 1, -5, 0},
      {0, 1, 100, 0},
      {MiB, 0, 0.5, 2000},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(rate_limit_delay_ms(r.bytes, r.step_ms, r.max_rate), r.delay)
        << r.bytes << " " << r.step_ms << " " << r.max_rate;
  }
  EXPECT_EQ(rate_limit_delay_ms(MiB, 1, std::numeric_limits<double>::quiet_NaN()), 0);
}

// A whole run on a simulated clock: every step takes a random time, the
// limiter's delay is slept, the window is fed as the test does. The average
// stays at or just under the limit, and so does the window's rate.
TEST(RateLimitDelay, LimitedRunAveragesAtTheLimit) {
  for (double limit : {5.0, 37.5, 100.0, 180.0}) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> mib_pick(1, 8);
    std::uniform_real_distribution<double> ms_per_mib(0.5, 4.0);  // a fast disk: 250..2000 MiB/s
    double now = 1000.0;
    const double start = now;
    uint64_t total = 0;
    rate_window w;
    rate_window_reset(&w, now);
    double worst_window = 0;
    for (int step = 0; step < 4000; ++step) {
      const uint64_t bytes = static_cast<uint64_t>(mib_pick(rng)) * MiB;
      const double io_ms = ms_per_mib(rng) * static_cast<double>(bytes / MiB);
      now += io_ms;
      total += bytes;
      rate_window_add(&w, now, static_cast<double>(bytes) / MiB);
      if (now - start > 5000) worst_window = std::max(worst_window, rate_window_rate(&w, now));
      now += rate_limit_delay_ms(bytes, io_ms, limit);
    }
    const double avg = static_cast<double>(total) / MiB / ((now - start) / 1000.0);
    EXPECT_LE(avg, limit * (1 + 1e-9)) << limit;
    EXPECT_GE(avg, limit * 0.999) << limit;
    // The window is read right after an add, before that step's sleep, and
    // its oldest bucket may have begun up to 250 ms late: at most one step
    // (8 MiB) and one bucket's worth over 4.75 s above the limit.
    EXPECT_LE(worst_window, (limit * 5.0 + 8.0) / 4.75 + 1e-9) << limit;
    EXPECT_GE(worst_window, limit * 0.9) << limit;
  }
}

TEST(RateLimitDelay, SlowDiskIsNeverDelayed) {
  double slept = 0;
  for (int i = 0; i < 100; ++i) slept += rate_limit_delay_ms(8 * MiB, 200.0, 100.0);  // 40 MiB/s
  EXPECT_EQ(slept, 0);
}

TEST(RateWindow, BucketsShareAndReuseSlots) {
  rate_window w;
  rate_window_reset(&w, 10000);
  rate_window_add(&w, 10000, 1);
  rate_window_add(&w, 10249, 2);  // same 250 ms bucket
  EXPECT_DOUBLE_EQ(w.sum[(10000 / 250) % 20], 3);
  // 5 s later the same slot is taken over and the old sum dropped.
  rate_window_add(&w, 15000, 4);
  EXPECT_DOUBLE_EQ(w.sum[(15000 / 250) % 20], 4);
  EXPECT_EQ(w.bucket[(15000 / 250) % 20], 15000 / 250);
}

TEST(RateWindow, RateOverFiveSecondsOrSinceStart) {
  rate_window w;
  rate_window_reset(&w, 100000);
  // 100 ms after the reset: divided by 0.25 s, not 0.1 s.
  rate_window_add(&w, 100050, 1);
  EXPECT_DOUBLE_EQ(rate_window_rate(&w, 100100), 4.0);
  // 2 s after the start: over the 2 s since the start.
  rate_window_add(&w, 101500, 3);
  EXPECT_DOUBLE_EQ(rate_window_rate(&w, 102000), 2.0);
  // Steady 10 MiB per 250 ms for 20 s, asked right at a bucket's start: the
  // 20 buckets (200 MiB) over the 4.75 s since the oldest one began.
  rate_window_reset(&w, 200000);
  double now = 200000;
  for (int i = 0; i < 80; ++i, now += 250) rate_window_add(&w, now, 10);
  EXPECT_DOUBLE_EQ(rate_window_rate(&w, now - 250), 200 / 4.75);
  EXPECT_DOUBLE_EQ(rate_window_rate(&w, now - 1), 200 / 4.999);
  // Nothing added for more than 5 s: 0.
  EXPECT_EQ(rate_window_rate(&w, now + 6000), 0);
}

TEST(RateWindow, ClockValuesOutsideTheMonotonicRangeStayInBounds) {
  rate_window w;
  rate_window_reset(&w, 0);
  // Negative, NaN and huge times must not index outside the 20 slots.
  rate_window_add(&w, -1234.0, 1);
  rate_window_add(&w, std::numeric_limits<double>::quiet_NaN(), 1);
  rate_window_add(&w, 1e300, 1);
  EXPECT_GE(rate_window_rate(&w, -1234.0), 0);
  (void)rate_window_rate(&w, 1e300);
  for (int i = 0; i < k_rate_buckets; ++i) EXPECT_GE(w.bucket[i], -1);
}

TEST(Ring120, OrderAndOverwrite) {
  ring120 r{};
  EXPECT_EQ(ring120_get(&r, 0), 0);
  ring120_push(&r, 1.5f);
  ring120_push(&r, 2.5f);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(ring120_get(&r, 0), 1.5f);
  EXPECT_EQ(ring120_get(&r, 1), 2.5f);
  EXPECT_EQ(ring120_get(&r, 2), 0);  // i == count
  EXPECT_EQ(ring120_get(&r, -1), 0);

  ring120 full{};
  for (int i = 1; i <= 121; ++i) ring120_push(&full, static_cast<float>(i));
  EXPECT_EQ(full.count, 120);
  EXPECT_EQ(ring120_get(&full, 0), 2.0f);
  EXPECT_EQ(ring120_get(&full, 119), 121.0f);
  EXPECT_EQ(ring120_get(&full, 120), 0);
}

}  // namespace
