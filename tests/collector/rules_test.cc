// Alert rules against a real database file: every rule's alert (message,
// severity, rule state), the gate's repeat policy, the disk label, and the
// shared-controller rule.
#include "collector/rules.h"


#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/kernel_log.h"
#include "core/db.h"
#include "core/test_support.h"
#include "core/paths.h"
#include "core/util.h"

namespace {

// Label that rule_disk_label builds for the disk from SetUp: model, then serial and bay. The bay
// comes from its slot_history row.
constexpr const char* kLabel = "WDC WD40EFRX (WD-ABC123, bay 2)";

// Every test starts with disk 1 (WDC WD40EFRX, WD-ABC123) in bay 2 of a fresh database file.
class RulesDb : public ::testing::Test {
 protected:
  void SetUp() override {
    util_strlcpy(g_db_path, sizeof g_db_path, (tmp_ / "platewick.db").c_str());
    ASSERT_EQ(db_open(1), 0);
    add_disk(1, "WDC WD40EFRX", "WD-ABC123", 2);
  }
  void TearDown() override { db_close(); }

  // A negative slot writes no slot_history row, so that disk's label carries no bay.
  static void add_disk(int64_t id, const char* model, const char* serial, int slot) {
    db_stmt st("INSERT INTO disks(disk_id,serial,model,first_seen_ts,last_seen_ts) VALUES(?,?,?,1,1)");
    st.bind(1, id).bind(2, serial).bind(3, model);
    ASSERT_EQ(st.run(), 0);
    if (slot >= 0) {
      db_stmt sh("INSERT INTO slot_history(disk_id,ts,slot) VALUES(?,1,?)");
      sh.bind(1, id).bind_int(2, slot);
      ASSERT_EQ(sh.run(), 0);
    }
  }
  // A readings_latest row, as the SMART collection leaves it.
  static void latest(int64_t disk, const char* ns, const char* name, int64_t raw, int attr_id = -1) {
    // A later call for the same disk and attribute replaces the value.
    // GateRepeatsOnGrowthOrAfterADay relies on this to raise a count from 3 to 4 to 5.
    db_stmt st("INSERT OR REPLACE INTO readings_latest(disk_id,ns,attr_name,attr_id,value_raw,ts) VALUES(?,?,?,?,?,1)");
    st.bind(1, disk).bind(2, ns).bind(3, name).bind(5, raw);
    // With attr_id below 0 the parameter stays unbound, which SQLite stores as NULL. The health
    // and nvme rows are written this way.
    if (attr_id >= 0) st.bind_int(4, attr_id);
    ASSERT_EQ(st.run(), 0);
  }
  // A readings row (a change written by a poll).
  static void reading(int64_t disk, int64_t poll, int attr_id, int64_t raw, int64_t ts = 0) {
    db_stmt st("INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name,value_raw) VALUES(?,?,?,'ata',?,'x',?)");
    // A ts of 0 stamps the row with the current time, inside the 24 h window of the shared-path
    // rule. An explicit ts lets a test place a rise days back.
    st.bind(1, disk).bind(2, poll).bind(3, ts != 0 ? ts : util_now_s()).bind_int(4, attr_id).bind(5, raw);
    ASSERT_EQ(st.run(), 0);
  }

