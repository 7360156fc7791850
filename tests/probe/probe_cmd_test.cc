/*
 * Exercises the probe command through the global g_probe: parsing of sysfs text, refusal of bad
 * arguments, device and controller naming under a fake sysfs root, WWN choice, identification, the
 * filling of the verdict input from the probe record, a whole run of phases on the fake disk, and
 * the end document when memory runs short. Each test sets the fields it needs on g_probe, and the
 * fixtures reset it on both sides so no state leaks between tests. ProbeRun instead uses
 * rz_fake::probe_fixture, which routes ioctls to an in-memory disk.
 */
#include "probe/probe_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/commands.h"
#include "core/sbuf.h"
#include "core/test_support.h"
#include "probe/fake_disk.h"
#include "probe/probe_identify.h"
#include "probe/probe_state.h"
#include "probe/temperature.h"
#include "probe/thermal_guard.h"
#include "probe/verdict.h"

namespace {

// g_probe is process-wide, so it is reset before and after each test.
class ProbeCmd : public ::testing::Test {
 protected:
  void SetUp() override { probe_state_reset(&g_probe); }
  void TearDown() override { probe_state_reset(&g_probe); }
};

// 36028797018963967 is 2^55 − 1, and times 512 it is 2^64 − 512, the largest that fits. One more
// reaches 2^64 and must be refused. Text with a sign, a space, hex or trailing junk is refused
// too.
TEST_F(ProbeCmd, SectorCountIsReadInSixtyFourBits) {
  struct sectors_case {
    const char* text;
    int rc;
    uint64_t bytes;
  };
  const sectors_case cases[] = {
      {"0", 0, 0},
      {"131072", 0, 67108864},
      {"39063650304", 0, 20000588955648ULL},  // 20 TB: past what 32 bits hold
      {"36028797018963967", 0, 36028797018963967ULL * 512},
      {"36028797018963968", -1, 0},           // times 512 overflows
      {"99999999999999999999999", -1, 0},
      {"", -1, 0},
      {"12x4", -1, 0},
      {"-5", -1, 0},
      {" 5", -1, 0},
      {"0x10", -1, 0},
  };
  for (const auto& c : cases) {
    // Preset to 7, and checked only on success.
    uint64_t bytes = 7;
    EXPECT_EQ(probe_parse_sectors(c.text, &bytes), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  uint64_t bytes = 0;
  EXPECT_EQ(probe_parse_sectors(nullptr, &bytes), -1);
}

// These rows keep 512, 1024, 4096 and 8192, and turn 520, 256, 0, empty and non-numeric text into
// 512.
TEST_F(ProbeCmd, LogicalBlockSize) {
  const std::pair<const char*, uint32_t> cases[] = {{"512", 512},  {"4096", 4096}, {"520", 512}, {"1024", 1024},
                                                    {"256", 512},  {"", 512},      {"abc", 512}, {"0", 512},
                                                    {"8192", 8192}};
  for (const auto& [text, lbs] : cases) EXPECT_EQ(probe_lbs_from_text(text), lbs) << text;
}

// One JSON object ending in a newline. A null verdict prints as JSON null.
TEST_F(ProbeCmd, ResultLine) {
  sbuf a, b;
  probe_result_line(&a, 1, "done", "link", 42);
  probe_result_line(&b, 0, "failed", nullptr, 0);
  EXPECT_STREQ(a.c_str(), "{\"ok\":true,\"status\":\"done\",\"verdict\":\"link\",\"probe_id\":42}\n");
  EXPECT_STREQ(b.c_str(), "{\"ok\":false,\"status\":\"failed\",\"verdict\":null,\"probe_id\":0}\n");
}

// Each refusal prints a one-line JSON error and returns 2. A lower-case mode is the only one
// accepted. The overlong-serial row also has a null mode yet answers bad_serial, so the serial is
// checked first.
TEST_F(ProbeCmd, RefusedArgumentsPrintTheirAnswer) {
  struct arg_case {
    const char* serial;
    const char* mode;
    const char* line;
    int rc;
  };
  const arg_case cases[] = {
      {nullptr, "quick", "{\"ok\":false,\"error\":\"bad_serial\"}\n", 2},
      {"../etc", "quick", "{\"ok\":false,\"error\":\"bad_serial\"}\n", 2},
      {"A234567890123456789012345678901234567890123456789012345678901234567890123456789X", nullptr,
       "{\"ok\":false,\"error\":\"bad_serial\"}\n", 2},
      {"ZR5ABC", "QUICK", "{\"ok\":false,\"error\":\"bad_mode\"}\n", 2},
      {"ZR5ABC", "", "{\"ok\":false,\"error\":\"bad_mode\"}\n", 2},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    int rc = cmd_probe(c.serial, c.mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << (c.serial ? c.serial : "(null)");
    EXPECT_EQ(rc, c.rc);
  }
}

// Builds a small sysfs: /sys/block/sdc links to "../devices/…/block/sdc" (dev without its leading
// "/sys"), and the disk's "device" link points two levels up to the SCSI device. Following these
// links, the resolver finds PCI address 0000:00:17.0 and port ata3 in the real path.
TEST_F(ProbeCmd, DeviceNamesAndControllerPaths) {
  rz_test::temp_dir root;
  const std::string dev = "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
  std::filesystem::create_directories(root.path() + dev + "/block/sdc");
  std::filesystem::create_directories(root / "sys/block");
  std::filesystem::create_directory_symlink(".." + dev.substr(4) + "/block/sdc", root / "sys/block/sdc");
  std::filesystem::create_directory_symlink("../..", root.path() + dev + "/block/sdc/device");

  EXPECT_EQ(probe_set_device_at(root.path().c_str(), "sdc"), 1);
  EXPECT_STREQ(g_probe.dev_path, "/dev/sdc");
  EXPECT_STREQ(g_probe.smart_path, "/dev/sdc");
  EXPECT_STREQ(g_probe.controller, "0000:00:17.0");
  EXPECT_STREQ(g_probe.ata_port, "ata3");
  EXPECT_EQ(g_probe.is_nvme, 0);

  // No sysfs entry exists for nvme1n2 here and the call returns 0. The names that follow from the
  // device name alone are still set: the controller node with the namespace suffix cut is used for
  // SMART. The controller found for sdc is cleared.
  EXPECT_EQ(probe_set_device_at(root.path().c_str(), "nvme1n2"), 0);
  EXPECT_EQ(g_probe.is_nvme, 1);
  EXPECT_STREQ(g_probe.nvme_ctrl, "nvme1");
  EXPECT_STREQ(g_probe.smart_path, "/dev/nvme1");
  EXPECT_STREQ(g_probe.dev_path, "/dev/nvme1n2");
  EXPECT_STREQ(g_probe.controller, "");
}

// By these rows, a conf entry matching the WWID (prefix dropped, any case) wins, then one matching
// the serial, then one matching the WWN smartctl gave. The conf's own upper-case spelling is kept.
// Without an entry, the lower-cased WWID without prefix is used even over a known WWN. With
// neither conf nor WWID, the WWN stays as it was.
TEST_F(ProbeCmd, WwnAsThePlatformSpellsIt) {
  const std::string conf =
      "[Disk]\npd_dev_wwn_50014EE2B5C4D3A1 = 0x11\npd_dev_wwn_ZR5SERIAL = 0x12\npd_dev_wwn_5000C500A1B2C3D4 = 0x13\n";
  struct wwn_case {
    const char* name;
    const char* conf;
    const char* wwid;
    const char* serial;
    const char* known;
    const char* want;
  };
  const wwn_case cases[] = {
      {"by WWID", conf.c_str(), "naa.5000c500a1b2c3d4", "S1", "", "5000C500A1B2C3D4"},
      {"by serial", conf.c_str(), "", "zr5serial", "", "ZR5SERIAL"},
      {"by the WWN smartctl gave", conf.c_str(), "", "S1", "50014ee2b5c4d3a1", "50014EE2B5C4D3A1"},
      {"no entry: the WWID lower-cased", conf.c_str(), "naa.5000CCCC00000001", "S1", "x", "5000cccc00000001"},
      {"no conf: the WWID", nullptr, "eui.ABCD0001", "S1", "", "abcd0001"},
      {"nothing: unchanged", nullptr, "", "S1", "5000c500aaaa0001", "5000c500aaaa0001"},
  };
  for (const auto& c : cases) {
    probe_state_reset(&g_probe);
    std::strcpy(g_probe.serial, c.serial);
    std::strcpy(g_probe.wwn, c.known);
    // A null conf goes with length 0.
    probe_wwn_choose(c.conf, c.conf ? std::strlen(c.conf) : 0, c.wwid);
    EXPECT_STREQ(g_probe.wwn, c.want) << c.name;
  }
}

// A made-up appliance with one SATA disk that the inventory cannot list (no
// serial file) but whose VPD page names it, with md arrays on two partitions.
TEST_F(ProbeCmd, IdentifiesADiskByItsVpdSerial) {
  rz_test::temp_dir root;
  const std::string devdir = root.path() + "/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
  const std::string blk = devdir + "/block/sdq";
  for (const char* d : {"/queue", "/holders", "/sdq1/holders/md1", "/sdq2/holders/md9", "/sdq3/holders/md3"}) {
    std::filesystem::create_directories(blk + d);
  }
  std::filesystem::create_directories(root / "sys/block");
  std::filesystem::create_directory_symlink(blk, root / "sys/block/sdq");
  std::filesystem::create_directory_symlink("../..", blk + "/device");
  rz_test::write_file(devdir + "/model", "WDC WD40EFRX   \n");
  // A four-byte page header, then the serial padded with spaces. Identification must trim it to
  // "WD-VPD0001" and match the lower-case argument regardless of case.
  rz_test::write_file(devdir + "/vpd_pg80", std::string("\x00\x80\x00\x0c", 4) + "  WD-VPD0001 ");
  rz_test::write_file(devdir + "/wwid", "naa.50014ee2b5c4d3a1\n");
  // 7814037168 sectors × 512 gives the capacity, and the 520-byte block size is taken as 512, as
  // in the LogicalBlockSize rows.
  rz_test::write_file(blk + "/size", "7814037168\n");
  rz_test::write_file(blk + "/queue/logical_block_size", "520\n");
  rz_test::write_file(blk + "/queue/rotational", "1\n");

  std::strcpy(g_probe.serial_arg, "wd-vpd0001");
  ASSERT_EQ(probe_identify_at(root.path().c_str()), 0) << g_probe.error;
  EXPECT_STREQ(g_probe.dev, "sdq");
  EXPECT_STREQ(g_probe.serial, "WD-VPD0001");
  EXPECT_EQ(g_probe.capacity_bytes, 7814037168ULL * 512);
  EXPECT_EQ(g_probe.logical_block_size, 512u);
  EXPECT_EQ(g_probe.rotational, 1);
  EXPECT_STREQ(g_probe.model, "WDC WD40EFRX");
  EXPECT_STREQ(g_probe.wwn, "50014ee2b5c4d3a1");
  EXPECT_STREQ(g_probe.ata_port, "ata2");
  EXPECT_STREQ(g_probe.kind, "ata");
  EXPECT_EQ(g_probe.smart_ok, 0);
  // Every md array is listed; the first that is not the system's is the member.
  std::string all = g_probe.md_all;
  for (const char* md : {"md1", "md9", "md3"}) EXPECT_NE(all.find(md), std::string::npos) << all;
  // md9 is never accepted, so it counts here as the system's array. md1 or md3 may be found first
  // because directory order is not fixed.
  EXPECT_TRUE(std::strcmp(g_probe.md_member, "md1") == 0 || std::strcmp(g_probe.md_member, "md3") == 0)
      << g_probe.md_member;

  // An unknown serial fails with serial_not_found and leaves no device or controller behind.
  probe_state_reset(&g_probe);
  std::strcpy(g_probe.serial_arg, "OTHER1");
  EXPECT_EQ(probe_identify_at(root.path().c_str()), -1);
  EXPECT_STREQ(g_probe.error, "serial_not_found");
  EXPECT_STREQ(g_probe.dev, "");
  EXPECT_STREQ(g_probe.controller, "");
}

// --- what the verdict is told ---

void add_bad(char cls, int by_read, const char* cause, int confirmed) {
  // g_probe.bad must already be allocated with room, and each call appends at bad_count.
  probe_badrange& b = g_probe.bad[g_probe.bad_count++];
  b.cls = cls;
  b.by_read = by_read;
  b.cause = cause;
  b.confirmed = confirmed;
}

// Appends id/value pairs after any already present in the snapshot.
void set_phy(smart_snap* s, std::initializer_list<std::pair<int, int64_t>> counters) {
  for (const auto& [id, v] : counters) {
    s->phy_id[s->phy_count] = id;
    s->phy_value[s->phy_count++] = v;
  }
}

// The codes "aBBLEEE." give two B, one L and three E cells; 'a' and '.' add to none. Attribute 5
// stays at 8, so d5 is 0, and 199 goes from 10 to 13, so d199 is 3. The link speed falling from
// 6.0 to 3.0 Gbps is the speed drop. Of the three peers only the first counts as shared.
TEST_F(ProbeCmd, VerdictInputFromTheRecord) {
  g_probe.cells = 8;
  g_probe.cells_done = 7;
  ASSERT_TRUE(probe_state_alloc_codes(&g_probe));
  std::memcpy(g_probe.codes.get(), "aBBLEEE.", 8);
  ASSERT_TRUE(probe_state_alloc_bad(&g_probe));
  add_bad('E', 1, "media", 1);
  add_bad('B', 0, nullptr, 0);
  add_bad('B', 0, "media", 0);
  add_bad('E', 1, "link", 0);
  add_bad('L', 0, nullptr, 0);
  add_bad('E', 1, "other", 0);
  std::strcpy(g_probe.selftest.status, "passed");
  g_probe.verify_unsupported = 1;
  g_probe.lost = 1;
  g_probe.thermal.stop = 1;

  probe_snapshot& s0 = g_probe.snap0;
  probe_snapshot& s1 = g_probe.snap1;
  g_probe.snap0_taken = g_probe.snap1_taken = 1;
  s0.ts = s1.ts = 100;
  s0.smart_ok = s1.smart_ok = 1;
  s0.smart.attr_present[0] = s1.smart.attr_present[0] = 1;  // attribute 5
  s0.smart.attr_raw[0] = 8;
  s1.smart.attr_raw[0] = 8;
  s0.smart.attr_present[5] = s1.smart.attr_present[5] = 1;  // attribute 199
  s0.smart.attr_raw[5] = 10;
  s1.smart.attr_raw[5] = 13;
  set_phy(&s0.smart, {{1, 5}, {2, 1}, {11, 0}, {8, 0}});
  set_phy(&s1.smart, {{1, 7}, {2, 4}, {11, 1}, {8, 9}, {3, 50}});  // 3 is new: no growth counted
  s1.smart.errlog_new_icrc = 2;
  s1.smart.errlog_new_unc = 1;
  s1.ering_bus = 4;
  s1.ering_media = 5;
  s0.link_gbps = 6.0;
  s1.link_gbps = 3.0;
  s1.klog_link = 6;
  s1.klog_media = 7;
  g_probe.peer_count = 3;
  g_probe.peers[0] = probe_peer{"sdb", "", "sat", 1, 1, 0, 1, 0, 0};  // CRC grew
  g_probe.peers[1] = probe_peer{"sdc", "", "sat", 1, 1, 0, 0, 3, 3};  // nothing grew
  g_probe.peers[2] = probe_peer{"sdd", "", "sat", 1, 0, 0, 9, 0, 0};  // no after reading

  verdict_input in;
  probe_verdict_input_fill(&in);
  EXPECT_EQ(in.is_nvme, 0);
  EXPECT_EQ(in.link_check, 1);
  EXPECT_EQ(in.lost, 1);
  EXPECT_EQ(in.cells, 8);
  EXPECT_EQ(in.cells_done, 7);
  EXPECT_EQ(in.cells_b, 2);
  EXPECT_EQ(in.cells_l, 1);
  EXPECT_EQ(in.cells_e, 3);
  EXPECT_EQ(in.verify_unsupported, 1);
  EXPECT_STREQ(in.selftest_status, "passed");
  EXPECT_EQ(in.media_confirmed, 1);
  EXPECT_EQ(in.media_unconfirmed, 2);
  EXPECT_EQ(in.link_read, 1);
  EXPECT_EQ(in.link_verify, 1);
  EXPECT_EQ(in.d5, 0);
  EXPECT_EQ(in.d199, 3);
  EXPECT_EQ(in.phy_crc, 3);    // counter 1 grew by 2, counter 11 by 1
  EXPECT_EQ(in.phy_other, 3);  // counter 2; 8 is neither kind
  EXPECT_EQ(in.icrc_new, 2);
  EXPECT_EQ(in.unc_new, 1);
  EXPECT_EQ(in.ering_bus, 4);
  EXPECT_EQ(in.ering_media, 5);
  EXPECT_EQ(in.speed_drop, 1);
  EXPECT_EQ(in.dmesg_link, 6);
  EXPECT_EQ(in.dmesg_media, 7);
  EXPECT_EQ(in.shared_peers, 1);
  EXPECT_EQ(in.hist_a5, 8);
  EXPECT_EQ(in.hist_a197, 0);
  EXPECT_EQ(in.thermal_stop, 1);
}

// Zero cells with a passed self-test must still not reach "good".
TEST_F(ProbeCmd, ATinyDiskWithoutCellsIsNeverGood) {
  // A disk under 1 MiB has no cells: nothing was read, so nothing is clean.
  std::strcpy(g_probe.selftest.status, "passed");
  verdict_input in;
  probe_verdict_input_fill(&in);
  EXPECT_EQ(in.cells, 0);
  EXPECT_EQ(in.cells_done, 0);
  verdict_out out;
  verdict_compute(&in, &out);
  EXPECT_STRNE(out.code, "good");
}

// The history takes the before value 4, and the growth is 6 − 4 = 2.
TEST_F(ProbeCmd, NvmeGetsNoLinkCheckAndItsMediaGrowth) {
  g_probe.is_nvme = 1;
  g_probe.snap0_taken = g_probe.snap1_taken = 1;
  g_probe.snap0.smart_ok = g_probe.snap1.smart_ok = 1;
  g_probe.snap0.smart.nvme_present = g_probe.snap1.smart.nvme_present = 1;
  g_probe.snap0.smart.nvme_media_errors = 4;
  g_probe.snap1.smart.nvme_media_errors = 6;
  verdict_input in;
  probe_verdict_input_fill(&in);
  EXPECT_EQ(in.link_check, 0);
  EXPECT_EQ(in.d_nvme_media, 2);
  EXPECT_EQ(in.hist_nvme_media, 4);
}

// The phases of a whole test on the fake disk, with the heat ending the I/O
// right after the last cell of the map: the READ samples, the repeats and the
// self-test are skipped, and the finished map must not make the test "good".
class ProbeRun : public rz_fake::probe_fixture {};

// On an 8 MiB disk the map has 8 cells of 1 MiB. When a VERIFY reaches the last cell, the guard is
// driven into a pause whose start is backdated past the longest allowed pause, so the next thermal
// check ends all I/O. The map is whole, yet the verdict must be "inconclusive" with thermal_stop
// first, counting 8 cells.
TEST_F(ProbeRun, AThermalStopAfterTheMapIsReportedByTheVerdict) {
  if (!have_present_dev()) GTEST_SKIP() << "no block device listed to stand for the disk";
  disk_of(8 * 1048576, "quick", "");
  g_probe.rotational = 1;
  std::strcpy(g_probe.selftest.status, "skipped");
  therm_guard& guard = g_probe.thermal.guard;
  // Cell 7 starts at 7 × 1048576 / 512 = LBA 14336. The fixture's block size is 512.
  const uint64_t last_cell_lba = (g_probe.cells - 1) * g_probe.cell_bytes / 512;
  fake.on_verify = [&](const rz_fake::verify_cmd& c) {
    // Commands before the last cell are answered without heat.
    if (c.lba < last_cell_lba) return;
    // At the limit, and for longer than a pause may last.
    ASSERT_GT(guard.limit, 0);
    therm_step(&guard, guard.limit + 1, util_now_ms());
    ASSERT_EQ(guard.state, k_therm_pause);
    // Backdating pause_start makes the pause look older than the maximum, with no waiting in the
    // test.
    guard.pause_start = util_now_ms() - k_therm_pause_max_ms - 1;
  };

  ::testing::internal::CaptureStderr();
  probe_run_phases();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("at the limit, the map ends here"), std::string::npos) << log;
  EXPECT_EQ(g_probe.thermal.stop, 1);
  EXPECT_EQ(g_probe.cells_done, g_probe.cells);
  EXPECT_EQ(g_probe.read_samples, 0);
  EXPECT_STREQ(g_probe.selftest.status, "skipped");
  EXPECT_STREQ(g_probe.status, "done");
  ASSERT_EQ(g_probe.verdict_ready, 1);
  EXPECT_STREQ(g_probe.verdict.code, "inconclusive");
  ASSERT_GE(g_probe.verdict.reason_count, 1);
  EXPECT_STREQ(g_probe.verdict.reasons[0].code, "thermal_stop");
  EXPECT_EQ(g_probe.verdict.reasons[0].n, static_cast<int64_t>(g_probe.cells));
}

// The end of a test short of memory: the buffer no longer needed is let go
// and the build tried again; failing again, a short document still ends the
// file as final.
int g_builds = 0;
int g_build_ok_from = 0;  // the first build that succeeds (0: none)
// Counts every build, and always appends a fragment before deciding whether to fail. A failed try
// leaves "{\"cut\":" in out, so the expected "{\"cut\":0}" proves each retry starts on an emptied
// buffer.
int scripted_build(sbuf* out) {
  ++g_builds;
  sb_append(out, "{\"cut\":");
  if (g_build_ok_from == 0 || g_builds < g_build_ok_from) return -1;
  sb_append(out, "0}");
  return 0;
}

// The first build fails. probe_end_doc must free io_buf before trying again, and the second build
// succeeds, returning 0.
TEST_F(ProbeCmd, EndDocumentShortOfMemory) {
  probe_state_alloc_io_buf(&g_probe);
  g_builds = 0;
  g_build_ok_from = 2;
  sbuf doc;
  char small[1024];
  EXPECT_EQ(probe_end_doc(&doc, small, sizeof small, scripted_build), 0);
  EXPECT_STREQ(doc.c_str(), "{\"cut\":0}");
  EXPECT_FALSE(g_probe.io_buf);

  std::strcpy(g_probe.serial_arg, "ZA\"1\\B\x01");
  std::strcpy(g_probe.mode, "full");
  std::strcpy(g_probe.status, "done");
  g_probe.started_ts = 1765550000;
  g_probe.updated_ts = g_probe.finished_ts = 1765550099;
  g_probe.verdict_ready = 1;
  g_probe.verdict.code = "good";
  g_builds = 0;
  g_build_ok_from = 0;
  sbuf none;
  // With every build failing, exactly two tries are made, then the short document is written into
  // small and 1 is returned.
  ASSERT_EQ(probe_end_doc(&none, small, sizeof small, scripted_build), 1);
  EXPECT_EQ(g_builds, 2);
  const std::string want = "{\"v\":1,\"serial\":\"ZA\\\"1\\\\B\\u0001\",\"mode\":\"full\",\"pid\":" +
                           std::to_string(::getpid()) +
                           ",\"status\":\"done\",\"error\":\"out_of_memory\",\"started_ts\":1765550000,"
                           "\"updated_ts\":1765550099,\"finished_ts\":1765550099,\"eta_s\":0,"
                           "\"verdict\":{\"code\":\"good\",\"reasons\":[]}}";
  EXPECT_EQ(std::string(small), want);

  // Without a ready verdict, the short document carries status as set and a null verdict.
  g_probe.verdict_ready = 0;
  std::strcpy(g_probe.status, "stopped");
  ASSERT_EQ(probe_end_doc(&none, small, sizeof small, scripted_build), 1);
  EXPECT_NE(std::string(small).find("\"status\":\"stopped\""), std::string::npos);
  EXPECT_NE(std::string(small).find("\"verdict\":null}"), std::string::npos);
  // Too small a buffer still gets a whole document.
  char tiny[80];
  // The 80-byte buffer is too small for the short document, so a fixed minimal one with status
  // "failed" is written instead.
  ASSERT_EQ(probe_end_doc(&none, tiny, sizeof tiny, scripted_build), 1);
  EXPECT_STREQ(tiny, "{\"v\":1,\"status\":\"failed\",\"error\":\"out_of_memory\"}");
}

}  // namespace
