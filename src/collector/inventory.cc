#include "collector/inventory.h"

#include <dirent.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "collector/enclosure.h"
#include "core/db.h"
#include "core/fd.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

// root + rest into buf; false when it does not fit (a cut path names
// another file, so it is never used).
bool inv_path(char* buf, size_t size, const char* root, const char* rest) {
  int n = std::snprintf(buf, size, "%s%s", root, rest);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool inv_path_dev(char* buf, size_t size, const char* root, const char* dev) {
  int n = std::snprintf(buf, size, "%s%s/%s", root, INV_SYS_BLOCK, dev);
  return n >= 0 && static_cast<size_t>(n) < size;
}

void inv_fresh(disk_info* d, int enclosure) {
  std::memset(d, 0, sizeof *d);
  d->enclosure = enclosure;
  d->slot = -1;
  d->farm_support = -1;
}

// sd*, and nvme namespaces such as nvme0n1 (not nvme0n2, not partitions).
bool inv_sysblock_candidate(const char* name) {
  if (std::strncmp(name, "sd", 2) == 0) return true;
  return std::strncmp(name, "nvme", 4) == 0 && std::strstr(name, "n1") != nullptr &&
         std::strchr(name, 'p') == nullptr;
}

// Enclosure records of one file appended at out[*count..max).
void inv_scan_enclosure_file(const char* root, int index, disk_info* out, int max, int* count) {
  char path[4096];
  if (!inv_path(path, sizeof path, root, INV_ENCLOSURE_FILES[index])) return;
  if (access(path, R_OK) != 0) return;
  sbuf text;
  if (util_read_file(path, &text, INV_ENCLOSURE_FILE_MAX) < 0) return;
  *count += inv_enclosure_parse(text.c_str(), text.len, index, out + *count, max - *count);
}

bool inv_held(const disk_info* out, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(out[i].dev, name) == 0) return true;
  }
  return false;
}

// Keeps, in order, the enclosure records whose device exists under /sys/block.
// A device described again (the platform keeps the main enclosure both in
// /etc and in /etc/config) keeps its first record: two records would make
// every poll move the disk between bays and back.
int inv_keep_present(const char* root, disk_info* out, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    char path[4096];
    struct stat st;
    if (out[i].dev[0] == '\0' || inv_held(out, kept, out[i].dev) ||
        !inv_path_dev(path, sizeof path, root, out[i].dev) || stat(path, &st) != 0) {
      continue;
    }
    if (kept != i) out[kept] = out[i];
    ++kept;
  }
  return kept;
}

int64_t inv_parse_int64(const char* s) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return 0;
  return static_cast<int64_t>(v);
}

// What /sys/block tells of the disk name (serial "" when it has none).
void inv_sysblock_record(const char* root, const char* name, disk_info* d) {
  inv_fresh(d, -1);
  util_strlcpy(d->dev, sizeof d->dev, name);
  inv_sysfs_read_at(root, name, "device/serial", d->serial, sizeof d->serial);
  util_str_upper(d->serial);
  inv_sysfs_read_at(root, name, "device/model", d->model, sizeof d->model);
  char wwid[80];
  inv_sysfs_read_at(root, name, "device/wwid", wwid, sizeof wwid);
  inv_wwn_normalize(wwid, d->wwn);
  inv_sysfs_read_at(root, name, "device/firmware_rev", d->firmware, sizeof d->firmware);
  char rot[8];
  inv_sysfs_read_at(root, name, "queue/rotational", rot, sizeof rot);
  d->rpm = rot[0] == '1' ? 7200 : 0;
  char size[40];
  inv_sysfs_read_at(root, name, "size", size, sizeof size);
  d->capacity_bytes = inv_capacity_bytes(inv_parse_int64(size), 512);
  util_strlcpy(d->bus, sizeof d->bus, std::strncmp(name, "nvme", 4) == 0 ? "nvme" : "sata");

  char model[sizeof d->model];
  util_strlcpy(model, sizeof model, d->model);
  util_str_upper(model);
  d->is_seagate = std::strstr(model, "SEAGATE") != nullptr || std::strncmp(model, "ST", 2) == 0;
}

