#include "collector/rules.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "collector/kernel_log.h"
#include "collector/smart.h"
#include "collector/smart_store.h"
#include "core/db.h"
#include "core/util.h"

namespace {

// An unchanged condition is raised again after this long.
constexpr int64_t kRepeatSeconds = 86400;
// R-A11 looks back this far for CRC rises.
constexpr int64_t kSharedPathWindow = 86400;
// The shared-path rule looks at no more disks than a poll can hold.
constexpr int kSharedPathMax = 128;

constexpr int kLabelSize = 200;
constexpr int kMessageSize = 400;
constexpr int kSharedMessageSize = 320;
constexpr int kSharedListSize = 200;

// A counter rule of the ATA table: the attribute by its usual name, and its
// id for drives that name it otherwise (Retired_Block_Count for 5,
// Uncorrectable_Error_Cnt for 187, ...).
struct ata_count_rule {
  const char* rule_id;
  const char* attr_name;
  int attr_id;
  int64_t grave_from;  // raw value from which the severity is 2
  const char* format;  // label, raw value
};

constexpr int64_t kNeverGrave = INT64_MAX;

constexpr ata_count_rule kAtaCountRules[] = {
    {"R-A1", "Reallocated_Sector_Ct", 5, 10,
     "[Platewick] %s: %lld reallocated sectors \u2014 back up and plan replacement"},
    {"R-A2", "Current_Pending_Sector", 197, kNeverGrave,
     "[Platewick] %s: %lld pending sectors \u2014 surface errors, monitor closely"},
    {"R-A3", "Offline_Uncorrectable", 198, 1, "[Platewick] %s: %lld offline-uncorrectable sectors"},
    {"R-A4", "Reported_Uncorrect", 187, kNeverGrave, "[Platewick] %s: %lld reported-uncorrectable errors"},
};

// The newest raw value of an ATA attribute: by name, else by id.
int ata_latest_raw(int64_t disk_id, const char* name, int attr_id, int64_t* out) {
  return smart_latest_raw(disk_id, "ata", name, out) || smart_latest_ata_raw_by_id(disk_id, attr_id, out);
}

// Formats one per-disk message (label first) and raises it.
void raise_disk(int64_t disk_id, const char* rule_id, int severity, int64_t value, const char* format,
                const char* label, long long a, long long b = 0) {
  char msg[kMessageSize];
  std::snprintf(msg, sizeof msg, format, label, a, b);
  rule_raise(disk_id, rule_id, severity, value, msg);
}

bool is_sd(const dmesg_entry& e) { return std::strncmp(e.dev, "sd", 2) == 0; }

}  // namespace

int rule_raise(int64_t disk_id, const char* rule_id, int severity, int64_t value, const char* message) {
  bool have = false;
  int64_t last_push = 0;
  int64_t last_value = 0;
  {
    db_stmt st("SELECT last_push_ts,last_value FROM rule_state WHERE rule_id=? AND disk_id=?");
    st.bind(1, rule_id).bind(2, disk_id);
    if (st.row()) {
      have = true;
      last_push = st.col_int64(0);
      last_value = st.col_int64(1);
    }
  }
  int64_t now = util_now_s();

  // A raise stamped in the future (the clock was wrong then and has been set
  // back) must not silence the rule until that moment comes round again.
  bool due = now - last_push >= kRepeatSeconds || last_push - now >= kRepeatSeconds;
  if (have && !(value > last_value) && !due) {
    db_stmt up("UPDATE rule_state SET last_value=? WHERE rule_id=? AND disk_id=?");
    up.bind(1, value).bind(2, rule_id).bind(3, disk_id);
    return up.run();
  }

  // The memory is written only once the alert is stored: remembering an alert
  // that was never recorded would silence it for a day.
  int rc = db_alert_add(disk_id, rule_id, severity, message);
  if (rc != 0) return rc;
  db_stmt up(
      "INSERT INTO rule_state(rule_id,disk_id,state,last_value,raised_ts,last_push_ts) VALUES(?,?,?,?,?,?) "
      "ON CONFLICT(rule_id,disk_id) DO UPDATE SET state=excluded.state,last_value=excluded.last_value,"
      "last_push_ts=excluded.last_push_ts");
  up.bind(1, rule_id).bind(2, disk_id).bind(3, "raised").bind(4, value).bind(5, now).bind(6, now);
  return up.run();
}

void rule_disk_label(int64_t disk_id, char* out, int size) {
  if (size <= 0) return;
  out[0] = '\0';
  char model[80] = "";
  char serial[80] = "";
  {
    db_stmt st("SELECT model,serial FROM disks WHERE disk_id=?");
    st.bind(1, disk_id);
    if (st.row()) {
      util_strlcpy(model, sizeof model, st.col_text(0));
      util_strlcpy(serial, sizeof serial, st.col_text(1));
    }
  }
  bool have_slot = false;
  int slot = -1;
  {
    db_stmt st("SELECT slot FROM slot_history WHERE disk_id=? ORDER BY ts DESC LIMIT 1");
    st.bind(1, disk_id);
    if (st.row() && !st.col_null(0)) {
      have_slot = true;
      slot = st.col_int(0);
    }
  }
  const char* shown = model[0] != '\0' ? model : "disk";
  size_t cap = static_cast<size_t>(size);
  if (have_slot && slot >= 0) {
    std::snprintf(out, cap, "%s (%s, bay %d)", shown, serial, slot);
  } else {
    std::snprintf(out, cap, "%s (%s)", shown, serial);
  }
}

