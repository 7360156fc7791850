#include "ui/progress_ramp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ui/probe_view.h"

namespace {

probe_view running(int64_t started, int64_t done) {
  probe_view v{};
  v.valid = 1;
  std::strcpy(v.status, "running");
  v.started_ts = started;
  v.cells = 4096;
  v.done = done;
  return v;
}

// Feeds the view at now and stores the frame's value as the caller does.
void step(progress_ramp* r, const probe_view& v, double now) {
  ui_progress_smooth_at(r, &v, now);
  r->cur = ui_progress_value(r, now);
}

TEST(ProgressRamp, RampLastsAsLongAsTheLastIntervalWithinLimits) {
  progress_ramp r;
  step(&r, running(500, 10), 1000);  // a new run snaps
  EXPECT_EQ(r.cur, 10);
  EXPECT_EQ(r.t_last, 1000);

  step(&r, running(500, 20), 3000);  // two seconds later
  EXPECT_EQ(r.dur, 1600);
  EXPECT_EQ(r.cur, 10);
  EXPECT_DOUBLE_EQ(ui_progress_value(&r, 3800), 15);
  step(&r, running(500, 20), 3080);  // unchanged count: the ramp goes on
  EXPECT_EQ(r.dur, 1600);
  EXPECT_DOUBLE_EQ(r.cur, 10.5);

  step(&r, running(500, 30), 3100);  // 100 ms after the last change
  EXPECT_EQ(r.dur, 300);
  EXPECT_DOUBLE_EQ(r.from, 10.5);  // continues from what the screen showed
  EXPECT_DOUBLE_EQ(ui_progress_value(&r, 5000), 30);
}

TEST(ProgressRamp, FirstChangeRampsOverOneSecond) {
  progress_ramp r;
  r.run = 500;
  step(&r, running(500, 40), 2000);
  EXPECT_EQ(r.dur, 1000);
  EXPECT_DOUBLE_EQ(ui_progress_value(&r, 2500), 20);
}

TEST(ProgressRamp, SnapsWhenTheCountFallsTheRunChangesOrTheTestStops) {
  progress_ramp r;
  step(&r, running(500, 100), 1000);
  step(&r, running(500, 50), 1200);
  EXPECT_EQ(r.cur, 50);
  EXPECT_EQ(ui_progress_value(&r, 1200), 50);

  step(&r, running(600, 80), 1400);
  EXPECT_EQ(r.cur, 80);
  EXPECT_EQ(r.run, 600);

  probe_view done = running(600, 4096);
  std::strcpy(done.status, "done");
  step(&r, done, 1500);
  EXPECT_EQ(r.cur, 4096);

  probe_view none{};
  step(&r, none, 1600);
  EXPECT_EQ(r.cur, 0);
  EXPECT_EQ(r.run, 0);
}

TEST(ProgressRamp, ZeroDurationIsTheTarget) {
  progress_ramp r;
  r.from = 1;
  r.to = 9;
  EXPECT_EQ(ui_progress_value(&r, 123), 9);
}

}  // namespace