  struct alert {
    int64_t disk_id;
    std::string rule_id;
    int severity;
    std::string message;
  };
  // Reads every alert in alert_id order. It also checks that each one came from "collector" and
  // has not been pushed yet.
  static std::vector<alert> alerts() {
    std::vector<alert> out;
    db_stmt st("SELECT disk_id,rule_id,severity,message,source,pushed_ts IS NULL FROM alerts ORDER BY alert_id");
    while (st.row()) {
      EXPECT_STREQ(st.col_text(4), "collector");
      EXPECT_EQ(st.col_int(5), 1);
      out.push_back({st.col_int64(0), st.col_text(1), st.col_int(2), st.col_text(3)});
    }
    return out;
  }
  // Returns -1 when the query yields no row, which keeps it apart from a count of 0.
  static int64_t scalar(const char* sql) {
    db_stmt st(sql);
    return st.row() ? st.col_int64(0) : -1;
  }
  // "state last_value" of a rule's memory, "" when there is none.
  static std::string state(const char* rule_id, int64_t disk_id) {
    // Also checks that raised_ts and last_push_ts lie within 5 s of now. For that reason no test
    // calls this after moving raised_ts to 1000.
    db_stmt st("SELECT state,last_value,raised_ts,last_push_ts FROM rule_state WHERE rule_id=? AND disk_id=?");
    st.bind(1, rule_id).bind(2, disk_id);
    if (!st.row()) return "";
    int64_t now = util_now_s();
    EXPECT_LE(now - st.col_int64(2), 5);
    EXPECT_LE(now - st.col_int64(3), 5);
    return std::string(st.col_text(0)) + " " + std::to_string(st.col_int64(1));
  }
  // Moves last_push_ts back by the given seconds to pretend time has passed. A negative value
  // moves it into the future instead.
  static void age_rule(const char* rule_id, int64_t disk_id, int64_t seconds) {
    db_stmt st("UPDATE rule_state SET last_push_ts=last_push_ts-? WHERE rule_id=? AND disk_id=?");
    st.bind(1, seconds).bind(2, rule_id).bind(3, disk_id);
    ASSERT_EQ(st.run(), 0);
  }

