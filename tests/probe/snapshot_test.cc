// Counter snapshots before and after the map, read from a made-up appliance:
// a /sys tree below a temporary root, a kernel log handed in as text and a
// stand-in smartctl.
#include "probe/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/sbuf.h"
#include "core/test_support.h"
#include "core/util.h"
#include "probe/fake_smartctl.h"
#include "probe/probe_state.h"

namespace {

using rz_test::fake_smartctl;
using rz_test::temp_dir;
using rz_test::write_file;

// The kernel log the snapshot reads; unreadable while g_klog_ok is false.
std::string g_klog;
// Cleared by tests to make the kernel log unreadable for a snapshot.
bool g_klog_ok = true;

// Kernel-log reader handed to the snapshot source. It returns -1 while the log is marked
// unreadable; otherwise it appends all of g_klog to out and returns its length.
int read_test_klog(sbuf* out) {
  if (!g_klog_ok) return -1;
  sb_append_n(out, g_klog.data(), g_klog.size());
  return static_cast<int>(g_klog.size());
}

// A "-x -j" answer: attributes 5 and 199, PHY counters, and an error log
// whose entries are numbered 1..errors (the last one UNC, the others ICRC).
std::string full_json(int64_t a5, int errors, int status = 0) {
  std::string s = "{\"smartctl\":{\"exit_status\":" + std::to_string(status) + "}";
  s += ",\"device\":{\"protocol\":\"ATA\"},\"serial_number\":\"WD-TESTED\"";
  s += ",\"ata_smart_attributes\":{\"table\":[{\"id\":5,\"raw\":{\"value\":" + std::to_string(a5) +
       "}},{\"id\":199,\"raw\":{\"value\":0}}]}";
  // A negative count leaves the error log out entirely, giving a SMART answer with no log to
  // compare against.
  if (errors >= 0) {
    s += ",\"ata_smart_error_log\":{\"extended\":{\"count\":" + std::to_string(errors) + ",\"table\":[";
    // Entries are written highest number first, with a comma after each one except entry 1.
    for (int n = errors; n >= 1; n--) {
      s += "{\"error_number\":" + std::to_string(n) + ",\"completion_registers\":{\"error\":" +
           (n == errors ? "64" : "132") + "}}" + (n > 1 ? "," : "");
    }
    s += "]}}";
  }
  return s + "}";
}

class snapshot_test : public ::testing::Test {
 protected:
  // Each test starts from a reset g_probe, a cleared stop flag and an empty, readable kernel log.
  // /sys is read below the temporary root through src_.
  void SetUp() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
    g_klog.clear();
    g_klog_ok = true;
    // Kept as a member so that the path pointer stored in src_ stays valid for the whole test.
    smartctl_path_ = sc_.path();
    src_ = {root_.path().c_str(), read_test_klog, smartctl_path_.c_str()};

    // The tested disk: sda on libata port 3, SMART through "-d sat".
    util_strlcpy(g_probe.dev, sizeof g_probe.dev, "sda");
    util_strlcpy(g_probe.smart_path, sizeof g_probe.smart_path, "/dev/sda");
    util_strlcpy(g_probe.ata_port, sizeof g_probe.ata_port, "ata3");
    util_strlcpy(g_probe.dtype, sizeof g_probe.dtype, "sat");
    // smart_ok on the tested disk is what lets a snapshot call smartctl at all;
    // DiskWithoutLibataPortOrSmart clears it and sees no call.
    g_probe.smart_ok = 1;
  }
  void TearDown() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
  }

  // Creates the parent directories below the temporary root, then writes the file, so tests name
  // paths relative to that root.
  void sys_file(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ / rel).parent_path());
    write_file(root_ / rel, text);
  }
  // A third argument of 0 takes a before-snapshot, which records marks and counts nothing.
  void take_before() {
    probe_snapshot_take_from(&src_, &g_probe.snap0, 0, 1);
    g_probe.snap0_taken = 1;
  }
  // A third argument of 1 takes an after-snapshot, which counts only entries newer than snap0's
  // marks. peers defaults to 1, the same value take_before passes.
  void take_after(int peers = 1) {
    probe_snapshot_take_from(&src_, &g_probe.snap1, 1, peers);
    g_probe.snap1_taken = 1;
  }

  temp_dir root_;
  fake_smartctl sc_;
  std::string smartctl_path_;
  probe_snap_source src_{};
};

