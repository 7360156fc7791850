// Reading one smartctl JSON answer into the few values callers judge a disk
// by (smart_snap), and the helpers that interpret SATA PHY event counter ids
// and 48-bit ATA attribute raw values.
#pragma once

#include <cstddef>
#include <cstdint>

// The tracked ATA attributes, by index: 5, 187, 188, 197, 198, 199.
inline constexpr int SMART_TRACKED = 6;
inline constexpr int smart_tracked_ids[SMART_TRACKED] = {5, 187, 188, 197, 198, 199};
// At most this many SATA PHY event counters are held.
inline constexpr int SMART_PHY_MAX = 48;

// One smartctl -j output, as smart_parse_json reads it. Text fields are
// NUL-terminated and cut to their width - 1; missing values stay cleared.
struct smart_snap {
  int32_t ok;           // the text parsed and its root is an object
  int32_t exit_status;  // smartctl.exit_status, 0 when missing
  char dev_type[16];    // device.type (sat, nvme, scsi, ...)
  char dev_protocol[16];
  char serial[80];      // as reported, case kept
  char model[96];       // model_name, else scsi_model_name
  char wwn[40];         // 16 lower-case hex digits, "" unless naa, oui and id are all given
  int32_t attr_present[SMART_TRACKED];
  int64_t attr_raw[SMART_TRACKED];
  int32_t phy_count;
  int32_t phy_id[SMART_PHY_MAX];
  int64_t phy_value[SMART_PHY_MAX];
  int32_t errlog_present;
  int64_t errlog_count;
  int64_t errlog_max_number;  // largest error number among the entries examined
  int64_t errlog_icrc;
  int64_t errlog_unc;
  int64_t errlog_new_icrc;    // above the caller's baseline
  int64_t errlog_new_unc;
  int32_t selftest_present;   // the newest self-test entry
  char selftest_type[48];
  char selftest_status[64];
  int32_t selftest_value;
  int32_t selftest_passed;    // -1 unknown, 0 failed, 1 passed
  int32_t selftest_lba_valid;
  int64_t selftest_lba;
  int64_t selftest_hours;
  int32_t is_nvme;
  int32_t nvme_present;
  int64_t nvme_media_errors;
  int64_t nvme_err_log_entries;
  int64_t nvme_critical_warning;
  int64_t power_on_hours;
  int32_t temp_present;
  int32_t temp_c;             // 1..127
  int32_t temp_op_limit_max;  // 1..127, else 0
  int32_t temp_drive_trip;    // 1..127, else 0
};

// Fills snap from text[0..len) (need not be NUL-terminated). errlog_baseline:
// the error-log number up to which entries are already known, -1 for none.
// 1 when the root is an object, else 0 with snap cleared (selftest_passed -1).
int smart_parse_json(const char* text, size_t len, int64_t errlog_baseline, smart_snap* snap);

// PHY event counters 1 and 11 count CRC errors.
int smart_phy_is_crc(int id);
// The other link-trouble counters: 2..7, 9 and 10.
int smart_phy_is_other(int id);
// The first held counter with this id, 0 when none; *found (when given) 1 or 0.
int64_t smart_phy_counter_get(const smart_snap* snap, int id, int* found);

// Largest of the three 16-bit words in the low 48 bits of a raw value.
int64_t smart_raw48_max16(int64_t raw);
// 1 when the largest 16-bit word grew from old_raw to new_raw.
int smart_raw48_max16_grew(int64_t old_raw, int64_t new_raw);
