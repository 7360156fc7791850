#include "probe/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "core/commands.h"
#include "core/util.h"
#include "probe/cell_io.h"
#include "probe/map_geometry.h"
#include "probe/probe_state.h"
#include "probe/smartctl_run.h"
#include "probe/fake_disk.h"

namespace {

using rz_fake::bad_span;
using rz_fake::fault;

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

class SurfaceMap : public rz_fake::probe_fixture {
 protected:
  // A sparse image of `bytes` as the block device, opened for reading.
  void image_of(uint64_t bytes) {
    const std::string path = dir / "disk.img";
    {
      rz_test::write_file(path, "");
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    }
    g_probe.block_fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(g_probe.block_fd.valid());
  }

  // Blocks of 512 bytes at a byte offset.
  static uint64_t lba(uint64_t byte) { return byte / 512; }

  const probe_badrange& bad(int i) const { return g_probe.bad[i]; }

  // The disk is no longer listed when the repeats run: they end with it lost.
  static void repeats_once_the_disk_left() {
    util_strlcpy(g_probe.dev, sizeof g_probe.dev, "rz-no-such-disk");
    ASSERT_EQ(probe_repeats(), 0);
    EXPECT_EQ(g_probe.lost, 1);
  }

  // The codes with every latency class shown as 'o': real reads are timed,
  // so a busy machine may class a cell slower than 'a'.
  std::string shape() const {
    std::string s = codes();
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = 'o';
    }
    return s;
  }
};

TEST_F(SurfaceMap, QuickVerifyTestsOneSamplePerCell) {
  // 16 GiB: cells of 4 MiB, each tested by one 1 MiB sample.
  disk_of(16 * GiB, "quick", "verify");
  ASSERT_EQ(probe_map_pass(), 0);

  EXPECT_EQ(codes(), std::string(4096, 'a'));
  EXPECT_EQ(g_probe.cells_done, 4096u);
  EXPECT_EQ(g_probe.verify_seen_ok, 1);
  EXPECT_DOUBLE_EQ(g_probe.verify_mib, 4096.0);
  EXPECT_GT(g_probe.map_end_ms, 0);
  ASSERT_EQ(fake.verifies.size(), 4096u);
  for (uint32_t i : {0u, 1u, 2u, 4095u}) {
    const uint64_t start = i * 4 * MiB + probe_sample_offset(i, 4 * MiB, MiB);
    EXPECT_EQ(fake.verifies[i].lba, lba(start)) << i;
    EXPECT_EQ(fake.verifies[i].count, 2048u) << i;
  }
}

// A failure inside cell 5 of a 64 MiB disk: the code the map gives the cell,
// and the cause the repeats give its range.
struct failure_case {
  const char* name;
  fault kind;
  int times;
  char code;
  char cls;
  int exact;
  const char* cause;
  int confirmed;
};

class SurfaceFailures : public SurfaceMap, public ::testing::WithParamInterface<failure_case> {};

