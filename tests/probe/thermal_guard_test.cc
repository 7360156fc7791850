/*
 * Table-driven tests of the thermal guard's pure functions. They cover choosing a limit from a
 * user value and drive-reported temperatures, per-class band, gap and poll settings, and the
 * thresholds therm_init derives. They also cover the state machine in therm_step and the extra
 * delay therm_slow_delay_ms adds while slow. Nothing reads a disk: each test builds a therm_guard,
 * feeds it temperatures with explicit millisecond timestamps, and checks its fields.
 */
#include "probe/thermal_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(ThermLimitChoose, UserAutomaticAndDefaults) {
  struct row {
    int cls, user, wctemp, op, trip;
    int limit, source;
  };
  // A positive user value wins but is clamped to 30..95; zero turns the guard off. At -1, WCTEMP-5
  // is capped at 80 and counts only for NVMe. Otherwise trip-10 or op-5 is clamped to the class
  // range, and the op limit beats the trip, as in the 70/90 row giving 65. With none of these, the
  // class default applies.
  const row rows[] = {
      {k_therm_class_hdd, 20, 0, 0, 0, 30, k_therm_src_user},
      {k_therm_class_hdd, 120, 0, 0, 0, 95, k_therm_src_user},
      {k_therm_class_nvme, 45, 84, 0, 0, 45, k_therm_src_user},
      {k_therm_class_hdd, 0, 0, 60, 0, 0, k_therm_src_off},
      {k_therm_class_nvme, -1, 84, 0, 0, 79, k_therm_src_wctemp},
      {k_therm_class_nvme, -1, 90, 0, 0, 80, k_therm_src_wctemp},
      {k_therm_class_nvme, -1, 0, 0, 55, 50, k_therm_src_trip},  // 45 clamped up
      {k_therm_class_nvme, -1, 0, 0, 0, 70, k_therm_src_default},
      {k_therm_class_nvme, -1, 0, 70, 90, 65, k_therm_src_op_limit},
      {k_therm_class_hdd, -1, 0, 60, 0, 55, k_therm_src_op_limit},
      {k_therm_class_hdd, -1, 84, 0, 0, 55, k_therm_src_default},  // WCTEMP only counts for NVMe
      {k_therm_class_hdd, -1, 0, 0, 80, 60, k_therm_src_trip},     // 70 clamped down
      {k_therm_class_ssd, -1, 0, 0, 0, 65, k_therm_src_default},
      {k_therm_class_ssd, -1, 0, 45, 0, 45, k_therm_src_op_limit},  // 40 clamped up
      {7, -1, 0, 0, 0, 55, k_therm_src_default},                    // unknown class: HDD
  };
  for (const auto& r : rows) {
    int source = -1;
    EXPECT_EQ(therm_limit_choose(r.cls, r.user, r.wctemp, r.op, r.trip, &source), r.limit)
        << r.cls << " " << r.user << " " << r.wctemp << " " << r.op << " " << r.trip;
    EXPECT_EQ(source, r.source) << r.cls << " " << r.user;
  }
}

TEST(ThermKindParams, PerClass) {
  struct row {
    int cls, band, gap, poll;
  };
  // Class 2 gets band 6, gap 8, poll 2000 and class 1 gets 5, 6, 10000, matching the NVMe and SSD
  // init rows below; class 0 and out-of-range -3 get the HDD values.
  const row rows[] = {{2, 6, 8, 2000}, {1, 5, 6, 10000}, {0, 4, 5, 30000}, {-3, 4, 5, 30000}};
  for (const auto& r : rows) {
    int band = 0, gap = 0, poll = 0;
    therm_kind_params(r.cls, &band, &gap, &poll);
    EXPECT_EQ(band, r.band);
    EXPECT_EQ(gap, r.gap);
    EXPECT_EQ(poll, r.poll);
  }
}

