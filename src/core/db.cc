/*
 * Holds the process-wide SQLite connection and thin helpers over it: db_open sets g_db and, in
 * create mode, applies the schema; db_stmt prepares, binds, steps and reads one statement and
 * finalizes it when destroyed; db_txn brackets a write transaction and rolls back what was not
 * committed. The meta, event, alert and disk helpers each use one db_stmt, so all need an open
 * g_db.
 */
#include "core/db.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "core/util.h"

// Null before db_open and after db_close; a db_stmt built then fails with SQLITE_MISUSE.
sqlite3* g_db = nullptr;

namespace {

// Set by sqlite3_busy_timeout on every open, create mode or not: a statement blocked by another
// process's lock retries for up to ten seconds.
constexpr int kBusyTimeoutMs = 10000;

// The schema, run as one script on every create-mode open: the pragmas, then
// the tables and indexes.
constexpr const char* kSchemaPragmas =
    "PRAGMA journal_mode=DELETE; "
    "PRAGMA synchronous=FULL; "
    "PRAGMA busy_timeout=10000; ";
// Only takes hold on a new file, before the first table. It also asks for the
// write lock, so it runs only then: an open of an existing store must not
// wait behind a poll's long write transaction.
constexpr const char* kSchemaAutoVacuum = "PRAGMA auto_vacuum=INCREMENTAL;";
// IF NOT EXISTS makes a rerun on an existing store change nothing. The partial unique index lets a
// slot have one hourly poll, which the hourly INSERT OR IGNORE relies on; readings_latest holds
// one current row per (disk_id,ns,attr_name).
constexpr const char* kSchemaTables =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY,value TEXT) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS disks(disk_id INTEGER PRIMARY KEY,serial TEXT NOT NULL,wwn TEXT,model TEXT,"
    "vendor TEXT,firmware TEXT,bus TEXT,capacity_bytes INTEGER,rpm INTEGER,is_seagate INTEGER DEFAULT 0,"
    "farm_support INTEGER DEFAULT -1,smart_dtype TEXT DEFAULT '',present INTEGER NOT NULL DEFAULT 1,"
    "first_seen_ts INTEGER NOT NULL,last_seen_ts INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS disks_serial ON disks(serial);"
    "CREATE INDEX IF NOT EXISTS disks_wwn ON disks(wwn) WHERE wwn IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS slot_history(id INTEGER PRIMARY KEY,disk_id INTEGER NOT NULL,ts INTEGER NOT NULL,"
    "enclosure TEXT,slot INTEGER,dev_name TEXT);"
    "CREATE INDEX IF NOT EXISTS slot_hist_disk ON slot_history(disk_id,ts);"
    "CREATE TABLE IF NOT EXISTS polls(poll_id INTEGER PRIMARY KEY,kind TEXT NOT NULL,sched_slot_ts INTEGER,"
    "started_ts INTEGER NOT NULL,finished_ts INTEGER,on_time INTEGER NOT NULL DEFAULT 1,status TEXT NOT NULL "
    "DEFAULT 'ok',disks_seen INTEGER NOT NULL DEFAULT 0,rows_written INTEGER NOT NULL DEFAULT 0,duration_ms "
    "INTEGER,note TEXT);"
    "CREATE UNIQUE INDEX IF NOT EXISTS polls_hourly_slot ON polls(sched_slot_ts) WHERE kind='hourly';"
    "CREATE TABLE IF NOT EXISTS readings(id INTEGER PRIMARY KEY,disk_id INTEGER NOT NULL,poll_id INTEGER NOT "
    "NULL,ts INTEGER NOT NULL,ns TEXT NOT NULL,attr_id INTEGER,attr_name TEXT NOT NULL,value_norm INTEGER,worst "
    "INTEGER,thresh INTEGER,value_raw INTEGER,value_text TEXT,flags TEXT);"
    "CREATE INDEX IF NOT EXISTS readings_lookup ON readings(disk_id,ns,attr_name,ts);"
    "CREATE INDEX IF NOT EXISTS readings_poll ON readings(poll_id);"
    "CREATE TABLE IF NOT EXISTS readings_latest(disk_id INTEGER NOT NULL,ns TEXT NOT NULL,attr_name TEXT NOT "
    "NULL,attr_id INTEGER,value_norm INTEGER,worst INTEGER,thresh INTEGER,value_raw INTEGER,value_text "
    "TEXT,flags TEXT,ts INTEGER NOT NULL,PRIMARY KEY(disk_id,ns,attr_name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS events(event_id INTEGER PRIMARY KEY,ts INTEGER NOT NULL,disk_id INTEGER,poll_id "
    "INTEGER,type TEXT NOT NULL,detail TEXT);"
    "CREATE INDEX IF NOT EXISTS events_disk ON events(disk_id,ts);"
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts);"
    "CREATE TABLE IF NOT EXISTS dmesg_lines(id INTEGER PRIMARY KEY,boot_id TEXT NOT NULL,mono_ts REAL,wall_ts "
    "INTEGER NOT NULL,poll_id INTEGER,line TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS dmesg_wall ON dmesg_lines(wall_ts);"
    "CREATE TABLE IF NOT EXISTS dmesg_detections(id INTEGER PRIMARY KEY,line_id INTEGER NOT NULL,pattern_id "
    "INTEGER,pattern_name TEXT NOT NULL,category TEXT,ts INTEGER NOT NULL,noted_ts INTEGER NOT NULL,source TEXT "
    "NOT NULL,UNIQUE(line_id,pattern_name));"
    "CREATE TABLE IF NOT EXISTS rule_state(rule_id TEXT NOT NULL,disk_id INTEGER NOT NULL,state TEXT NOT "
    "NULL,last_value INTEGER,raised_ts INTEGER,last_push_ts INTEGER,PRIMARY KEY(rule_id,disk_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS alerts(alert_id INTEGER PRIMARY KEY,created_ts INTEGER NOT NULL,disk_id "
    "INTEGER,rule_id TEXT,severity INTEGER NOT NULL,source TEXT NOT NULL DEFAULT 'collector',message TEXT NOT "
    "NULL,pushed_ts INTEGER,push_rc INTEGER);"
    "CREATE INDEX IF NOT EXISTS alerts_unpushed ON alerts(pushed_ts) WHERE pushed_ts IS NULL;"
    "CREATE TABLE IF NOT EXISTS probes(probe_id INTEGER PRIMARY KEY,disk_id INTEGER,serial TEXT NOT NULL,wwn "
    "TEXT,mode TEXT NOT NULL,status TEXT NOT NULL,verdict TEXT,started_ts INTEGER NOT NULL,finished_ts "
    "INTEGER,result_json TEXT);"
    "CREATE INDEX IF NOT EXISTS probes_serial ON probes(serial,finished_ts);";

}  // namespace