TEST_P(SurfaceFailures, MapCodeAndRepeatCause) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  const failure_case& c = GetParam();
  disk_of(64 * MiB, "quick", "verify");
  image_of(64 * MiB);
  const uint64_t bad_block = lba(5 * MiB) + 100;
  fake.bad.push_back({bad_block, bad_block + 1, c.kind, c.times});

  ASSERT_EQ(probe_map_pass(), 0);
  std::string want(64, 'a');
  want[5] = c.code;
  EXPECT_EQ(codes(), want);
  EXPECT_EQ(g_probe.cells_done, 64u);
  EXPECT_EQ(g_probe.verify_errors, 1u);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).cls, c.cls);
  EXPECT_EQ(bad(0).by_read, 0);
  EXPECT_EQ(bad(0).lba_exact, c.exact);
  EXPECT_EQ(bad(0).offset, c.exact ? bad_block * 512 : 5 * MiB);
  EXPECT_EQ(bad(0).cell, 5u);

  ASSERT_EQ(probe_repeats(), 0);
  ASSERT_NE(bad(0).cause, nullptr);
  EXPECT_STREQ(bad(0).cause, c.cause);
  EXPECT_EQ(bad(0).confirmed, c.confirmed);
  EXPECT_EQ(bad(0).v_tries, 3);
  EXPECT_EQ(bad(0).r_tries, 3);
  EXPECT_EQ(bad(0).r_fail, 0);
  EXPECT_EQ(g_probe.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceFailures,
    ::testing::Values(failure_case{"medium", fault::medium, -1, 'B', 'B', 1, "media", 1},
                      failure_case{"medium_first_only", fault::medium, 1, 'B', 'B', 1, "media", 0},
                      failure_case{"link", fault::link, -1, 'L', 'L', 0, "link", 0},
                      failure_case{"timeout", fault::timeout, -1, 'E', 'E', 0, "other", 0},
                      failure_case{"unit_attention_twice", fault::unit_attention, -1, 'E', 'E', 0, "other", 0}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

TEST_F(SurfaceMap, OneUnitAttentionIsRepeatedAndPasses) {
  disk_of(8 * MiB, "quick", "verify");
  fake.unit_attentions = 1;
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(codes(), std::string(8, 'a'));
  EXPECT_EQ(fake.verifies.size(), 9u);
  EXPECT_EQ(fake.verifies[0].lba, fake.verifies[1].lba);
}

TEST_F(SurfaceMap, FullModeResumesPastAnExactlyPlacedError) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // 32 GiB: cells of 8 MiB, one chunk each.
  disk_of(32 * GiB, "full", "verify");
  const uint64_t bad_block = lba(3 * 8 * MiB) + 1000;
  fake.bad.push_back({bad_block, bad_block + 1, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);

  EXPECT_EQ(g_probe.cells_done, 4096u);
  EXPECT_EQ(g_probe.codes[3], 'B');
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).offset, bad_block * 512);
  EXPECT_EQ(bad(0).lba_exact, 1);
  // Cell 3: the failed chunk, then the rest from the next 64 KiB boundary.
  ASSERT_EQ(fake.verifies.size(), 4097u);
  const uint64_t resume = (bad_block * 512 + 65536) / 65536 * 65536;
  EXPECT_EQ(fake.verifies[4].lba, lba(resume));
  EXPECT_EQ(fake.verifies[4].count, lba(4 * 8 * MiB - resume));
  EXPECT_EQ(fake.verifies[5].lba, lba(4 * 8 * MiB));
}

TEST_F(SurfaceMap, FullModeSkipNeverRunsPastTheLastCell) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // The last cell runs to the capacity rounded down to 4096, which is not on
  // a 64 KiB boundary; the bad block is the very last one.
  const uint64_t capacity = 4 * GiB + 100 * MiB + 8192 + 1000;
  const uint64_t end = capacity / 4096 * 4096;
  disk_of(capacity, "full", "verify");
  fake.bad.push_back({lba(end) - 1, lba(end), fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);

  EXPECT_EQ(g_probe.cells_done, 4096u);
  EXPECT_EQ(g_probe.codes[4095], 'B');
  for (const rz_fake::verify_cmd& v : fake.verifies) {
    ASSERT_LE(v.lba + v.count, lba(end));
    ASSERT_GT(v.count, 0u);
  }
  EXPECT_EQ(fake.verifies.back().lba + fake.verifies.back().count, lba(end));
}

TEST_F(SurfaceMap, ThirtyTwoErrorChunksInARowAbortTheMap) {
  disk_of(64 * MiB, "quick", "verify");
  fake.bad.push_back({0, lba(40 * MiB), fault::timeout, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.map_aborted, 1);
  EXPECT_EQ(codes(), std::string(32, 'E') + std::string(32, '.'));
  EXPECT_EQ(g_probe.cells_done, 31u);  // the 32nd ends the map uncounted
  EXPECT_EQ(g_probe.bad_count, 32);
}

TEST_F(SurfaceMap, AnotherLetterBreaksTheRunOfErrors) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "verify");
  fake.bad.push_back({lba(20 * MiB), lba(21 * MiB), fault::medium, -1});
  fake.bad.push_back({0, lba(40 * MiB), fault::timeout, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.map_aborted, 0);
  EXPECT_EQ(codes(), std::string(20, 'E') + "B" + std::string(19, 'E') + std::string(24, 'a'));
  EXPECT_EQ(g_probe.cells_done, 64u);
}

TEST_F(SurfaceMap, TheSixteenthErrorGivesACellUp) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // 32 GiB full mode: cell 0 is one 8 MiB chunk; medium errors placed every
  // 64 KiB make the map step through it error by error.
  disk_of(32 * GiB, "full", "verify");
  for (uint64_t b = 0; b < 20; ++b) fake.bad.push_back({b * 128, b * 128 + 1, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.codes[0], 'B');
  EXPECT_EQ(g_probe.codes[1], 'a');
  EXPECT_EQ(g_probe.cells_done, 4095u);
  EXPECT_EQ(g_probe.bad_count, 16);
}

