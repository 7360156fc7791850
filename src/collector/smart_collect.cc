/*
 * Collects one disk's SMART data per poll. It runs smartctl -x -j, retrying once with the SAT
 * pass-through when a plain call fails, and turns each integer in the answer into a named reading.
 * A reading is stored only when it differs from the disk's newest stored one: smart_write_reading
 * then appends it to the readings history, upserts it into readings_latest and counts it in
 * g_delta_rows. After the readings, smart_collect_disk_with notes a failed self-test, reads the
 * FARM log of Seagate disks to compare its power-on hours with SMART's, and runs the per-disk
 * rules, which therefore see this poll's stored values. A failed read raises an alert instead and
 * skips every later step.
 */
#include "collector/smart_collect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collector/inventory.h"
#include "collector/rules.h"
#include "collector/smart.h"
#include "collector/smart_store.h"
#include "core/db.h"
#include "core/json_reader.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"

// Grows by one for each reading that smart_write_reading writes; nothing in this file resets it.
int64_t g_delta_rows = 0;

namespace {

// Seconds allowed to util_run_capture for each smartctl run.
constexpr int kSmartctlTimeoutS = 30;
// Reading names are cut to this many bytes.
constexpr size_t kNameSize = 160;
// Real smartctl documents nest a handful of levels; anything deeper is not
// one, and the walk stops there instead of recursing without bound.
constexpr int kWalkMaxDepth = 64;
// ATA self-test logs count power-on hours in 16 bits.
constexpr int64_t kSelftestHoursWrap = 65536;

// The members walked into the "scsi" namespace, in order.
const char* const kScsiMembers[] = {"scsi_error_counter_log", "scsi_grown_defect_list",
                                    "scsi_percentage_used_endurance_indicator"};

// Where the FARM log keeps the drive's power-on hours, in order of trust:
// the older layouts first, then what smartctl 7.4+ writes for SATA and SAS.
const char* const kFarmHoursNames[] = {"page_1.power_on_hours", "power_on_hours", "page_1_drive_information.poh",
                                       "drive_information.power_on_hour"};

// Null and empty text are treated alike: both are bound as SQL NULL and both match a NULL column.
bool smart_text_null(const char* s) { return s == nullptr || s[0] == '\0'; }

// A NULL column matches only an absent value, and a stored number matches only a present, equal
// one.
bool smart_stored_int_equal(const db_stmt& st, int col, const std::optional<int64_t>& v) {
  if (st.col_null(col)) return !v.has_value();
  return v.has_value() && st.col_int64(col) == *v;
}

bool smart_stored_text_equal(const db_stmt& st, int col, const char* v) {
  if (st.col_null(col)) return smart_text_null(v);
  return !smart_text_null(v) && std::strcmp(st.col_text(col), v) == 0;
}

// Widens the 32-bit optional fields so they can be compared with the 64-bit column reader.
std::optional<int64_t> smart_widen(const std::optional<int>& v) {
  if (!v) return std::nullopt;
  return *v;
}

void smart_bind_opt(db_stmt& st, int i, const std::optional<int>& v) {
  if (v) {
    st.bind_int(i, *v);
  } else {
    st.bind_null(i);
  }
}

void smart_bind_text(db_stmt& st, int i, const char* v) {
  if (smart_text_null(v)) {
    st.bind_null(i);
  } else {
    st.bind(i, v);
  }
}

// Binds value_norm, worst, thresh, value_raw, value_text and flags of r from
// index first on (both tables keep them in this order).
void smart_bind_values(db_stmt& st, int first, const smart_reading& r) {
  smart_bind_opt(st, first, r.norm);
  smart_bind_opt(st, first + 1, r.worst);
  smart_bind_opt(st, first + 2, r.thresh);
  if (r.raw) {
    st.bind(first + 3, *r.raw);
  } else {
    st.bind_null(first + 3);
  }
  smart_bind_text(st, first + 4, r.value_text);
  smart_bind_text(st, first + 5, r.flags);
}

// True when the stored newest reading equals r.
bool smart_reading_unchanged(int64_t disk_id, const smart_reading& r) {
  // Compares against the one readings_latest row for this disk, namespace and name. With no row,
  // or with a statement that failed to prepare, the reading counts as changed and is written.
  db_stmt st("SELECT value_norm,worst,thresh,value_raw,value_text,flags FROM readings_latest WHERE disk_id=? AND "
             "ns=? AND attr_name=?");
  if (!st.ok()) return false;
  st.bind(1, disk_id).bind(2, r.ns).bind(3, r.attr_name);
  if (!st.row()) return false;
  // All six value columns must match. attr_id and ts are not compared, so a reading whose only
  // change is its id is not rewritten.
  return smart_stored_int_equal(st, 0, smart_widen(r.norm)) && smart_stored_int_equal(st, 1, smart_widen(r.worst)) &&
         smart_stored_int_equal(st, 2, smart_widen(r.thresh)) && smart_stored_int_equal(st, 3, r.raw) &&
         smart_stored_text_equal(st, 4, r.value_text) && smart_stored_text_equal(st, 5, r.flags);
}

std::optional<int64_t> smart_int(const json_doc& d, int start, const char* path) {
  int64_t v = 0;
  if (!json_get_int64(d, start, path, &v)) return std::nullopt;
  return v;
}

std::optional<int> smart_int32(const json_doc& d, int start, const char* path) {
  auto v = smart_int(d, start, path);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

void smart_walk_node(const json_doc& d, int i, const char* prefix, int64_t disk_id, int64_t poll_id, int64_t ts,
                     const char* ns, int depth) {
  // A subtree nested more than kWalkMaxDepth levels deep is dropped and nothing in it is written.
  if (i < 0 || i >= d.count || depth > kWalkMaxDepth) return;
  const json_tok& t = d.toks[i];
  char name[kNameSize];

  if (t.type == JSON_OBJECT) {
    int k = i + 1;
    for (int m = 0; m < t.size && k < d.count; ++m) {
      char key[80];
      json_tok_copy(d, k, key, sizeof key);
      // Object members extend the dotted path and array elements add [index]; walking
      // {"a":{"b":[5,6]}} with prefix "" writes a.b[0] = 5 and a.b[1] = 6. Keys are cut to 79
      // bytes and full names to 159 bytes.
      std::snprintf(name, sizeof name, "%s%s%s", prefix, prefix[0] != '\0' ? "." : "", key);
      int v = k + 1;
      if (v < d.count) smart_walk_node(d, v, name, disk_id, poll_id, ts, ns, depth + 1);
      // Skips the key token, then the value's whole subtree, to land on the next key.
      k = json_tok_skip(d, json_tok_skip(d, k));
    }
  } else if (t.type == JSON_ARRAY) {
    int e = i + 1;
    for (int n = 0; n < t.size && e < d.count; ++n) {
      std::snprintf(name, sizeof name, "%s[%d]", prefix, n);
      smart_walk_node(d, e, name, disk_id, poll_id, ts, ns, depth + 1);
      e = json_tok_skip(d, e);
    }
  } else if (t.type == JSON_PRIMITIVE && prefix[0] != '\0') {
    int64_t v = 0;
    if (json_tok_int64(d, i, &v)) {
      smart_reading r;
      r.ns = ns;
      r.attr_name = prefix;
      r.raw = v;
      smart_write_reading(disk_id, poll_id, ts, r);
    }
  }
}

// Runs the given smartctl with args (then -d dtype when given, then dev) into
// out, emptied first. The exit status; 0 with out untouched without smartctl.
int smart_run(const smart_runner& runner, const char* const* args, int nargs, const char* dtype, const char* dev,
              sbuf* out) {
  // Without a smartctl path nothing runs, out keeps its old content and 0 is returned.
  if (runner.smartctl == nullptr) return 0;
  sb_free(out);
  char* argv[10];
  int n = 0;
  argv[n++] = const_cast<char*>(runner.smartctl);
  // At most five args are taken, so argv's ten slots fit smartctl, five args, "-d", dtype, dev and
  // the closing null.
  for (int i = 0; i < nargs && n < 6; ++i) argv[n++] = const_cast<char*>(args[i]);
  if (!smart_text_null(dtype)) {
    argv[n++] = const_cast<char*>("-d");
    argv[n++] = const_cast<char*>(dtype);
  }
  argv[n++] = const_cast<char*>(dev);
  argv[n] = nullptr;
  return util_run_capture(argv, out, runner.timeout_s);
}

int smart_run_x(const smart_runner& runner, const char* dev, const char* dtype, sbuf* out) {
  static const char* const kArgs[] = {"-x", "-j"};
  return smart_run(runner, kArgs, 2, dtype, dev, out);
}

// A usable answer: a JSON object whose exit status has none of mask's bits.
// On success doc holds the parsed answer.
bool smart_output_good(const sbuf& out, int mask, json_doc* doc) {
  // An answer that is empty or does not start with '{' fails without parsing. A parse failure
  // counts as status 7, so every mask used here rejects it, while a missing exit status counts as
  // 0 and passes. For example, status 4 passes mask 3 (NVMe) but fails mask 7.
  if (out.len == 0 || out.buf[0] != '{') return false;
  int status = doc->parse(out.buf, out.len) ? smartctl_exit_status(*doc) : 7;
  return (status & mask) == 0;
}

void smart_write_ata_table(const json_doc& d, int root, int64_t disk_id, int64_t poll_id, int64_t ts) {
  int arr = json_path(d, root, "ata_smart_attributes.table");
  if (arr < 0 || d.toks[arr].type != JSON_ARRAY || d.toks[arr].size < 1) return;
  std::vector<std::string> seen;
  int el = arr + 1;
  for (int n = 0; n < d.toks[arr].size && el < d.count; ++n, el = json_tok_skip(d, el)) {
    char name[64] = "";
    json_get_str(d, el, "name", name, sizeof name);
    if (name[0] == '\0') continue;
    char when_failed[48] = "";
    json_get_str(d, el, "when_failed", when_failed, sizeof when_failed);
    auto id = smart_int32(d, el, "id");

    // Some drives give two attributes one name (SandForce's 233 and 234 are
    // both "SandForce_Internal"). Names key the stored readings, so a repeated
    // name would overwrite the first value and flip back every poll; the
    // later ones are told apart by their id.
    bool repeated = std::find(seen.begin(), seen.end(), name) != seen.end();
    // seen keeps names as smartctl gave them, before any renaming, so a third repeat is still
    // found.
    seen.emplace_back(name);
    // A repeated name without an id keeps its plain name.
    if (repeated && id) {
      char plain[64];
      util_strlcpy(plain, sizeof plain, name);
      // Copied to plain first because name is both the format source and the target. The %.50s cut
      // leaves room for '_' and the id; for example, the second "SandForce_Internal" with id 234
      // becomes "SandForce_Internal_234".
      std::snprintf(name, sizeof name, "%.50s_%d", plain, *id);
    }

    smart_reading r;
    r.ns = "ata";
    r.attr_name = name;
    r.attr_id = id;
    r.norm = smart_int32(d, el, "value");
    r.worst = smart_int32(d, el, "worst");
    r.thresh = smart_int32(d, el, "thresh");
    r.raw = smart_int(d, el, "raw.value");
    // An empty when_failed is stored as NULL by smart_bind_text.
    r.flags = when_failed;
    smart_write_reading(disk_id, poll_id, ts, r);
  }
}

void smart_write_phy(const json_doc& d, int root, int64_t disk_id, int64_t poll_id, int64_t ts) {
  int arr = json_path(d, root, "sata_phy_event_counters.table");
  if (arr < 0 || d.toks[arr].type != JSON_ARRAY || d.toks[arr].size < 1) return;
  int el = arr + 1;
  for (int n = 0; n < d.toks[arr].size && el < d.count; ++n, el = json_tok_skip(d, el)) {
    auto id = smart_int(d, el, "id");
    auto value = smart_int(d, el, "value");
    if (!id || !value) continue;
    char name[24];
    // Names the counter by its id in four-digit hex, so id 11 becomes "phy_0x000b". Entries
    // lacking an id or a value are skipped above.
    std::snprintf(name, sizeof name, "phy_0x%04llx", static_cast<unsigned long long>(*id));
    smart_reading r;
    r.ns = "sataphy";
    r.attr_name = name;
    r.attr_id = static_cast<int>(*id);
    r.raw = value;
    smart_write_reading(disk_id, poll_id, ts, r);
  }
}

void smart_write_health(const json_doc& d, int root, int64_t disk_id, int64_t poll_id, int64_t ts) {
  struct health_source {
    const char* path;
    const char* name;
  };
  static const health_source kHealth[] = {{"smart_status.passed", "smart_status"},
                                          {"temperature.current", "temperature"},
                                          {"power_on_time.hours", "power_on_hours"}};
  // Each value is stored under "health" only when its path reads as an integer. smart_collect_farm
  // later reads "power_on_hours" from this namespace.
  for (const auto& h : kHealth) {
    auto v = smart_int(d, root, h.path);
    if (!v) continue;
    smart_reading r;
    r.ns = "health";
    r.attr_name = h.name;
    r.raw = v;
    smart_write_reading(disk_id, poll_id, ts, r);
  }
}

// Every reading of one good smartctl -x answer.
void smart_write_readings(const json_doc& d, int64_t disk_id, int64_t poll_id, int64_t ts) {
  int root = d.root();
  if (root < 0 || d.toks[root].type != JSON_OBJECT) return;
  smart_write_ata_table(d, root, disk_id, poll_id, ts);
  int m = json_obj_get(d, root, "nvme_smart_health_information_log");
  // NVMe values are walked with an empty prefix, so their names are the log's own member paths,
  // such as media_errors.
  if (m >= 0) smart_walk_json(d, m, "", disk_id, poll_id, ts, "nvme");
  for (const char* member : kScsiMembers) {
    m = json_obj_get(d, root, member);
    // SCSI members keep the member name as their prefix, giving names like
    // scsi_grown_defect_list.<key>.
    if (m >= 0) smart_walk_json(d, m, member, disk_id, poll_id, ts, "scsi");
  }
  m = json_obj_get(d, root, "ata_device_statistics");
  if (m >= 0) smart_walk_json(d, m, "", disk_id, poll_id, ts, "devstat");
  smart_write_phy(d, root, disk_id, poll_id, ts);
  smart_write_health(d, root, disk_id, poll_id, ts);
}

// Power-on hours between the newest self-test and now. ATA logs keep the
// test's hours in 16 bits, so past 65535 hours they are compared modulo 2^16.
int64_t smart_selftest_age(const smart_snap& s) {
  // At 70000 power-on hours, a test run at hour 69996 is logged as 4460. 70000 − 4460 = 65540,
  // which reduces to 4. NVMe hours are never wrapped.
  int64_t age = s.power_on_hours - s.selftest_hours;
  if (!s.is_nvme && s.power_on_hours >= kSelftestHoursWrap && s.selftest_hours >= 0 &&
      s.selftest_hours < kSelftestHoursWrap) {
    age %= kSelftestHoursWrap;
    if (age < 0) age += kSelftestHoursWrap;
  }
  return age;
}

// Records a failed newest self-test; a "selftest_fail" event when it is new
// to the store and recent, or when the failing test changed.
void smart_note_selftest(const sbuf& out, int64_t disk_id, int64_t poll_id, int64_t ts) {
  smart_snap s;
  // Parsed again with baseline -1 because only the self-test fields are used. Anything but a
  // failed newest test returns without writing.
  if (smart_parse_json(out.buf, out.len, -1, &s) != 1 || s.selftest_present != 1 || s.selftest_passed != 0) return;

  int64_t old = 0;
  // Read before the write, which would otherwise create the row being checked.
  bool existed = smart_latest_raw(disk_id, "health", "selftest_fail_hours", &old) == 1;
  smart_reading r;
  r.ns = "health";
  r.attr_name = "selftest_fail_hours";
  r.raw = s.selftest_hours;
  r.value_text = s.selftest_status;
  // Returns without an event when the hours and status equal the stored ones, so a failure already
  // recorded is not reported twice.
  if (smart_write_reading(disk_id, poll_id, ts, r) != 1) return;
  // A failure seen for the first time raises an event only when it is recent: power-on hours are
  // known and the test is under 25 hours old. A stored failure whose reading changed always raises
  // one.
  if (!existed && !(s.power_on_hours >= 1 && smart_selftest_age(s) < 25)) return;

  sbuf detail;
  // Builds {"type":...,"status":...,"hours":N}, adding "lba" only when the log gave one.
  sb_append(&detail, "{\"type\":");
  sb_append_json_str(&detail, s.selftest_type);
  sb_append(&detail, ",\"status\":");
  sb_append_json_str(&detail, s.selftest_status);
  sb_printf(&detail, ",\"hours\":%lld", static_cast<long long>(s.selftest_hours));
  if (s.selftest_lba_valid) sb_printf(&detail, ",\"lba\":%lld", static_cast<long long>(s.selftest_lba));
  sb_append(&detail, "}");
  db_event_add(disk_id, poll_id, "selftest_fail", detail.c_str());
}

// The FARM output is usable: a JSON object with a clean exit status whose log
// does not say it is unsupported (smartctl 7.4+ answers a drive without the
// log with exit 0 and "supported":false).
bool smart_farm_good(const sbuf& out, json_doc* doc, int* log) {
  *log = -1;
  if (out.len == 0 || out.buf[0] != '{') return false;
  // An answer that does not parse passes with *log -1, so there is nothing to walk.
  if (!doc->parse(out.buf, out.len)) return true;  // unparsed: not checked further
  // Any of bits 0..2 rejects the answer, whatever the device type, unlike the NVMe mask of
  // smart_output_good.
  if ((smartctl_exit_status(*doc) & 7) != 0) return false;
  int root = doc->root();
  if (root < 0 || doc->toks[root].type != JSON_OBJECT) return true;
  *log = json_obj_get(*doc, root, "seagate_farm_log");
  // The first of the two log names that is present is used.
  if (*log < 0) *log = json_obj_get(*doc, root, "farm_log");
  int64_t supported = 1;
  // Passes unless the log exists and its supported member reads as 0.
  return !(*log >= 0 && json_get_int64(*doc, *log, "supported", &supported) && supported == 0);
}

int64_t smart_farm_hours(int64_t disk_id) {
  for (const char* name : kFarmHoursNames) {
    int64_t v = -1;
    // The first name in kFarmHoursNames with a stored non-negative value wins; -1 when no name has
    // one.
    if (smart_latest_raw(disk_id, "farm", name, &v) == 1 && v >= 0) return v;
  }
  return -1;
}

void smart_collect_farm(disk_info* d, int64_t poll_id, int64_t ts, const smart_runner& runner, const char* dev,
                        const char* dtype) {
  static const char* const kArgs[] = {"-l", "farm", "-j"};
  sbuf out;
  smart_run(runner, kArgs, 3, dtype, dev, &out);

  json_doc doc;
  int log = -1;
  if (!smart_farm_good(out, &doc, &log)) {
    // Only an unknown state (-1) is turned into 0, so a disk already marked as supporting FARM
    // keeps 1 after a bad answer.
    if (d->farm_support == -1) {
      inv_set_farm_support(d->disk_id, 0);
      d->farm_support = 0;
    }
    return;
  }
  // The log is walked with an empty prefix under "farm", which is where smart_farm_hours looks the
  // values up.
  if (log >= 0) smart_walk_json(doc, log, "", d->disk_id, poll_id, ts, "farm");

  // Written to the inventory only when the state is not already 1.
  if (d->farm_support != 1) {
    inv_set_farm_support(d->disk_id, 1);
    d->farm_support = 1;
  }
  // An answer we could not read says nothing about the hours: the stored ones
  // may be from an earlier poll and must not be held against today's SMART.
  if (doc.count == 0) return;

  int64_t farm_hours = smart_farm_hours(d->disk_id);
  int64_t smart_hours = -1;
  // health.power_on_hours was written by smart_write_health earlier in this poll, so both hour
  // counts come from the store.
  if (smart_latest_raw(d->disk_id, "health", "power_on_hours", &smart_hours) != 1) smart_hours = -1;
  // Both counts must be at least 1, and a difference of one hour is tolerated. For example, FARM
  // 12000 and SMART 11998 differ by 2 and raise R-M2, while 11999 would not.
  if (farm_hours < 1 || smart_hours < 1) return;
  int64_t diff = farm_hours > smart_hours ? farm_hours - smart_hours : smart_hours - farm_hours;
  if (diff < 2) return;
  char label[200];
  rule_disk_label(d->disk_id, label, sizeof label);
  char msg[400];
  std::snprintf(msg, sizeof msg,
                "[Platewick] %s: FARM power-on-hours (%lld) differs from SMART (%lld) by %lld h \xe2\x80\x94 possible "
                "used/refurbished drive",
                label, static_cast<long long>(farm_hours), static_cast<long long>(smart_hours),
                static_cast<long long>(diff));
  // The gap is the alert value, so rule_raise alerts again when the gap grows.
  rule_raise(d->disk_id, "R-M2", 1, diff, msg);
}

}  // namespace

int smart_write_reading(int64_t disk_id, int64_t poll_id, int64_t ts, const smart_reading& r) {
  if (smart_reading_unchanged(disk_id, r)) return 0;

  // The history row binds parameters 1..12 in column order, with attr_id and absent values bound
  // as NULL.
  db_stmt ins("INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name,value_norm,worst,thresh,value_raw,"
              "value_text,flags) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  if (ins.ok()) {
    ins.bind(1, disk_id).bind(2, poll_id).bind(3, ts).bind(4, r.ns);
    smart_bind_opt(ins, 5, r.attr_id);
    ins.bind(6, r.attr_name);
    smart_bind_values(ins, 7, r);
    ins.run();
  }

  // Keeps one newest row per disk, namespace and name; smart_reading_unchanged compares the next
  // reading against this row.
  db_stmt up("INSERT INTO readings_latest(disk_id,ns,attr_name,attr_id,value_norm,worst,thresh,value_raw,value_text,"
             "flags,ts) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(disk_id,ns,attr_name) DO UPDATE SET "
             "attr_id=excluded.attr_id,value_norm=excluded.value_norm,worst=excluded.worst,thresh=excluded.thresh,"
             "value_raw=excluded.value_raw,value_text=excluded.value_text,flags=excluded.flags,ts=excluded.ts");
  if (up.ok()) {
    up.bind(1, disk_id).bind(2, r.ns).bind(3, r.attr_name);
    smart_bind_opt(up, 4, r.attr_id);
    smart_bind_values(up, 5, r);
    up.bind(11, ts);
    up.run();
  }

  // Counted once for each reading that differed from the stored one.
  g_delta_rows++;
  return 1;
}

void smart_walk_json(const json_doc& d, int index, const char* prefix, int64_t disk_id, int64_t poll_id, int64_t ts,
                     const char* ns) {
  char start[kNameSize];
  // Copied into a kNameSize buffer, so the prefix is cut to 159 bytes before the walk starts.
  util_strlcpy(start, sizeof start, prefix);
  smart_walk_node(d, index, start, disk_id, poll_id, ts, ns, 0);
}

int smartctl_exit_status(const json_doc& d) {
  int64_t v = 0;
  // Returns 0 when there is no root or no smartctl.exit_status, which callers treat as a clean
  // exit.
  if (d.root() < 0 || !json_get_int64(d, d.root(), "smartctl.exit_status", &v)) return 0;
  return static_cast<int>(v);
}

int smartctl_run_x(const char* dev_path, const char* dtype, sbuf* out) {
  return smart_run_x(smart_runner{smartctl_find(), kSmartctlTimeoutS}, dev_path, dtype, out);
}

void smart_collect_disk(disk_info* d, int64_t poll_id) {
  smart_collect_disk_with(d, poll_id, smart_runner{smartctl_find(), kSmartctlTimeoutS});
}

void smart_collect_disk_with(disk_info* d, int64_t poll_id, const smart_runner& runner) {
  const int64_t now = util_now_s();
  char dev[48];
  std::snprintf(dev, sizeof dev, "/dev/%s", d->dev);
  // NVMe is told by the kernel name prefix; these disks get exit mask 3 and no SAT retry.
  const bool nvme = std::strncmp(d->dev, "nvme", 4) == 0;
  char dtype[16];
  // Working copy of the stored -d type. An empty one leaves the choice of type to smartctl.
  util_strlcpy(dtype, sizeof dtype, d->smart_dtype);

  sbuf out;
  json_doc doc;
  smart_run_x(runner, dev, dtype[0] != '\0' ? dtype : nullptr, &out);
  bool good = smart_output_good(out, nvme ? 3 : 7, &doc);
  // A plain call that works stores "" as the disk's type in the inventory.
  if (good && dtype[0] == '\0') inv_set_smart_dtype(d->disk_id, "");

  // Disks behind some bridges answer only when told the SAT pass-through.
  if (!good && !nvme && dtype[0] == '\0') {
    sbuf retry;
    json_doc retry_doc;
    smart_run_x(runner, dev, "sat", &retry);
    if (smart_output_good(retry, 7, &retry_doc)) {
      good = true;
      util_strlcpy(dtype, sizeof dtype, "sat");
      util_strlcpy(d->smart_dtype, sizeof d->smart_dtype, "sat");
      inv_set_smart_dtype(d->disk_id, "sat");
      // The retry's answer replaces out and doc is parsed again from it, so the reading and
      // self-test steps below use the SAT answer.
      sb_free(&out);
      sb_append_n(&out, retry.buf, retry.len);
      doc.parse(out.buf, out.len);
    }
  }

  // A failed read records a smart_error event and raises R-M3 with value 1, then returns before
  // any readings, FARM or rules.
  if (!good) {
    char label[200];
    rule_disk_label(d->disk_id, label, sizeof label);
    db_event_add(d->disk_id, poll_id, "smart_error", "{\"exit\":true}");
    char msg[280];
    std::snprintf(msg, sizeof msg, "[Platewick] %s: SMART read error", label);
    rule_raise(d->disk_id, "R-M3", 1, 1, msg);
    return;
  }

  // Readings are written first: smart_collect_farm reads health.power_on_hours from the store, and
  // rule_evaluate_disk looks for values written under this poll_id.
  smart_write_readings(doc, d->disk_id, poll_id, now);
  smart_note_selftest(out, d->disk_id, poll_id, now);
  // FARM is tried while support is unknown (-1) or confirmed (1), but never once a disk has been
  // marked as lacking it.
  if (d->is_seagate != 0 && d->farm_support != 0) smart_collect_farm(d, poll_id, now, runner, dev, dtype);
  rule_evaluate_disk(d->disk_id, poll_id);
}
