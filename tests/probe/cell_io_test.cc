#include "probe/cell_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/util.h"
#include "probe/fake_disk.h"
#include "probe/probe_state.h"

namespace {

using rz_fake::fault;

constexpr uint64_t MiB = 1048576;

class CellIo : public rz_fake::probe_fixture {
 protected:
  // A regular file of `bytes` (pattern-filled) opened for reading, with
  // O_DIRECT where the file system takes it.
  int file_of(uint64_t bytes) {
    const std::string path = dir / "img";
    std::string data(bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 4096 + 1);  // page number + 1
    rz_test::write_file(path, data);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    g_probe.block_fd.reset(fd);
    return fd;
  }
};

TEST_F(CellIo, ReadCoversTheRangeOrSaysWhyNot) {
  const int fd = file_of(64 * 1024);
  ASSERT_GE(fd, 0);
  uint8_t* buf = g_probe.io_buf.get();
  io_result r;

  probe_pread_range(fd, 8192, 16384, buf, &r);
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(buf[0], 3);
  EXPECT_GE(r.elapsed_ms, 0);

  // Nothing to read succeeds at once.
  probe_pread_range(fd, 0, 0, buf, &r);
  EXPECT_EQ(r.status, k_io_ok);

  // A range running past the end: the part before it is read, then a read
  // that returns nothing fails with err 5.
  probe_pread_range(fd, 60 * 1024, 8192, buf, &r);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(r.err, EIO);
  EXPECT_EQ(r.timeout, 0);

  // Any other error ends the read with its errno.
  probe_pread_range(-1, 0, 4096, buf, &r);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(r.err, EBADF);
  EXPECT_EQ(probe_io_program_fault(&r), 0);
  EXPECT_EQ(r.sense.valid, 0);
}

TEST_F(CellIo, ProgramFaultsAndInterruptions) {
  struct row {
    io_status status;
    int err;
    int stop;
    int fault;
    int interrupted;
  };
  for (const row& c : {row{k_io_other, EINVAL, 0, 1, 0}, row{k_io_other, EFAULT, 0, 1, 0},
                       row{k_io_other, ENOMEM, 0, 1, 0}, row{k_io_other, EIO, 0, 0, 0},
                       row{k_io_gone, ENODEV, 0, 0, 0}, row{k_io_ok, 0, 0, 0, 0},
                       row{k_io_other, EINTR, 0, 0, 0}, row{k_io_other, EINTR, 1, 0, 1},
                       row{k_io_other, ETIMEDOUT, 1, 0, 0}}) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + (c.stop ? " stop" : ""));
    io_result r{};
    r.status = c.status;
    r.err = c.err;
    probe_stop_flag = c.stop;
    EXPECT_EQ(probe_io_program_fault(&r), c.fault);
    EXPECT_EQ(probe_io_interrupted(&r), c.interrupted);
  }
  probe_stop_flag = 0;

  io_result r{};
  r.status = k_io_other;
  r.err = EINVAL;
  probe_io_fault_record(0, 4096, &r);
  EXPECT_STREQ(g_probe.error, "read /dev/sdz at 4096: Invalid argument");
  r.err = EFAULT;
  probe_io_fault_record(1, 0, &r);  // the first fault stays
  EXPECT_STREQ(g_probe.error, "read /dev/sdz at 4096: Invalid argument");
}

TEST_F(CellIo, VerifyRangeAddressesWholeBlocks) {
  io_result r;
  struct row {
    uint32_t lbs;
    uint64_t offset, len;
    uint64_t lba;
    uint32_t count;
  };
  for (const row& c : {row{512, 1 * MiB, 8 * MiB, 2048, 16384}, row{4096, 1 * MiB, 4096, 256, 1},
                       row{8192, 12288, 4096, 1, 1}, row{8192, 8192, 4096, 1, 1},
                       row{520, 4096, 4096, 8, 8}}) {
    SCOPED_TRACE(c.lbs);
    fake.verifies.clear();
    g_probe.logical_block_size = c.lbs;
    probe_verify_range(c.offset, c.len, &r);
    EXPECT_EQ(r.status, k_io_ok);
    ASSERT_EQ(fake.verifies.size(), 1u);
    EXPECT_EQ(fake.verifies[0].lba, c.lba);
    EXPECT_EQ(fake.verifies[0].count, c.count);
  }

  // Nothing to verify sends nothing.
  fake.verifies.clear();
  probe_verify_range(4096, 0, &r);
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_TRUE(fake.verifies.empty());
}