TEST_F(SurfaceMap, AVanishedDeviceEndsTheMap) {
  disk_of(64 * MiB, "quick", "verify");
  fake.bad.push_back({lba(5 * MiB), lba(6 * MiB), fault::gone, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.lost, 1);
  EXPECT_EQ(codes(), std::string(5, 'a') + "E" + std::string(58, '.'));
  EXPECT_EQ(g_probe.cells_done, 5u);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).cls, 'E');
  EXPECT_EQ(fake.verifies.size(), 6u);
}

TEST_F(SurfaceMap, AFailureOnADiskNoLongerListedEndsTheMap) {
  disk_of(64 * MiB, "quick", "verify");
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "rz-no-such-disk");
  fake.bad.push_back({lba(5 * MiB), lba(6 * MiB), fault::timeout, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.lost, 1);
  EXPECT_EQ(g_probe.cells_done, 5u);
}

TEST_F(SurfaceMap, AStopInterruptingAnNvmeVerifyRecordsNothing) {
  fake.nvme = true;
  g_probe.is_nvme = 1;
  g_probe.nsid = 1;
  disk_of(64 * MiB, "quick", "verify");
  fake.bad.push_back({lba(5 * MiB), lba(6 * MiB), fault::stop_eintr, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(codes(), std::string(5, 'a') + std::string(59, '.'));
  EXPECT_EQ(g_probe.verify_errors, 0u);
  EXPECT_EQ(g_probe.bad_count, 0);
  EXPECT_EQ(g_probe.cells_done, 5u);
  EXPECT_GT(g_probe.map_end_ms, 0);
}

TEST_F(SurfaceMap, AStopInsideACellLeavesItUntested) {
  disk_of(32 * GiB, "full", "verify");
  fake.on_verify = [](const rz_fake::verify_cmd& v) {
    if (v.lba >= lba(3 * 8 * MiB)) probe_stop_flag = 1;
  };
  // Cell 3 runs in two chunks here: an error placed in it splits the chunk.
  fake.bad.push_back({lba(3 * 8 * MiB) + 1, lba(3 * 8 * MiB) + 2, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(std::string(g_probe.codes.get(), 5), "aaa..");
  EXPECT_EQ(g_probe.cells_done, 3u);
  EXPECT_DOUBLE_EQ(g_probe.verify_mib, 24.0);
}

TEST_F(SurfaceMap, VerifyRefusedAtOnceRestartsTheMapWithRead) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // 31 chunks time out, then the disk says it does not know VERIFY. The READ
  // map that follows starts its counts afresh: its one failure (the image
  // ends before the last cell) must not complete a run of 32.
  disk_of(64 * MiB, "quick", "verify");
  image_of(63 * MiB);
  fake.bad.push_back({0, lba(31 * MiB), fault::timeout, -1});
  fake.bad.push_back({lba(31 * MiB), lba(64 * MiB), fault::unsupported, -1});

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(probe_map_pass(), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("probe: VERIFY is not supported by /dev/sdz, the map uses READ"), std::string::npos);

  EXPECT_STREQ(g_probe.method, "read");
  EXPECT_EQ(g_probe.verify_unsupported, 1);
  EXPECT_EQ(g_probe.map_aborted, 0);
  EXPECT_EQ(shape(), std::string(63, 'o') + "E");
  EXPECT_EQ(g_probe.cells_done, 64u);
  EXPECT_EQ(g_probe.verify_errors, 1u);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).cell, 63u);
  EXPECT_EQ(bad(0).by_read, 1);
  EXPECT_EQ(fake.verifies.size(), 32u);
}

TEST_F(SurfaceMap, TheReadMapCountsItsRunOfErrorsAfresh) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // As above, but every READ fails too (the "device" is a directory): the
  // READ map still gets 32 chunks before it gives up, not one.
  disk_of(64 * MiB, "quick", "verify");
  g_probe.block_fd.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fake.bad.push_back({0, lba(31 * MiB), fault::timeout, -1});
  fake.bad.push_back({lba(31 * MiB), lba(64 * MiB), fault::unsupported, -1});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(probe_map_pass(), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(g_probe.method, "read");
  EXPECT_EQ(g_probe.map_aborted, 1);
  EXPECT_EQ(codes(), std::string(32, 'E') + std::string(32, '.'));
  EXPECT_EQ(g_probe.bad_count, 32);
  EXPECT_EQ(bad(0).by_read, 1);
}

TEST_F(SurfaceMap, VerifyRefusedAfterASuccessIsAnError) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(8 * MiB, "quick", "verify");
  fake.bad.push_back({lba(5 * MiB), lba(6 * MiB), fault::unsupported, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_STREQ(g_probe.method, "verify");
  EXPECT_EQ(g_probe.verify_unsupported, 0);
  EXPECT_EQ(codes(), "aaaaaEaa");
}

TEST_F(SurfaceMap, NvmeMediaErrorIsNarrowedByVerifyAndConfirmed) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  fake.nvme = true;
  g_probe.is_nvme = 1;
  g_probe.nsid = 1;
  disk_of(64 * MiB, "quick", "verify");
  image_of(64 * MiB);
  const uint64_t bad_block = lba(5 * MiB) + 1234;
  fake.bad.push_back({bad_block, bad_block + 1, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).lba_exact, 0);  // NVMe answers carry no block
  EXPECT_EQ(bad(0).offset, 5 * MiB);

  ASSERT_EQ(probe_repeats(), 0);
  EXPECT_EQ(bad(0).offset, bad_block * 512 / 4096 * 4096);
  EXPECT_STREQ(bad(0).cause, "media");
  EXPECT_EQ(bad(0).confirmed, 1);
  EXPECT_EQ(bad(0).v_medium, 3);
  EXPECT_EQ(bad(0).len, 1 * MiB);
}

TEST_F(SurfaceMap, BlocksLargerThanTheUnitNeverMakeAnEmptyVerify) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "verify");
  image_of(64 * MiB);
  g_probe.logical_block_size = 8192;
  const uint64_t bad_block = 5 * MiB / 8192 + 3;
  fake.bad.push_back({bad_block, bad_block + 1, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  ASSERT_EQ(probe_repeats(), 0);
  for (const rz_fake::verify_cmd& v : fake.verifies) ASSERT_GT(v.count, 0u);
  // The retries of the 4096-byte unit verify its whole block.
  EXPECT_EQ(fake.verifies.back().lba, bad_block);
  EXPECT_EQ(fake.verifies.back().count, 1u);
  EXPECT_EQ(bad(0).v_medium, 3);
  EXPECT_EQ(bad(0).r_fail, 0);
}

TEST_F(SurfaceMap, AProgramFaultInVerifyFailsThePhase) {
  disk_of(64 * MiB, "quick", "verify");
  fake.bad.push_back({lba(3 * MiB), lba(4 * MiB), fault::einval, -1});
  EXPECT_EQ(probe_map_pass(), -1);
  EXPECT_STREQ(g_probe.error, "verify /dev/sdz at 3145728: Invalid argument");
  EXPECT_EQ(g_probe.bad_count, 0);
  EXPECT_EQ(g_probe.verify_errors, 0u);
  EXPECT_EQ(codes(), std::string(3, 'a') + std::string(61, '.'));
  EXPECT_GT(g_probe.map_end_ms, 0);
}

TEST_F(SurfaceMap, AReadIntoABadBufferFailsThePhaseNotTheDisk) {
  disk_of(8 * MiB, "quick", "read");
  image_of(8 * MiB);
  uint8_t* buf = g_probe.io_buf.get();
  ASSERT_EQ(::mprotect(buf, k_probe_io_buf_len, PROT_NONE), 0);
  const int map = probe_map_pass();
  const std::string map_error = g_probe.error;
  g_probe.error[0] = '\0';
  const int samples = probe_read_samples();
  ASSERT_EQ(::mprotect(buf, k_probe_io_buf_len, PROT_READ | PROT_WRITE), 0);

  EXPECT_EQ(map, -1);
  EXPECT_EQ(map_error, "read /dev/sdz at 0: Bad address");
  EXPECT_EQ(samples, -1);
  EXPECT_EQ(g_probe.read_errors, 0u);
  EXPECT_EQ(g_probe.bad_count, 0);
  EXPECT_EQ(codes(), std::string(8, '.'));
}

TEST_F(SurfaceMap, ReadMapOfAnImage) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  // Full mode over a disk whose image ends 4 KiB into the last cell.
  disk_of(16 * MiB, "full", "read");
  image_of(15 * MiB + 4096);
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(shape(), std::string(15, 'o') + "E");
  EXPECT_EQ(g_probe.cells_done, 16u);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).by_read, 1);
  EXPECT_EQ(bad(0).offset, 15 * MiB);
  EXPECT_DOUBLE_EQ(g_probe.verify_mib, 15.0);
  EXPECT_TRUE(fake.verifies.empty());

  // The bisect narrows the range with READ to the first missing unit; the
  // retries fail every time, but a READ failure on a SATA disk stays "other".
  ASSERT_EQ(probe_repeats(), 0);
  EXPECT_EQ(bad(0).offset, 15 * MiB + 4096);
  EXPECT_EQ(bad(0).r_tries, 3);
  EXPECT_EQ(bad(0).r_fail, 3);
  EXPECT_STREQ(bad(0).cause, "other");
  EXPECT_EQ(bad(0).confirmed, 0);
}

