// forget, prune and status against a temporary database.
#include "collector/maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/commands.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::count;
using rz_test::temp_dir;

// Each test gets a fresh database file in its own temporary directory, opened in SetUp and closed
// in TearDown.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { open_at(dir_ / "platewick.db"); }
  void TearDown() override { db_close(); }

  // The current handle is closed first, so a test can call this to swap the SetUp database for
  // another path. The path is copied into the global g_db_path before db_open(1) runs. An ASSERT
  // here only returns from this helper, not from the calling test.
  void open_at(const std::string& path) {
    db_close();
    util_strlcpy(g_db_path, sizeof g_db_path, path.c_str());
    ASSERT_EQ(db_open(1), 0);
  }
  // The failing statement is attached to the assertion message, so a broken insert names itself.
  static void exec(const std::string& sql) { ASSERT_EQ(db_exec(sql.c_str()), 0) << sql; }

  // A disk with one row in every table forget empties, plus a probe row.
  static void add_disk(int id, const char* serial) {
    // The serial is spliced between single quotes as a plain literal, so the serials used here are
    // simple strings.
    std::string i = std::to_string(id);
    exec("INSERT INTO disks(disk_id,serial,first_seen_ts,last_seen_ts) VALUES(" + i + ",'" + serial + "',1,1)");
    exec("INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name,value_raw) VALUES(" + i +
         ",1,1,'ata',5,'Reallocated_Sector_Ct',0)");
    exec("INSERT INTO readings_latest(disk_id,ns,attr_name,attr_id,value_raw,ts) VALUES(" + i +
         ",'ata','Reallocated_Sector_Ct',5,0,1)");
    exec("INSERT INTO events(ts,disk_id,type,detail) VALUES(1," + i + ",'appear','')");
    exec("INSERT INTO slot_history(disk_id,ts,slot) VALUES(" + i + ",1,3)");
    exec("INSERT INTO alerts(created_ts,disk_id,severity,message) VALUES(1," + i + ",1,'x')");
    exec("INSERT INTO rule_state(rule_id,disk_id,state) VALUES('R-A1'," + i + ",'raised')");
    exec("INSERT INTO probes(disk_id,serial,mode,status,started_ts) VALUES(" + i + ",'" + serial +
         "','quick','done',1)");
  }
  // Sums the rows for one disk_id across the seven tables that add_disk fills, leaving out probes.
  // A disk added once gives 7, and a fully forgotten disk gives 0.
  static int64_t traces(int id) {
    std::string w = " WHERE disk_id=" + std::to_string(id);
    int64_t n = 0;
    for (const char* t : {"disks", "readings", "readings_latest", "events", "slot_history", "alerts", "rule_state"}) {
      n += count(std::string("SELECT COUNT(*) FROM ") + t + w);
    }
    return n;
  }

  temp_dir dir_;
};