  rz_test::temp_dir tmp_;
};

// The whole struct is zeroed, so fields not set here are 0 or empty. dev and controller are copied
// with truncation to their buffers.
dmesg_entry sd_entry(int64_t disk_id, const char* dev, const char* controller) {
  dmesg_entry e;
  std::memset(&e, 0, sizeof e);
  e.disk_id = disk_id;
  util_strlcpy(e.dev, sizeof e.dev, dev);
  util_strlcpy(e.controller, sizeof e.controller, controller);
  return e;
}

// ---- one row per rule ------------------------------------------------------

TEST_F(RulesDb, EveryRuleRaisesItsAlert) {
  // setup writes the data, run triggers the rule, and value is the number expected in
  // rule_state.last_value.
  struct rule_case {
    const char* name;
    std::function<void()> setup;  // disk 1, label kLabel
    std::function<void()> run;
    const char* rule_id;
    int severity;
    int64_t value;
    std::string message;
  };
  // Evaluates disk 1 as poll 5. The change-driven cases below compare poll 4 against poll 5.
  auto evaluate = [] { rule_evaluate_disk(1, 5); };
  const std::string L = std::string("[Platewick] ") + kLabel;
  // The severity steps are shown by paired cases: reallocated 9 gives 1 and 10 gives 2,
  // temperature 55 gives 1 and 60 gives 2, NVMe wear 90 gives 1 and 104 gives 2. A smart_status of
  // 0 is stored with value 1.
  const rule_case cases[] = {
      {"reallocated", [] { latest(1, "ata", "Reallocated_Sector_Ct", 9, 5); }, evaluate, "R-A1", 1, 9,
       L + ": 9 reallocated sectors \u2014 back up and plan replacement"},
      {"reallocated many", [] { latest(1, "ata", "Reallocated_Sector_Ct", 10, 5); }, evaluate, "R-A1", 2, 10,
       L + ": 10 reallocated sectors \u2014 back up and plan replacement"},
      {"pending", [] { latest(1, "ata", "Current_Pending_Sector", 3, 197); }, evaluate, "R-A2", 1, 3,
       L + ": 3 pending sectors \u2014 surface errors, monitor closely"},
      {"offline uncorrectable", [] { latest(1, "ata", "Offline_Uncorrectable", 1, 198); }, evaluate, "R-A3", 2, 1,
       L + ": 1 offline-uncorrectable sectors"},
      {"reported uncorrect", [] { latest(1, "ata", "Reported_Uncorrect", 4, 187); }, evaluate, "R-A4", 1, 4,
       L + ": 4 reported-uncorrectable errors"},
      {"health failed", [] { latest(1, "health", "smart_status", 0); }, evaluate, "R-A10", 2, 1,
       L + ": SMART overall health FAILED"},
      {"warm", [] { latest(1, "health", "temperature", 55); }, evaluate, "R-A7", 1, 55,
       L + ": temperature 55 C exceeds threshold"},
      {"hot", [] { latest(1, "health", "temperature", 60); }, evaluate, "R-A7", 2, 60,
       L + ": temperature 60 C exceeds threshold"},
      {"nvme worn", [] { latest(1, "nvme", "percentage_used", 90); }, evaluate, "R-A9", 1, 90,
       L + ": NVMe 90% life used"},
      {"nvme worn out", [] { latest(1, "nvme", "percentage_used", 104); }, evaluate, "R-A9", 2, 104,
       L + ": NVMe 104% life used"},
      {"crc rose",
       [] {
         // The CRC count rises from 2 in poll 4 to 7 in poll 5, so the message reports 2 to 7.
         reading(1, 4, 199, 2);
         reading(1, 5, 199, 7);
       },
       evaluate, "R-A5", 1, 7,
       L + ": UDMA CRC errors (199) rose from 2 to 7: check cable, backplane slot and controller"},
      {"timeouts rose",
       [] {
         // The raw value of attribute 188 is read as three 16-bit words, and the largest word is
         // compared. Here that largest word goes from 3 to 9.
         reading(1, 4, 188, (int64_t{1} << 32) | 3);   // words 1, 0, 3: largest 3
         reading(1, 5, 188, (int64_t{9} << 16) | 3);    // words 0, 9, 3: largest 9
       },
       evaluate, "R-A6", 1, 9, L + ": command timeouts (188) rose from 3 to 9"},
      {"shared path",
       [] {
         // Both disks' CRC counts rise in poll 5 behind one controller, so the rule reports 2
         // disks. The devices are listed in entry order (sda for disk 2, then sdb), but the alert
         // is stored on disk 1.
         add_disk(2, "ST4000VN008", "ZDH1", 3);
         reading(1, 4, 199, 0);
         reading(1, 5, 199, 1);
         reading(2, 4, 199, 5);
         reading(2, 5, 199, 6);
       },
       [] {
         dmesg_entry es[] = {sd_entry(2, "sda", "0000:03:00.0"), sd_entry(1, "sdb", "0000:03:00.0")};
         rule_shared_path_crc(es, 2);
       },
       "R-A11", 1, 2,
       "[Platewick] UDMA CRC errors (199) rose on 2 disks behind controller 0000:03:00.0 within 24 h (sda, sdb): "
       "check the shared path (backplane, HBA, cables)"},
      // Raised by the SMART collection and the poll through the same gate.
      {"farm hours", [] {},
       [&] {
         // These rules are not evaluated from readings. The case calls rule_raise directly, so its
         // setup is empty.
         rule_raise(1, "R-M2", 1, 5,
                    (L + ": FARM power-on-hours (100) differs from SMART (105) by 5 h \u2014 possible "
                         "used/refurbished drive").c_str());
       },
       "R-M2", 1, 5,
       L + ": FARM power-on-hours (100) differs from SMART (105) by 5 h \u2014 possible used/refurbished drive"},
      {"smart read error", [] {}, [&] { rule_raise(1, "R-M3", 1, 1, (L + ": SMART read error").c_str()); },
       "R-M3", 1, 1, L + ": SMART read error"},
      {"disappeared", [] {},
       [&] { rule_raise(1, "R-DISAPPEAR", 1, 1, (L + ": disk no longer present").c_str()); }, "R-DISAPPEAR", 1, 1,
       L + ": disk no longer present"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Disk 1 and all slot_history rows are kept, so kLabel, with bay 2, stays valid across cases.
    db_exec("DELETE FROM alerts; DELETE FROM rule_state; DELETE FROM readings; DELETE FROM readings_latest;"
            "DELETE FROM disks WHERE disk_id<>1");
    c.setup();
    c.run();
    std::vector<alert> got = alerts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].disk_id, 1);
    EXPECT_EQ(got[0].rule_id, c.rule_id);
    EXPECT_EQ(got[0].severity, c.severity);
    EXPECT_EQ(got[0].message, c.message);
    EXPECT_EQ(state(c.rule_id, 1), "raised " + std::to_string(c.value));
    // Exactly one memory row exists, so no other rule fired for this data.
    EXPECT_EQ(scalar("SELECT count(*) FROM rule_state"), 1);

    // The same condition a second time within the day stays quiet.
    c.run();
    // Same value, still within the day: rule_state already matches, so no second alert is stored.
    EXPECT_EQ(alerts().size(), 1u);
  }
}