// An enclosure record that names its device but not the disk: the disk of
// that name under /sys/block says who it is and fills in what the section
// left out, and the record keeps its bay. Without this the disk would be
// found again by the /sys/block scan without its bay, or, with no serial
// there either, not at all. When sysfs knows no identity either, the record
// stays without one (it is listed, but gets no disks row).
void inv_lend_identity(const char* root, disk_info* d) {
  if (d->serial[0] != '\0' || d->wwn[0] != '\0') return;
  disk_info sys;
  inv_sysblock_record(root, d->dev, &sys);
  util_strlcpy(d->serial, sizeof d->serial, sys.serial);
  util_strlcpy(d->wwn, sizeof d->wwn, sys.wwn);
  if (d->model[0] == '\0') util_strlcpy(d->model, sizeof d->model, sys.model);
  if (d->firmware[0] == '\0') util_strlcpy(d->firmware, sizeof d->firmware, sys.firmware);
  if (d->capacity_bytes == 0) d->capacity_bytes = sys.capacity_bytes;
  if (d->rpm == 0) d->rpm = sys.rpm;
  inv_enclosure_derive(d);
}

}  // namespace

void inv_sysfs_read_at(const char* root, const char* dev, const char* attr, char* out, int size) {
  if (size <= 0) return;
  out[0] = '\0';
  char path[4096];
  int n = std::snprintf(path, sizeof path, "%s%s/%s/%s", root, INV_SYS_BLOCK, dev, attr);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  util_read_first_line(path, out, static_cast<size_t>(size));
}

void inv_sysfs_read(const char* dev, const char* attr, char* out, int size) {
  inv_sysfs_read_at("", dev, attr, out, size);
}

void inv_wwn_normalize(const char* in, char* out) {
  const char* p = in != nullptr ? in : "";
  while (*p == ' ') ++p;
  if (strncasecmp(p, "0x", 2) == 0) p += 2;
  if (strncasecmp(p, "naa.", 4) == 0) p += 4;
  int n = 0;
  for (; *p != '\0' && n < 79; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isxdigit(c)) out[n++] = static_cast<char>(std::tolower(c));
  }
  out[n] = '\0';
}

int inv_scan_at(const char* root, disk_info* out, int max) {
  if (max < 1) return 0;
  int count = 0;
  for (int index = 0; index < INV_ENCLOSURE_FILE_COUNT && count < max; ++index) {
    inv_scan_enclosure_file(root, index, out, max, &count);
  }
  count = inv_keep_present(root, out, count);
  for (int i = 0; i < count; ++i) inv_lend_identity(root, &out[i]);

  char path[4096];
  if (!inv_path(path, sizeof path, root, INV_SYS_BLOCK)) return -1;
  unique_dir dir(opendir(path));
  if (!dir) return -1;
  while (count < max) {
    const dirent* e = readdir(dir.get());
    if (e == nullptr) break;
    const char* name = e->d_name;
    // A name that would not fit in dev could only be read back cut, as another disk.
    if (std::strlen(name) >= sizeof out->dev || !inv_sysblock_candidate(name) || inv_held(out, count, name)) {
      continue;
    }
    // Known only here, a disk without a serial has nothing to be known by.
    disk_info d;
    inv_sysblock_record(root, name, &d);
    if (d.serial[0] != '\0') out[count++] = d;
  }
  return count;
}

int inv_scan(disk_info* out, int max) { return inv_scan_at("", out, max); }

