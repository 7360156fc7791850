/*
 * Tests how one smartctl collection for a disk turns into readings, events, alerts and remembered
 * disk state in a fresh database. Each test opens a database in its own temporary directory and
 * registers disks with `add_disk`. It writes the answers a shell script will print for each kind
 * of smartctl call, then runs `smart_collect_disk_with` through that script's runner. It then
 * checks the arguments the script logged and the rows that were written. The later tests call the
 * lower-level pieces directly: `smart_write_reading`, `smart_walk_json` and
 * `smartctl_exit_status`.
 */
#include "collector/smart_collect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "collector/inventory.h"
#include "collector/smart_store.h"
#include "core/db.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
using rz_test::count;
using rz_test::read_file;
using rz_test::text_of;
using rz_test::write_file;

// Reads a file under the `smartctl` subdirectory of the compiled-in RZ_FIXTURES directory.
std::string smart_fixture(const char* name) { return read_file(std::string(RZ_FIXTURES) + "/smartctl/" + name); }

// text with the first `from` after `anchor` replaced by `to`.
std::string replace_after(std::string text, const std::string& anchor, const std::string& from, const std::string& to) {
  // A missing anchor or target is recorded as a non-fatal test failure rather than aborting, so
  // the caller still gets a string back.
  size_t a = text.find(anchor);
  EXPECT_NE(a, std::string::npos) << anchor;
  size_t p = text.find(from, a);
  EXPECT_NE(p, std::string::npos) << from;
  // On a miss the text comes back unchanged; std::string::replace with npos would otherwise throw.
  if (a == std::string::npos || p == std::string::npos) return text;
  return text.replace(p, from.size(), to);
}

// A stand-in smartctl: a shell script answering from files by what it was
// asked (-l farm, -d sat, or the plain run), logging every call.
class fake_smartctl {
 public:
  // The script picks its answer file from its arguments: any call containing `-l farm` reads
  // `farm`, otherwise `-d sat` reads `sat`, and anything else reads `plain`. A `<kind>.hang`
  // marker makes it sleep 30 seconds instead. A missing answer file gives empty output. The exit
  // code is always 0, so only the printed JSON carries the status.
  explicit fake_smartctl(const fs::path& dir) : dir_(dir) {
    path_ = (dir_ / "smartctl").string();
    // The `farm` pattern is tested first, so `-l farm -j -d sat` counts as a FARM call, not a sat
    // call.
    write_file(path_,
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + (dir_ / "calls").string() + "'\n"
               "case \"$*\" in\n"
               "  *'-l farm'*) f=farm ;;\n"
               "  *'-d sat'*) f=sat ;;\n"
               "  *) f=plain ;;\n"
               "esac\n"
               "f='" + dir_.string() + "/'$f\n"
               "if [ -e \"$f.hang\" ]; then exec sleep 30; fi\n"
               "if [ -e \"$f\" ]; then cat \"$f\"; fi\n"
               "exit 0\n",
               0755);
  }
  // kind: "plain", "sat" or "farm".
  void answer(const char* kind, const std::string& text) { write_file((dir_ / kind).string(), text); }
  // With the answer file gone the script prints nothing for that kind, which is how a test makes a
  // call come back empty.
  void silence(const char* kind) { fs::remove(dir_ / kind); }
  // Writes an empty marker file; the script only checks that it exists.
  void hang(const char* kind) { write_file((dir_ / kind).string() + ".hang", ""); }
  std::string calls() const { return read_file((dir_ / "calls").string()); }
  void clear_calls() { fs::remove(dir_ / "calls"); }
  // The runner keeps a pointer into `path_`, so it is only usable while this object lives.
  smart_runner runner(int timeout_s = 5) const { return smart_runner{path_.c_str(), timeout_s}; }

 private:
  fs::path dir_;
  std::string path_;
};

// Fixture that gives every test an empty database and a fresh script directory.
class SmartCollect : public ::testing::Test {
 protected:
  // Each test has its own temp_dir, so no rows or answer files carry over between tests.
  void SetUp() override {
    dir_ = tmp_.path();
    // The database path must be in g_db_path before db_open reads it.
    util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "t.db").c_str());
    ASSERT_EQ(db_open(1), 0);
    fake_ = std::make_unique<fake_smartctl>(dir_);
    // g_delta_rows counts the rows written; it starts at zero so a test can compare it with a row
    // count.
    g_delta_rows = 0;
  }
  void TearDown() override { db_close(); }

  // A disks row and its inventory record.
  disk_info add_disk(const char* dev, const char* serial, int is_seagate = 0, const char* dtype = "",
                     int farm_support = -1) {
    // Inserts with is_seagate, farm_support and smart_dtype given, and returns a disk_info
    // carrying the same values. farm_support -1 and an empty smart_dtype are the defaults that the
    // bad-answer test expects to survive, read back there as "-1". The disk_id is taken as the
    // largest id in the table, so it is the row just inserted only while ids keep growing.
    db_stmt st("INSERT INTO disks(serial,model,is_seagate,farm_support,smart_dtype,first_seen_ts,last_seen_ts) "
               "VALUES(?,'Test Model',?,?,?,1,1)");
    st.bind(1, serial).bind_int(2, is_seagate).bind_int(3, farm_support).bind(4, dtype);
    EXPECT_EQ(st.run(), 0);
    // Value-initialised, so every field this helper does not set is zero or empty.
    disk_info d{};
    util_strlcpy(d.dev, sizeof d.dev, dev);
    util_strlcpy(d.serial, sizeof d.serial, serial);
    d.is_seagate = is_seagate;
    d.slot = -1;
    d.enclosure = -1;
    d.disk_id = count("SELECT max(disk_id) FROM disks");
    util_strlcpy(d.smart_dtype, sizeof d.smart_dtype, dtype);
    d.farm_support = farm_support;
    return d;
  }

  // Every collection gets its own polls row, so readings and events can be traced back to the poll
  // that wrote them.
  int64_t new_poll() {
    db_stmt st("INSERT INTO polls(kind,started_ts) VALUES('manual',1)");
    st.run();
    return count("SELECT max(poll_id) FROM polls");
  }

  // Resets the delta counter first, so after the call g_delta_rows holds only what this collection
  // wrote.
  void collect(disk_info* d, int timeout_s = 5) {
    g_delta_rows = 0;
    smart_collect_disk_with(d, new_poll(), fake_->runner(timeout_s));
  }

  // Returns -999 when no latest value exists; the tests use that number to mean "absent".
  int64_t latest(int64_t disk_id, const char* ns, const char* name) {
    int64_t v = -999;
    return smart_latest_raw(disk_id, ns, name, &v) == 1 ? v : -999;
  }

  rz_test::temp_dir tmp_;
  fs::path dir_;
  std::unique_ptr<fake_smartctl> fake_;
};

