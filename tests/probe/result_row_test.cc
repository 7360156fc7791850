/*
 * Tests probe_db_record, which stores one finished test as a row of the `probes` table in the
 * SQLite file at g_db_path and adds a probe_done event, returning the new probe_id or 0. SetUp
 * points g_db_path into a fresh temp directory. raw_sql can lay down an older or stricter schema
 * on a connection of its own before the call. After the call g_db is expected to be null, so each
 * test reopens the store with db_open(0) and inspects it through count and text_of.
 * probe_db_record_error keeps the reason for the last 0 and is emptied by a success.
 */
#include "probe/result_row.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/db.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::count;
using rz_test::text_of;

class result_row : public ::testing::Test {
 protected:
  // dir_ is built before SetUp runs, so every test writes to its own platewick.db. TearDown closes
  // whatever db_open left open.
  void SetUp() override { util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str()); }
  void TearDown() override { db_close(); }

  // Runs SQL on a connection of its own (the store's schema is not made).
  void raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    // Opening a missing path makes SQLite create an empty file, so the store later meets an
    // existing database that lacks its own schema.
    ASSERT_EQ(sqlite3_open(g_db_path, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  // A database from before the `probes` table, holding the given disk rows.
  void older_database(const std::string& disk_rows) {
    // Only disks and events exist and user_version stays 0, so the record call has to add `probes`
    // and its index to an existing store.
    raw_sql("CREATE TABLE disks(disk_id INTEGER PRIMARY KEY,serial TEXT NOT NULL,wwn TEXT,last_seen_ts INTEGER);"
            "CREATE TABLE events(event_id INTEGER PRIMARY KEY,ts INTEGER NOT NULL,disk_id INTEGER,poll_id INTEGER,"
            "type TEXT NOT NULL,detail TEXT);" +
            disk_rows);
  }

  rz_test::temp_dir dir_;
};

TEST_F(result_row, MissingDatabaseIsCreatedWithTheWholeSchema) {
  // The empty wwn is stored as NULL, and with no disks row disk_id stays NULL too.
  const int64_t id = probe_db_record("ZA1B2C3D", "", "quick", "done", "good", 100, 200, "{\"v\":1}");
  EXPECT_EQ(id, 1);
  // Null here shows the call opened and closed a connection of its own rather than leaving one
  // open.
  EXPECT_EQ(g_db, nullptr);

  ASSERT_EQ(db_open(0), 0);
  for (const char* table : {"meta", "disks", "polls", "readings", "events", "alerts", "probes", "rule_state"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
              1)
        << table;
  }
  EXPECT_EQ(count("PRAGMA user_version"), 1);
  // ifnull makes the NULL columns visible inside the single concatenated string.
  EXPECT_EQ(text_of("SELECT serial||'|'||ifnull(wwn,'NULL')||'|'||mode||'|'||status||'|'||verdict||'|'||started_ts"
                    "||'|'||finished_ts||'|'||result_json||'|'||ifnull(disk_id,'NULL') FROM probes"),
            "ZA1B2C3D|NULL|quick|done|good|100|200|{\"v\":1}|NULL");
  EXPECT_EQ(text_of("SELECT detail FROM events WHERE type='probe_done'"),
            "{\"probe_id\":1,\"serial\":\"ZA1B2C3D\",\"mode\":\"quick\",\"status\":\"done\",\"verdict\":\"good\"}");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='probe_done' AND disk_id IS NULL AND poll_id IS NULL"), 1);
}

TEST_F(result_row, OlderDatabaseGainsTheTable) {
  // The disk's serial is lower case while the call passes "ZA1B2C3D", and the row still gets
  // disk_id 7.
  older_database("INSERT INTO disks VALUES(7,'za1b2c3d','5000c500a1b2c3d4',10);");
  // A null verdict becomes SQL NULL in the row and JSON null in the event.
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "5000c500a1b2c3d4", "full", "stopped", nullptr, 1, 2, "{}"), 1);
  ASSERT_EQ(db_open(0), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='probes_serial'"), 1);
  // The collector's disk, found by its serial in any case.
  EXPECT_EQ(count("SELECT disk_id FROM probes"), 7);
  EXPECT_EQ(text_of("SELECT wwn FROM probes"), "5000c500a1b2c3d4");
  EXPECT_EQ(count("SELECT count(*) FROM probes WHERE verdict IS NULL"), 1);
  EXPECT_EQ(text_of("SELECT detail FROM events WHERE disk_id=7"),
            "{\"probe_id\":1,\"serial\":\"ZA1B2C3D\",\"mode\":\"full\",\"status\":\"stopped\",\"verdict\":null}");
}