// The serial is matched without regard to case: "wd-abc123" removes disk 1, stored as "WD-ABC123".
// Disk 2 keeps all 7 rows, and disk 1's probe row survives.
TEST_F(MaintenanceTest, ForgetRemovesEveryTraceButProbes) {
  add_disk(1, "WD-ABC123");
  add_disk(2, "OTHER1");
  EXPECT_EQ(cmd_forget("wd-abc123"), 0);
  EXPECT_EQ(traces(1), 0);
  EXPECT_EQ(traces(2), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM probes WHERE disk_id=1"), 1);
}

// A null or empty serial returns 2, and an unknown serial returns 1. In each case disk 1 keeps all
// 7 rows.
TEST_F(MaintenanceTest, ForgetAnswersForMissingAndUnknownSerials) {
  add_disk(1, "WD-ABC123");
  EXPECT_EQ(cmd_forget(nullptr), 2);
  EXPECT_EQ(cmd_forget(""), 2);
  EXPECT_EQ(cmd_forget("NOPE"), 1);
  EXPECT_EQ(traces(1), 7);
}

TEST_F(MaintenanceTest, ForgetRemovesEveryRowOfTheSerial) {
  // One serial under many WWNs (a drive moved between bridges): no row is left
  // behind, however many there are.
  constexpr int kRows = 20;
  for (int id = 1; id <= kRows; ++id) add_disk(id, "DUP1");
  add_disk(kRows + 1, "OTHER1");
  EXPECT_EQ(cmd_forget("dup1"), 0);
  for (int id = 1; id <= kRows; ++id) EXPECT_EQ(traces(id), 0) << "disk " << id;
  EXPECT_EQ(traces(kRows + 1), 7);
}

// The trigger makes any delete from slot_history abort. forget returns 1, and every table still
// holds its row. So no partial delete is left, whichever table forget clears first.
TEST_F(MaintenanceTest, ForgetWithAFailingDeleteChangesNothing) {
  add_disk(1, "WD-ABC123");
  exec("CREATE TRIGGER no_slot_delete BEFORE DELETE ON slot_history BEGIN SELECT RAISE(ABORT,'kept'); END");
  EXPECT_EQ(cmd_forget("WD-ABC123"), 1);
  EXPECT_EQ(traces(1), 7);
}

// The second connection takes the write lock with BEGIN IMMEDIATE. The 50 ms busy timeout on g_db
// makes forget fail quickly instead of waiting, and it returns 1. The other connection is released
// before the counts are checked.
TEST_F(MaintenanceTest, ForgetWhileAnotherWriterHoldsTheDatabaseChangesNothing) {
  add_disk(1, "WD-ABC123");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(g_db_path, &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(g_db, 50);
  EXPECT_EQ(cmd_forget("WD-ABC123"), 1);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(traces(1), 7);
}

// The three lines are 100 s past the keep limit, 100 s inside it, and 5 s old. Only the first is
// deleted, leaving 2. The stamp must fall between the start time and 5 s later, which allows for a
// slow run.
TEST_F(MaintenanceTest, PruneDeletesLinesOlderThanThirtyDays) {
  int64_t now = util_now_s();
  for (int64_t age : {MAINT_DMESG_KEEP_S + 100, MAINT_DMESG_KEEP_S - 100, int64_t{5}}) {
    exec("INSERT INTO dmesg_lines(boot_id,wall_ts,line) VALUES('b'," + std::to_string(now - age) + ",'l')");
  }
  EXPECT_EQ(cmd_prune(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmesg_lines"), 2);
  int64_t stamp = db_meta_get_int64("last_prune_ts", 0);
  EXPECT_GE(stamp, now);
  EXPECT_LE(stamp, now + 5);
}

// The stamp is preset to 42 and the trigger makes the delete fail. prune returns 1 and leaves the
// stamp at 42, so a failed run is not recorded as a prune.
TEST_F(MaintenanceTest, FailedPruneKeepsItsStampAndSaysSo) {
  db_meta_set_int64("last_prune_ts", 42);
  exec("CREATE TRIGGER no_dmesg_delete BEFORE DELETE ON dmesg_lines BEGIN SELECT RAISE(ABORT,'kept'); END");
  exec("INSERT INTO dmesg_lines(boot_id,wall_ts,line) VALUES('b',1,'l')");
  EXPECT_EQ(cmd_prune(), 1);
  EXPECT_EQ(db_meta_get_int64("last_prune_ts", 0), 42);
}

TEST_F(MaintenanceTest, StatusOfAnEmptyStore) {
  open_at(dir_ / "we\"ird\\dir.db");
  testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_status(), 0);
  std::string expected = "{\"collector\":\"ok\",\"db\":\"" + dir_.path() +
                         "/we\\\"ird\\\\dir.db\",\"version\":\"1.0\",\"counts\":{\"disks\":0,\"polls\":0,"
                         "\"readings\":0,\"events\":0,\"alerts\":0,\"unpushed\":0},\"last_poll\":0}\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Alerts 1 to 3 are marked pushed, so 2 of the 5 count as unpushed. last_poll reports 1800000000,
// the newer of the two polls.
TEST_F(MaintenanceTest, StatusCountsAndLastPoll) {
  for (int i = 0; i < 5; i++) db_alert_add(0, "R-A1", 1, "m");
  exec("UPDATE alerts SET pushed_ts=1 WHERE alert_id<=3");
  exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('manual',0,1700000000)");
  exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('manual',0,1800000000)");
  testing::internal::CaptureStdout();
  cmd_status();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"counts\":{\"disks\":0,\"polls\":2,\"readings\":0,\"events\":0,\"alerts\":5,\"unpushed\":2}"
                     ",\"last_poll\":1800000000}\n"),
            std::string::npos)
      << out;
}

}  // namespace