// In the before-snapshot, the ring's newest stamp (20) and the log's newest stamp (150.5) become
// the marks. In the after-snapshot, the BusError at 30 is the ring's only newer entry, which gives
// bus 1, media 0 and other 0.
TEST_F(snapshot_test, AfterCountsOnlyWhatIsNewerThanTheBeforeMarks) {
  sc_.answer("sda", full_json(10, 3));
  sys_file("sys/class/ata_link/link3/sata_spd", "6.0 Gbps\n");
  // Each ring line carries a bracketed uptime stamp and an error kind.
  sys_file("sys/class/ata_device/dev3.0/ering", "[   10.000000] BusError\n[   20.000000] MediaError\n");
  g_klog =
      "<3>[  100.000000] ata3.00: failed command: READ FPDMA QUEUED UNC\n"
      "\n"
      "<4>[  150.500000] sd 2:0:0:0: [sda] Medium Error\n";
  take_before();

  const probe_snapshot& s0 = g_probe.snap0;
  EXPECT_GT(s0.ts, 0);
  EXPECT_EQ(s0.smart_ok, 1);
  EXPECT_STREQ(s0.sata_spd, "6.0 Gbps");
  // The "6.0 Gbps" text is also kept as the number 6.0.
  EXPECT_DOUBLE_EQ(s0.link_gbps, 6.0);
  EXPECT_EQ(s0.ering_present, 1);
  EXPECT_EQ(s0.ering_bus, 1);
  EXPECT_EQ(s0.ering_media, 1);
  EXPECT_DOUBLE_EQ(s0.ering_mark, 20.0);
  EXPECT_EQ(s0.klog_present, 1);
  EXPECT_DOUBLE_EQ(s0.klog_mark, 150.5);
  EXPECT_EQ(s0.klog_link + s0.klog_media, 0);  // the before-snapshot counts nothing
  EXPECT_EQ(sc_.calls(), "-x -j -d sat /dev/sda\n");

  sc_.answer("sda", full_json(12, 5));
  sys_file("sys/class/ata_link/link3/sata_spd", "3.0 Gbps\n");
  sys_file("sys/class/ata_device/dev3.0/ering",
           "[   10.000000] BusError\n[   20.000000] MediaError\n[   30.000000] BusError\n");
  // Only the lines stamped 200, 201 and 202 count. 200 is a link reset on ata3. 201 and 202 are
  // media errors naming sda; 202 names both sda and ata3 yet counts once. The repeated 150.5 stamp
  // is not newer than the mark, sdab is another disk and the 204 partition line holds no error.
  // The unstamped line is skipped, while 204 still raises the mark.
  g_klog +=
      "<4>[  150.500000] sd 2:0:0:0: [sda] Medium Error again, same stamp\n"
      "<3>[  200.000000] ata3: SError: { CommWake } hard resetting link\n"
      "<3>[  201.000000] blk_update_request: critical medium error, dev sda, sector 1234\n"
      "<3>[  202.000000] ata3.00: sda UNC at both names\n"
      "<3>[  203.000000] sd 5:0:0:0: [sdab] Medium Error\n"
      "<6>[  204.000000] sda: sda1 sda2\n"
      "sd 2:0:0:0: [sda] Medium Error without a stamp\n";
  take_after();

  const probe_snapshot& s1 = g_probe.snap1;
  EXPECT_DOUBLE_EQ(s1.link_gbps, 3.0);
  EXPECT_EQ(s1.ering_bus, 1);
  EXPECT_EQ(s1.ering_media, 0);
  EXPECT_EQ(s1.ering_other, 0);
  EXPECT_EQ(s1.klog_link, 1);
  EXPECT_EQ(s1.klog_media, 2);
  EXPECT_DOUBLE_EQ(s1.klog_mark, 204.0);
  // Error-log entries 4 and 5 are new; only 5 is UNC.
  EXPECT_EQ(s1.smart.errlog_new_unc, 1);
  EXPECT_EQ(s1.smart.errlog_new_icrc, 1);
  // Attribute index 0 went from raw 10 to 12, a growth of 2.
  EXPECT_EQ(probe_attr_delta(0), 2);
}

// A source missing from the before-snapshot has no mark. The after-snapshot then reports it absent
// and counts nothing, even if it has become readable and is full of errors since boot.
TEST_F(snapshot_test, ASourceTheBeforeSnapshotLackedIsNotCountedAfter) {
  // Before: SMART without an error log, no error ring, no kernel log.
  sc_.answer("sda", full_json(10, -1));
  g_klog_ok = false;
  take_before();
  EXPECT_EQ(g_probe.snap0.smart_ok, 1);
  EXPECT_EQ(g_probe.snap0.ering_present, 0);
  EXPECT_EQ(g_probe.snap0.klog_present, 0);
  // No sata_spd file exists, so the speed text stays empty.
  EXPECT_STREQ(g_probe.snap0.sata_spd, "");

  // After: everything readable, with plenty of old errors since boot.
  sc_.answer("sda", full_json(10, 4));
  sys_file("sys/class/ata_device/dev3.0/ering", "[   10.000000] BusError\n[   20.000000] MediaError\n");
  g_klog_ok = true;
  g_klog = "<3>[  200.000000] ata3: hard resetting link\n<3>[  201.000000] [sda] Medium Error\n";
  take_after();

  const probe_snapshot& s1 = g_probe.snap1;
  EXPECT_EQ(s1.smart_ok, 1);
  // Four error-log entries exist afterwards, yet none count because the before answer had no log.
  EXPECT_EQ(s1.smart.errlog_new_unc + s1.smart.errlog_new_icrc, 0);
  EXPECT_EQ(s1.ering_present, 0);
  EXPECT_EQ(s1.ering_bus + s1.ering_media + s1.ering_other, 0);
  EXPECT_EQ(s1.klog_present, 0);
  EXPECT_EQ(s1.klog_link + s1.klog_media, 0);
}

