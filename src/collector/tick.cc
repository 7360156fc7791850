#include "collector/tick.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include "collector/inventory.h"
#include "collector/kernel_log.h"
#include "collector/maintenance.h"
#include "collector/push.h"
#include "collector/rules.h"
#include "collector/smart_collect.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/util.h"

volatile std::sig_atomic_t g_tick_timeout = 0;

namespace {

// Starts a poll's polls row; its id, 0 when an hourly row of the slot exists,
// -1 (logged) when the row cannot be written (a full or broken store): that
// is a poll that did not happen, not one that was already done.
int64_t tick_poll_row(const char* kind, int64_t slot, int64_t started, int on_time) {
  const bool hourly = std::strcmp(kind, "hourly") == 0;
  db_stmt st(hourly ? "INSERT OR IGNORE INTO polls(kind,sched_slot_ts,started_ts,on_time) VALUES('hourly',?,?,?)"
                    : "INSERT INTO polls(kind,sched_slot_ts,started_ts,on_time) VALUES(?,?,?,1)");
  if (hourly) {
    st.bind(1, slot).bind(2, started).bind_int(3, on_time);
  } else {
    st.bind(1, kind).bind(2, slot).bind(3, started);
  }
  if (!st.ok() || st.run() != 0) {
    log_msg("%s poll: cannot record it: %s", kind, sqlite3_errmsg(g_db));
    return -1;
  }
  if (hourly && sqlite3_changes(g_db) == 0) return 0;
  return sqlite3_last_insert_rowid(g_db);
}

// A new boot starts the kernel-log scan over: the ring is a new one.
void tick_check_boot(int64_t poll_id) {
  char now_id[80];
  util_read_first_line(TICK_BOOT_ID_PATH, now_id, sizeof now_id);
  if (now_id[0] == '\0') return;
  char known[80];
  db_meta_get_text("boot_id", known, sizeof known);
  if (std::strcmp(now_id, known) == 0) return;

  db_event_add(0, poll_id, "boot_detected", "");
  db_meta_set("boot_id", now_id);
  db_meta_set_int64("dmesg_count", 0);
  db_meta_set("dmesg_last_ts", "");
}

// Marks present disks that this poll did not see as gone, with an alert each.
// Seen means upserted by this poll: comparing last_seen_ts with the poll's
// start would miss a disk whose previous poll ended in the same second.
void tick_disappear_pass(int64_t poll_id, const std::vector<int64_t>& seen) {
  std::vector<int64_t> gone;
  {
    db_stmt st("SELECT disk_id FROM disks WHERE present=1");
    while (st.row()) {
      int64_t id = st.col_int64(0);
      if (std::find(seen.begin(), seen.end(), id) == seen.end()) gone.push_back(id);
    }
  }
  for (int64_t disk_id : gone) {
    db_stmt up("UPDATE disks SET present=0 WHERE disk_id=?");
    up.bind(1, disk_id).run();
    db_event_add(disk_id, poll_id, "disappear", "");
    char label[200];
    rule_disk_label(disk_id, label, sizeof label);
    char message[280];
    std::snprintf(message, sizeof message, "[Platewick] %s: disk no longer present", label);
    rule_raise(disk_id, "R-DISAPPEAR", 1, 1, message);
  }
}

// The kernel-log scan and the shared-path rule over the poll's inventory.
void tick_kernel_log(const char* kind, int64_t poll_id, disk_info* disks, int n, bool all_disks) {
  size_t count = n > 0 ? static_cast<size_t>(n) : 1;
  std::unique_ptr<dmesg_entry[]> entries(new (std::nothrow) dmesg_entry[count]());
  if (!entries) return;
  for (int i = 0; i < n; i++) {
    int64_t disk_id = disks[i].disk_id != 0 ? disks[i].disk_id : inv_find_disk_id(&disks[i]);
    dmesg_dev_init(&entries[i], disk_id, disks[i].dev);
  }
  if (std::strcmp(kind, "hourly") == 0 || std::strcmp(kind, "manual") == 0) dmesg_scan(poll_id, entries.get(), n);
  if (all_disks) rule_shared_path_crc(entries.get(), n);
}

bool tick_filter_match(const disk_info& d, const char* filter) {
  if (filter == nullptr || filter[0] == '\0') return true;
  return strncasecmp(d.serial, filter, 79) == 0 && std::strlen(filter) <= 79;
}

}  // namespace

int64_t tick_slot(int64_t t) {
  int64_t m = t % 3600;
  if (m < 0) m += 3600;
  return t - m;
}

int tick_lock() {
  char path[720];
  std::snprintf(path, sizeof path, "%s/.tick.lock", g_var_dir);
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Nothing would ever be recorded: the scheduler's log must show why.
    log_msg("cannot open tick lock %s: %s", path, std::strerror(errno));
    return -1;
  }
  g_tick_lock_fd = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    g_tick_lock_fd = -1;
    return 1;
  }
  return 0;
}

void tick_unlock() {
  if (g_tick_lock_fd >= 0) {
    ::close(g_tick_lock_fd);
    g_tick_lock_fd = -1;
  }
}

void tick_on_alarm(int) { g_tick_timeout = 1; }

void tick_arm_budget() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = tick_on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(TICK_BUDGET_S);
}