TEST_F(SurfaceMap, ReadSamplesSpanTheDisk) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "read");
  // Samples sit 520159 bytes apart, rounded down to 4096: sample 126 ends at
  // 66584576, the last one starts 4096 bytes before 63 MiB and runs past the
  // image.
  image_of(66584576);
  ASSERT_EQ(probe_read_samples(), 0);
  EXPECT_EQ(g_probe.read_samples, 128u);
  EXPECT_EQ(g_probe.read_errors, 1u);
  ASSERT_EQ(g_probe.bad_count, 1);
  EXPECT_EQ(bad(0).offset, 63 * MiB - 4096);
  EXPECT_EQ(bad(0).len, MiB);
  EXPECT_EQ(bad(0).cell, 62u);
  EXPECT_EQ(bad(0).by_read, 1);
  EXPECT_EQ(g_probe.codes[62], 'E');
  EXPECT_EQ(g_probe.lost, 0);
}

// A READ sample that fails (the image ends early) is judged by its retries:
// VERIFY retries that all pass on a SATA/SAS disk point at the link; on an
// NVMe disk without VERIFY, three failed READ retries confirm the medium.
TEST_F(SurfaceMap, FailedSamplesAreJudgedByTheirRetries) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  struct row {
    int nvme;
    const char* method;
    char cls;
    const char* cause;
    int confirmed;
    int v_tries;
  };
  for (const row& r : {row{0, "verify", 'L', "link", 0, 3}, row{1, "verify", 'E', "other", 0, 3},
                       row{1, "read", 'B', "media", 1, 0}, row{0, "read", 'E', "other", 0, 0}}) {
    SCOPED_TRACE(std::string(r.method) + (r.nvme ? " nvme" : " sata"));
    g_probe.is_nvme = r.nvme;
    fake.nvme = r.nvme != 0;
    g_probe.nsid = 1;
    g_probe.bad_count = 0;
    g_probe.read_samples = g_probe.read_errors = 0;
    disk_of(64 * MiB, "quick", r.method);
    image_of(66584576);
    ASSERT_EQ(probe_read_samples(), 0);
    ASSERT_EQ(g_probe.bad_count, 1);
    ASSERT_EQ(probe_repeats(), 0);
    EXPECT_EQ(bad(0).cls, r.cls);
    EXPECT_STREQ(bad(0).cause, r.cause);
    EXPECT_EQ(bad(0).confirmed, r.confirmed);
    EXPECT_EQ(bad(0).v_tries, r.v_tries);
    EXPECT_EQ(bad(0).r_tries, 3);
    // The sample began in cell 62; its failing unit lies in cell 63.
    EXPECT_EQ(bad(0).cell, 63u);
    EXPECT_EQ(g_probe.codes[63], r.cls);
  }
}