// Each value is just short of its rule: 0 sectors, smart_status 1, 54 C (one below 55), and 89%
// (one below 90).
TEST_F(RulesDb, ConditionsBelowTheThresholdsRaiseNothing) {
  latest(1, "ata", "Reallocated_Sector_Ct", 0, 5);
  latest(1, "ata", "Current_Pending_Sector", 0, 197);
  latest(1, "health", "smart_status", 1);
  latest(1, "health", "temperature", 54);
  latest(1, "nvme", "percentage_used", 89);
  // A value without its raw number is absent.
  db_exec("INSERT INTO readings_latest(disk_id,ns,attr_name,attr_id,ts) VALUES(1,'ata','Offline_Uncorrectable',198,1)");
  rule_evaluate_disk(1, 5);
  EXPECT_EQ(alerts().size(), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM rule_state"), 0);
}

// Drives name the counters differently; the id finds them.
TEST_F(RulesDb, CounterRulesFindTheirAttributeById) {
  // Retired_Block_Count is reached through id 5, and its 12 is at least 10, so severity is 2. The
  // id-198 row with 7 is ignored because the named Offline_Uncorrectable row reads 0. Disk 2's row
  // plays no part, and the three alerts come out in rule order R-A1, R-A2, R-A4.
  latest(1, "ata", "Retired_Block_Count", 12, 5);        // SandForce SSDs
  latest(1, "ata", "Uncorrectable_Error_Cnt", 2, 187);   // Samsung SSDs
  latest(1, "ata", "Total_Pending_Sectors", 1, 197);
  latest(1, "ata", "Offline_Uncorrectable", 0, 198);
  latest(1, "ata", "Unknown_Attribute", 7, 198);         // the name wins when present
  latest(2, "ata", "Current_Pending_Sector", 9, 197);    // another disk
  rule_evaluate_disk(1, 5);
  std::vector<alert> got = alerts();
  ASSERT_EQ(got.size(), 3u);
  const std::string L = std::string("[Platewick] ") + kLabel;
  EXPECT_EQ(got[0].message, L + ": 12 reallocated sectors \u2014 back up and plan replacement");
  EXPECT_EQ(got[0].severity, 2);
  EXPECT_EQ(got[1].message, L + ": 1 pending sectors \u2014 surface errors, monitor closely");
  EXPECT_EQ(got[2].message, L + ": 2 reported-uncorrectable errors");
}

// ---- the gate ---------------------------------------------------------------

TEST_F(RulesDb, GateRepeatsOnGrowthOrAfterADay) {
  // Polls 5 and 6 both read 3, giving one alert. A rise to 4 raises again at once.
  latest(1, "ata", "Current_Pending_Sector", 3, 197);
  rule_evaluate_disk(1, 5);
  rule_evaluate_disk(1, 6);
  EXPECT_EQ(alerts().size(), 1u);
  int64_t raised = scalar("SELECT raised_ts FROM rule_state");

  latest(1, "ata", "Current_Pending_Sector", 4, 197);
  rule_evaluate_disk(1, 7);
  EXPECT_EQ(alerts().size(), 2u);
  EXPECT_EQ(state("R-A2", 1), "raised 4");

  // After 86390 s the rule stays quiet. Ten more seconds reach 86400, and the alert repeats.
  age_rule("R-A2", 1, 86390);
  rule_evaluate_disk(1, 8);
  EXPECT_EQ(alerts().size(), 2u);
  age_rule("R-A2", 1, 10);
  rule_evaluate_disk(1, 9);
  EXPECT_EQ(alerts().size(), 3u);

  // The first raise time is kept.
  db_exec("UPDATE rule_state SET raised_ts=1000");
  latest(1, "ata", "Current_Pending_Sector", 5, 197);
  rule_evaluate_disk(1, 10);
  EXPECT_EQ(alerts().size(), 4u);
  EXPECT_EQ(scalar("SELECT raised_ts FROM rule_state"), 1000);
  EXPECT_GE(raised, 1000);
}

TEST_F(RulesDb, GateRemembersAFallSoTheNextRiseRaises) {
  // A value of 58 raises. 56 stays quiet yet is stored as last_value, so 57 counts as growth
  // against 56, not against 58.
  EXPECT_EQ(rule_raise(1, "R-A7", 1, 58, "a"), 0);
  EXPECT_EQ(rule_raise(1, "R-A7", 1, 56, "b"), 0);
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(state("R-A7", 1), "raised 56");
  rule_raise(1, "R-A7", 1, 57, "c");
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1].message, "c");
}

