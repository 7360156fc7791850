// The `probes` row and "probe_done" event of a finished test.
#include "probe/result_row.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sbuf.h"

namespace {

// A database older than the table gains it (and its index).
constexpr const char* k_probes_table_sql =
    "CREATE TABLE IF NOT EXISTS probes(probe_id INTEGER PRIMARY KEY,disk_id INTEGER,serial TEXT NOT NULL,wwn "
    "TEXT,mode TEXT NOT NULL,status TEXT NOT NULL,verdict TEXT,started_ts INTEGER NOT NULL,finished_ts "
    "INTEGER,result_json TEXT);CREATE INDEX IF NOT EXISTS probes_serial ON probes(serial,finished_ts);";

// The result may wait this long for a database that a poll holds.
constexpr int k_record_busy_ms = 300000;

// Why the last recording wrote no row ("" after one that did).
char g_record_error[320];

// Keeps the reason a recording failed: what failed (a short fixed text) and
// SQLite's word on it.
void note_failure(const char* what) {
  std::snprintf(g_record_error, sizeof g_record_error, "%s: %s", what,
                g_db != nullptr ? sqlite3_errmsg(g_db) : "out of memory");
}

// Closes g_db however the recording ends.
struct db_closer {
  ~db_closer() { db_close(); }
};

void record_done_event(int64_t probe_id, int64_t disk_id, const char* serial, const char* mode, const char* status,
                       const char* verdict) {
  sbuf detail;
  int rc = sb_printf(&detail, "{\"probe_id\":%lld,\"serial\":", static_cast<long long>(probe_id));
  rc |= sb_append_json_str(&detail, serial);
  rc |= sb_append(&detail, ",\"mode\":");
  rc |= sb_append_json_str(&detail, mode);
  rc |= sb_append(&detail, ",\"status\":");
  rc |= sb_append_json_str(&detail, status);
  rc |= sb_append(&detail, ",\"verdict\":");
  rc |= sb_append_json_str(&detail, verdict);
  rc |= sb_append(&detail, "}");
  // A cut detail would be a broken event: better none.
  if (rc != 0) return;
  db_event_add(disk_id, 0, "probe_done", detail.c_str());
}

// The row of one test, written only when `once` finds none of it yet (its
// started_ts under the given serial or doc_serial); see the two entry points.
int64_t record_row(const char* serial, const char* wwn, const char* mode, const char* status, const char* verdict,
                   int64_t started_ts, int64_t finished_ts, const char* result_json, bool once,
                   const char* doc_serial) {
  db_close();
  db_closer closer;
  g_record_error[0] = '\0';

  struct stat st {};
  const bool existed = ::stat(g_db_path, &st) == 0;
  if (db_open(existed ? 0 : 1) != 0) {
    note_failure("cannot open");
    log_msg("probe: cannot open %s, result kept in the state file only", g_db_path);
    return 0;
  }
  sqlite3_busy_timeout(g_db, k_record_busy_ms);
  if (existed && db_exec(k_probes_table_sql) != 0) {
    note_failure("no probes table");
    log_msg("probe: cannot open %s, result kept in the state file only", g_db_path);
    return 0;
  }

  const int64_t disk_id = db_find_disk_id(serial, wwn);
  int64_t probe_id = 0;
  {
    // One statement checks and inserts: two repairs finishing the same dead
    // test at once still leave one row.
    db_stmt st(once ? "INSERT INTO probes(disk_id,serial,wwn,mode,status,verdict,started_ts,finished_ts,result_json) "
                      "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9 WHERE NOT EXISTS(SELECT 1 FROM probes WHERE "
                      "serial IN(?2,?10) AND started_ts=?7)"
                    : "INSERT INTO probes(disk_id,serial,wwn,mode,status,verdict,started_ts,finished_ts,result_json) "
                      "VALUES(?,?,?,?,?,?,?,?,?)");
    if (!st.ok()) {
      note_failure("insert not prepared");
      return 0;
    }
    if (disk_id >= 1) st.bind(1, disk_id); else st.bind_null(1);
    st.bind(2, serial);
    if (wwn != nullptr && wwn[0] != '\0') st.bind(3, wwn); else st.bind_null(3);
    st.bind(4, mode).bind(5, status).bind(6, verdict).bind(7, started_ts).bind(8, finished_ts).bind(9, result_json);
    if (once) st.bind(10, doc_serial != nullptr ? doc_serial : serial);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
      note_failure("insert failed");
      log_msg("probe: insert failed: %s", sqlite3_errmsg(g_db));
      return 0;
    }
    if (!once || sqlite3_changes(g_db) > 0) probe_id = sqlite3_last_insert_rowid(g_db);
  }
  if (probe_id != 0) {
    record_done_event(probe_id, disk_id, serial, mode, status, verdict);
    return probe_id;
  }
  if (!once) return 0;
  db_stmt found("SELECT probe_id FROM probes WHERE serial IN(?1,?2) AND started_ts=?3 ORDER BY probe_id LIMIT 1");
  found.bind(1, serial).bind(2, doc_serial != nullptr ? doc_serial : serial).bind(3, started_ts);
  return found.row() ? found.col_int64(0) : 0;
}

}  // namespace

int64_t probe_db_record(const char* serial, const char* wwn, const char* mode, const char* status,
                        const char* verdict, int64_t started_ts, int64_t finished_ts, const char* result_json) {
  return record_row(serial, wwn, mode, status, verdict, started_ts, finished_ts, result_json, false, nullptr);
}

int64_t probe_db_record_once(const char* serial, const char* doc_serial, const char* wwn, const char* mode,
                             const char* status, const char* verdict, int64_t started_ts, int64_t finished_ts,
                             const char* result_json) {
  return record_row(serial, wwn, mode, status, verdict, started_ts, finished_ts, result_json, true, doc_serial);
}

const char* probe_db_record_error() { return g_record_error; }