// A failing read that starts in one cell and fails only in the next: once
// narrowed, the range and its code belong to the failing unit's cell.
TEST_F(SurfaceMap, ANarrowedRangeMovesToTheCellOfItsUnit) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "read");
  image_of(5 * MiB + 8192);  // reads past its end fail
  std::memset(g_probe.codes.get(), 'a', g_probe.cells);
  probe_bad_add(4 * MiB + 512 * 1024, 1 * MiB, 4, 'E', 1, 0);
  ASSERT_EQ(probe_repeats(), 0);
  EXPECT_EQ(bad(0).offset, 5 * MiB + 8192);
  EXPECT_EQ(bad(0).cell, 5u);
  EXPECT_EQ(g_probe.codes[5], 'E');
}

// One bad unit at the start of cell 63 of a 64 MiB disk (the image ends
// there): the map's range for cell 63 and the three READ samples that began
// in cell 62 and ran into it all narrow to that unit. They are one bad
// range, and cell 62 goes back to the code the map gave it unless another
// failure stays there.
TEST_F(SurfaceMap, OneBadUnitIsOneRange) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  for (const bool other_failure_in_62 : {false, true}) {
    SCOPED_TRACE(other_failure_in_62 ? "another failure stays in cell 62" : "nothing else in cell 62");
    g_probe.bad_count = 0;
    g_probe.read_samples = g_probe.read_errors = 0;
    disk_of(64 * MiB, "quick", "read");
    image_of(63 * MiB);
    ASSERT_EQ(probe_map_pass(), 0);
    const std::string map = codes();
    ASSERT_EQ(map[63], 'E');
    ASSERT_EQ(probe_read_samples(), 0);
    ASSERT_EQ(g_probe.bad_count, 4);
    EXPECT_EQ(g_probe.codes[62], 'E');
    if (other_failure_in_62) probe_bad_add(62 * MiB + 8192, 4096, 62, 'E', 1, 0);

    ASSERT_EQ(probe_repeats(), 0);
    ASSERT_EQ(g_probe.bad_count, other_failure_in_62 ? 2 : 1);
    EXPECT_EQ(bad(0).offset, 63 * MiB);
    EXPECT_EQ(bad(0).cell, 63u);
    EXPECT_EQ(bad(0).by_read, 1);
    EXPECT_EQ(bad(0).r_tries, 3);
    EXPECT_EQ(bad(0).r_fail, 3);
    EXPECT_STREQ(bad(0).cause, "other");
    std::string want = map;
    if (other_failure_in_62) {
      EXPECT_EQ(bad(1).cell, 62u);
      want[62] = 'E';
    }
    EXPECT_EQ(codes(), want);
  }
}

