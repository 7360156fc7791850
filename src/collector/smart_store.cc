/*
 * Reads a disk's newest raw SMART value back from readings_latest; both lookups return 0, leaving
 * *out untouched, when the statement fails or no row with a non-NULL value_raw is found.
 */
#include "collector/smart_store.h"

#include "core/db.h"

int smart_latest_raw(int64_t disk_id, const char* ns, const char* attr_name, int64_t* out) {
  db_stmt st("SELECT value_raw FROM readings_latest WHERE disk_id=? AND ns=? AND attr_name=?");
  if (!st.ok()) return 0;
  st.bind(1, disk_id).bind(2, ns).bind(3, attr_name);
  if (!st.row() || st.col_null(0)) return 0;
  *out = st.col_int64(0);
  return 1;
}

int smart_latest_ata_raw_by_id(int64_t disk_id, int attr_id, int64_t* out) {
  // Several names may carry one id; the newest ts wins.
  db_stmt st(
      "SELECT value_raw FROM readings_latest WHERE disk_id=? AND ns='ata' AND attr_id=? AND value_raw IS NOT "
      "NULL ORDER BY ts DESC LIMIT 1");
  if (!st.ok()) return 0;
  st.bind(1, disk_id).bind_int(2, attr_id);
  if (!st.row()) return 0;
  *out = st.col_int64(0);
  return 1;
}