// ---- db_stmt ---------------------------------------------------------------

db_stmt::db_stmt(const char* sql, sqlite3* db) {
  // A null db means g_db; with none open nothing is prepared and rc_ records SQLITE_MISUSE.
  if (db == nullptr) db = g_db;
  if (db == nullptr) {
    rc_ = SQLITE_MISUSE;
    return;
  }
  rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  // A failed prepare leaves stmt_ null, so later binds, steps and resets are skipped and run
  // returns the prepare error.
  if (rc_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

db_stmt::~db_stmt() { sqlite3_finalize(stmt_); }

db_stmt& db_stmt::bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

db_stmt& db_stmt::bind_int(int i, int v) {
  if (stmt_) sqlite3_bind_int(stmt_, i, v);
  return *this;
}

db_stmt& db_stmt::bind(int i, double v) {
  if (stmt_) sqlite3_bind_double(stmt_, i, v);
  return *this;
}

// A null text binds SQL NULL; other text is copied by SQLite (SQLITE_TRANSIENT), so the caller's
// buffer need not outlive the call.
db_stmt& db_stmt::bind(int i, const char* text) {
  if (stmt_) {
    if (text == nullptr) {
      sqlite3_bind_null(stmt_, i);
    } else {
      sqlite3_bind_text(stmt_, i, text, -1, SQLITE_TRANSIENT);
    }
  }
  return *this;
}

db_stmt& db_stmt::bind_null(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}

// SQLITE_DONE ends stepping with rc_ untouched; any other non-row result is kept in rc_ so run and
// the caller see the failure.
bool db_stmt::row() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) rc_ = rc;
  return false;
}

// Steps to completion, discarding rows; 0 (SQLITE_OK) only when the prepare and every step
// succeeded, else that error code.
int db_stmt::run() {
  if (stmt_ == nullptr) return rc_;
  while (row()) {
  }
  return rc_;
}

void db_stmt::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int64_t db_stmt::col_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
int db_stmt::col_int(int i) const { return sqlite3_column_int(stmt_, i); }
double db_stmt::col_double(int i) const { return sqlite3_column_double(stmt_, i); }

// NULL reads as an empty string, so col_null tells the two apart; the pointer is SQLite's and
// lasts only until the next step, reset or finalize.
const char* db_stmt::col_text(int i) const {
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

bool db_stmt::col_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// ---- db_txn ----------------------------------------------------------------

db_txn::~db_txn() {
  // A transaction still open when the guard leaves scope, after an early return or failed commit,
  // is rolled back.
  if (active_) sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// IMMEDIATE takes the write lock at once, so a competing writer waits out the busy timeout here
// rather than at its first write.
int db_txn::begin() {
  if (db_exec("BEGIN IMMEDIATE") != 0) return -1;
  active_ = true;
  return 0;
}

int db_txn::commit() {
  if (!active_) return -1;
  if (db_exec("COMMIT") != 0) {
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    active_ = sqlite3_get_autocommit(g_db) == 0;
    return -1;
  }
  active_ = false;
  return 0;
}

// ---- connection ------------------------------------------------------------

int db_open(int create) {
  // Without create the file must already exist and no schema runs; create mode runs the whole
  // setup below.
  int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(g_db_path, &g_db, flags, nullptr) != SQLITE_OK) {
    log_msg("cannot open db %s: %s", g_db_path, g_db ? sqlite3_errmsg(g_db) : "out of memory");
    return -1;
  }
  sqlite3_busy_timeout(g_db, kBusyTimeoutMs);
  if (!create) return 0;

  bool fresh = true;
  {
    db_stmt st("SELECT 1 FROM sqlite_master LIMIT 1");
    if (st.row()) fresh = false;
  }
  std::string script = kSchemaPragmas;
  if (fresh) script += kSchemaAutoVacuum;
  script += kSchemaTables;
  if (db_exec(script.c_str()) != 0) return -1;

  // user_version is written only when it reads below 1, so a higher number already stored is kept.
  bool have_version = false;
  {
    db_stmt st("PRAGMA user_version");
    if (st.row() && st.col_int(0) >= 1) have_version = true;
  }
  if (!have_version) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA user_version=%d", 1);
    sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr);
  }
  // schema_created_ts is stamped once, when missing or 0.
  if (db_meta_get_int64("schema_created_ts", 0) == 0) db_meta_set_int64("schema_created_ts", util_now_s());
  // Written only when it differs, for the same reason as the auto-vacuum pragma.
  char version[16];
  db_meta_get_text("version", version, sizeof version);
  if (std::strcmp(version, "1.0") != 0) db_meta_set("version", "1.0");
  return 0;
}