TEST(ThermInit, ThresholdsAndCorrectedParameters) {
  struct row {
    int limit, band, gap;
    double min_duty;
    int slow_from, resume_at;
    double duty_used;
  };
  // slow_from is limit-band and resume_at is limit-gap, so 70/6/8 gives 64 and 62. A band of 0
  // becomes 1, and a gap not wider than the band becomes band+1. A min_duty of 0.01 or 1.5 falls
  // back to 0.15, while 1.0 is kept.
  const row rows[] = {
      {70, 6, 8, 0.15, 64, 62, 0.15},  // NVMe
      {65, 5, 6, 0.15, 60, 59, 0.15},  // SSD
      {55, 4, 5, 0.15, 51, 50, 0.15},  // HDD
      {55, 0, 2, 0.15, 54, 53, 0.15},  // band 0 -> 1
      {55, 4, 4, 0.3, 51, 50, 0.3},    // gap not wider than band -> band + 1
      {55, 4, 5, 0.01, 51, 50, 0.15},
      {55, 4, 5, 1.5, 51, 50, 0.15},
      {55, 4, 5, 1.0, 51, 50, 1.0},
      {-4, 1, 2, 0.15, -1, -2, 0.15},  // negative limit -> off
  };
  for (const auto& r : rows) {
    therm_guard g;
    therm_init(&g, r.limit, r.band, r.gap, r.min_duty);
    EXPECT_EQ(g.limit, r.limit < 0 ? 0 : r.limit);
    EXPECT_EQ(g.slow_from, r.slow_from) << r.limit << "/" << r.band;
    EXPECT_EQ(g.resume_at, r.resume_at) << r.limit << "/" << r.band;
    EXPECT_DOUBLE_EQ(g.min_duty, r.duty_used);
    EXPECT_DOUBLE_EQ(g.duty, 1.0);
    EXPECT_DOUBLE_EQ(g.duty_step, 0.1);
    EXPECT_EQ(g.state, k_therm_off);
    EXPECT_EQ(g.last_temp, -1000);
    EXPECT_EQ(g.max_temp, -1000);
  }
}

// 52 C gives 0.575, halfway between full duty 1.0 and min_duty 0.15, and 54 C reaches 0.15. The
// pause runs from 3000 to 5000, so paused_ms is 2000. Below the band, the duty climbs 0.1 per
// reading and the ninth reaches 1.0; 14 samples are counted in all.
TEST(ThermStep, HddWalkThroughPauseAndRecovery) {
  therm_guard g;
  therm_init(&g, 55, 4, 5, 0.15);
  double now = 1000;
  EXPECT_EQ(therm_step(&g, 52, now), k_therm_slow);
  EXPECT_NEAR(g.duty, 0.575, 1e-12);
  EXPECT_EQ(therm_step(&g, 54, now += 1000), k_therm_slow);
  EXPECT_NEAR(g.duty, 0.15, 1e-12);
  EXPECT_EQ(therm_step(&g, 55, now += 1000), k_therm_pause);  // exactly the limit pauses
  EXPECT_EQ(g.pauses, 1);
  EXPECT_EQ(g.duty, 0);
  EXPECT_EQ(g.pause_start, now);
  EXPECT_EQ(therm_step(&g, 51, now += 1000), k_therm_pause);  // one above resume_at
  // Half a second after the reading at 4000, the still-running pause has lasted 4500-3000=1500 ms.
  EXPECT_DOUBLE_EQ(therm_paused_ms(&g, now + 500), 1500);
  EXPECT_EQ(therm_step(&g, 50, now += 1000), k_therm_slow);  // exactly resume_at
  EXPECT_DOUBLE_EQ(g.paused_ms, 2000);
  EXPECT_EQ(g.pause_start, 0);
  EXPECT_NEAR(g.duty, 0.15, 1e-12);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(therm_step(&g, 45, now += 1000), k_therm_slow) << i;
    EXPECT_NEAR(g.duty, 0.15 + 0.1 * i, 1e-9) << i;
  }
  EXPECT_EQ(therm_step(&g, 45, now += 1000), k_therm_ok);  // the ninth
  EXPECT_EQ(g.duty, 1.0);
  EXPECT_EQ(g.max_temp, 55);
  EXPECT_EQ(g.last_temp, 45);
  EXPECT_EQ(g.samples, 14u);
  // After the pause has ended, paused_ms no longer grows with the clock.
  EXPECT_DOUBLE_EQ(therm_paused_ms(&g, now + 99999), 2000);
}

