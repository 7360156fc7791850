/*
 * Tests the layer that reads a disk temperature and drives the thermal guard with it. A reading
 * comes from the fake NVMe health log or from a smartctl script, and the first NVMe reading is
 * kept as a baseline next to the latest one. The tests also cover poll scheduling, the back-off
 * when no source answers, and waiting out a pause. Each test starts from the fixture's guard,
 * which slows from 51 C and resumes at 50 C, with a 30 s poll due at once. Pause tests move
 * pause_start back in time instead of sleeping.
 */
#include "probe/temperature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util.h"
#include "probe/fake_disk.h"
#include "probe/probe_state.h"
#include "probe/surface.h"
#include "probe/thermal_guard.h"

namespace {

// The fake reports kelvin with a 273 offset, so 40 C goes in as 313 and the reading is expected
// back as 40.
int kelvin(int c) { return c + 273; }

// An NVMe disk whose health log the fake answers, and an HDD-like guard with
// a limit of 55 C (slower from 51 C, a pause ends at 50 C).
class Temperature : public rz_fake::probe_fixture {
 protected:
  void SetUp() override {
    probe_fixture::SetUp();
    fake.nvme = true;
    g_probe.is_nvme = 1;
    // Limit 55, band 4 and gap 5 give slow_from 55-4=51 and resume_at 55-5=50, the thresholds the
    // tests below rely on.
    therm_init(&guard(), 55, 4, 5, 0.15);
    g_probe.thermal.poll_ms = 30000;
    // Zero makes the first therm_poll_at in a test poll at once, whatever time it is given.
    g_probe.thermal.next_poll_ms = 0;
  }

  static therm_guard& guard() { return g_probe.thermal.guard; }

  // A smartctl stand-in that prints `json`.
  std::string smartctl_printing(const std::string& json) {
    const std::string path = dir / "smartctl";
    // The quoted heredoc keeps the shell from expanding anything inside the JSON, and mode 0755
    // lets the path be run directly.
    rz_test::write_file(path, "#!/bin/sh\ncat <<'EOF'\n" + json + "\nEOF\n", 0755);
    return path;
  }