int rule_ata_last_two(int64_t disk_id, int64_t poll_id, int attr_id, int64_t* newest, int64_t* previous) {
  db_stmt st(
      "SELECT value_raw,poll_id FROM readings WHERE disk_id=? AND ns='ata' AND attr_id=? "
      "ORDER BY id DESC LIMIT 2");
  st.bind(1, disk_id).bind_int(2, attr_id);
  if (!st.row()) return 0;
  // A missing raw value is no count to compare; it must not read as 0.
  if (st.col_int64(1) != poll_id || st.col_null(0)) return 0;
  int64_t n = st.col_int64(0);
  if (!st.row() || st.col_null(0)) return 0;
  *newest = n;
  *previous = st.col_int64(0);
  return 1;
}

int rule_crc_rose_since(int64_t disk_id, int64_t since) {
  db_stmt st(
      "SELECT 1 FROM readings r WHERE r.disk_id=? AND r.ns='ata' AND r.attr_id=199 AND r.ts>=? AND "
      "r.value_raw > (SELECT p.value_raw FROM readings p WHERE p.disk_id=r.disk_id AND p.ns='ata' AND "
      "p.attr_id=199 AND p.id<r.id ORDER BY p.id DESC LIMIT 1) LIMIT 1");
  st.bind(1, disk_id).bind(2, since);
  return st.row() ? 1 : 0;
}

void rule_evaluate_disk(int64_t disk_id, int64_t poll_id) {
  char label[kLabelSize];
  rule_disk_label(disk_id, label, sizeof label);
  int64_t v = 0;

  for (const ata_count_rule& r : kAtaCountRules) {
    if (ata_latest_raw(disk_id, r.attr_name, r.attr_id, &v) && v >= 1) {
      raise_disk(disk_id, r.rule_id, v >= r.grave_from ? 2 : 1, v, r.format, label, v);
    }
  }

  if (smart_latest_raw(disk_id, "health", "smart_status", &v) && v == 0) {
    raise_disk(disk_id, "R-A10", 2, 1, "[Platewick] %s: SMART overall health FAILED", label, 0);
  }
  if (smart_latest_raw(disk_id, "health", "temperature", &v) && v >= 55) {
    raise_disk(disk_id, "R-A7", v < 60 ? 1 : 2, v, "[Platewick] %s: temperature %lld C exceeds threshold",
               label, v);
  }
  if (smart_latest_raw(disk_id, "nvme", "percentage_used", &v) && v >= 90) {
    raise_disk(disk_id, "R-A9", v < 100 ? 1 : 2, v, "[Platewick] %s: NVMe %lld%% life used", label, v);
  }

  int64_t newest = 0;
  int64_t previous = 0;
  if (rule_ata_last_two(disk_id, poll_id, 199, &newest, &previous) && newest > previous) {
    raise_disk(disk_id, "R-A5", 1, newest,
               "[Platewick] %s: UDMA CRC errors (199) rose from %lld to %lld: check cable, backplane slot "
               "and controller",
               label, previous, newest);
  }
  if (rule_ata_last_two(disk_id, poll_id, 188, &newest, &previous)) {
    int64_t was = smart_raw48_max16(previous);
    int64_t now = smart_raw48_max16(newest);
    if (was < now) {
      raise_disk(disk_id, "R-A6", 1, now, "[Platewick] %s: command timeouts (188) rose from %lld to %lld",
                 label, was, now);
    }
  }
}

void rule_shared_path_crc(const dmesg_entry* entries, int count) {
  int n = count < kSharedPathMax ? count : kSharedPathMax;
  int64_t since = util_now_s() - kSharedPathWindow;
  bool done[kSharedPathMax] = {};

  for (int i = 0; i < n; ++i) {
    const dmesg_entry& head = entries[i];
    if (done[i] || head.controller[0] == '\0' || !is_sd(head) || head.disk_id == 0) continue;

    int rose = 0;
    int64_t first_id = 0;
    char list[kSharedListSize] = "";
    size_t list_len = 0;
    for (int j = i; j < n; ++j) {
      const dmesg_entry& e = entries[j];
      if (std::strcmp(e.controller, head.controller) != 0 || !is_sd(e) || e.disk_id == 0) continue;
      done[j] = true;
      if (!rule_crc_rose_since(e.disk_id, since)) continue;
      ++rose;
      if (first_id == 0 || e.disk_id < first_id) first_id = e.disk_id;
      size_t name_len = std::strlen(e.dev);
      if (list_len + 3 + name_len < sizeof list) {
        int w = std::snprintf(list + list_len, sizeof list - list_len, "%s%s", list_len > 0 ? ", " : "", e.dev);
        if (w > 0) list_len += static_cast<size_t>(w);
      }
    }

    if (rose >= 2) {
      // The message is cut at its buffer when the list is long.
      char msg[kSharedMessageSize];
      int len = std::snprintf(msg, sizeof msg,
                    "[Platewick] UDMA CRC errors (199) rose on %d disks behind controller %s within 24 h (%s): "
                    "check the shared path (backplane, HBA, cables)",
                    rose, head.controller, list);
      if (len < 0) continue;
      rule_raise(first_id, "R-A11", 1, rose, msg);
    }
  }
}
