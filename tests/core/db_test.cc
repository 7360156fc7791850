// Database store against a temporary file: schema and pragmas, meta keys,
// event and alert rows, the disk lookup, statements and transactions.
#include "core/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::temp_dir;

// Each test gets its own temporary directory and a store file inside it. SetUp only sets the path
// and never opens the store, so every test picks create mode (1) or plain mode (0) itself.
// TearDown calls db_close even when the test already closed the store or never opened it.
class DbTest : public ::testing::Test {
 protected:
  // g_db_path is a fixed-size global buffer, so the path is copied into it with a bounded copy
  // rather than kept as a pointer into dir_.
  void SetUp() override { util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str()); }
  void TearDown() override { db_close(); }

  // Runs a query on g_db that yields one integer.
  static int64_t int_of(const char* sql) {
    // Returns -999 when the query yields no row, so a missing row fails an equality check instead
    // of passing as 0.
    db_stmt st(sql);
    EXPECT_TRUE(st.ok()) << sql;
    return st.row() ? st.col_int64(0) : -999;
  }
  static std::string text_of(const char* sql) {
    db_stmt st(sql);
    EXPECT_TRUE(st.ok()) << sql;
    return st.row() ? (st.col_null(0) ? "<null>" : st.col_text(0)) : "<none>";
  }

  // The directory is built with the fixture, before SetUp reads its path.
  temp_dir dir_;
};