// A first reading sets its duty directly, and later readings lower it at once. A rise is limited
// to one 0.1 step: 52 C would otherwise give 0.575, but from 0.15 it only reaches 0.25.
TEST(ThermStep, FirstReadingSetsBandDutyAtOnce) {
  therm_guard g;
  therm_init(&g, 55, 4, 5, 0.15);
  EXPECT_EQ(therm_step(&g, 54, 10), k_therm_slow);
  EXPECT_NEAR(g.duty, 0.15, 1e-12);

  therm_init(&g, 55, 4, 5, 0.15);
  EXPECT_EQ(therm_step(&g, 30, 10), k_therm_ok);
  EXPECT_EQ(g.duty, 1.0);
  // Later, inside the band, the duty falls at once...
  EXPECT_EQ(therm_step(&g, 54, 20), k_therm_slow);
  EXPECT_NEAR(g.duty, 0.15, 1e-12);
  // ...but climbs by at most one step per reading.
  EXPECT_EQ(therm_step(&g, 52, 30), k_therm_slow);
  EXPECT_NEAR(g.duty, 0.25, 1e-12);
}

// Time slowed is counted between readings while slow: 1000 to 3000 adds 2000 and 3000 to 4000 adds
// 1000, though the last reading is below the band.
TEST(ThermStep, SlowedTimeAndOffGuard) {
  therm_guard g;
  therm_init(&g, 55, 4, 5, 0.15);
  therm_step(&g, 53, 1000);  // slow
  therm_step(&g, 53, 3000);  // +2000 slowed
  therm_step(&g, 40, 4000);  // +1000 slowed, then climbing
  EXPECT_DOUBLE_EQ(g.slowed_ms, 3000);

  // A limit of 0 keeps the guard off at any temperature, yet it still records max_temp and counts
  // the sample.
  therm_init(&g, 0, 1, 2, 0.15);
  EXPECT_EQ(therm_step(&g, 99, 5), k_therm_off);
  EXPECT_EQ(g.duty, 1.0);
  EXPECT_EQ(g.max_temp, 99);
  EXPECT_EQ(g.samples, 1u);
}

// A resumed guard holds pause_start 0, so a pause starting at time 0 must store a positive value
// to count as running.
TEST(ThermStep, PauseAtTimeZeroStillCountsAsRunning) {
  therm_guard g;
  therm_init(&g, 55, 4, 5, 0.15);
  EXPECT_EQ(therm_step(&g, 60, 0), k_therm_pause);
  EXPECT_GT(g.pause_start, 0);
  EXPECT_GT(therm_paused_ms(&g, 100), 99);
}

// The delay is work*(1-duty)/duty: 100 ms at 0.5 gives 100, and at 0.15 gives 566.67. Duty 1, duty
// 0 and zero work give 0, as does any state other than slow.
TEST(ThermSlowDelay, DutyCycleOnlyWhileSlow) {
  therm_guard g;
  therm_init(&g, 55, 4, 5, 0.15);
  g.state = k_therm_slow;
  g.duty = 0.5;
  EXPECT_DOUBLE_EQ(therm_slow_delay_ms(&g, 100), 100);
  g.duty = 0.15;
  EXPECT_NEAR(therm_slow_delay_ms(&g, 100), 566.67, 0.01);
  EXPECT_EQ(therm_slow_delay_ms(&g, 0), 0);
  g.duty = 1.0;
  EXPECT_EQ(therm_slow_delay_ms(&g, 100), 0);
  g.duty = 0;
  EXPECT_EQ(therm_slow_delay_ms(&g, 100), 0);
  for (int state : {k_therm_off, k_therm_ok, k_therm_pause}) {
    g.state = state;
    g.duty = 0.5;
    EXPECT_EQ(therm_slow_delay_ms(&g, 100), 0) << state;
  }
}

}  // namespace