// Lines without a stamp leave the mark at 0.0 and are never counted, before or after.
TEST_F(snapshot_test, UntimestampedLogGivesMarkZeroAndNoCounts) {
  g_klog = "sd 2:0:0:0: [sda] Medium Error\n";
  take_before();
  EXPECT_EQ(g_probe.snap0.klog_present, 1);
  EXPECT_DOUBLE_EQ(g_probe.snap0.klog_mark, 0.0);
  g_klog += "ata3: hard resetting link\n";
  take_after();
  EXPECT_EQ(g_probe.snap1.klog_present, 1);
  EXPECT_EQ(g_probe.snap1.klog_link + g_probe.snap1.klog_media, 0);
  EXPECT_DOUBLE_EQ(g_probe.snap1.klog_mark, 0.0);
}

// With no ATA port, sata_spd and ering are not read, even though files exist at the paths an empty
// port number would form. With smart_ok 0, smartctl is never called.
TEST_F(snapshot_test, DiskWithoutLibataPortOrSmart) {
  // An NVMe disk: no link or ring files are read even when some exist; lines
  // naming its controller count.
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "nvme0n1");
  util_strlcpy(g_probe.nvme_ctrl, sizeof g_probe.nvme_ctrl, "nvme0");
  g_probe.ata_port[0] = '\0';
  g_probe.smart_ok = 0;
  sys_file("sys/class/ata_link/link/sata_spd", "6.0 Gbps\n");
  sys_file("sys/class/ata_device/dev.0/ering", "[ 1.0] BusError\n");
  g_klog = "[  10.000000] nvme nvme0: I/O 12 QID 3 timeout\n";
  take_before();
  // Both new lines count as media errors: one names the namespace device, the other the
  // controller. The timeout line lies behind the mark.
  g_klog += "[  11.000000] critical medium error, dev nvme0n1, sector 8\n"
            "[  12.000000] nvme nvme0: Medium Error on controller\n";
  take_after();

  for (const probe_snapshot* s : {&g_probe.snap0, &g_probe.snap1}) {
    EXPECT_EQ(s->smart_ok, 0);
    EXPECT_STREQ(s->sata_spd, "");
    EXPECT_EQ(s->ering_present, 0);
  }
  EXPECT_EQ(g_probe.snap1.klog_media, 2);
  EXPECT_EQ(sc_.calls(), "");  // no smartctl call without a working type
}

// Exit status 1 or 2, or an answer that is not JSON, leaves smart_ok at 0, while exit status 4
// still reads. Each take_before overwrites snap0.
TEST_F(snapshot_test, UnusableSmartAnswerIsNotOk) {
  for (int status : {1, 2}) {
    sc_.answer("sda", full_json(10, 1, status));
    take_before();
    EXPECT_EQ(g_probe.snap0.smart_ok, 0) << status;
  }
  sc_.answer("sda", "no JSON here");
  take_before();
  EXPECT_EQ(g_probe.snap0.smart_ok, 0);
  sc_.answer("sda", full_json(10, 1, 4));  // a failed SMART command still reads
  take_before();
  EXPECT_EQ(g_probe.snap0.smart_ok, 1);
}

