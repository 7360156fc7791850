#include "collector/maintenance.h"

#include <sqlite3.h>

#include <cstdio>
#include <vector>

#include "core/commands.h"
#include "core/db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

// Tables whose rows belong to one disk, emptied by forget before the disks row.
constexpr const char* kDiskTables[] = {"readings", "readings_latest", "events", "slot_history", "alerts",
                                       "rule_state"};

// COUNT(*) or MAX(...) of one query; 0 when it fails, gives no row or NULL.
int64_t maint_count(const char* sql) {
  db_stmt st(sql);
  if (!st.row()) return 0;
  return st.col_int64(0);
}

// Deletes every trace of one disk inside the caller's transaction; -1 as soon
// as one statement fails (the caller rolls back).
int maint_forget_rows(int64_t disk_id) {
  char sql[128];
  for (const char* table : kDiskTables) {
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE disk_id=%lld", table, static_cast<long long>(disk_id));
    if (db_exec(sql) != 0) return -1;
  }
  std::snprintf(sql, sizeof sql, "DELETE FROM disks WHERE disk_id=%lld", static_cast<long long>(disk_id));
  return db_exec(sql);
}

}  // namespace

void maint_vacuum() {
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA incremental_vacuum(%d)", MAINT_VACUUM_PAGES);
  db_exec(sql);
}

int maint_prune(int64_t now) {
  char sql[160];
  std::snprintf(sql, sizeof sql, "DELETE FROM dmesg_lines WHERE wall_ts < %lld",
                static_cast<long long>(now - MAINT_DMESG_KEEP_S));
  // A failed delete leaves last_prune_ts alone, so the next tick tries again
  // instead of waiting another week.
  if (db_exec(sql) != 0) return -1;
  maint_vacuum();
  db_meta_set_int64("last_prune_ts", now);
  return 0;
}

int cmd_forget(const char* serial) {
  if (serial == nullptr || serial[0] == '\0') {
    log_msg("forget needs --serial");
    return 2;
  }
  char upper[80];
  util_strlcpy(upper, sizeof upper, serial);
  util_str_upper(upper);

  // Every row of the serial goes: a disk may have been inserted more than once.
  std::vector<int64_t> ids;
  {
    db_stmt st("SELECT disk_id FROM disks WHERE serial=? ORDER BY disk_id");
    st.bind(1, upper);
    while (st.row()) {
      if (st.col_int64(0) != 0) ids.push_back(st.col_int64(0));
    }
  }
  if (ids.empty()) {
    log_msg("no disk with serial %s", upper);
    return 1;
  }

  // All or nothing: a forget that could not remove every row changes nothing
  // and says so.
  db_txn txn;
  if (txn.begin() != 0) return 1;
  for (int64_t id : ids) {
    if (maint_forget_rows(id) != 0) return 1;
  }
  if (txn.commit() != 0) return 1;

  maint_vacuum();
  for (int64_t id : ids) log_msg("forgot disk %s (id %lld)", upper, static_cast<long long>(id));
  return 0;
}

int cmd_prune() { return maint_prune(util_now_s()) == 0 ? 0 : 1; }

int cmd_status() {
  int64_t disks = maint_count("SELECT COUNT(*) FROM disks");
  int64_t polls = maint_count("SELECT COUNT(*) FROM polls");
  int64_t readings = maint_count("SELECT COUNT(*) FROM readings");
  int64_t events = maint_count("SELECT COUNT(*) FROM events");
  int64_t alerts = maint_count("SELECT COUNT(*) FROM alerts");
  int64_t unpushed = maint_count("SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL");
  int64_t last_poll = maint_count("SELECT MAX(started_ts) FROM polls");

  sbuf db;
  sb_append_json_str(&db, g_db_path);
  std::printf(
      "{\"collector\":\"ok\",\"db\":%s,\"version\":\"1.0\",\"counts\":{\"disks\":%lld,\"polls\":%lld,"
      "\"readings\":%lld,\"events\":%lld,\"alerts\":%lld,\"unpushed\":%lld},\"last_poll\":%lld}\n",
      db.c_str(), static_cast<long long>(disks), static_cast<long long>(polls), static_cast<long long>(readings),
      static_cast<long long>(events), static_cast<long long>(alerts), static_cast<long long>(unpushed),
      static_cast<long long>(last_poll));
  std::fflush(stdout);
  return 0;
}