TEST_F(CellIo, NvmeVerifyStaysWithinItsBlockCount) {
  fake.nvme = true;
  g_probe.is_nvme = 1;
  g_probe.nsid = 1;
  io_result r;
  probe_verify_range(0, 48 * MiB, &r);  // 98304 blocks of 512
  EXPECT_EQ(r.status, k_io_ok);
  ASSERT_EQ(fake.verifies.size(), 2u);
  EXPECT_EQ(fake.verifies[0].count, 65536u);
  EXPECT_EQ(fake.verifies[1].lba, 65536u);
  EXPECT_EQ(fake.verifies[1].count, 32768u);

  // A failure in the first command ends the range there.
  fake.verifies.clear();
  fake.bad.push_back({10, 11, fault::medium, -1});
  probe_verify_range(0, 48 * MiB, &r);
  EXPECT_EQ(r.status, k_io_medium);
  EXPECT_EQ(fake.verifies.size(), 1u);
}

TEST_F(CellIo, UnitAttentionIsRepeatedOnce) {
  io_result r;
  fake.unit_attentions = 1;
  probe_verify_range(0, 4096, &r);
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_EQ(fake.verifies.size(), 2u);

  fake.verifies.clear();
  fake.unit_attentions = 2;
  probe_verify_range(0, 4096, &r);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(fake.verifies.size(), 2u);
}

TEST_F(CellIo, StepDoesNoIoOnceTheTestMustEnd) {
  io_result r;
  probe_stop_flag = 1;
  EXPECT_EQ(probe_cell_io(0, 4096, 1, &r), -1);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(r.err, 0);
  EXPECT_TRUE(fake.verifies.empty());

  probe_stop_flag = 0;
  EXPECT_EQ(probe_cell_io(0, 4096, 1, &r), 0);
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_EQ(fake.verifies.size(), 1u);
}

TEST_F(CellIo, StepReadsWholeBlocksAndCountsTheRate) {
  ASSERT_GE(file_of(64 * 1024), 0);
  g_probe.logical_block_size = 8192;
  io_result r;
  ASSERT_EQ(probe_cell_io(12288, 4096, 0, &r), 0);  // read as [8192, 16384)
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_EQ(g_probe.io_buf[0], 3);
  EXPECT_GT(rate_window_rate(&g_probe.rate, util_now_ms()), 0);
}

TEST_F(CellIo, ThrottleSleepsOnlyWhenAsked) {
  // No limit and no thermal slow-down: no sleep at all.
  double t0 = util_now_ms();
  probe_throttle(8 * MiB, 8 * MiB, 1.0);
  EXPECT_LT(util_now_ms() - t0, 50.0);
  EXPECT_EQ(g_probe.idle_ms, 0);

  // 1 MiB at 10 MiB/s needs 100 ms; the step took 20.
  g_max_rate = 10;
  t0 = util_now_ms();
  probe_throttle(MiB, MiB, 20.0);
  const double slept = util_now_ms() - t0;
  EXPECT_GE(slept, 79.0);
  EXPECT_LT(slept, 300.0);
  EXPECT_DOUBLE_EQ(g_probe.idle_ms, 80.0);

  // A failed step is held back alike but adds nothing to the rate.
  rate_window_reset(&g_probe.rate, util_now_ms());
  probe_throttle(0, MiB, 100.0);
  EXPECT_EQ(rate_window_rate(&g_probe.rate, util_now_ms()), 0);

  // A stop request: the delay is counted but not slept.
  probe_stop_flag = 1;
  t0 = util_now_ms();
  probe_throttle(MiB, 100 * MiB, 0.0);
  EXPECT_LT(util_now_ms() - t0, 50.0);
}

