// The surface test's smartctl runner, identification judgement and bad-range
// list. The runner is driven through a stand-in smartctl.
#include "probe/smartctl_run.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sbuf.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"
#include "probe/fake_smartctl.h"
#include "probe/probe_state.h"
#include "probe/state_file.h"

namespace {

using rz_test::fake_smartctl;

// Resets the shared g_probe before and after every test. smartctl_run_with, probe_identify_parse
// and probe_bad_add all read or write that global, so leftovers such as a bad list or a model
// would otherwise carry over between tests.
class probe_state_test : public ::testing::Test {
 protected:
  void SetUp() override { probe_state_reset(&g_probe); }
  void TearDown() override { probe_state_reset(&g_probe); }
};

using smartctl_run_test = probe_state_test;

// smartctl_run_with returns smartctl's exit status and replaces the buffer's contents with what
// smartctl printed. It builds the command line as the fixed argument list, then "-d" and the type,
// then the device path.
TEST_F(smartctl_run_test, PassesTheListThenTypeThenDevice) {
  fake_smartctl sc;
  // The fake answers for device sdc with this text and exit status 4, which comes back as the
  // run's result.
  sc.answer("sdc", "{\"x\":1}\n", 4);
  sbuf out;
  // Leftover text that the run must discard rather than append to.
  sb_append(&out, "left over from an earlier run");

  EXPECT_EQ(smartctl_run_with(sc.path().c_str(), smartctl_args_peer_link, "sat", "/dev/sdc", &out, 30),
            4);
  // The fake records one argument per line: the peer-link list, then -d sat, then the device.
  EXPECT_EQ(sc.args(), "-A\n-l\nsataphy\n-j\n-n\nstandby\n-d\nsat\n/dev/sdc\n");
  EXPECT_STREQ(out.c_str(), "{\"x\":1}\n");

  // No type, or an empty one: smartctl chooses, no -d at all.
  smartctl_run_with(sc.path().c_str(), smartctl_args_full, "", "/dev/sda", &out, 60);
  // Only the latest call is recorded, so each check sees just its own command line.
  EXPECT_EQ(sc.args(), "-x\n-j\n/dev/sda\n");
  smartctl_run_with(sc.path().c_str(), smartctl_args_identify, nullptr, "/dev/nvme0", &out, 30);
  EXPECT_EQ(sc.args(), "-i\n-j\n/dev/nvme0\n");
}

// A list longer than eleven entries is cut after the eleventh, and the type and device are still
// appended after the cut.
TEST_F(smartctl_run_test, KeepsAtMostElevenListEntries) {
  fake_smartctl sc;
  const char* longlist[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", nullptr};
  sbuf out;
  smartctl_run_with(sc.path().c_str(), longlist, "scsi", "/dev/sdb", &out, 30);
  EXPECT_EQ(sc.args(), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n-d\nscsi\n/dev/sdb\n");
}

// With no smartctl path the run returns 0 and still empties the buffer, leaving a valid empty
// string instead of the stale text.
TEST_F(smartctl_run_test, WithoutSmartctlNothingRunsAndOutputIsEmpty) {
  sbuf out;
  sb_append(&out, "stale");
  EXPECT_EQ(smartctl_run_with(nullptr, smartctl_args_full, "sat", "/dev/sda", &out, 60), 0);
  EXPECT_EQ(out.len, 0u);
  EXPECT_STREQ(out.c_str(), "");

  char serial[80] = "";
  char proto[16] = "";
  // An empty answer does not count as an identification.
  EXPECT_EQ(probe_identify_parse(out.buf, out.len, 0, serial, proto), 0);
}

// A run can last up to its time limit and a test makes many in a row: each
// one refreshes the state file, so a live test never looks stale.
TEST_F(smartctl_run_test, EveryRunSavesTheStateFile) {
  // g_var_dir is process-wide, so it is pointed at a temporary directory here and put back at the
  // end for later tests.
  rz_test::temp_dir var;
  char var_before[sizeof g_var_dir];
  util_strlcpy(var_before, sizeof var_before, g_var_dir);
  util_strlcpy(g_var_dir, sizeof g_var_dir, var.path().c_str());
  util_strlcpy(g_probe.status, sizeof g_probe.status, "running");
  // Derives the state file's path from the serial and the redirected var directory, giving the
  // file checked below.
  probe_paths_init("ZA1B2C3D");
  const std::string state = var / "probe/ZA1B2C3D.json";

  fake_smartctl sc;
  sc.answer("sdc", "{}\n");
  sbuf out;
  smartctl_run_with(sc.path().c_str(), smartctl_args_peer_link, "sat", "/dev/sdc", &out, 30);
  // The file carries the status put into g_probe before the run, so the save writes the global
  // state as it stands.
  EXPECT_NE(rz_test::read_file(state).find("\"status\":\"running\""), std::string::npos);
  EXPECT_GT(g_probe.updated_ts, 0);
  util_strlcpy(g_var_dir, sizeof g_var_dir, var_before);
}

// An identify answer with the given exit status, serial and protocol.
std::string identify_json(int status, const char* serial, const char* proto) {
  std::string s = "{\"smartctl\":{\"exit_status\":" + std::to_string(status) + "}";
  s += ",\"device\":{\"name\":\"/dev/sda\",\"type\":\"sat\",\"protocol\":\"" + std::string(proto) + "\"}";
  // A null serial leaves the key out, while an empty string writes it with no characters; the
  // table covers both.
  if (serial != nullptr) s += ",\"serial_number\":\"" + std::string(serial) + "\"";
  // Model and wwn are always present so that IdentifyFillsModelAndWwnOnlyWhenEmpty can see whether
  // they get copied.
  s += ",\"model_name\":\"WDC WD40EFRX\",\"wwn\":{\"naa\":5,\"oui\":5358,\"id\":1234567}}";
  return s;
}

// Exit-status bits 0 and 1 reject the answer, but bit 2 does not. A missing or empty serial
// rejects it, and so does input that is not a JSON object. With require_ata set, the protocol must
// be ATA in any letter case.
TEST_F(smartctl_run_test, IdentifyJudgesTheAnswer) {
  struct row {
    const char* name;
    std::string text;
    int require_ata;
    int ok;
  };
  const row rows[] = {
      {"clean answer", identify_json(0, "WD-1", "ATA"), 0, 1},
      {"a failed SMART command (bit 2) still identifies", identify_json(4, "WD-1", "ATA"), 0, 1},
      {"command-line error (bit 0)", identify_json(1, "WD-1", "ATA"), 0, 0},
      {"device open failed (bit 1)", identify_json(2, "WD-1", "ATA"), 0, 0},
      {"no serial", identify_json(0, nullptr, "ATA"), 0, 0},
      {"empty serial", identify_json(0, "", "ATA"), 0, 0},
      {"ATA required, protocol ata in other case", identify_json(0, "WD-1", "ata"), 1, 1},
      {"ATA required, SCSI answered", identify_json(0, "WD-1", "SCSI"), 1, 0},
      {"SCSI without the ATA requirement", identify_json(0, "WD-1", "SCSI"), 0, 1},
      {"not JSON", "smartctl 7.4: open failed", 0, 0},
      {"JSON but not an object", "[1,2]", 0, 0},
  };
  for (const row& r : rows) {
    // Each row starts from a clean g_probe because a successful parse may write model and wwn into
    // it.
    probe_state_reset(&g_probe);
    char serial[80] = "";
    char proto[16] = "";
    EXPECT_EQ(probe_identify_parse(r.text.data(), r.text.size(), r.require_ata, serial, proto), r.ok)
        << r.name;
    if (r.ok) {
      EXPECT_STREQ(serial, "WD-1") << r.name;
      EXPECT_STRNE(proto, "") << r.name;
    }
  }
}

// A parse copies model and wwn into g_probe only while those fields are empty, so values already
// found elsewhere are kept.
TEST_F(smartctl_run_test, IdentifyFillsModelAndWwnOnlyWhenEmpty) {
  std::string text = identify_json(0, "WD-1", "ATA");
  char serial[80];
  char proto[16];

  ASSERT_EQ(probe_identify_parse(text.data(), text.size(), 0, serial, proto), 1);
  EXPECT_STREQ(g_probe.model, "WDC WD40EFRX");
  EXPECT_STRNE(g_probe.wwn, "");

  util_strlcpy(g_probe.model, sizeof g_probe.model, "from sysfs");
  util_strlcpy(g_probe.wwn, sizeof g_probe.wwn, "5000c500a1b2c3d4");
  ASSERT_EQ(probe_identify_parse(text.data(), text.size(), 0, serial, proto), 1);
  EXPECT_STREQ(g_probe.model, "from sysfs");
  EXPECT_STREQ(g_probe.wwn, "5000c500a1b2c3d4");
}

// probe_bad_add takes offset, length, cell, class letter, by_read and lba_exact. It stores nothing
// until a list is allocated, and nothing once k_probe_max_bad entries are held.
TEST_F(smartctl_run_test, BadRangesStopAtTheListSize) {
  probe_bad_add(0, 4096, 0, 'B', 0, 1);  // no list yet: dropped
  EXPECT_EQ(g_probe.bad_count, 0);

  ASSERT_EQ(probe_state_alloc_bad(&g_probe), 1);
  // Slot 0 is dirtied first to show that adding a range writes every field, zeroing the counters
  // and the cause.
  g_probe.bad[0].v_tries = 7;  // stale content must not survive
  g_probe.bad[0].cause = "media";
  probe_bad_add(1048576, 65536, 3, 'L', 1, 0);
  EXPECT_EQ(g_probe.bad_count, 1);
  const probe_badrange& b = g_probe.bad[0];
  EXPECT_EQ(b.offset, 1048576u);
  EXPECT_EQ(b.len, 65536u);
  EXPECT_EQ(b.cell, 3u);
  EXPECT_EQ(b.cls, 'L');
  EXPECT_EQ(b.by_read, 1);
  EXPECT_EQ(b.lba_exact, 0);
  EXPECT_EQ(b.v_tries + b.v_fail + b.v_medium + b.r_tries + b.r_fail + b.confirmed, 0);
  EXPECT_EQ(b.cause, nullptr);

  // Fills the remaining 1023 slots with one range per MiB, so the list reaches 1024 entries.
  for (int i = 1; i < k_probe_max_bad; i++) probe_bad_add(static_cast<uint64_t>(i) << 20, 512, i, 'E', 0, 0);
  EXPECT_EQ(g_probe.bad_count, 1024);
  probe_bad_add(UINT64_MAX, 1, 9999, 'B', 0, 0);
  EXPECT_EQ(g_probe.bad_count, 1024);
  // The last slot still holds 1023 MiB, so the overflowing add wrote nothing.
  EXPECT_EQ(g_probe.bad[1023].offset, uint64_t{1023} << 20);
}

}  // namespace
