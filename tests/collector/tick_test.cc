// Tick scheduling pieces that need no disks: the slot, the lock, the
// adaptive trigger and a poll that cannot get its transaction.
#include "collector/tick.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "core/commands.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::temp_dir;

TEST(TickSlot, StartOfTheClockHour) {
  struct {
    int64_t t, slot;
  } cases[] = {{0, 0}, {3599, 0}, {3600, 3600}, {1700000000, 1699999200}, {4102444799, 4102441200}};
  for (const auto& c : cases) EXPECT_EQ(tick_slot(c.t), c.slot) << c.t;
}

TEST(TickLock, OneHolderAtATime) {
  temp_dir dir;
  util_strlcpy(g_var_dir, sizeof g_var_dir, dir.path().c_str());
  // 0 means the lock is held and its descriptor sits in g_tick_lock_fd.
  ASSERT_EQ(tick_lock(), 0);
  int held = g_tick_lock_fd;
  ASSERT_GE(held, 0);

  // A second open file description conflicts just like another process.
  EXPECT_EQ(tick_lock(), 1);
  EXPECT_EQ(g_tick_lock_fd, -1);

  // The refused attempt set the global to -1, so the held descriptor is put back before
  // tick_unlock can release it.
  g_tick_lock_fd = held;
  tick_unlock();
  EXPECT_EQ(g_tick_lock_fd, -1);
  EXPECT_EQ(tick_lock(), 0);
  tick_unlock();

  util_strlcpy(g_var_dir, sizeof g_var_dir, (dir / "missing/dir").c_str());
  // A var directory that does not exist gives -1 and leaves no descriptor.
  EXPECT_EQ(tick_lock(), -1);
  EXPECT_EQ(g_tick_lock_fd, -1);
}

class TickDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str());
    // Each test gets a fresh database file in its own temp dir.
    ASSERT_EQ(db_open(1), 0);
  }
  void TearDown() override { db_close(); }

  // Writes one row to the history table and upserts readings_latest, so the latest row holds
  // whatever was written last for that disk and attribute.
  static void reading(int64_t disk, int attr, int64_t ts, int64_t raw) {
    db_stmt st("INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name,value_raw) VALUES(?,1,?,'ata',?,?,?)");
    std::string name = "attr" + std::to_string(attr);
    st.bind(1, disk).bind(2, ts).bind_int(3, attr).bind(4, name.c_str()).bind(5, raw).run();
    db_stmt latest(
        "INSERT OR REPLACE INTO readings_latest(disk_id,ns,attr_name,attr_id,value_raw,ts) VALUES(?,'ata',?,?,?,?)");
    latest.bind(1, disk).bind(2, name.c_str()).bind_int(3, attr).bind(4, raw).bind(5, ts).run();
  }

  temp_dir dir_;
  const int64_t now_ = 1800000000;
};

TEST_F(TickDbTest, AdaptiveTriggerOnCountersThatRose) {
  struct {
    int attr;
    int64_t old_raw, new_raw;
    int want;
  } cases[] = {{197, 0, 1, 1}, {5, 8, 9, 1}, {198, 3, 3, 0}, {187, 4, 2, 0}, {199, 0, 50, 0}, {9, 1, 2, 0}};
  for (const auto& c : cases) {
    // Both tables are emptied so each case stands alone.
    db_exec("DELETE FROM readings; DELETE FROM readings_latest");
    // The old value sits 60 s before the window starts and the new one 100 s ago.
    reading(1, c.attr, now_ - TICK_ADAPTIVE_WINDOW_S - 60, c.old_raw);
    reading(1, c.attr, now_ - 100, c.new_raw);
    EXPECT_EQ(tick_adaptive_trigger(now_), c.want) << "attr " << c.attr;
  }
}

TEST_F(TickDbTest, AdaptiveTriggerNeedsAValueFromBeforeTheWindow) {
  // 7200 s ago is still inside the window, so disk 1 has no value from before it and its rise is
  // not seen.
  reading(1, 197, now_ - 7200, 0);
  reading(1, 197, now_ - 100, 5);
  EXPECT_EQ(tick_adaptive_trigger(now_), 0);
  reading(2, 197, now_ - TICK_ADAPTIVE_WINDOW_S, 0);  // exactly at the edge counts
  reading(2, 197, now_ - 100, 1);
  EXPECT_EQ(tick_adaptive_trigger(now_), 1);
}

TEST_F(TickDbTest, AdaptiveTriggerOnARecentFailedRead) {
  db_exec("INSERT INTO events(ts,type,detail) VALUES(1799985000,'smart_error','')");  // 15000 s ago
  EXPECT_EQ(tick_adaptive_trigger(now_), 0);
  db_exec("INSERT INTO events(ts,type,detail) VALUES(1799990000,'smart_error','')");
  // An error 10000 s ago is recent enough, while one 15000 s ago was not.
  EXPECT_EQ(tick_adaptive_trigger(now_), 1);
}

TEST_F(TickDbTest, PollWithoutItsTransactionWritesNothing) {
  sqlite3* other = nullptr;
  // A second connection takes and holds the write lock, and the 50 ms busy timeout makes the poll
  // give up quickly instead of waiting.
  ASSERT_EQ(sqlite3_open(g_db_path, &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(g_db, 50);
  EXPECT_EQ(tick_run_poll("manual", tick_slot(now_), 1, nullptr), -1);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The failed poll leaves no polls row behind.
  db_stmt st("SELECT COUNT(*) FROM polls");
  ASSERT_TRUE(st.row());
  EXPECT_EQ(st.col_int64(0), 0);
}

TEST_F(TickDbTest, PollWhoseRowCannotBeWrittenFails) {
  // A full store refuses the polls row just like this trigger: that is no
  // hourly poll of the slot already done, and no manual poll that ran.
  db_exec("CREATE TRIGGER no_polls BEFORE INSERT ON polls BEGIN SELECT RAISE(ABORT,'store full'); END");
  for (const char* kind : {"hourly", "manual"}) {
    ASSERT_EQ(db_exec("BEGIN IMMEDIATE"), 0);
    // tick_poll runs inside a transaction the test opens and then rolls back; tick_run_poll is
    // then called on its own.
    EXPECT_EQ(tick_poll(kind, tick_slot(now_), 1, nullptr), -1) << kind;
    db_exec("ROLLBACK");
    EXPECT_EQ(tick_run_poll(kind, tick_slot(now_), 1, nullptr), -1) << kind;
  }
  // Neither attempt may leave an event or a last_tick_ts behind.
  db_stmt st("SELECT (SELECT COUNT(*) FROM events)+(SELECT COUNT(*) FROM meta WHERE key='last_tick_ts')");
  ASSERT_TRUE(st.row());
  EXPECT_EQ(st.col_int64(0), 0);
}

}  // namespace