TEST_F(CellIo, AStopCutsAThrottleSleepShort) {
  g_max_rate = 1;  // 100 MiB at 1 MiB/s: 100 s
  const double t0 = util_now_ms();
  {
    rz_fake::stop_after stop(300);
    probe_throttle(100 * MiB, 100 * MiB, 0.0);
  }
  const double slept = util_now_ms() - t0;
  EXPECT_GE(slept, 290.0);
  EXPECT_LT(slept, 600.0);
  EXPECT_GT(g_probe.last_hist_ms, 0);
}

TEST_F(CellIo, ThrottleFollowsTheThermalDuty) {
  // Slowing at duty 0.5: a 40 ms step is followed by 40 ms of sleep, more
  // than the rate limit's 10 ms.
  therm_init(&g_probe.thermal.guard, 55, 4, 5, 0.15);
  g_probe.thermal.guard.state = k_therm_slow;
  g_probe.thermal.guard.duty = 0.5;
  g_max_rate = 20;  // 1 MiB needs 50 ms
  probe_throttle(MiB, MiB, 40.0);
  EXPECT_DOUBLE_EQ(g_probe.idle_ms, 40.0);
}

TEST_F(CellIo, Presence) {
  rz_test::temp_dir root;
  const std::string block = root.path() + "/sys/block";
  ASSERT_EQ(::mkdir((root.path() + "/sys").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(block.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((block + "/sda").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((block + "/sda/device").c_str(), 0755), 0);

  EXPECT_EQ(probe_dev_present_at(root.path().c_str(), "sda"), 1);  // no state file
  EXPECT_EQ(probe_dev_present_at(root.path().c_str(), "sdb"), 0);  // no directory
  EXPECT_EQ(probe_dev_present_at(root.path().c_str(), ""), 0);
  struct row {
    const char* state;
    int present;
  };
  for (const row& c : {row{"", 1}, row{"running\n", 1}, row{"live", 1}, row{"blocked", 1},
                       row{"resetting", 1}, row{"connecting", 1}, row{"offline\n", 0},
                       row{"transport-offline", 0}, row{"Running", 0}}) {
    rz_test::write_file(block + "/sda/device/state", c.state);
    EXPECT_EQ(probe_dev_present_at(root.path().c_str(), "sda"), c.present) << c.state;
  }
}

TEST_F(CellIo, VerifyFallbackRule) {
  EXPECT_EQ(probe_io_verify_unsupported(4, 1, 0), 1);
  EXPECT_EQ(probe_io_verify_unsupported(4, 1, 1), 0);
  EXPECT_EQ(probe_io_verify_unsupported(4, 0, 0), 0);
  EXPECT_EQ(probe_io_verify_unsupported(3, 1, 0), 0);
}

// --- bisect over a scripted callback ---

struct script {
  uint64_t bad_from = 0, bad_to = 0;  // failing bytes
  int give_up_after = -1;             // calls before -1
  std::vector<std::pair<uint64_t, uint64_t>> calls;
};

script* g_script = nullptr;

int scripted(uint64_t offset, uint64_t len, probe_range_ctx*) {
  script& s = *g_script;
  if (s.give_up_after >= 0 && static_cast<int>(s.calls.size()) >= s.give_up_after) return -1;
  s.calls.emplace_back(offset, len);
  return (offset < s.bad_to && offset + len > s.bad_from) ? 1 : 0;
}

TEST(Bisect, NarrowsToOneUnit) {
  probe_range_ctx ctx{0, 0, 0};
  uint64_t found = 0;
  script s;
  g_script = &s;

  // 12288 bytes failing only in the last 4096.
  s.bad_from = 1000000 + 8192;
  s.bad_to = 1000000 + 12288;
  ASSERT_EQ(probe_bisect_range(1000000 / 4096 * 4096, 12288, scripted, &ctx, &found), 1);
  const uint64_t base = 1000000 / 4096 * 4096;
  EXPECT_EQ(found, base + 8192);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {base, 4096}, {base + 4096, 8192}, {base + 4096, 4096}, {base + 8192, 4096}};
  EXPECT_EQ(s.calls, want);

  // A failure in the first half never looks at the second.
  s = script{};
  s.bad_from = 4096 * 3;
  s.bad_to = 4096 * 3 + 1;
  ASSERT_EQ(probe_bisect_range(0, 1 * MiB, scripted, &ctx, &found), 1);
  EXPECT_EQ(found, 4096u * 3);
  EXPECT_LE(s.calls.size(), 16u);

  // Both halves pass: nothing isolated.
  s = script{};
  EXPECT_EQ(probe_bisect_range(0, 16384, scripted, &ctx, &found), 0);
  EXPECT_EQ(s.calls.size(), 2u);

  // The callback gives up.
  s = script{};
  s.bad_from = 0;
  s.bad_to = 1 * MiB;
  s.give_up_after = 3;
  EXPECT_EQ(probe_bisect_range(0, 1 * MiB, scripted, &ctx, &found), 0);

  // One unit is its own answer; nothing is nothing; lengths round up.
  s = script{};
  ASSERT_EQ(probe_bisect_range(4096, 4096, scripted, &ctx, &found), 1);
  EXPECT_EQ(found, 4096u);
  EXPECT_TRUE(s.calls.empty());
  // A range off the unit grid covers its tail unit too.
  s.bad_from = 8192;
  s.bad_to = 8193;
  ASSERT_EQ(probe_bisect_range(4100, 4096, scripted, &ctx, &found), 1);
  EXPECT_EQ(found, 8192u);
  EXPECT_EQ(probe_bisect_range(4096, 0, scripted, &ctx, &found), 0);
  s.bad_from = 4096;
  s.bad_to = 8192;
  ASSERT_EQ(probe_bisect_range(0, 5000, scripted, &ctx, &found), 1);  // 8192 bytes
  EXPECT_EQ(found, 4096u);
  g_script = nullptr;
}

TEST_F(CellIo, RangeCallbackOnTheDisk) {
  g_probe.capacity_bytes = 10000;
  probe_range_ctx ctx{1, util_now_ms() + 60000, 0};

  // Cut at the capacity: 4096..10000 keeps one unit; 8192.. keeps none.
  EXPECT_EQ(probe_range_io_cb(4096, 8192, &ctx), 0);
  ASSERT_EQ(fake.verifies.size(), 1u);
  EXPECT_EQ(fake.verifies[0].lba, 8u);
  EXPECT_EQ(fake.verifies[0].count, 8u);
  EXPECT_EQ(probe_range_io_cb(8192, 4096, &ctx), 0);
  EXPECT_EQ(fake.verifies.size(), 1u);

  g_probe.capacity_bytes = 64 * MiB;
  fake.bad.push_back({100, 101, fault::medium, -1});
  if (have_present_dev()) {
    EXPECT_EQ(probe_range_io_cb(0, 1 * MiB, &ctx), 1);
  }

  // A past deadline, a stop or a lost disk give up without I/O.
  const size_t sent = fake.verifies.size();
  ctx.deadline_ms = util_now_ms() - 1;
  EXPECT_EQ(probe_range_io_cb(0, 4096, &ctx), -1);
  ctx.deadline_ms = util_now_ms() + 60000;
  g_probe.lost = 1;
  EXPECT_EQ(probe_range_io_cb(0, 4096, &ctx), -1);
  g_probe.lost = 0;
  EXPECT_EQ(fake.verifies.size(), sent);

  // A failure on a disk that is gone sets lost.
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "rz-no-such-disk");
  EXPECT_EQ(probe_range_io_cb(0, 1 * MiB, &ctx), -1);
  EXPECT_EQ(g_probe.lost, 1);

  // A program fault is recorded and ends the bisect.
  g_probe.lost = 0;
  fake.bad.insert(fake.bad.begin(), {0, 8, fault::einval, -1});
  EXPECT_EQ(probe_range_io_cb(0, 4096, &ctx), -1);
  EXPECT_EQ(ctx.fault, 1);
  EXPECT_STREQ(g_probe.error, "verify /dev/sdz at 0: Invalid argument");
  EXPECT_EQ(g_probe.lost, 0);
}

}  // namespace