int tick_poll(const char* kind, int64_t slot, int on_time, const char* filter) {
  int64_t started = util_now_s();
  int64_t poll_id = tick_poll_row(kind, slot, started, on_time);
  if (poll_id <= 0) return poll_id < 0 ? -1 : 0;

  tick_check_boot(poll_id);

  std::unique_ptr<disk_info[]> disks(new (std::nothrow) disk_info[INV_MAX_DISKS]());
  int n = disks ? inv_scan(disks.get(), INV_MAX_DISKS) : -1;
  bool inventory_ok = n >= 0;
  if (!inventory_ok) {
    // Not an empty machine: without an inventory nobody may be marked gone.
    log_msg("%s poll #%lld: no disk inventory, keeping every disk present", kind, static_cast<long long>(poll_id));
    n = 0;
  }
  g_delta_rows = 0;

  int seen = 0;
  std::vector<int64_t> seen_ids;
  bool cut_short = false;
  for (int i = 0; i < n; i++) {
    if (!tick_filter_match(disks[i], filter)) continue;
    // A disk without a row (no serial and no WWN, or a failed insert) has
    // nowhere to keep readings: collecting it would file them under id 0,
    // mixed with every other such disk.
    int64_t disk_id = inv_upsert_disk(&disks[i], poll_id);
    if (disk_id == 0) continue;
    seen_ids.push_back(disk_id);
    smart_collect_disk(&disks[i], poll_id);
    seen++;
    if (g_tick_timeout) {
      log_msg("timeout — committing partial");
      cut_short = true;
      break;
    }
  }

  bool all_disks = filter == nullptr;
  if (all_disks && !cut_short && inventory_ok) tick_disappear_pass(poll_id, seen_ids);
  tick_kernel_log(kind, poll_id, disks.get(), n, all_disks);

  int64_t finished = util_now_s();
  {
    db_stmt st("UPDATE polls SET finished_ts=?,status=?,disks_seen=?,rows_written=?,duration_ms=? WHERE poll_id=?");
    st.bind(1, finished).bind(2, g_tick_timeout ? "partial" : "ok").bind_int(3, seen);
    st.bind(4, g_delta_rows).bind(5, (finished - started) * 1000).bind(6, poll_id).run();
  }
  db_meta_set_int64("last_tick_ts", finished);
  log_msg("%s poll #%lld: %d disks, %lld delta rows, %llds", kind, static_cast<long long>(poll_id), seen,
          static_cast<long long>(g_delta_rows), static_cast<long long>(finished - started));
  return 1;
}

int tick_run_poll(const char* kind, int64_t slot, int on_time, const char* filter) {
  db_txn txn;
  if (txn.begin() != 0) return -1;
  int ran = tick_poll(kind, slot, on_time, filter);
  if (ran < 0 || txn.commit() != 0) return -1;
  return ran;
}

int tick_adaptive_trigger(int64_t now) {
  int64_t since = now - TICK_ADAPTIVE_WINDOW_S;
  {
    db_stmt st(
        "SELECT 1 FROM readings_latest L WHERE L.ns='ata' AND L.attr_id IN (5,197,198,187) AND L.value_raw > "
        "COALESCE((SELECT R.value_raw FROM readings R WHERE R.disk_id=L.disk_id   AND R.ns='ata' AND "
        "R.attr_id=L.attr_id AND R.ts<=? ORDER BY R.ts DESC LIMIT 1), L.value_raw) LIMIT 1");
    st.bind(1, since);
    if (st.row()) return 1;
  }
  db_stmt st("SELECT 1 FROM events WHERE type='smart_error' AND ts>? LIMIT 1");
  st.bind(1, since);
  return st.row() ? 1 : 0;
}

int cmd_tick() {
  int lock = tick_lock();
  if (lock == 1) log_msg("another tick running");
  if (lock != 0) return lock < 0 ? 1 : 0;
  tick_arm_budget();

  int64_t now = util_now_s();
  int64_t slot = tick_slot(now);
  {
    // The check and the poll share one transaction, so no other process can
    // slip an hourly row in between.
    db_txn txn;
    if (txn.begin() != 0) return 1;
    bool have_hourly = false;
    {
      db_stmt st("SELECT 1 FROM polls WHERE kind='hourly' AND sched_slot_ts=?");
      st.bind(1, slot);
      have_hourly = st.row();
    }
    int ran = 0;
    if (!have_hourly) {
      ran = tick_poll("hourly", slot, (now - slot) < TICK_ON_TIME_S ? 1 : 0, nullptr);
    } else if (tick_adaptive_trigger(util_now_s()) &&
               now - db_meta_get_int64("last_tick_ts", 0) >= TICK_ADAPTIVE_GAP_S) {
      ran = tick_poll("adaptive", slot, 1, nullptr);
    }
    if (ran < 0 || txn.commit() != 0) return 1;
  }

  push_alerts();

  if (now - db_meta_get_int64("last_prune_ts", 0) > TICK_PRUNE_EVERY_S) maint_prune(now);
  return 0;
}

int cmd_dump(const char* serial) {
  const int lock = tick_lock();
  if (lock != 0) return lock < 0 ? 1 : 0;
  tick_arm_budget();
  if (tick_run_poll("manual", tick_slot(util_now_s()), 1, serial) < 0) return 1;
  push_alerts();
  return 0;
}