TEST_F(RulesDb, GateRaisesAgainWhenTheLastRaiseIsStampedInTheFuture) {
  // A push stamp two days in the future is treated as stale, and the next raise fires. That raise
  // sets a current stamp, so the third call is quiet.
  rule_raise(1, "R-A2", 1, 3, "pending");
  // A raise made while the clock ran two days ahead.
  age_rule("R-A2", 1, -2 * 86400);
  rule_raise(1, "R-A2", 1, 3, "pending");
  EXPECT_EQ(alerts().size(), 2u);
  rule_raise(1, "R-A2", 1, 3, "pending");
  EXPECT_EQ(alerts().size(), 2u);
}

TEST_F(RulesDb, GateKeepsNoMemoryOfAnAlertItCouldNotStore) {
  // A null message fails before anything is stored. No rule_state row is left to silence the
  // following call.
  EXPECT_NE(rule_raise(1, "R-A2", 1, 3, nullptr), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM rule_state"), 0);
  rule_raise(1, "R-A2", 1, 3, "pending");
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(RulesDb, AlertsWithoutADiskStoreNull) {
  // Disk id 0 is stored as a NULL disk_id.
  rule_raise(0, "R-A11", 1, 2, "shared");
  EXPECT_EQ(scalar("SELECT count(*) FROM alerts WHERE disk_id IS NULL"), 1);
}

// ---- label ---------------------------------------------------------------

TEST_F(RulesDb, DiskLabel) {
  // These cases cover the label rules. A disk with no bay row gets none, and an empty model
  // becomes "disk". A newest slot of -1 or NULL hides the older bay, and an unknown disk gives
  // "disk ()". The 8-byte buffer keeps 7 characters plus the terminator.
  add_disk(2, "ST4000VN008", "ZDH1", -1);
  add_disk(3, "", "S3", 3);
  add_disk(4, "M", "S4", 1);
  db_exec("INSERT INTO slot_history(disk_id,ts,slot) VALUES(4,5,-1)");  // newest: unknown bay
  add_disk(5, "M5", "S5", -1);
  db_exec("INSERT INTO slot_history(disk_id,ts,slot) VALUES(5,5,NULL)");
  struct {
    int64_t disk;
    const char* label;
  } cases[] = {{1, kLabel}, {2, "ST4000VN008 (ZDH1)"}, {3, "disk (S3, bay 3)"}, {4, "M (S4)"},
               {5, "M5 (S5)"},  {99, "disk ()"}};
  for (const auto& c : cases) {
    char out[200];
    rule_disk_label(c.disk, out, sizeof out);
    EXPECT_STREQ(out, c.label) << c.disk;
  }
  char small[8];
  rule_disk_label(1, small, sizeof small);
  EXPECT_STREQ(small, "WDC WD4");
}

// ---- change-driven rules -----------------------------------------------------

TEST_F(RulesDb, CrcAndTimeoutRulesNeedAChangeInThisPoll) {
  // Each case lacks a rise between the previous poll and poll 5. In the 188 cases, the largest
  // word is 8 on both sides, and bits above 48 are ignored, so 5 stays 5.
  struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> rows;  // (poll, raw) of attribute 199 or 188
    int attr;
  } quiet[] = {
      {"first ever reading", {{5, 3}}, 199},
      {"fall", {{4, 9}, {5, 3}}, 199},
      {"rise in an earlier poll", {{3, 1}, {4, 9}}, 199},
      {"low word rises under a larger one", {{4, (int64_t{8} << 32) | 1}, {5, (int64_t{8} << 32) | 6}}, 188},
      {"high bits beyond 48 do not count", {{4, 5}, {5, (int64_t{7} << 48) | 5}}, 188},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    db_exec("DELETE FROM readings");
    for (const auto& r : c.rows) reading(1, r.first, c.attr, r.second);
    rule_evaluate_disk(1, 5);
    EXPECT_EQ(alerts().size(), 0u);
  }

  int64_t newest = -1, previous = -1;
  db_exec("DELETE FROM readings");
  reading(1, 4, 199, 1);
  // A poll-5 row without a raw value. rule_ata_last_two still returns 0, and newest comes back as
  // -1.
  db_exec("INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name) VALUES(1,5,1,'ata',199,'x')");
  EXPECT_EQ(rule_ata_last_two(1, 5, 199, &newest, &previous), 0);
  EXPECT_EQ(newest, -1);
}

// ---- shared controller -----------------------------------------------------

TEST_F(RulesDb, SharedPathCountsSdDisksBehindOneController) {
  // Controller c1 has disks 4 and 3 rising within the day; disk 5's rise is three days old and
  // does not count. Controller c2 has only sdf: nvme0n1 is not an sd device and sdg has disk id 0.
  // sdh has no controller. So c1 alone reaches 2 disks, and the alert goes to disk 3 with devices
  // in entry order.
  const char* c1 = "0000:03:00.0";
  const char* c2 = "0000:04:00.0";
  for (int64_t id = 2; id <= 7; ++id) add_disk(id, "M", ("S" + std::to_string(id)).c_str(), -1);
  // Rises within the day on 2, 3, 4, 6, 7; disk 5 rose three days ago.
  for (int64_t id : {2, 3, 4, 6, 7}) {
    reading(id, 1, 199, 0);
    reading(id, 2, 199, 4);
  }
  int64_t old = util_now_s() - 3 * 86400;
  reading(5, 1, 199, 0, old);
  reading(5, 2, 199, 4, old);

  dmesg_entry es[] = {sd_entry(4, "sdc", c1), sd_entry(5, "sdd", c1), sd_entry(3, "sde", c1),
                      sd_entry(6, "sdf", c2), sd_entry(2, "nvme0n1", c2), sd_entry(0, "sdg", c2),
                      sd_entry(7, "sdh", "")};
  rule_shared_path_crc(es, 7);
  std::vector<alert> got = alerts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].disk_id, 3);
  EXPECT_EQ(got[0].rule_id, "R-A11");
  EXPECT_EQ(got[0].message,
            "[Platewick] UDMA CRC errors (199) rose on 2 disks behind controller 0000:03:00.0 within 24 h (sdc, sde): "
            "check the shared path (backplane, HBA, cables)");
  EXPECT_EQ(state("R-A11", 3), "raised 2");

  // The same condition repeated within the day stays quiet through the gate.
  rule_shared_path_crc(es, 7);
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(RulesDb, SharedPathListKeepsToItsWidth) {
  std::vector<dmesg_entry> es;
  for (int64_t id = 10; id < 40; ++id) {
    char dev[32];
    // Device names such as "sdxxxxxxxx10" are 12 characters long. Listing all 30 would take about
    // 418 characters, so the list in the message has to be cut while the count still says 30.
    std::snprintf(dev, sizeof dev, "sd%s%lld", std::string(8, 'x').c_str(), static_cast<long long>(id));
    add_disk(id, "M", dev, -1);
    reading(id, 1, 199, 0);
    reading(id, 2, 199, 1);
    es.push_back(sd_entry(id, dev, "0000:03:00.0"));
  }
  rule_shared_path_crc(es.data(), static_cast<int>(es.size()));
  std::vector<alert> got = alerts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].disk_id, 10);
  EXPECT_NE(got[0].message.find("rose on 30 disks"), std::string::npos);
  EXPECT_LT(got[0].message.size(), 320u);
  EXPECT_EQ(state("R-A11", 10), "raised 30");
}

}  // namespace