int inv_list_brief_at(const char* root, disk_brief* out, int max) {
  if (max < 1) return 0;
  std::unique_ptr<disk_info[]> disks(new (std::nothrow) disk_info[INV_MAX_DISKS]());
  if (!disks) return 0;
  int count = inv_scan_at(root, disks.get(), INV_MAX_DISKS);
  if (count < 0) return 0;
  int n = count < max ? count : max;
  for (int i = 0; i < n; ++i) {
    const disk_info& d = disks[i];
    disk_brief* b = &out[i];
    std::memset(b, 0, sizeof *b);
    util_strlcpy(b->dev, sizeof b->dev, d.dev);
    util_strlcpy(b->serial, sizeof b->serial, d.serial);
    inv_sysfs_read_at(root, d.dev, "device/wwid", b->wwid, sizeof b->wwid);
    if (b->wwid[0] == '\0') inv_sysfs_read_at(root, d.dev, "wwid", b->wwid, sizeof b->wwid);
    if (b->wwid[0] == '\0') util_strlcpy(b->wwid, sizeof b->wwid, d.wwn);
  }
  return n;
}

int inv_list_brief(disk_brief* out, int max) { return inv_list_brief_at("", out, max); }

int64_t inv_find_disk_id(const disk_info* d) {
  if (d->wwn[0] != '\0') {
    db_stmt st("SELECT disk_id FROM disks WHERE wwn=? LIMIT 1");
    st.bind(1, d->wwn);
    if (st.ok() && st.row() && st.col_int64(0) != 0) return st.col_int64(0);
  }
  if (d->serial[0] == '\0') return 0;
  db_stmt st("SELECT disk_id,wwn FROM disks WHERE serial=?");
  st.bind(1, d->serial);
  while (st.ok() && st.row()) {
    // Same serial under another recorded WWN is another disk.
    const char* row_wwn = st.col_text(1);
    if (row_wwn[0] == '\0' || d->wwn[0] == '\0' || std::strcmp(row_wwn, d->wwn) == 0) return st.col_int64(0);
  }
  return 0;
}