  // Puts the guard into a pause that began `ago_ms` before now.
  void paused_since(double ago_ms) {
    // One degree over the 55 C limit is enough to pause; pause_start is then moved back so the
    // pause seems to have lasted ago_ms.
    therm_step(&guard(), 56, util_now_ms());
    ASSERT_EQ(guard().state, k_therm_pause);
    guard().pause_start = util_now_ms() - ago_ms;
  }
};

// The first reading sets the baseline at 40; the second only updates the latest reading, so the
// baseline stays 40 while latest is 47.
TEST_F(Temperature, NvmeHealthLogKeepsBaselineAndLatest) {
  int t = 0;
  fake.temp_kelvin = kelvin(40);
  ASSERT_EQ(therm_read_temp(&t), 1);
  EXPECT_EQ(t, 40);
  EXPECT_STREQ(g_probe.thermal.sensor, "nvme");

  fake.temp_kelvin = kelvin(47);
  ASSERT_EQ(therm_read_temp(&t), 1);
  EXPECT_EQ(t, 47);
  EXPECT_EQ(g_probe.thermal.nvme_base_taken, 1);
  EXPECT_EQ(g_probe.thermal.nvme_base.temp_c, 40);
  EXPECT_EQ(g_probe.thermal.nvme_latest_valid, 1);
  EXPECT_EQ(g_probe.thermal.nvme_latest.temp_c, 47);
}

// A failed health log marks nvme_failed and raises a 2000 ms interval to 10000 ms; later reads
// skip the log entirely, as smart_log_reads stays at 1.
TEST_F(Temperature, AFailedHealthLogIsNotAskedAgain) {
  g_probe.thermal.poll_ms = 2000;
  fake.smart_log_fails = true;
  int t = 0;
  EXPECT_EQ(therm_read_temp(&t), 0);
  EXPECT_EQ(g_probe.thermal.nvme_failed, 1);
  EXPECT_EQ(g_probe.thermal.poll_ms, 10000);

  // From now on smartctl answers, the health log is left alone.
  fake.smart_log_fails = false;
  g_probe.smart_ok = 1;
  const std::string smartctl = smartctl_printing(R"({"temperature":{"current":41}})");
  ASSERT_EQ(therm_read_temp_with(smartctl.c_str(), &t), 1);
  EXPECT_EQ(t, 41);
  EXPECT_STREQ(g_probe.thermal.sensor, "smart");
  EXPECT_EQ(fake.smart_log_reads, 1);

  // A slower interval is not made faster.
  g_probe.thermal.nvme_failed = 0;
  g_probe.thermal.poll_ms = 30000;
  fake.smart_log_fails = true;
  // With nvme_failed cleared and the log failing again, the 30000 ms interval is left as is: the
  // failure only ever raises it.
  EXPECT_EQ(therm_read_temp_with(nullptr, &t), 0);
  EXPECT_EQ(g_probe.thermal.poll_ms, 30000);
}

// On a non-NVMe disk, JSON without temperature.current and empty output both count as no reading;
// with smart_ok off the script is not run, so even a valid answer gives nothing.
TEST_F(Temperature, SmartctlWithoutATemperatureIsNoReading) {
  g_probe.is_nvme = 0;
  g_probe.smart_ok = 1;
  int t = 0;
  EXPECT_EQ(therm_read_temp_with(smartctl_printing(R"({"smartctl":{"exit_status":0}})").c_str(), &t), 0);
  EXPECT_EQ(therm_read_temp_with(smartctl_printing("").c_str(), &t), 0);
  g_probe.smart_ok = 0;  // SMART not usable: smartctl is not asked
  EXPECT_EQ(therm_read_temp_with(smartctl_printing(R"({"temperature":{"current":41}})").c_str(), &t), 0);
  EXPECT_STREQ(g_probe.thermal.sensor, "");
}

// Timeline: a poll at 1000 schedules the next at 1000+30000=31000. At 30999 nothing is read. At
// 31000, 55 C pauses. While paused, the interval after 61000 is 5000, giving 66000. At 66000, 50 C
// equals resume_at and the guard resumes.
TEST_F(Temperature, PollsAtTheIntervalAndLogsPauses) {
  fake.temp_kelvin = kelvin(45);
  therm_poll_at(1000);
  EXPECT_EQ(guard().state, k_therm_ok);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 31000);

  therm_poll_at(30999);  // not yet
  EXPECT_EQ(fake.smart_log_reads, 1);

  ::testing::internal::CaptureStderr();
  fake.temp_kelvin = kelvin(55);
  therm_poll_at(31000);
  EXPECT_EQ(guard().state, k_therm_pause);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 61000);

  // While paused, every 5 s instead of every 30 s.
  fake.temp_kelvin = kelvin(51);
  therm_poll_at(61000);
  EXPECT_EQ(guard().state, k_therm_pause);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 66000);

  fake.temp_kelvin = kelvin(50);
  therm_poll_at(66000);
  EXPECT_EQ(guard().state, k_therm_slow);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("probe: 55 C reached the limit of 55 C, pausing until 50 C"), std::string::npos) << log;
  EXPECT_NE(log.find("probe: cooled to 50 C, resuming"), std::string::npos) << log;
  EXPECT_EQ(g_probe.thermal.read_failures, 0);
}

// With no source and a guard that never had a sample, the first two failures keep the 30 s
// spacing. The third moves the next poll 600000 ms past 61000.
TEST_F(Temperature, NoSourceThreeTimesBacksOffTenMinutes) {
  g_probe.is_nvme = 0;  // and no SMART: nothing answers
  therm_poll_at(1000);
  therm_poll_at(31000);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 61000);
  therm_poll_at(61000);
  EXPECT_EQ(g_probe.thermal.read_failures, 3);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 61000 + 600000);
  EXPECT_EQ(guard().samples, 0u);

  // Once the guard has had a reading, failures do not back off.
  therm_init(&guard(), 55, 4, 5, 0.15);
  therm_step(&guard(), 40, 1);
  therm_poll_at(700000);
  therm_poll_at(730000);
  therm_poll_at(760000);
  EXPECT_EQ(g_probe.thermal.next_poll_ms, 790000);
}

