/*
 * Parses one smartctl JSON answer into a smart_snap by running a fixed sequence of readers over
 * one parsed document, each filling its own group of fields, and provides stateless helpers for
 * PHY counter ids and 48-bit raw values. smart_parse_json clears the snapshot first, so every
 * field a reader does not find stays zero, except selftest_passed, which starts at -1. The order
 * of the readers matters. temperature.current overwrites any temperature taken from the attribute
 * table. The NVMe self-test log overrides the ATA one. The NVMe check falls back on the device
 * type that the identity reader stored.
 */
#include "collector/smart.h"

#include <cstdio>
#include <cstring>

#include "core/json_reader.h"

namespace {

// Accepts 1..127 only; zero, negatives and anything above 127 count as absent, so op_limit_max and
// drive_trip then stay 0.
bool smart_temp_ok(int64_t t) { return t >= 1 && t <= 127; }

// The element loops below only look at arrays that have elements.
int smart_nonempty_array(const json_doc& d, int root, const char* path) {
  // Returns -1 when the path is missing, is not an array or is an empty array, so callers can
  // return early on one test.
  int arr = json_path(d, root, path);
  if (arr < 0 || d.toks[arr].type != JSON_ARRAY || d.toks[arr].size < 1) return -1;
  return arr;
}

// Calls fn(element index) for every element of array arr, in order.
template <typename Fn>
void smart_for_each_elem(const json_doc& d, int arr, Fn fn) {
  // Elements are not single tokens, so json_tok_skip jumps over each element's whole subtree to
  // reach the next one. The i < d.count test stops the loop if the array's declared size outruns
  // the tokens.
  int n = d.toks[arr].size;
  int i = arr + 1;
  for (int k = 0; k < n && i < d.count; ++k) {
    fn(i);
    i = json_tok_skip(d, i);
  }
}

void smart_read_identity(const json_doc& d, int root, smart_snap* s) {
  int64_t v = 0;
  if (json_get_int64(d, root, "smartctl.exit_status", &v)) s->exit_status = static_cast<int32_t>(v);
  json_get_str(d, root, "device.type", s->dev_type, sizeof s->dev_type);
  json_get_str(d, root, "device.protocol", s->dev_protocol, sizeof s->dev_protocol);
  json_get_str(d, root, "serial_number", s->serial, sizeof s->serial);
  json_get_str(d, root, "model_name", s->model, sizeof s->model);
  // SCSI drives report their model under another key, which is tried only when model_name left the
  // field empty.
  if (s->model[0] == '\0') json_get_str(d, root, "scsi_model_name", s->model, sizeof s->model);

  int64_t naa = 0;
  int64_t oui = 0;
  int64_t id = 0;
  if (json_get_int64(d, root, "wwn.naa", &naa) && json_get_int64(d, root, "wwn.oui", &oui) &&
      json_get_int64(d, root, "wwn.id", &id)) {
    // Masks each part to its width and packs them into 1 + 6 + 9 = 16 hex digits; for example, naa
    // 5, oui 0x14ee and id 0x123456789 give "50014ee123456789".
    std::snprintf(s->wwn, sizeof s->wwn, "%01llx%06llx%09llx", static_cast<unsigned long long>(naa & 0xF),
                  static_cast<unsigned long long>(oui & 0xFFFFFF),
                  static_cast<unsigned long long>(id & 0xFFFFFFFFFLL));
  }
  json_get_int64(d, root, "power_on_time.hours", &s->power_on_hours);
}

void smart_read_attributes(const json_doc& d, int root, smart_snap* s) {
  int arr = smart_nonempty_array(d, root, "ata_smart_attributes.table");
  if (arr < 0) return;
  smart_for_each_elem(d, arr, [&](int el) {
    int64_t id = 0;
    int64_t raw = 0;
    if (!json_get_int64(d, el, "id", &id) || !json_get_int64(d, el, "raw.value", &raw)) return;
    // Checks all six tracked ids. An attribute that is not tracked still falls through to the
    // temperature check below.
    for (int i = 0; i < SMART_TRACKED; ++i) {
      if (id == smart_tracked_ids[i]) {
        s->attr_present[i] = 1;
        s->attr_raw[i] = raw;
      }
    }
    // 194 is the drive's own temperature; 190 (airflow) only stands in for it.
    int64_t low = raw & 0xFF;
    // Uses only the low byte of the raw value, and only when it is 1..127; for example, raw
    // 0x14002A gives 42. 194 always wins. 190 is taken only while no temperature is set, so the
    // result is 194's value whichever of the two comes first.
    if ((id == 194 || (id == 190 && s->temp_present == 0)) && low != 0 && (low & 0x80) == 0) {
      s->temp_c = static_cast<int32_t>(low);
      s->temp_present = 1;
    }
  });
}

void smart_read_temperature(const json_doc& d, int root, smart_snap* s) {
  int64_t v = 0;
  // Runs after the attribute table, so a valid temperature.current replaces a value taken from
  // attribute 194 or 190.
  if (json_get_int64(d, root, "temperature.current", &v) && smart_temp_ok(v)) {
    s->temp_c = static_cast<int32_t>(v);
    s->temp_present = 1;
  }
  if (json_get_int64(d, root, "temperature.op_limit_max", &v) && smart_temp_ok(v)) {
    s->temp_op_limit_max = static_cast<int32_t>(v);
  }
  if (json_get_int64(d, root, "temperature.drive_trip", &v) && smart_temp_ok(v)) {
    s->temp_drive_trip = static_cast<int32_t>(v);
  }
}

void smart_read_phy(const json_doc& d, int root, smart_snap* s) {
  int arr = smart_nonempty_array(d, root, "sata_phy_event_counters.table");
  if (arr < 0) return;
  smart_for_each_elem(d, arr, [&](int el) {
    // Once SMART_PHY_MAX counters are held, the walk continues but stores nothing more.
    if (s->phy_count >= SMART_PHY_MAX) return;
    int64_t id = 0;
    int64_t value = 0;
    if (!json_get_int64(d, el, "id", &id) || !json_get_int64(d, el, "value", &value)) return;
    s->phy_id[s->phy_count] = static_cast<int32_t>(id);
    s->phy_value[s->phy_count] = value;
    s->phy_count++;
  });
}

enum class smart_err_class { none, icrc, unc };

void smart_read_errlog(const json_doc& d, int root, int64_t baseline, smart_snap* s) {
  // The summary log is read only when the extended one is absent.
  int log = json_path(d, root, "ata_smart_error_log.extended");
  if (log < 0) log = json_path(d, root, "ata_smart_error_log.summary");
  if (log < 0) return;
  // Set even when the log has no table, so a drive with an empty log can be told apart from one
  // with no log at all.
  s->errlog_present = 1;
  json_get_int64(d, log, "count", &s->errlog_count);

  int arr = smart_nonempty_array(d, log, "table");
  if (arr < 0) return;
  smart_for_each_elem(d, arr, [&](int el) {
    int64_t number = 0;
    json_get_int64(d, el, "error_number", &number);
    char desc[160] = "";
    json_get_str(d, el, "error_description", desc, sizeof desc);
    int64_t reg = 0;
    // When completion_registers.error is present it decides the class on its own; the description
    // text is used only when the register is missing.
    bool has_reg = json_get_int64(d, el, "completion_registers.error", &reg) != 0;

    smart_err_class cls = smart_err_class::none;
    if (has_reg) {
      // Bit 0x40 is tested first, so a register with both bits set counts as UNC. A register with
      // neither bit counts toward neither class but still updates errlog_max_number.
      if ((reg & 0x40) != 0) {
        cls = smart_err_class::unc;
      } else if ((reg & 0x80) != 0) {
        cls = smart_err_class::icrc;
      }
    } else {
      // Without the register only the decoded text tells the kind.
      if (desc[0] == '\0') return;
      // An entry with neither a register nor a description was skipped above and does not even
      // reach errlog_max_number. UNC is searched first, so a text naming both counts as UNC.
      if (std::strstr(desc, "UNC") != nullptr) {
        cls = smart_err_class::unc;
      } else if (std::strstr(desc, "ICRC") != nullptr) {
        cls = smart_err_class::icrc;
      }
    }
    if (number > s->errlog_max_number) s->errlog_max_number = number;

    // A negative baseline means no entry counts as new. With baseline 12, entry 13 is new and
    // entry 12 is not.
    bool is_new = baseline >= 0 && number > baseline;
    if (cls == smart_err_class::unc) {
      s->errlog_unc++;
      if (is_new) s->errlog_new_unc++;
    } else if (cls == smart_err_class::icrc) {
      s->errlog_icrc++;
      if (is_new) s->errlog_new_icrc++;
    }
  });
}

void smart_read_selftest(const json_doc& d, int root, smart_snap* s) {
  int64_t v = 0;

  // ATA: the extended log when it exists at all, else the standard one.
  const char* path = "ata_smart_self_test_log.extended.table";
  // The extended path wins as soon as it exists, even when its table is empty; in that case the
  // standard log is not consulted and no ATA result is read.
  if (json_path(d, root, path) < 0) path = "ata_smart_self_test_log.standard.table";
  int arr = smart_nonempty_array(d, root, path);
  if (arr >= 0) {
    // Only the first element of the table is read, taken as the newest test.
    int el = arr + 1;
    s->selftest_present = 1;
    // Reset so that a missing status.passed leaves the result unknown (-1) rather than failed.
    s->selftest_passed = -1;
    json_get_str(d, el, "type.string", s->selftest_type, sizeof s->selftest_type);
    json_get_str(d, el, "status.string", s->selftest_status, sizeof s->selftest_status);
    if (json_get_int64(d, el, "status.value", &v)) s->selftest_value = static_cast<int32_t>(v);
    if (json_get_int64(d, el, "status.passed", &v)) s->selftest_passed = v != 0 ? 1 : 0;
    json_get_int64(d, el, "lifetime_hours", &s->selftest_hours);
    if (json_get_int64(d, el, "lba", &s->selftest_lba)) s->selftest_lba_valid = 1;
  }

  // Read after the ATA log, so when both logs exist the NVMe entry overwrites every self-test
  // field it finds.
  arr = smart_nonempty_array(d, root, "nvme_self_test_log.table");
  if (arr >= 0) {
    int el = arr + 1;
    s->selftest_passed = -1;
    s->selftest_present = 1;
    json_get_str(d, el, "self_test_code.string", s->selftest_type, sizeof s->selftest_type);
    json_get_str(d, el, "self_test_result.string", s->selftest_status, sizeof s->selftest_status);
    // Result values other than 0 and 5..7 leave selftest_passed at -1.
    if (json_get_int64(d, el, "self_test_result.value", &v)) {
      s->selftest_value = static_cast<int32_t>(v);
      // 0 completed without error; 5..7 failed segments or an unknown segment.
      if (v == 0) {
        s->selftest_passed = 1;
      } else if (v >= 5 && v <= 7) {
        s->selftest_passed = 0;
      }
    }
    json_get_int64(d, el, "power_on_hours", &s->selftest_hours);
    if (json_get_int64(d, el, "lba", &s->selftest_lba)) s->selftest_lba_valid = 1;
  }
}

void smart_read_nvme(const json_doc& d, int root, smart_snap* s) {
  // The presence of the health log alone marks the disk as NVMe; counters missing from the log
  // stay 0.
  int log = json_obj_get(d, root, "nvme_smart_health_information_log");
  if (log >= 0) {
    s->is_nvme = 1;
    s->nvme_present = 1;
    json_get_int64(d, log, "media_errors", &s->nvme_media_errors);
    json_get_int64(d, log, "num_err_log_entries", &s->nvme_err_log_entries);
    json_get_int64(d, log, "critical_warning", &s->nvme_critical_warning);
  } else {
    // Without the log, the device type stored by smart_read_identity decides, so that reader must
    // run first.
    s->is_nvme = std::strcmp(s->dev_type, "nvme") == 0 ? 1 : 0;
  }
}

}  // namespace