TEST_F(DbTest, CreateModeBuildsTheWholeSchema) {
  // Taken before the open, so schema_created_ts must fall between this and the time read after it.
  const int64_t before = util_now_s();
  ASSERT_EQ(db_open(1), 0);
  ASSERT_NE(g_db, nullptr);

  std::vector<std::string> tables;
  {
    // The braces end this statement's lifetime before the later queries run on the same
    // connection.
    db_stmt st("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (st.row()) tables.emplace_back(st.col_text(0));
  }
  // The query sorts by name, so the table list must be written in the same alphabetical order.
  const std::vector<std::string> want_tables = {"alerts", "disks", "dmesg_detections", "dmesg_lines",
                                                "events", "meta", "polls", "probes", "readings",
                                                "readings_latest", "rule_state", "slot_history"};
  EXPECT_EQ(tables, want_tables);

  for (const char* index : {"disks_serial", "disks_wwn", "slot_hist_disk", "polls_hourly_slot", "readings_lookup",
                            "readings_poll", "events_disk", "events_ts", "dmesg_wall", "alerts_unpushed",
                            "probes_serial"}) {
    // Counting by exact name gives 1 only if that index exists, and 0 otherwise.
    db_stmt st("SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?");
    st.bind(1, index);
    ASSERT_TRUE(st.row());
    EXPECT_EQ(st.col_int(0), 1) << index;
  }

  EXPECT_EQ(int_of("PRAGMA user_version"), 1);
  // In SQLite, auto_vacuum 2 is incremental mode and synchronous 2 is FULL.
  EXPECT_EQ(int_of("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(int_of("PRAGMA synchronous"), 2);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key='version'"), "1.0");
  const int64_t created = db_meta_get_int64("schema_created_ts", 0);
  EXPECT_GE(created, before);
  EXPECT_LE(created, util_now_s());
  // A fresh store holds exactly two meta keys: version and schema_created_ts.
  EXPECT_EQ(int_of("SELECT count(*) FROM meta"), 2);

  // The hourly slot is unique, other kinds are not.
  ASSERT_EQ(db_exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('hourly',3600,1)"), 0);
  // A 'manual' poll in the same slot is accepted, so uniqueness covers hourly rows only, not the
  // slot on its own.
  ASSERT_EQ(db_exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('manual',3600,1)"), 0);
  // db_exec reports the constraint failure on stderr, so it is captured here and thrown away to
  // keep the test output quiet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('hourly',3600,2)"), -1);
  testing::internal::GetCapturedStderr();
}

// On a reopen, the creation time and unrelated keys such as boot_id are kept, while version is
// written back to "1.0" whatever value was stored.
TEST_F(DbTest, SecondOpenKeepsCreationTimeAndRewritesVersion) {
  ASSERT_EQ(db_open(1), 0);
  ASSERT_EQ(db_meta_set("schema_created_ts", "12345"), 0);
  ASSERT_EQ(db_meta_set("version", "0.9"), 0);
  ASSERT_EQ(db_meta_set("boot_id", "keep-me"), 0);
  db_close();

  ASSERT_EQ(db_open(1), 0);
  EXPECT_EQ(db_meta_get_int64("schema_created_ts", 0), 12345);
  char buf[16];
  db_meta_get_text("version", buf, sizeof buf);
  EXPECT_STREQ(buf, "1.0");
  db_meta_get_text("boot_id", buf, sizeof buf);
  EXPECT_STREQ(buf, "keep-me");
}

// A poll holds its write transaction for minutes while smartctl runs; opening
// the existing store meanwhile (status, a second tick) must not need the write
// lock, or it would wait out the busy time-out and fail.
TEST_F(DbTest, OpeningAnExistingStoreDoesNotWaitForAWriter) {
  // The first open only creates the file, so that the timed open below finds an existing store.
  ASSERT_EQ(db_open(1), 0);
  db_close();

  // A second, independent connection takes the write lock with BEGIN IMMEDIATE and holds it with
  // an uncommitted insert until the ROLLBACK below.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(g_db_path, &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO meta VALUES('held','1')", nullptr, nullptr, nullptr),
            SQLITE_OK);

  // Two seconds is the bound an open must stay under while the other connection still holds the
  // lock.
  const double start = util_now_ms();
  EXPECT_EQ(db_open(1), 0);
  EXPECT_LT(util_now_ms() - start, 2000.0);
  // The schema written by the first open is still readable through the new connection.
  EXPECT_EQ(int_of("PRAGMA auto_vacuum"), 2);
  db_close();

  // Rolling back releases the lock, so the uncommitted 'held' row never reaches the file.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

TEST_F(DbTest, UserVersionOnlyRaisedFromZero) {
  struct row { int stored; int64_t after; };
  // Each case reuses the same file. 5 survives a reopen unchanged, while 0 and -3 both come back
  // as 1.
  for (const row& r : {row{5, 5}, row{0, 1}, row{-3, 1}}) {
    ASSERT_EQ(db_open(1), 0);
    ASSERT_EQ(db_exec(("PRAGMA user_version=" + std::to_string(r.stored)).c_str()), 0);
    db_close();
    ASSERT_EQ(db_open(1), 0);
    EXPECT_EQ(int_of("PRAGMA user_version"), r.after) << r.stored;
    db_close();
  }
}

TEST_F(DbTest, PlainModeNeedsAnExistingFile) {
  testing::internal::CaptureStderr();
  // Mode 0 must not create the file: the open fails, logs one timestamped line naming the path,
  // and leaves nothing on disk.
  EXPECT_EQ(db_open(0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::regex line("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] cannot open db (.*): (.+)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, line)) << err;
  EXPECT_EQ(m[1].str(), g_db_path);
  EXPECT_FALSE(std::filesystem::exists(g_db_path));
  // Closing after a failed open must be harmless.
  db_close();

  // Once create mode has made the file, plain mode opens it and finds the schema.
  ASSERT_EQ(db_open(1), 0);
  db_close();
  ASSERT_EQ(db_open(0), 0);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key='version'"), "1.0");
}

TEST_F(DbTest, CreateModeFailsWhereNoFileCanBe) {
  // Create mode cannot make missing parent directories, so this path cannot be opened.
  util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "no/such/dir/platewick.db").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_open(1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the prefix and path are matched, because the error text after the colon comes from the
  // system.
  EXPECT_NE(err.find("] cannot open db " + (dir_ / "no/such/dir/platewick.db") + ": "), std::string::npos) << err;
}

TEST_F(DbTest, ExecLogsSqlErrors) {
  ASSERT_EQ(db_open(1), 0);
  testing::internal::CaptureStderr();
  // A bad statement returns -1 and logs one timestamped "SQL error" line that carries SQLite's
  // message.
  EXPECT_EQ(db_exec("SELEKT 1"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("^\\[[0-9: -]{19}\\] SQL error: .*syntax error.*\n$"))) << err;
  // Several statements in one call all run: both inserts land, so the sum is 1+2=3.
  EXPECT_EQ(db_exec("CREATE TABLE t(x); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"), 0);
  EXPECT_EQ(int_of("SELECT sum(x) FROM t"), 3);
}

TEST_F(DbTest, MetaIntegerAndTextReads) {
  ASSERT_EQ(db_open(1), 0);
  ASSERT_EQ(db_exec("INSERT INTO meta(key,value) VALUES('n',NULL)"), 0);
  struct row { const char* value; int64_t want; };
  // Reads take the leading integer of the text: "1.0" gives 1, "12abc" gives 12, and "abc" or ""
  // give 0. The -5 default is never used while the key exists.
  const row rows[] = {
      {"abc", 0}, {"1.0", 1}, {"42", 42}, {"-7", -7}, {"9223372036854775807", INT64_MAX},
      {"1700000000123", 1700000000123}, {"12abc", 12}, {"", 0},
  };
  for (const row& r : rows) {
    ASSERT_EQ(db_meta_set("k", r.value), 0);
    EXPECT_EQ(db_meta_get_int64("k", -5), r.want) << r.value;
  }
  EXPECT_EQ(db_meta_get_int64("missing", -5), -5);
  // A present key whose value is NULL reads as 0, not as the default.
  EXPECT_EQ(db_meta_get_int64("n", -5), 0);

  // The integer is stored as text, and INT64_MIN round-trips through that text exactly.
  ASSERT_EQ(db_meta_set_int64("t", INT64_MIN), 0);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key='t'"), "-9223372036854775808");
  EXPECT_EQ(text_of("SELECT typeof(value) FROM meta WHERE key='t'"), "text");
  EXPECT_EQ(db_meta_get_int64("t", 0), INT64_MIN);

  char buf[6];
  // The buffer is filled with '#' so a missing terminator would show. With 6 bytes, "abcdefghij"
  // comes back as five characters plus NUL.
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(db_meta_set("long", "abcdefghij"), 0);
  EXPECT_EQ(db_meta_get_text("long", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abcde");
  std::strcpy(buf, "old");
  // A missing key and a NULL value both clear the buffer to "" and still return 0.
  EXPECT_EQ(db_meta_get_text("missing", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "old");
  EXPECT_EQ(db_meta_get_text("n", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(DbTest, EventRows) {
  ASSERT_EQ(db_open(1), 0);
  const int64_t now = util_now_s();
  // Disk id 0 and poll id -3 are both stored as NULL, and a null detail becomes an empty string
  // rather than NULL.
  ASSERT_EQ(db_event_add(0, -3, "appear", nullptr), 0);
  ASSERT_EQ(db_event_add(7, 9, "probe_done", "{\"probe_id\":1}"), 0);
  {
    db_stmt st("SELECT ts,disk_id,poll_id,type,detail FROM events ORDER BY event_id");
    ASSERT_TRUE(st.row());
    // The timestamp comes from the clock at insert time, so up to two seconds of drift is allowed.
    EXPECT_LE(std::llabs(st.col_int64(0) - now), 2);
    EXPECT_TRUE(st.col_null(1));
    EXPECT_TRUE(st.col_null(2));
    EXPECT_STREQ(st.col_text(3), "appear");
    EXPECT_FALSE(st.col_null(4));
    EXPECT_STREQ(st.col_text(4), "");
    ASSERT_TRUE(st.row());
    EXPECT_EQ(st.col_int64(1), 7);
    EXPECT_EQ(st.col_int64(2), 9);
    EXPECT_STREQ(st.col_text(4), "{\"probe_id\":1}");
  }
  // A null type is refused, and no third row is written.
  EXPECT_NE(db_event_add(1, 1, nullptr, "x"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM events"), 2);
}

TEST_F(DbTest, AlertRows) {
  ASSERT_EQ(db_open(1), 0);
  // A negative disk id and a null rule id become NULL. The source column is filled with
  // "collector", and both push columns start NULL.
  ASSERT_EQ(db_alert_add(-1, nullptr, 2, "[Platewick] Disk 1: gone"), 0);
  ASSERT_EQ(db_alert_add(4, "R-A1", 1, "[Platewick] Disk 4: reallocated"), 0);
  {
    db_stmt st("SELECT disk_id,rule_id,severity,source,message,pushed_ts,push_rc FROM alerts ORDER BY alert_id");
    ASSERT_TRUE(st.row());
    EXPECT_TRUE(st.col_null(0));
    EXPECT_TRUE(st.col_null(1));
    EXPECT_EQ(st.col_int(2), 2);
    EXPECT_STREQ(st.col_text(3), "collector");
    EXPECT_STREQ(st.col_text(4), "[Platewick] Disk 1: gone");
    EXPECT_TRUE(st.col_null(5));
    EXPECT_TRUE(st.col_null(6));
    ASSERT_TRUE(st.row());
    EXPECT_EQ(st.col_int64(0), 4);
    EXPECT_STREQ(st.col_text(1), "R-A1");
  }
  // A null message is refused, leaving two rows.
  EXPECT_NE(db_alert_add(4, "R-A1", 1, nullptr), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM alerts"), 2);
}

TEST_F(DbTest, FindDiskBySerialThenWwn) {
  ASSERT_EQ(db_open(1), 0);
  ASSERT_EQ(db_exec("INSERT INTO disks(disk_id,serial,wwn,first_seen_ts,last_seen_ts) VALUES"
                    "(1,'WD-ABC','5000C500AAAA0001',1,100),"
                    "(2,'wd-abc','5000c500aaaa0002',1,300),"   // same serial, seen later
                    "(3,'ZZ9','5000C500AAAA0003',1,50),"
                    "(4,'OLD','5000c500aaaa0003',1,40),"
                    "(5,'NOWWN',NULL,1,10)"),
            0);
  struct row { const char* serial; const char* wwn; int64_t want; };
  // A serial match decides first and ignores case, and among several matches the row with the
  // highest last_seen_ts wins. For "wd-abc", disks 1 (seen 100) and 2 (seen 300) match, so the
  // answer is 2. Only when no serial matches does the WWN decide, again ignoring case. There,
  // disks 3 (seen 50) and 4 (seen 40) share a WWN, so 3 wins. An empty or null value counts as
  // absent, and 0 means not found.
  const row rows[] = {
      {"wd-abc", nullptr, 2},
      {"WD-ABC", "5000C500AAAA0003", 2},  // the serial decides when it matches
      {"zz9", "", 3},
      {"nope", "5000C500AAAA0001", 1},    // no serial match: the WWN decides
      {"nope", "5000C500AAAA0003", 3},    // newest of two equal WWNs
      {nullptr, "5000C500aaaa0002", 2},
      {"", "5000c500aaaa0001", 1},
      {"nope", "nope", 0},
      {"", "", 0},
      {nullptr, nullptr, 0},
      {"WD-AB", nullptr, 0},              // whole values only
      {"WD-ABC%", nullptr, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(db_find_disk_id(r.serial, r.wwn), r.want)
        << (r.serial ? r.serial : "(null)") << " / " << (r.wwn ? r.wwn : "(null)");
  }
}

TEST_F(DbTest, StatementAndTransactionOwners) {
  ASSERT_EQ(db_open(1), 0);
  {
    // A statement that fails to prepare reports ok() false and a non-zero rc(), and row() returns
    // false instead of stepping.
    db_stmt bad("SELECT nope FROM nowhere");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.rc(), 0);
    EXPECT_FALSE(bad.row());
  }
  {
    // The transaction object goes out of scope without commit(), so the write inside it is undone
    // and the key stays missing.
    db_txn txn;
    ASSERT_EQ(txn.begin(), 0);
    ASSERT_EQ(db_meta_set("in_txn", "1"), 0);
  }  // rolled back
  EXPECT_EQ(db_meta_get_int64("in_txn", -1), -1);
  {
    db_txn txn;
    ASSERT_EQ(txn.begin(), 0);
    ASSERT_EQ(db_meta_set("in_txn", "2"), 0);
    // After a successful commit the object is no longer active, so leaving the scope has nothing
    // to roll back.
    ASSERT_EQ(txn.commit(), 0);
    EXPECT_FALSE(txn.active());
  }
  EXPECT_EQ(db_meta_get_int64("in_txn", -1), 2);

  db_stmt ins("INSERT INTO meta(key,value) VALUES(?,?)");
  ASSERT_TRUE(ins.ok());
  // bind returns the statement, so calls chain. The cast picks the text overload, and a null text
  // binds SQL NULL.
  EXPECT_EQ(ins.bind(1, "nullval").bind(2, static_cast<const char*>(nullptr)).run(), 0);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key='nullval'"), "<null>");
  // reset makes the prepared insert reusable. Running it again with the same key fails on the
  // primary key.
  ins.reset();
  EXPECT_NE(ins.bind(1, "nullval").bind(2, "dup").run(), 0);  // primary key clash
}

}  // namespace