void db_close() {
  if (g_db != nullptr) {
    sqlite3_close(g_db);
    g_db = nullptr;
  }
}

// sqlite3_exec runs every statement of a multi-statement script such as the schema, stopping at
// and logging the first error.
int db_exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_msg("SQL error: %s", err != nullptr ? err : "?");
    sqlite3_free(err);
    return -1;
  }
  return 0;
}

// meta holds text; SQLite converts the column to an integer, so "42" reads as 42, while a missing
// key or failed prepare gives def.
int64_t db_meta_get_int64(const char* key, int64_t def) {
  db_stmt st("SELECT value FROM meta WHERE key=?");
  if (!st.ok()) return def;
  st.bind(1, key);
  if (!st.row()) return def;
  return st.col_int64(0);
}

// buf is emptied first, so a missing key, a NULL value or a failed prepare all leave it empty;
// otherwise the value is bounded by size.
int db_meta_get_text(const char* key, char* buf, int size) {
  if (size > 0) buf[0] = '\0';
  db_stmt st("SELECT value FROM meta WHERE key=?");
  if (!st.ok()) return st.rc();
  st.bind(1, key);
  if (st.row() && !st.col_null(0) && size > 0) util_strlcpy(buf, static_cast<size_t>(size), st.col_text(0));
  return st.rc();
}

// An upsert: one row per key, replaced on repeat; a null value binds NULL.
int db_meta_set(const char* key, const char* value) {
  db_stmt st("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st.ok()) return st.rc();
  return st.bind(1, key).bind(2, value).run();
}

int db_meta_set_int64(const char* key, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return db_meta_set(key, text);
}

// ts is the current time, not the poll's start; disk or poll ids below 1 are stored as NULL (the
// boot event passes disk 0), and a null detail becomes empty.
int db_event_add(int64_t disk_id, int64_t poll_id, const char* type, const char* detail) {
  db_stmt st("INSERT INTO events(ts,disk_id,poll_id,type,detail) VALUES(?,?,?,?,?)");
  if (!st.ok()) return st.rc();
  st.bind(1, util_now_s());
  if (disk_id >= 1) st.bind(2, disk_id); else st.bind_null(2);
  if (poll_id >= 1) st.bind(3, poll_id); else st.bind_null(3);
  st.bind(4, type).bind(5, detail != nullptr ? detail : "");
  return st.run();
}

// Stamped now with pushed_ts NULL, which puts the alert in the alerts_unpushed index; a disk id
// below 1 is stored as NULL.
int db_alert_add(int64_t disk_id, const char* rule_id, int severity, const char* message) {
  db_stmt st("INSERT INTO alerts(created_ts,disk_id,rule_id,severity,source,message) VALUES(?,?,?,?,?,?)");
  if (!st.ok()) return st.rc();
  st.bind(1, util_now_s());
  if (disk_id >= 1) st.bind(2, disk_id); else st.bind_null(2);
  st.bind(3, rule_id).bind_int(4, severity).bind(5, "collector").bind(6, message);
  return st.run();
}

// Serial is tried first, compared without case, then WWN likewise; among several matching rows the
// most recently seen wins, and 0 means neither matched or both were empty.
int64_t db_find_disk_id(const char* serial, const char* wwn) {
  if (serial != nullptr && serial[0] != '\0') {
    db_stmt st("SELECT disk_id FROM disks WHERE upper(serial)=upper(?) ORDER BY last_seen_ts DESC LIMIT 1");
    st.bind(1, serial);
    if (st.row() && st.col_int64(0) != 0) return st.col_int64(0);
  }
  if (wwn != nullptr && wwn[0] != '\0') {
    db_stmt st("SELECT disk_id FROM disks WHERE lower(wwn)=lower(?) ORDER BY last_seen_ts DESC LIMIT 1");
    st.bind(1, wwn);
    if (st.row()) return st.col_int64(0);
  }
  return 0;
}