// One expected latest raw value: the fixture file, the device name to use for it, and the
// namespace and attribute name to look up.
struct reading_case {
  const char* file;
  const char* dev;
  const char* ns;
  const char* name;
  int64_t raw;
};

// Readings a person reading the files expects after one collection.
const reading_case kExpected[] = {
    {"scrutiny__smart-ata-full.json", "sda", "ata", "Reallocated_Sector_Ct", 0},
    {"scrutiny__smart-ata-full.json", "sda", "ata", "Power_On_Hours", 14551},
    {"scrutiny__smart-ata-full.json", "sda", "sataphy", "phy_0x0009", 8},
    {"scrutiny__smart-ata-full.json", "sda", "sataphy", "phy_0x000a", 8},
    {"scrutiny__smart-ata-full.json", "sda", "devstat", "pages[0].table[0].value", 13},
    {"scrutiny__smart-ata-full.json", "sda", "health", "smart_status", 1},
    {"scrutiny__smart-ata-full.json", "sda", "health", "temperature", 36},
    {"scrutiny__smart-fail2.json", "sdb", "ata", "Reallocated_Sector_Ct", 1975},
    {"scrutiny__smart-fail2.json", "sdb", "ata", "Current_Pending_Sector", 8},
    {"scrutiny__smart-fail2.json", "sdb", "health", "smart_status", 0},
    {"scrutiny__smart-fail2.json", "sdb", "health", "power_on_hours", 65592},
    {"scrutiny__smart-nvme.json", "nvme0n1", "nvme", "percentage_used", 0},
    {"scrutiny__smart-nvme.json", "nvme0n1", "nvme", "critical_warning", 0},
    {"smart-prom-next__nvme_xall.json", "nvme1n1", "nvme", "percentage_used", 3},
    {"telegraf__smartctl-testcases_device-nvme-response.json", "nvme2n1", "nvme", "num_err_log_entries", 4871},
    {"scrutiny__smart-scsi2.json", "sdc", "scsi", "scsi_grown_defect_list", 0},
    {"scrutiny__smart-scsi2.json", "sdc", "scsi", "scsi_error_counter_log.read.total_errors_corrected", 1410362924},
    {"scrutiny__smart-scsi2.json", "sdc", "health", "power_on_hours", 5675},
    {"smartctl_exporter__HITACHI_H109060SESUN600G_9.json", "sdd", "scsi",
     "scsi_error_counter_log.write.correction_algorithm_invocations", 4882199},
    {"smartctl_exporter__ST3500418AS_12.json", "sde", "ata", "Reallocated_Sector_Ct", 304},
    {"smartctl_exporter__ST3500418AS_12.json", "sde", "ata", "Seek_Error_Rate", 12834215976973},
    {"smart-prom-next__sat_xall.json", "sdf", "ata", "Retired_Block_Count", 0},
    {"smart-prom-next__sat_xall.json", "sdf", "health", "temperature", 30},
    // Two attributes named alike keep both values.
    {"smart-prom-next__sat_xall.json", "sdf", "ata", "SandForce_Internal", 1280},
    {"smart-prom-next__sat_xall.json", "sdf", "ata", "SandForce_Internal_234", 576},
};