TEST_F(result_row, DiskFoundByWwnAndTextsEscapedInTheEvent) {
  older_database("INSERT INTO disks VALUES(3,'OTHER','50014EE2B1C2D3E4',10);");
  // Serial "OTHER" does not match, so the disk is found by its wwn, stored in upper case and
  // passed in lower case. The quote in A"B is written as \" inside the event's JSON.
  EXPECT_EQ(probe_db_record("A\"B", "50014ee2b1c2d3e4", "quick", "failed", nullptr, 1, 2, "{}"), 1);
  ASSERT_EQ(db_open(0), 0);
  EXPECT_EQ(count("SELECT disk_id FROM probes"), 3);
  const std::string detail = text_of("SELECT detail FROM events WHERE type='probe_done'");
  EXPECT_EQ(detail,
            "{\"probe_id\":1,\"serial\":\"A\\\"B\",\"mode\":\"quick\",\"status\":\"failed\",\"verdict\":null}");
}

TEST_F(result_row, NoDatabaseNoRow) {
  // The parent directory does not exist, so SQLite cannot create the file and the call returns 0
  // with SQLite's message after "cannot open: ".
  util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "missing/dir/platewick.db").c_str());
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "", "quick", "done", "good", 1, 2, "{}"), 0);
  EXPECT_EQ(g_db, nullptr);
  EXPECT_EQ(std::string(probe_db_record_error()), "cannot open: unable to open database file");

  // A row written clears the reason.
  util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str());
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "", "quick", "done", "good", 1, 2, "{}"), 1);
  EXPECT_STREQ(probe_db_record_error(), "");
}

TEST_F(result_row, FailedInsertWritesNothing) {
  // Every table the call needs exists, but the CHECK rejects status 'failed', so the failure
  // happens at the insert itself.
  raw_sql("CREATE TABLE events(event_id INTEGER PRIMARY KEY,ts INTEGER NOT NULL,disk_id INTEGER,poll_id INTEGER,"
          "type TEXT NOT NULL,detail TEXT);"
          "CREATE TABLE disks(disk_id INTEGER PRIMARY KEY,serial TEXT NOT NULL,wwn TEXT,last_seen_ts INTEGER);"
          "CREATE TABLE probes(probe_id INTEGER PRIMARY KEY,disk_id INTEGER,serial TEXT NOT NULL,wwn TEXT,"
          "mode TEXT NOT NULL,status TEXT NOT NULL CHECK(status<>'failed'),verdict TEXT,started_ts INTEGER NOT NULL,"
          "finished_ts INTEGER,result_json TEXT);");
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "", "quick", "failed", nullptr, 1, 2, "{}"), 0);
  EXPECT_EQ(g_db, nullptr);
  EXPECT_EQ(std::string(probe_db_record_error()).rfind("insert failed: CHECK constraint failed", 0), 0u)
      << probe_db_record_error();
  ASSERT_EQ(db_open(0), 0);
  EXPECT_EQ(count("SELECT count(*) FROM probes"), 0);
  // No event is left behind either, so a failed insert leaves neither half of the pair.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
}

TEST_F(result_row, EachTestGetsItsOwnRow) {
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "", "quick", "done", "good", 1, 2, "{}"), 1);
  // A second test of the same serial gets a new id (2) rather than updating the first row.
  EXPECT_EQ(probe_db_record("ZA1B2C3D", "", "full", "done", "bad", 3, 4, "{}"), 2);
  ASSERT_EQ(db_open(0), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='probe_done'"), 2);
  EXPECT_EQ(text_of("SELECT verdict FROM probes ORDER BY finished_ts DESC LIMIT 1"), "bad");
}

}  // namespace