TEST_F(Temperature, WaitGoesOnUnlessPaused) {
  // A next poll of 1e300 never falls due, so the wait sees no new reading; a fresh guard is off,
  // not paused, so the wait returns 0 at once.
  g_probe.thermal.next_poll_ms = 1e300;
  EXPECT_EQ(therm_wait_pause(), 0);
  probe_stop_flag = 1;
  EXPECT_EQ(therm_wait_pause(), -1);
}

// A pause older than k_therm_pause_max_ms ends the wait with -1 and sets thermal.stop rather than
// lost; the log reports 1200 s at the limit.
TEST_F(Temperature, TwentyMinutesAtTheLimitEndTheMap) {
  g_probe.thermal.next_poll_ms = 1e300;
  paused_since(k_therm_pause_max_ms + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(therm_wait_pause(), -1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_probe.thermal.stop, 1);
  EXPECT_EQ(g_probe.lost, 0);
  EXPECT_NE(log.find("probe: still 56 C after 1200 s at the limit, the map ends here"), std::string::npos) << log;

  // And the map it ends leaves every cell untested.
  disk_of(8 * 1048576, "quick", "verify");
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(codes(), "........");
  EXPECT_EQ(g_probe.cells_done, 0u);
  EXPECT_TRUE(fake.verifies.empty());
}

TEST_F(Temperature, ADiskGoneDuringAPauseIsLostNotHot) {
  g_probe.thermal.next_poll_ms = 1e300;
  // A device name that does not exist makes the overlong pause end as a lost disk, with
  // thermal.stop left at 0.
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "rz-no-such-disk");
  paused_since(k_therm_pause_max_ms + 1);
  EXPECT_EQ(therm_wait_pause(), -1);
  EXPECT_EQ(g_probe.lost, 1);
  EXPECT_EQ(g_probe.thermal.stop, 0);
}

// The pause began 1000 ms ago and the next reading, 48 C, is below resume_at 50, so the wait
// returns 0. paused_ms then exceeds the 1000 ms already spent.
TEST_F(Temperature, APauseWaitsUntilTheDiskCools) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  paused_since(1000);
  g_probe.thermal.next_poll_ms = util_now_ms() + 100;
  fake.temp_kelvin = kelvin(48);
  ::testing::internal::CaptureStderr();
  const double t0 = util_now_ms();
  EXPECT_EQ(therm_wait_pause(), 0);
  const double waited = util_now_ms() - t0;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, 450.0);
  EXPECT_EQ(guard().state, k_therm_slow);
  EXPECT_GT(guard().paused_ms, 1000.0);
  EXPECT_NE(log.find("probe: cooled to 48 C, resuming"), std::string::npos) << log;
  EXPECT_GT(g_probe.last_hist_ms, 0);  // the history ran while waiting
}

// A stop raised 300 ms in must end a pause that would never cool. The wait is expected within 290
// to 600 ms, and it is not counted as a thermal stop.
TEST_F(Temperature, AStopDuringAPauseEndsTheWaitQuickly) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  paused_since(1000);
  g_probe.thermal.next_poll_ms = 1e300;  // it would never cool
  const double t0 = util_now_ms();
  {
    rz_fake::stop_after stop(300);
    EXPECT_EQ(therm_wait_pause(), -1);
  }
  const double waited = util_now_ms() - t0;
  EXPECT_GE(waited, 290.0);
  EXPECT_LT(waited, 600.0);
  EXPECT_EQ(g_probe.thermal.stop, 0);
}

}  // namespace