namespace {

// Refreshes the row of a known disk and writes its appear / fw_change events.
void inv_update_known(const disk_info* d, int64_t id, int64_t poll_id, int64_t now) {
  char old_fw[40] = "";
  int present = 1;
  {
    db_stmt st("SELECT firmware,present,wwn FROM disks WHERE disk_id=?");
    st.bind(1, id);
    if (st.ok() && st.row()) {
      util_strlcpy(old_fw, sizeof old_fw, st.col_text(0));
      present = st.col_int(1);
    }
  }
  bool fw_changed = old_fw[0] != '\0' && d->firmware[0] != '\0' && std::strcmp(old_fw, d->firmware) != 0;

  {
    // A stored WWN or serial is never replaced, only filled in when missing.
    db_stmt st(
        "UPDATE disks SET model=?,vendor=?,firmware=?,bus=?,capacity_bytes=?,rpm=?,is_seagate=?,present=1,"
        "last_seen_ts=?,wwn=COALESCE(NULLIF(wwn,''),?),serial=COALESCE(NULLIF(serial,''),?),"
        "farm_support=CASE WHEN ? THEN -1 ELSE farm_support END WHERE disk_id=?");
    st.bind(1, d->model).bind(2, d->vendor).bind(3, d->firmware).bind(4, d->bus);
    st.bind(5, d->capacity_bytes).bind_int(6, d->rpm).bind_int(7, d->is_seagate).bind(8, now);
    st.bind(9, d->wwn[0] != '\0' ? d->wwn : nullptr).bind(10, d->serial);
    st.bind_int(11, fw_changed ? 1 : 0).bind(12, id);
    st.run();
  }

  if (present == 0) db_event_add(id, poll_id, "appear", "");
  if (fw_changed) {
    sbuf detail;
    sb_append(&detail, "{\"from\":");
    sb_append_json_str(&detail, old_fw);
    sb_append(&detail, ",\"to\":");
    sb_append_json_str(&detail, d->firmware);
    sb_append(&detail, "}");
    db_event_add(id, poll_id, "fw_change", detail.c_str());
  }
}

// Inserts a new disk's row and its appear event; 0 when the insert failed.
int64_t inv_insert_new(const disk_info* d, int64_t poll_id, int64_t now) {
  db_stmt st(
      "INSERT INTO disks(serial,wwn,model,vendor,firmware,bus,capacity_bytes,rpm,is_seagate,present,"
      "first_seen_ts,last_seen_ts) VALUES(?,?,?,?,?,?,?,?,?,1,?,?)");
  st.bind(1, d->serial).bind(2, d->wwn[0] != '\0' ? d->wwn : nullptr);
  st.bind(3, d->model).bind(4, d->vendor).bind(5, d->firmware).bind(6, d->bus);
  st.bind(7, d->capacity_bytes).bind_int(8, d->rpm).bind_int(9, d->is_seagate);
  st.bind(10, now).bind(11, now);
  // Only a completed insert has a row id; the connection's last one may be another table's.
  if (!st.ok() || st.run() != 0) return 0;
  int64_t id = sqlite3_last_insert_rowid(g_db);
  db_event_add(id, poll_id, "appear", "{\"new\":1}");
  return id;
}

// One slot_history row (and a slot_change event after the first) each time
// the disk shows up at another enclosure, bay or device name.
void inv_slot_history(const disk_info* d, int64_t id, int64_t poll_id, int64_t now) {
  if (d->slot < 0) return;
  int prev_slot = -999;
  int prev_enclosure = -999;
  char prev_dev[32] = "";
  {
    // Newest first; rows of the same second in the order they were written.
    db_stmt st("SELECT slot,dev_name,enclosure FROM slot_history WHERE disk_id=? ORDER BY ts DESC,id DESC LIMIT 1");
    st.bind(1, id);
    if (st.ok() && st.row()) {
      prev_slot = st.col_int(0);
      util_strlcpy(prev_dev, sizeof prev_dev, st.col_text(1));
      prev_enclosure = st.col_null(2) ? -999 : st.col_int(2);
    }
  }
  if (d->slot == prev_slot && std::strcmp(d->dev, prev_dev) == 0 && d->enclosure == prev_enclosure) return;

  char enclosure[16];
  std::snprintf(enclosure, sizeof enclosure, "%d", d->enclosure);
  db_stmt st("INSERT INTO slot_history(disk_id,ts,enclosure,slot,dev_name) VALUES(?,?,?,?,?)");
  st.bind(1, id).bind(2, now).bind(3, enclosure).bind_int(4, d->slot).bind(5, d->dev);
  st.run();
  if (prev_slot != -999) db_event_add(id, poll_id, "slot_change", "");
}

}  // namespace

int64_t inv_upsert_disk(disk_info* d, int64_t poll_id) {
  // A disk with no serial and no WWN could never be found again: every poll
  // would add another row for it.
  if (d->serial[0] == '\0' && d->wwn[0] == '\0') return 0;
  int64_t now = util_now_s();

  int64_t id = inv_find_disk_id(d);
  if (id != 0) {
    inv_update_known(d, id, poll_id, now);
  } else {
    id = inv_insert_new(d, poll_id, now);
    if (id == 0) return 0;
  }
  d->disk_id = id;

  {
    db_stmt st("SELECT smart_dtype,farm_support FROM disks WHERE disk_id=?");
    st.bind(1, id);
    if (st.ok() && st.row()) {
      if (!st.col_null(0)) util_strlcpy(d->smart_dtype, sizeof d->smart_dtype, st.col_text(0));
      d->farm_support = st.col_int(1);
    }
  }

  inv_slot_history(d, id, poll_id, now);
  return id;
}

void inv_set_smart_dtype(int64_t disk_id, const char* dtype) {
  db_stmt st("UPDATE disks SET smart_dtype=? WHERE disk_id=?");
  st.bind(1, dtype).bind(2, disk_id);
  st.run();
}

void inv_set_farm_support(int64_t disk_id, int value) {
  db_stmt st("UPDATE disks SET farm_support=? WHERE disk_id=?");
  st.bind_int(1, value).bind(2, disk_id);
  st.run();
}