int smart_parse_json(const char* text, size_t len, int64_t errlog_baseline, smart_snap* snap) {
  // Cleared before any check, so a 0 return still leaves a zeroed snapshot with selftest_passed
  // -1.
  std::memset(snap, 0, sizeof *snap);
  snap->selftest_passed = -1;
  if (text == nullptr || len == 0) return 0;

  json_doc d;
  // Rejects both a parse failure and a document whose root is an array or a scalar.
  if (!d.parse(text, len) || d.count < 1 || d.toks[0].type != JSON_OBJECT) return 0;
  const int root = d.root();
  snap->ok = 1;

  smart_read_identity(d, root, snap);
  smart_read_attributes(d, root, snap);
  smart_read_temperature(d, root, snap);
  smart_read_phy(d, root, snap);
  smart_read_errlog(d, root, errlog_baseline, snap);
  smart_read_selftest(d, root, snap);
  smart_read_nvme(d, root, snap);
  return 1;
}

int smart_phy_is_crc(int id) { return id == 1 || id == 11 ? 1 : 0; }

int smart_phy_is_other(int id) { return (id >= 2 && id <= 7) || id == 9 || id == 10 ? 1 : 0; }

int64_t smart_phy_counter_get(const smart_snap* snap, int id, int* found) {
  // Clamped so that a phy_count above the array size cannot read past the array.
  int n = snap->phy_count < SMART_PHY_MAX ? snap->phy_count : SMART_PHY_MAX;
  for (int i = 0; i < n; ++i) {
    if (snap->phy_id[i] == id) {
      if (found != nullptr) *found = 1;
      return snap->phy_value[i];
    }
  }
  if (found != nullptr) *found = 0;
  return 0;
}

// Splits the low 48 bits into three 16-bit words and keeps the largest; the top 16 bits are
// ignored. For 0x000300100002 the words are 0x0002, 0x0010 and 0x0003, which gives 16.
int64_t smart_raw48_max16(int64_t raw) {
  uint64_t u = static_cast<uint64_t>(raw);
  uint64_t best = 0;
  for (int shift = 0; shift < 48; shift += 16) {
    uint64_t word = (u >> shift) & 0xFFFF;
    if (word > best) best = word;
  }
  return static_cast<int64_t>(best);
}

// Only the largest words are compared, so growth in a smaller word gives 0. For example,
// 0x000500010000 to 0x000500020000 has a largest word of 5 both times.
int smart_raw48_max16_grew(int64_t old_raw, int64_t new_raw) {
  return smart_raw48_max16(old_raw) < smart_raw48_max16(new_raw) ? 1 : 0;
}