// Failures at two different units stay two ranges; the three samples that
// ran into the second unit still fold into one.
TEST_F(SurfaceMap, DifferentBadUnitsStayApart) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "verify");
  image_of(63 * MiB);
  fake.bad.push_back({lba(5 * MiB) + 100, lba(5 * MiB) + 101, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  const std::string map = codes();
  ASSERT_EQ(probe_read_samples(), 0);
  ASSERT_EQ(g_probe.bad_count, 4);

  ASSERT_EQ(probe_repeats(), 0);
  ASSERT_EQ(g_probe.bad_count, 2);
  EXPECT_EQ(bad(0).cls, 'B');
  EXPECT_EQ(bad(0).cell, 5u);
  EXPECT_EQ(bad(0).confirmed, 1);
  // READ fails where VERIFY passes: the path, seen by READ.
  EXPECT_EQ(bad(1).offset, 63 * MiB);
  EXPECT_EQ(bad(1).cls, 'L');
  EXPECT_EQ(bad(1).by_read, 1);
  EXPECT_EQ(bad(1).cell, 63u);
  std::string want = map;
  want[63] = 'L';
  EXPECT_EQ(codes(), want);
}

// What a range keeps when a later range settled on the same unit is folded
// into it.
TEST(SurfaceFold, WorseClassAndMostEvidenceWin) {
  struct counts {
    int v_tries, v_fail, v_medium, r_tries, r_fail;
  };
  struct side {
    char cls;
    const char* cause;
    int by_read, confirmed;
    counts n;
  };
  struct row {
    const char* name;
    side into, from, want;
  };
  const row rows[] = {
      {"map and sample agree", {'E', "other", 1, 0, {0, 0, 0, 3, 3}}, {'E', "other", 1, 0, {0, 0, 0, 3, 3}},
       {'E', "other", 1, 0, {0, 0, 0, 3, 3}}},
      {"B over E", {'E', "other", 1, 0, {0, 0, 0, 3, 3}}, {'B', "media", 1, 1, {3, 3, 3, 3, 3}},
       {'B', "media", 1, 1, {3, 3, 3, 3, 3}}},
      {"B over L", {'L', "link", 1, 0, {3, 0, 0, 3, 3}}, {'B', "media", 0, 0, {3, 1, 1, 3, 0}},
       {'B', "media", 0, 0, {3, 1, 1, 3, 3}}},
      {"B kept over L", {'B', "media", 0, 1, {3, 3, 3, 3, 0}}, {'L', "link", 1, 0, {3, 0, 0, 3, 3}},
       {'B', "media", 0, 1, {3, 3, 3, 3, 3}}},
      {"L over E", {'E', "other", 0, 0, {3, 2, 0, 0, 0}}, {'L', "link", 1, 0, {3, 0, 0, 3, 3}},
       {'L', "link", 1, 0, {3, 2, 0, 3, 3}}},
      {"failures before attempts", {'E', "other", 1, 0, {0, 0, 0, 1, 1}}, {'E', "other", 1, 0, {0, 0, 0, 3, 0}},
       {'E', "other", 1, 0, {0, 0, 0, 1, 1}}},
      {"more attempts on equal failures", {'E', "other", 1, 0, {2, 0, 0, 2, 0}}, {'E', "other", 1, 0, {3, 0, 0, 3, 0}},
       {'E', "other", 1, 0, {3, 0, 0, 3, 0}}},
      {"medium failures first", {'B', "media", 0, 1, {3, 1, 1, 0, 0}}, {'B', "media", 1, 0, {3, 3, 0, 3, 3}},
       {'B', "media", 0, 1, {3, 1, 1, 3, 3}}},
      {"a later range cut short adds nothing", {'E', "other", 1, 0, {0, 0, 0, 3, 3}}, {'E', nullptr, 1, 0, {0, 0, 0, 1, 1}},
       {'E', "other", 1, 0, {0, 0, 0, 3, 3}}},
  };
  auto make = [](const side& s, uint64_t offset, uint64_t len, uint32_t cell, int exact) {
    probe_badrange b{};
    b.offset = offset;
    b.len = len;
    b.cell = cell;
    b.lba_exact = exact;
    b.cls = s.cls;
    b.cause = s.cause;
    b.by_read = s.by_read;
    b.confirmed = s.confirmed;
    b.v_tries = s.n.v_tries;
    b.v_fail = s.n.v_fail;
    b.v_medium = s.n.v_medium;
    b.r_tries = s.n.r_tries;
    b.r_fail = s.n.r_fail;
    return b;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    probe_badrange into = make(r.into, 5 * MiB + 51200, 8 * MiB, 5, 1);
    probe_bad_fold(&into, make(r.from, 5 * MiB + 49152, MiB, 5, 0));
    const probe_badrange want = make(r.want, 5 * MiB + 51200, 8 * MiB, 5, 1);
    EXPECT_EQ(into.cls, want.cls);
    EXPECT_STREQ(into.cause, want.cause);
    EXPECT_EQ(into.by_read, want.by_read);
    EXPECT_EQ(into.confirmed, want.confirmed);
    EXPECT_EQ(std::tie(into.v_tries, into.v_fail, into.v_medium, into.r_tries, into.r_fail),
              std::tie(want.v_tries, want.v_fail, want.v_medium, want.r_tries, want.r_fail));
    EXPECT_EQ(std::tie(into.offset, into.len, into.cell, into.lba_exact),
              std::tie(want.offset, want.len, want.cell, want.lba_exact));
  }
}

TEST_F(SurfaceMap, NoSamplesBelowOneMiB) {
  g_probe.capacity_bytes = MiB - 1;
  ASSERT_EQ(probe_read_samples(), 0);
  EXPECT_EQ(g_probe.read_samples, 0u);
}

TEST_F(SurfaceMap, ADiskThatLeavesDuringTheRetriesGivesNoCause) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(64 * MiB, "quick", "verify");
  image_of(64 * MiB);
  fake.bad.push_back({lba(5 * MiB) + 7, lba(5 * MiB) + 8, fault::medium, -1});
  fake.bad.push_back({lba(9 * MiB) + 7, lba(9 * MiB) + 8, fault::medium, -1});
  ASSERT_EQ(probe_map_pass(), 0);
  ASSERT_EQ(g_probe.bad_count, 2);

  repeats_once_the_disk_left();
  EXPECT_EQ(bad(0).cause, nullptr);
  EXPECT_EQ(bad(0).v_tries, 1);
  EXPECT_EQ(bad(1).cause, nullptr);
  EXPECT_EQ(bad(1).v_tries, 0);
}