// For each fixture: the first collection must write every reading and mirror it one-to-one in
// readings_latest. A repeat of the same answer must write nothing.
TEST_F(SmartCollect, FixturesStoreTheirReadingsOnceAndThenOnlyChanges) {
  const char* files[] = {"scrutiny__smart-ata-full.json",
                         "scrutiny__smart-fail2.json",
                         "scrutiny__smart-nvme.json",
                         "smart-prom-next__nvme_xall.json",
                         "telegraf__smartctl-testcases_device-nvme-response.json",
                         "scrutiny__smart-scsi2.json",
                         "smartctl_exporter__HITACHI_H109060SESUN600G_9.json",
                         "smartctl_exporter__ST3500418AS_12.json",
                         "smart-prom-next__sat_xall.json"};
  // The serial is the fixture's file name, so each fixture gets its own disk row.
  for (const char* f : files) {
    SCOPED_TRACE(f);
    // The device comes from the last matching kExpected entry; every file in this list has one, so
    // "sdz" is never used here.
    const char* dev = "sdz";
    for (const auto& e : kExpected) {
      if (std::strcmp(e.file, f) == 0) dev = e.dev;
    }
    disk_info d = add_disk(dev, f);
    fake_->answer("plain", smart_fixture(f));
    fake_->clear_calls();

    collect(&d);
    // The log must hold exactly one call, the plain `-x -j /dev/<dev>`; no sat retry and no FARM
    // call, since is_seagate is 0.
    EXPECT_EQ(fake_->calls(), std::string("-x -j /dev/") + dev + "\n");
    std::string q = "SELECT count(*) FROM readings WHERE disk_id=" + std::to_string(d.disk_id);
    int64_t rows = count(q.c_str());
    // More than three rows, so the walk produced readings from the attribute tables and not just a
    // few health values.
    EXPECT_GT(rows, 3);
    // On a first collection every row is new, so the delta count equals the table count.
    EXPECT_EQ(g_delta_rows, rows);
    std::string ql = "SELECT count(*) FROM readings_latest WHERE disk_id=" + std::to_string(d.disk_id);
    // An equal count in readings_latest means no reading name came up twice for the disk.
    EXPECT_EQ(count(ql.c_str()), rows);
    for (const auto& e : kExpected) {
      if (std::strcmp(e.file, f) == 0) {
        EXPECT_EQ(latest(d.disk_id, e.ns, e.name), e.raw) << e.ns << "/" << e.name;
      }
    }

    // The same answer again: nothing written, the times of last change kept.
    db_exec("UPDATE readings_latest SET ts=5");
    // Every ts is set to 5 first, so any latest row the repeat collection rewrites would show up
    // as ts<>5.
    collect(&d);
    EXPECT_EQ(g_delta_rows, 0);
    EXPECT_EQ(count(q.c_str()), rows);
    // No latest row was rewritten, and the unchanged answer raised no smart_error event.
    EXPECT_EQ(count("SELECT count(*) FROM readings_latest WHERE ts<>5"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='smart_error'"), 0);
  }
}

// Each fixture's alerts are given as rule/severity pairs sorted by rule_id. Collecting the same
// answer twice must leave the same set, with no duplicates and no new readings.
TEST_F(SmartCollect, FixtureDisksRaiseTheExpectedAlertsOnce) {
  struct alert_case {
    const char* file;
    const char* alerts;  // rule/severity, in rule order
  };
  const alert_case cases[] = {
      // Failing Hitachi: 1975 reallocated, 8 pending, overall health failed.
      {"scrutiny__smart-fail2.json", "R-A1/2 R-A10/2 R-A2/1"},
      // Barracuda with 304 reallocated sectors but a passing health check.
      {"smartctl_exporter__ST3500418AS_12.json", "R-A1/2"},
      {"scrutiny__smart-ata-full.json", ""},
      {"smart-prom-next__sat_xall.json", ""},
      {"scrutiny__smart-nvme.json", ""},
      // 4871 benign error-log entries, no media errors: nothing to say.
      {"telegraf__smartctl-testcases_device-nvme-response.json", ""},
      {"scrutiny__smart-scsi2.json", ""},
      {"smartctl_exporter__HITACHI_H109060SESUN600G_9.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Any fixture whose name contains "nvme" is collected as nvme0n1 and all others as sda.
    disk_info d = add_disk(std::strstr(c.file, "nvme") ? "nvme0n1" : "sda", c.file);
    fake_->answer("plain", smart_fixture(c.file));
    collect(&d);
    // group_concat over rows sorted by rule_id gives, for example, "R-A1/2 R-A10/2 R-A2/1", since
    // the sort is by text. coalesce turns the NULL of an empty set into "".
    std::string q = "SELECT coalesce(group_concat(rule_id||'/'||severity,' '),'') FROM (SELECT rule_id,severity FROM "
                    "alerts WHERE disk_id=" + std::to_string(d.disk_id) + " ORDER BY rule_id)";
    EXPECT_EQ(text_of(q.c_str()), c.alerts);
    // The second run must find the open alerts and add no rows, and write no readings either.
    collect(&d);
    EXPECT_EQ(text_of(q.c_str()), c.alerts);
    EXPECT_EQ(g_delta_rows, 0);
  }
  // The serial (here the fixture's file name) appears in parentheses after the model in the alert
  // message.
  EXPECT_EQ(text_of("SELECT message FROM alerts WHERE rule_id='R-A2'"),
            "[Platewick] Test Model (scrutiny__smart-fail2.json): 8 pending sectors \xe2\x80\x94 surface errors, "
            "monitor closely");
}

// Checks that an ATA attribute's id, normalised value, worst, threshold and raw value land in
// their own columns, that when_failed goes into flags, and that an ATA attribute can be looked up
// by id.
TEST_F(SmartCollect, AtaRowsCarryIdsNormalisedValuesAndWhenFailed) {
  disk_info d = add_disk("sdb", "MSK423Y20S3HBC");
  fake_->answer("plain", smart_fixture("scrutiny__smart-fail2.json"));
  collect(&d);
  db_stmt st("SELECT attr_id,value_norm,worst,thresh,value_raw,flags,value_text FROM readings_latest WHERE "
             "ns='ata' AND attr_name='Reallocated_Sector_Ct'");
  ASSERT_TRUE(st.row());
  // Attribute 5 with normalised 1, worst 1 and threshold 5.
  EXPECT_EQ(st.col_int(0), 5);
  EXPECT_EQ(st.col_int(1), 1);
  EXPECT_EQ(st.col_int(2), 1);
  EXPECT_EQ(st.col_int(3), 5);
  EXPECT_EQ(st.col_int64(4), 1975);
  // The when_failed text "now" is kept as given in flags, and value_text stays NULL for ATA rows.
  EXPECT_STREQ(st.col_text(5), "now");
  EXPECT_TRUE(st.col_null(6));
  // An empty when_failed is stored as NULL.
  EXPECT_EQ(count("SELECT count(*) FROM readings_latest WHERE ns='ata' AND attr_name='Current_Pending_Sector' AND "
                  "flags IS NULL AND attr_id=197"),
            1);
  int64_t v = 0;
  EXPECT_EQ(smart_latest_ata_raw_by_id(d.disk_id, 197, &v), 1);
  EXPECT_EQ(v, 8);
  // Returns 0 when the disk has no reading for that id; 187 is not in this fixture.
  EXPECT_EQ(smart_latest_ata_raw_by_id(d.disk_id, 187, &v), 0);
}

// Changing one raw value between two otherwise identical answers must write exactly one reading
// row, in the second poll.
TEST_F(SmartCollect, OneCounterGrowsOneRowIsWritten) {
  disk_info d = add_disk("sdb", "MSK423Y20S3HBC");
  std::string text = smart_fixture("scrutiny__smart-fail2.json");
  fake_->answer("plain", text);
  collect(&d);
  int64_t before = count("SELECT count(*) FROM readings");

  // The first `"value": 8,` after the Current_Pending_Sector name is the raw value that the
  // earlier tests read as 8.
  fake_->answer("plain", replace_after(text, "Current_Pending_Sector", "\"value\": 8,", "\"value\": 9,"));
  // The poll id is kept here so the rows of this collection can be picked out below.
  int64_t poll = new_poll();
  g_delta_rows = 0;
  smart_collect_disk_with(&d, poll, fake_->runner());
  EXPECT_EQ(g_delta_rows, 1);
  EXPECT_EQ(count("SELECT count(*) FROM readings"), before + 1);
  std::string q = "SELECT attr_name FROM readings WHERE poll_id=" + std::to_string(poll);
  EXPECT_EQ(text_of(q.c_str()), "Current_Pending_Sector");
  EXPECT_EQ(latest(d.disk_id, "ata", "Current_Pending_Sector"), 9);
}

// A plain answer with exit status 2 must be retried with `-d sat`. A good retry must be stored
// both on the disks row and in the passed disk_info. That stored value must then be used for the
// FARM call of a disk flagged is_seagate.
TEST_F(SmartCollect, SatRetryIsRememberedAndUsedForFarm) {
  disk_info d = add_disk("sdg", "K3S00FJF", /*is_seagate=*/1);
  fake_->answer("plain", R"({"smartctl":{"exit_status":2}})");
  fake_->answer("sat", R"({"smartctl":{"exit_status":0},"power_on_time":{"hours":2344}})");
  fake_->answer("farm", smart_fixture("starosdev-scrutiny__smart-ata-farm.json"));
  collect(&d);
  // Three calls in this order: the plain run, the sat retry, then FARM with `-d sat`.
  EXPECT_EQ(fake_->calls(), "-x -j /dev/sdg\n-x -j -d sat /dev/sdg\n-l farm -j -d sat /dev/sdg\n");
  EXPECT_EQ(text_of("SELECT smart_dtype FROM disks"), "sat");
  EXPECT_STREQ(d.smart_dtype, "sat");
  EXPECT_EQ(latest(d.disk_id, "health", "power_on_hours"), 2344);
  // A failure that the retry recovered raises no event.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);

  // Later polls go straight to -d sat; a failure with it is not retried and
  // does not forget it.
  fake_->clear_calls();
  // With sat silenced the sat call prints nothing, so that collection fails.
  fake_->silence("sat");
  collect(&d);
  // Only the sat call is made: no plain first, no fallback to plain after the failure, and no FARM
  // call.
  EXPECT_EQ(fake_->calls(), "-x -j -d sat /dev/sdg\n");
  EXPECT_EQ(text_of("SELECT smart_dtype FROM disks"), "sat");
  // The failure is recorded once as a smart_error event with detail {"exit":true}, while
  // smart_dtype stays "sat".
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='smart_error' AND detail='{\"exit\":true}'"), 1);
}

// How the exit_status bits decide whether an answer is used depends on the device: bit value 4 is
// accepted for NVMe but rejected for SATA, and bit value 2 fails both.
TEST_F(SmartCollect, ExitStatusMasks) {
  // NVMe: bit 2 (a command failed) still gives usable data.
  disk_info n = add_disk("nvme0n1", "NV1");
  fake_->answer("plain", R"({"smartctl":{"exit_status":4},"nvme_smart_health_information_log":{"media_errors":2}})");
  collect(&n);
  // The answer with status 4 was used: media_errors was stored.
  EXPECT_EQ(latest(n.disk_id, "nvme", "media_errors"), 2);
  // NVMe: bit 1 is a failure, and NVMe is never retried with -d sat.
  fake_->answer("plain", R"({"smartctl":{"exit_status":2}})");
  fake_->clear_calls();
  collect(&n);
  // The NVMe failure makes a single plain call, with no sat retry.
  EXPECT_EQ(fake_->calls(), "-x -j /dev/nvme0n1\n");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='smart_error'"), 1);

  // SATA: bit 2 is a failure; the retry answers the same.
  disk_info s = add_disk("sda", "SA1");
  fake_->answer("plain", R"({"smartctl":{"exit_status":4},"power_on_time":{"hours":9}})");
  fake_->answer("sat", R"({"smartctl":{"exit_status":4},"power_on_time":{"hours":9}})");
  collect(&s);
  // Both SATA answers carry status 4, so neither is used; no hours are stored and no sat is
  // remembered.
  EXPECT_EQ(latest(s.disk_id, "health", "power_on_hours"), -999);
  EXPECT_EQ(text_of("SELECT smart_dtype FROM disks WHERE serial='SA1'"), "");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='smart_error'"), 2);
  // Data bits above 7 (failing disk, logged errors) are fine.
  fake_->answer("plain", R"({"smartctl":{"exit_status":216},"power_on_time":{"hours":9}})");
  // 216 is 128+64+16+8, so none of the bits 1, 2 or 4 is set, and the hours are stored.
  collect(&s);
  EXPECT_EQ(latest(s.disk_id, "health", "power_on_hours"), 9);
}

// Each kind of unusable answer must, after the plain run and the sat retry, write no readings. It
// must log one smart_error event for that poll and one severity-1 R-M3 alert, and must leave the
// remembered FARM support and device type as they were.
TEST_F(SmartCollect, BadAnswersRaiseTheReadErrorAndWriteNothing) {
  std::string full = smart_fixture("scrutiny__smart-ata-full.json");
  struct bad_case {
    const char* what;
    std::string plain;
    bool hang;
    bool missing;
  };
  // The same text goes to both plain and sat, so the retry fails the same way as the first call.
  const bad_case cases[] = {
      {"truncated JSON", full.substr(0, full.size() / 2), false, false},
      {"error-only answer", smart_fixture("smart-prom-next__nvme_xall_error.json"), false, false},
      {"no output", "", false, false},
      {"not JSON", "smartctl: unknown option\n", false, false},
      {"hangs", "", true, false},
      {"missing smartctl", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    // A new serial per case keeps each case's event and alert on its own disk row.
    std::string serial = "BAD" + std::to_string(n);
    disk_info d = add_disk("sdq", serial.c_str(), 1);
    // Answers from the previous case are removed first, so an empty `plain` really means no
    // output.
    fake_->silence("plain");
    fake_->silence("sat");
    // The hang markers make both calls sleep 30 seconds; the runner below allows 1 second.
    if (c.hang) {
      fake_->hang("plain");
      fake_->hang("sat");
    } else if (!c.plain.empty()) {
      fake_->answer("plain", c.plain);
      fake_->answer("sat", c.plain);
    }
    fake_->clear_calls();
    g_delta_rows = 0;
    int64_t poll = new_poll();
    if (c.missing) {
      // A runner with a null path stands for smartctl not being found; the script is never run, so
      // the log is not checked in this case.
      smart_collect_disk_with(&d, poll, smart_runner{nullptr, 5});
    } else {
      smart_collect_disk_with(&d, poll, fake_->runner(1));
    }
    if (!c.missing) {
      // Even though is_seagate is 1, no FARM call follows a failed read.
      EXPECT_EQ(fake_->calls(), "-x -j /dev/sdq\n-x -j -d sat /dev/sdq\n");
    }
    EXPECT_EQ(g_delta_rows, 0);
    std::string q = "SELECT count(*) FROM readings WHERE disk_id=" + std::to_string(d.disk_id);
    EXPECT_EQ(count(q.c_str()), 0);
    q = "SELECT count(*) FROM events WHERE type='smart_error' AND detail='{\"exit\":true}' AND disk_id=" +
        std::to_string(d.disk_id) + " AND poll_id=" + std::to_string(poll);
    EXPECT_EQ(count(q.c_str()), 1);
    q = "SELECT message FROM alerts WHERE rule_id='R-M3' AND severity=1 AND disk_id=" + std::to_string(d.disk_id);
    std::string msg = text_of(q.c_str());
    // The message must start with the prefix in brackets, contain the serial followed by ")", and
    // end with the read-error text.
    EXPECT_EQ(msg.rfind("[Platewick] ", 0), 0u) << msg;
    EXPECT_NE(msg.find(serial + ")"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(": SMART read error")) << msg;
    // No FARM run and the remembered state untouched.
    EXPECT_EQ(text_of(("SELECT farm_support||smart_dtype FROM disks WHERE disk_id=" +
                       std::to_string(d.disk_id)).c_str()),
              "-1");
  }
  // The hang markers stay after the loop ends; removing them stops the script from sleeping on any
  // later call.
  fs::remove(dir_ / "plain.hang");
  fs::remove(dir_ / "sat.hang");
}

// printf format for one failed self-test entry: the first %d is the power-on hours and the second
// is the test's lifetime_hours.
const char* kFailedSelftest =
    R"({"power_on_time":{"hours":%d},"ata_smart_self_test_log":{"standard":{"table":[{"type":{"string":)"
    R"("Extended offline"},"status":{"value":121,"string":"Completed: read failure","passed":false},)"
    R"("lifetime_hours":%d,"lba":104870168}]}}})";

// 512 bytes holds the formatted entry for any int values; snprintf would cut a longer result
// rather than overflow.
std::string failed_selftest(int poh, int test_hours) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kFailedSelftest, poh, test_hours);
  return buf;
}

// A failed newest self-test is always stored as selftest_fail_hours, with the status text. An
// event is raised only when the failure is first seen recently or when it changes.
TEST_F(SmartCollect, FailedSelfTestEvents) {
  const char* kDetail =
      "{\"type\":\"Extended offline\",\"status\":\"Completed: read failure\",\"hours\":%d,\"lba\":104870168}";
  struct st_case {
    const char* what;
    int poh;
    int test_hours;
    bool event;
  };
  // Age is power-on hours minus test hours: 30 hours gives no event, while 24 and 0 both do. Past
  // the wrap, 65590 mod 65536 is 54, and 54-50 gives 4 hours. For 65000 the age is 54+65536-65000,
  // which is 590 hours, so there is no event. With power-on hours of 0 no event is expected.
  const st_case cases[] = {
      {"30 hours ago, first seen", 1030, 1000, false},
      {"24 hours ago, first seen", 1024, 1000, true},
      {"just now", 1000, 1000, true},
      // The log's hours are 16 bits: 65590 power-on hours and a test logged at
      // 50 means the test ran 4 hours ago.
      {"4 hours ago past the 16-bit wrap", 65590, 50, true},
      {"far past the 16-bit wrap", 65590, 65000, false},
      {"no power-on hours", 0, 0, false},
  };
  // Each case gets its own disk, so each failure is first seen on that disk.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string serial = "ST" + std::to_string(++n);
    disk_info d = add_disk("sda", serial.c_str());
    fake_->answer("plain", failed_selftest(c.poh, c.test_hours));
    collect(&d);
    // The stored value is the test's logged hours as given, not the age worked out from them.
    EXPECT_EQ(latest(d.disk_id, "health", "selftest_fail_hours"), c.test_hours);
    std::string q = "SELECT detail FROM events WHERE type='selftest_fail' AND disk_id=" + std::to_string(d.disk_id);
    char want[256];
    std::snprintf(want, sizeof want, kDetail, c.test_hours);
    EXPECT_EQ(text_of(q.c_str()), c.event ? std::string(want) : std::string("<none>"));
    q = "SELECT value_text FROM readings_latest WHERE attr_name='selftest_fail_hours' AND disk_id=" +
        std::to_string(d.disk_id);
    EXPECT_EQ(text_of(q.c_str()), "Completed: read failure");
  }

  // A known failure that changes raises the event whatever its age; the same
  // failure again raises nothing.
  disk_info d = add_disk("sdb", "STX");
  // 5000-100 is 4900 hours old at first sight, so no event.
  fake_->answer("plain", failed_selftest(5000, 100));
  collect(&d);
  std::string q = "SELECT count(*) FROM events WHERE type='selftest_fail' AND disk_id=" + std::to_string(d.disk_id);
  EXPECT_EQ(count(q.c_str()), 0);
  // The same failure again raises nothing.
  collect(&d);
  EXPECT_EQ(count(q.c_str()), 0);
  // The logged hours change from 100 to 200, which counts as a different failure and raises the
  // event even though it is 4800 hours old.
  fake_->answer("plain", failed_selftest(5000, 200));
  collect(&d);
  EXPECT_EQ(count(q.c_str()), 1);

  // A passing newest test writes nothing of the kind.
  disk_info ok = add_disk("sdc", "STOK");
  fake_->answer("plain", smart_fixture("scrutiny__smart-ata-full.json"));
  collect(&ok);
  // A passing newest test writes no selftest_fail_hours reading.
  EXPECT_EQ(latest(ok.disk_id, "health", "selftest_fail_hours"), -999);
}

// A minimal good plain answer that carries only power-on hours.
std::string smart_with_hours(int hours) {
  return R"({"smartctl":{"exit_status":0},"power_on_time":{"hours":)" + std::to_string(hours) + "}}";
}

// On a disk flagged is_seagate, the FARM answer's readings and support must be stored. FARM and
// SMART power-on hours that differ must raise R-M2. A FARM answer that cannot be read must not
// trigger a comparison or unlearn support.
TEST_F(SmartCollect, FarmReadingsSupportAndPowerOnHoursCheck) {
  // The real 7.5 FARM answer of a SATA drive: poh 2344 in page 1.
  disk_info d = add_disk("sdg", "K3S00FJF", 1);
  fake_->answer("plain", smart_with_hours(2344));
  fake_->answer("farm", smart_fixture("starosdev-scrutiny__smart-ata-farm.json"));
  // The FARM call happens because is_seagate is 1 and support is still unknown (-1).
  collect(&d);
  EXPECT_EQ(latest(d.disk_id, "farm", "page_1_drive_information.poh"), 2344);
  EXPECT_EQ(latest(d.disk_id, "farm", "supported"), 1);
  EXPECT_EQ(latest(d.disk_id, "farm", "page_1_drive_information.number_of_heads"), 16);
  // The learnt support is written to the disks row and to the passed disk_info.
  EXPECT_EQ(text_of("SELECT farm_support FROM disks"), "1");
  EXPECT_EQ(d.farm_support, 1);
  EXPECT_EQ(count("SELECT count(*) FROM alerts"), 0);

  // SMART says 4 hours more: a used or refurbished drive.
  fake_->answer("plain", smart_with_hours(2348));
  // 2348-2344 is 4 hours, which gives one R-M2 alert with both numbers in its message.
  collect(&d);
  EXPECT_EQ(text_of("SELECT message FROM alerts WHERE rule_id='R-M2'"),
            "[Platewick] Test Model (K3S00FJF): FARM power-on-hours (2344) differs from SMART (2348) by 4 h "
            "\xe2\x80\x94 possible used/refurbished drive");

  // A FARM answer that cannot be read is no comparison: the stored FARM hours
  // are from an earlier poll.
  fake_->answer("plain", smart_with_hours(2360));
  // Truncated JSON: 2360 against the stored 2344 would differ by 16 h, yet the alert count stays
  // at 1.
  fake_->answer("farm", R"({"smartctl":{"exit_status":0},"seagate_farm_log":)");
  collect(&d);
  // No new R-M2 row appears, and support stays 1.
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE rule_id='R-M2'"), 1);
  EXPECT_EQ(text_of("SELECT farm_support FROM disks"), "1");

  // A later unusable FARM answer keeps the support it had.
  fake_->answer("farm", "");
  // Empty output after support is learnt leaves farm_support at 1.
  collect(&d);
  EXPECT_EQ(text_of("SELECT farm_support FROM disks"), "1");
}

// FARM hours are found under each key layout tried here. From these cases, a 1 hour difference
// raises no R-M2 and 2 hours or more raises one, in either direction.
TEST_F(SmartCollect, FarmHoursFromEveryLayout) {
  struct farm_case {
    const char* farm_member;
    int smart_hours;
    int alerts;
  };
  // The last case has page_1 hours of -1, so 50 from the top level is used instead; 60-50 is 10
  // hours, which gives an alert.
  const farm_case cases[] = {
      {R"({"page_1":{"power_on_hours":100}})", 101, 0},
      {R"({"page_1":{"power_on_hours":100}})", 102, 1},
      {R"({"power_on_hours":100})", 98, 1},
      {R"({"drive_information":{"power_on_hour":100}})", 110, 1},
      {R"({"page_1_drive_information":{"poh":100}})", 100, 0},
      {R"({"page_1":{"power_on_hours":-1},"power_on_hours":50})", 60, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.farm_member);
    disk_info d = add_disk("sdh", ("F" + std::to_string(++n)).c_str(), 1);
    fake_->answer("plain", smart_with_hours(c.smart_hours));
    // The member becomes the value of seagate_farm_log in an otherwise good answer.
    fake_->answer("farm", std::string(R"({"smartctl":{"exit_status":0},"seagate_farm_log":)") + c.farm_member + "}");
    collect(&d);
    std::string q = "SELECT count(*) FROM alerts WHERE rule_id='R-M2' AND disk_id=" + std::to_string(d.disk_id);
    EXPECT_EQ(count(q.c_str()), c.alerts);
  }
}

// The first FARM answer decides support: "0" when the log says it is unsupported, when the exit
// status is nonzero, or when there is no output. Exit 0 gives "1" even with no FARM member. Only
// disks with support 1 are asked again.
TEST_F(SmartCollect, FarmSupportIsLearntOnce) {
  struct support_case {
    const char* what;
    std::string farm;
    const char* support;
  };
  // Each case uses a new serial, so support is learnt from scratch every time.
  const support_case cases[] = {
      {"7.4+ drive without the log", R"({"smartctl":{"exit_status":0},"seagate_farm_log":{"supported":false}})",
       "0"},
      {"smartctl that does not know -l farm", R"({"smartctl":{"exit_status":1}})", "0"},
      {"no output", "", "0"},
      {"exit 0 without a FARM member", R"({"smartctl":{"exit_status":0}})", "1"},
      {"older layout", R"({"smartctl":{"exit_status":0},"farm_log":{"power_on_hours":7}})", "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string serial = "FS" + std::to_string(++n);
    disk_info d = add_disk("sdi", serial.c_str(), 1);
    fake_->answer("plain", smart_with_hours(7));
    fake_->answer("farm", c.farm);
    // Support starts at -1 (unknown), so this collection makes the FARM call.
    collect(&d);
    std::string q = "SELECT farm_support FROM disks WHERE disk_id=" + std::to_string(d.disk_id);
    EXPECT_EQ(text_of(q.c_str()), c.support);
    EXPECT_EQ(std::to_string(d.farm_support), c.support);

    // A drive without FARM is not asked again.
    fake_->clear_calls();
    // The repeat collection must make a FARM call only when the support learnt above is 1.
    collect(&d);
    bool asked = fake_->calls().find("farm") != std::string::npos;
    EXPECT_EQ(asked, std::strcmp(c.support, "1") == 0);
  }
  // Only the older layout has power_on_hours, and its repeat answer is unchanged, so there is one
  // row. None of these answers writes a `supported` reading.
  EXPECT_EQ(count("SELECT count(*) FROM readings WHERE ns='farm' AND attr_name='power_on_hours'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM readings WHERE ns='farm' AND attr_name='supported'"), 0);

  // Drives that are not Seagate's are never asked.
  disk_info other = add_disk("sdj", "WD1", 0);
  // is_seagate 0: only the plain call, and no FARM call even though support is unknown.
  fake_->clear_calls();
  collect(&other);
  EXPECT_EQ(fake_->calls(), "-x -j /dev/sdj\n");
}

// A reading is written only when some value other than attr_id differs from the latest one. Each
// written row also replaces the latest, so there is one latest row per namespace and name.
TEST_F(SmartCollect, DeltaRuleComparesEveryValueButTheId) {
  // Writes for disk 1, poll 1, at time 100; the return value is the number of rows written, 0 or
  // 1.
  auto write = [&](const smart_reading& r) { return smart_write_reading(1, 1, 100, r); };
  smart_reading r;
  r.ns = "ata";
  r.attr_name = "Reallocated_Sector_Ct";
  r.attr_id = 5;
  r.norm = 100;
  r.thresh = 10;
  r.raw = 0;
  r.flags = "";
  EXPECT_EQ(write(r), 1);
  EXPECT_EQ(write(r), 0);
  r.flags = nullptr;  // "" and NULL are the same
  EXPECT_EQ(write(r), 0);
  // Since nothing else changed, the latest row keeps id 5 for now; id 6 reaches it with the next
  // written change.
  r.attr_id = 6;  // the id alone is not a change
  EXPECT_EQ(write(r), 0);
  r.flags = "now";
  EXPECT_EQ(write(r), 1);
  EXPECT_EQ(write(r), 0);
  r.worst = 100;  // NULL before, present now
  EXPECT_EQ(write(r), 1);
  // A raw value going from 0 to absent counts as a change.
  r.raw.reset();
  EXPECT_EQ(write(r), 1);
  EXPECT_EQ(write(r), 0);
  r.value_text = "x";
  EXPECT_EQ(write(r), 1);
  // Text comparison is case-sensitive: "x" to "X" writes a row.
  r.value_text = "X";
  EXPECT_EQ(write(r), 1);
  // Six writes returned 1: the first one plus the changes to flags, worst, raw, and the text
  // twice.
  EXPECT_EQ(count("SELECT count(*) FROM readings"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM readings_latest"), 1);
  // The latest row holds the values of the last written reading, including the id 6 set earlier.
  EXPECT_EQ(text_of("SELECT value_text||'/'||flags||'/'||attr_id||'/'||worst FROM readings_latest"), "X/now/6/100");
  EXPECT_EQ(g_delta_rows, 6);
  // Another namespace is another reading.
  r.ns = "health";
  EXPECT_EQ(write(r), 1);
}

// Walking JSON stores only numbers and booleans, named by their dotted path with [i] array
// indexes. Strings, null and empty objects are skipped.
TEST_F(SmartCollect, WalkWritesNumericLeavesOnly) {
  const char* text = R"({"a":{"b":[1,true,"s",null]},"c":false,"d":2.9,"e":{}})";
  json_doc d;
  ASSERT_TRUE(d.parse(text, std::strlen(text)));
  // Arguments after the node index: name prefix, disk 1, poll 1, time 100 and the namespace.
  smart_walk_json(d, 0, "", 1, 1, 100, "nvme");
  EXPECT_EQ(count("SELECT count(*) FROM readings"), 4);
  EXPECT_EQ(latest(1, "nvme", "a.b[0]"), 1);
  EXPECT_EQ(latest(1, "nvme", "a.b[1]"), 1);
  // false is stored as 0 and true as 1.
  EXPECT_EQ(latest(1, "nvme", "c"), 0);
  // 2.9 is stored as 2: the fraction is dropped, not rounded.
  EXPECT_EQ(latest(1, "nvme", "d"), 2);

  // A bare number under an empty prefix has no name: nothing.
  const char* bare = "7";
  json_doc b;
  ASSERT_TRUE(b.parse(bare, 1));
  smart_walk_json(b, 0, "", 1, 1, 100, "scsi");
  // With a prefix, the bare number is stored under that name, so one scsi row in all.
  smart_walk_json(b, 0, "scsi_grown_defect_list", 1, 1, 100, "scsi");
  EXPECT_EQ(count("SELECT count(*) FROM readings WHERE ns='scsi'"), 1);
}

// Each path segment is cut to 79 characters, and JSON nested 50000 levels deep is walked without
// failing while still storing the shallow members.
TEST_F(SmartCollect, WalkCutsLongNamesAndSurvivesDeepNesting) {
  std::string key(300, 'k');
  std::string text = "{\"" + key + "\":{\"" + key + "\":1}}";
  json_doc d;
  ASSERT_TRUE(d.parse(text.data(), text.size()));
  smart_walk_json(d, 0, "", 1, 1, 100, "devstat");
  // The 300-character keys are cut to 79 characters each, so the name is 79+1+79 = 159 characters.
  EXPECT_EQ(text_of("SELECT attr_name FROM readings"), std::string(79, 'k') + "." + std::string(79, 'k'));

  // Far deeper than any smartctl document: no crash, no reading from the depths.
  std::string deep = "{\"x\":" + std::string(50000, '[') + "1" + std::string(50000, ']') + ",\"y\":3}";
  json_doc dd;
  ASSERT_TRUE(dd.parse(deep.data(), deep.size()));
  // Disk 2 keeps these rows apart from the first document's.
  smart_walk_json(dd, 0, "", 2, 1, 100, "devstat");
  // Only y is stored; the number at the bottom of the nested arrays gives no row.
  EXPECT_EQ(count("SELECT count(*) FROM readings WHERE disk_id=2"), 1);
  EXPECT_EQ(latest(2, "devstat", "y"), 3);
}

// smartctl_exit_status reads smartctl.exit_status only when it is a number; otherwise it returns
// 0.
TEST_F(SmartCollect, ExitStatusReader) {
  struct exit_case {
    const char* text;
    int status;
  };
  // A missing key, a string "4" and a root that is not an object all read as 0.
  const exit_case cases[] = {{R"({"smartctl":{"exit_status":64}})", 64},
                             {R"({"smartctl":{}})", 0},
                             {R"({"smartctl":{"exit_status":"4"}})", 0},
                             {"[]", 0}};
  for (const auto& c : cases) {
    json_doc d;
    ASSERT_TRUE(d.parse(c.text, std::strlen(c.text)));
    EXPECT_EQ(smartctl_exit_status(d), c.status) << c.text;
  }
}

}  // namespace