// The tested disk's own SMART is off, so only the three peers are queried. Each gets the peer-link
// argument list, with -d only when the peer has a type.
TEST_F(snapshot_test, PeersGetTheirLinkCountersPerSide) {
  g_probe.smart_ok = 0;
  g_probe.peer_count = 3;
  util_strlcpy(g_probe.peers[0].dev, 32, "sdb");
  util_strlcpy(g_probe.peers[0].dtype, 16, "sat");
  util_strlcpy(g_probe.peers[1].dev, 32, "sdc");
  util_strlcpy(g_probe.peers[1].serial, 80, "FROM-INVENTORY");
  util_strlcpy(g_probe.peers[2].dev, 32, "sdd");
  // For sdb, attribute 199's raw 7 becomes the CRC count, and PHY ids 1, 3 and 10 sum to 2 + 5 + 1
  // = 8.
  sc_.answer("sdb",
             "{\"serial_number\":\"PEER-B\",\"ata_smart_attributes\":{\"table\":[{\"id\":199,\"raw\":{\"value\":7}}]},"
             "\"sata_phy_event_counters\":{\"table\":[{\"id\":1,\"value\":2},{\"id\":3,\"value\":5},"
             "{\"id\":8,\"value\":100},{\"id\":10,\"value\":1}]}}");
  // Asleep or without link counters: no reading.
  sc_.answer("sdc", "{\"serial_number\":\"OTHER\",\"ata_smart_attributes\":{\"table\":[{\"id\":5,\"raw\":{\"value\":1}}]}}");
  // sdd answers with exit status 2, so it gives no reading either.
  sc_.answer("sdd", "{\"smartctl\":{\"exit_status\":2}}", 2);

  take_before();
  EXPECT_EQ(sc_.calls(),
            "-A -l sataphy -j -n standby -d sat /dev/sdb\n"
            "-A -l sataphy -j -n standby /dev/sdc\n"
            "-A -l sataphy -j -n standby /dev/sdd\n");
  const probe_peer* p = g_probe.peers;
  EXPECT_EQ(p[0].before_ok, 1);
  EXPECT_EQ(p[0].crc_before, 7);
  EXPECT_EQ(p[0].phy_before, 8);  // ids 1, 3 and 10; 8 is no link counter
  EXPECT_STREQ(p[0].serial, "PEER-B");
  EXPECT_EQ(p[1].before_ok, 0);
  // sdc's missing reading leaves its serial from the inventory in place.
  EXPECT_STREQ(p[1].serial, "FROM-INVENTORY");
  EXPECT_EQ(p[2].before_ok, 0);
  EXPECT_EQ(p[0].after_ok, 0);

  take_after();
  EXPECT_EQ(p[0].after_ok, 1);
  EXPECT_EQ(p[0].crc_after, 7);

  // A stop request: the remaining peers' side stays empty, the other side
  // keeps its values.
  probe_stop_flag = 1;
  // With the stop flag set, the after pass leaves every after field of the peer at zero.
  take_after();
  EXPECT_EQ(p[0].after_ok, 0);
  EXPECT_EQ(p[0].crc_after, 0);
  EXPECT_EQ(p[0].phy_after, 0);
  EXPECT_EQ(p[0].before_ok, 1);
  EXPECT_EQ(p[0].crc_before, 7);
}

// probe_attr_delta returns after minus before for an attribute index. It does so only when the
// after-snapshot was taken, both snapshots have SMART and the attribute is present in both;
// otherwise it returns 0.
TEST_F(snapshot_test, AttributeGrowth) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct row {
    const char* name;
    int taken, ok0, ok1, present0, present1;
    int64_t raw0, raw1, want;
  };
  // The difference saturates: -2 to kMax is kMax + 2 and is clamped to kMax, while kMax to -2
  // falls one below kMin and is clamped to kMin.
  const row rows[] = {
      {"grew", 1, 1, 1, 1, 1, 10, 15, 5},
      {"fell", 1, 1, 1, 1, 1, 15, 10, -5},
      {"after not taken", 0, 1, 1, 1, 1, 10, 15, 0},
      {"no SMART before", 1, 0, 1, 1, 1, 10, 15, 0},
      {"no SMART after", 1, 1, 0, 1, 1, 10, 15, 0},
      {"absent before", 1, 1, 1, 0, 1, 10, 15, 0},
      {"absent after", 1, 1, 1, 1, 0, 10, 15, 0},
      {"overflow up saturates", 1, 1, 1, 1, 1, -2, kMax, kMax},
      {"overflow down saturates", 1, 1, 1, 1, 1, kMax, -2, kMin},
      {"extremes", 1, 1, 1, 1, 1, kMin, kMax, kMax},
  };
  for (const row& r : rows) {
    // Each row resets g_probe, so only the fields set below differ from zero.
    probe_state_reset(&g_probe);
    g_probe.snap1_taken = r.taken;
    g_probe.snap0.smart_ok = r.ok0;
    g_probe.snap1.smart_ok = r.ok1;
    g_probe.snap0.smart.attr_present[3] = r.present0;
    g_probe.snap1.smart.attr_present[3] = r.present1;
    g_probe.snap0.smart.attr_raw[3] = r.raw0;
    g_probe.snap1.smart.attr_raw[3] = r.raw1;
    EXPECT_EQ(probe_attr_delta(3), r.want) << r.name;
    EXPECT_EQ(probe_attr_delta(2), 0) << r.name;  // not present on either side
  }
  // Indexes outside the table, below 0 or at 6, give 0.
  EXPECT_EQ(probe_attr_delta(-1), 0);
  EXPECT_EQ(probe_attr_delta(6), 0);
}

}  // namespace