TEST_F(SurfaceMap, ADiskThatLeavesDuringTheBisectGivesNoCause) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(16 * MiB, "full", "read");
  image_of(15 * MiB + 4096);
  ASSERT_EQ(probe_map_pass(), 0);
  ASSERT_EQ(g_probe.bad_count, 1);

  repeats_once_the_disk_left();
  EXPECT_EQ(bad(0).cause, nullptr);
  EXPECT_EQ(bad(0).r_tries, 0);
  EXPECT_EQ(bad(0).offset, 15 * MiB);
}

TEST_F(SurfaceMap, MaxRateHoldsTheAverageAtTheLimit) {
  disk_of(48 * MiB, "full", "read");
  image_of(48 * MiB);
  g_max_rate = 96;
  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(g_probe.cells_done, 48u);
  const double seconds = (g_probe.map_end_ms - g_probe.map_start_ms) / 1000.0;
  const double avg = g_probe.verify_mib / seconds;
  EXPECT_LE(avg, 96.0);
  // The throttle never asks for more rest than the limit needs (48 MiB at
  // 96 MiB/s is 500 ms). The average itself is bounded loosely from below:
  // on a loaded machine the reads and the naps themselves run long.
  EXPECT_GT(g_probe.idle_ms, 0);
  EXPECT_LE(g_probe.idle_ms, 48.0 / 96.0 * 1000.0 + 1.0);
  EXPECT_GE(avg, 96.0 * 0.5);
}

// A loop device with 4096-byte sectors over an image, read with O_DIRECT;
// detached again on destruction. Needs root and losetup.
class loop_device {
 public:
  explicit loop_device(const std::string& image) {
    if (::geteuid() != 0) return;
    const std::string cmd = "losetup --find --show --direct-io=on --sector-size 4096 '" + image + "' 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[64] = "";
      if (std::fgets(line, sizeof line, p) != nullptr) path_ = line;
      ::pclose(p);
    }
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
  }
  ~loop_device() {
    if (!path_.empty()) std::system(("losetup -d '" + path_ + "'").c_str());
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;

  const std::string& path() const { return path_; }  // "" when not attached
  std::string name() const { return path_.substr(path_.rfind('/') + 1); }

 private:
  std::string path_;
};

TEST_F(SurfaceMap, ReadPathOnALoopDevice) {
  const std::string image = dir / "loop.img";
  rz_test::write_file(image, "");
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(64 * MiB)), 0);
  loop_device loop(image);
  if (loop.path().empty()) GTEST_SKIP() << "needs root and a loop device";
  g_probe.block_fd.reset(::open(loop.path().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  ASSERT_TRUE(g_probe.block_fd.valid());
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, loop.name().c_str());
  disk_of(64 * MiB, "quick", "read");
  g_probe.logical_block_size = 4096;

  ASSERT_EQ(probe_map_pass(), 0);
  EXPECT_EQ(shape(), std::string(64, 'o'));
  EXPECT_EQ(g_probe.cells_done, 64u);
  ASSERT_EQ(probe_read_samples(), 0);
  EXPECT_EQ(g_probe.read_samples, 128u);
  EXPECT_EQ(g_probe.read_errors, 0u);
  EXPECT_EQ(probe_dev_present(), 1);

  // A unit read at a 4096 offset is fine; one off the sector grid is the
  // program's fault, never the disk's.
  io_result r;
  ASSERT_EQ(probe_cell_io(12288, 4096, 0, &r), 0);
  EXPECT_EQ(r.status, k_io_ok);
  probe_pread_range(g_probe.block_fd.get(), 512, 4096, g_probe.io_buf.get(), &r);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(probe_io_program_fault(&r), 1);
}

TEST_F(SurfaceMap, MethodChoice) {
  ::testing::internal::CaptureStderr();
  probe_map_choose_method();  // SCSI generic v3
  EXPECT_STREQ(g_probe.method, "verify");

  fake.sg_version = 29999;
  probe_map_choose_method();
  EXPECT_STREQ(g_probe.method, "read");
  EXPECT_EQ(g_probe.verify_unsupported, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("probe: /dev/sdz takes no SCSI commands, the map uses READ"), std::string::npos);

  g_probe.verify_unsupported = 0;
  g_probe.is_nvme = 1;
  fake.nvme = true;
  fake.nsid = 3;
  probe_map_choose_method();
  EXPECT_STREQ(g_probe.method, "verify");
  EXPECT_EQ(g_probe.nsid, 3);

  fake.nvme_verify_bit = false;
  probe_map_choose_method();
  EXPECT_STREQ(g_probe.method, "read");
  EXPECT_EQ(g_probe.verify_unsupported, 0);
}

}  // namespace
