// The front end's picture of one surface test, read from the test's state
// file. The front end never talks to a running test: the full-screen view,
// the map, the detail panel and the plain follower all draw from this record,
// refreshed by reading the file again.
#pragma once

#include <cstddef>
#include <cstdint>

// One bad range of the test ("bad" array of the state document).
struct probe_view_bad {
  int64_t lba;      // start in 512-byte sectors
  int64_t cell;     // map cell of the range
  char kind[8];     // "media", "link" or "other"
  char via[8];      // "read" or "verify"
  char repeat[12];  // failures/attempts of the retries, as written
  char code;        // 'B', 'L' or 'E'; 'E' for a missing or unknown one
};

// One verdict reason, in the order of the file.
struct probe_view_reason {
  char key[32];     // reason code word
  int64_t n;        // its count
  int32_t has_n;    // 1 when the file held a number for the count
};

inline constexpr int k_probe_view_max_bad = 64;
inline constexpr int k_probe_view_max_reasons = 16;
inline constexpr int k_probe_view_hist = 120;

// Everything the front end shows about a test. Text fields are
// NUL-terminated and cut to their size; every field is zero or empty unless
// the file held a value of the right type for it. The record owns `codes`:
// it must be all zero before its first read, may be read into again and
// again, and its owner calls probe_view_release when dropping it.
struct probe_view {
  int32_t valid;  // 1 when the file was read and its root is an object
  char status[16];  // "running", "done", "stopped", "failed" or "stale"
  char phase[24];
  char mode[8];
  char method[8];
  char serial[80];
  char model[96];
  char dev[48];
  char kind[8];
  char error[200];
  int64_t pid;  // 2..INT32_MAX, or 0 when the file gave no usable pid
  int64_t started_ts;
  int64_t updated_ts;
  int64_t finished_ts;
  int64_t eta_s;
  int64_t capacity_bytes;
  int64_t logical_block_size;
  int64_t cells;  // 0..4096
  int64_t done;   // 0..cells
  int64_t cell_bytes;
  char* codes;  // one code character per cell, owned; null when none
  int64_t codes_len;
  char selftest_status[16];
  int64_t selftest_remaining_pct;
  int64_t selftest_lba_first_error;
  int32_t has_lba_first_error;
  int64_t verify_mib;
  int64_t verify_errors;
  int64_t read_samples;
  int64_t read_errors;
  int64_t slow_cells;
  int32_t n_bad;
  probe_view_bad bad[k_probe_view_max_bad];
  char verdict[16];  // "" for a stopped test
  int32_t n_reasons;
  probe_view_reason reasons[k_probe_view_max_reasons];
  int64_t d_a5;
  int64_t d_a197;
  int64_t d_a198;
  int64_t d_a199;
  int64_t d_xerror_icrc;
  int64_t d_phy;  // sum of the numeric members of "deltas.phy"
  int64_t d_history_a5;
  int32_t has_a5;
  int32_t has_a197;
  int32_t has_a198;
  int32_t has_a199;
  int32_t has_xerror_icrc;
  int32_t has_phy;
  int32_t has_history_a5;
  int32_t n_siblings;
  int32_t n_siblings_grew;
  int32_t has_live;  // the speed and thermal blocks below were read
  double speed_cur;
  double speed_avg;
  double speed_peak;
  double speed_max_rate;
  double speed_idle_s;
  int32_t n_speed_hist;
  float speed_hist[k_probe_view_hist];  // gaps as 0
  char therm_state[8];
  char therm_sensor[8];
  char therm_limit_src[12];
  int32_t has_temp;  // 1 once the test has a temperature reading
  int64_t temp_c;
  int64_t max_c;
  int64_t limit_c;
  int64_t warm_c;
  int64_t resume_c;
  int64_t duty_pct;
  int64_t pauses;
  int64_t paused_s;
  int64_t slowed_s;
  int64_t drive_throttle_s;
  int32_t has_drive_throttle;
  int32_t n_therm_hist;
  float therm_hist[k_probe_view_hist];  // gaps as -1000
};

// Reads the state file of `serial` (in the probe directory under g_var_dir)
// into *view. 0 when the file was read and its root is an object; -1
// otherwise, with the view cleared (valid 0, codes null). The previous codes
// of the view are released first. A "running" test whose process is gone
// reads as "stale".
int probe_state_read(const char* serial, probe_view* view);

// The same from a document already in memory (text[0..len)); `serial` names
// the test for the process check of the stale rule and `now_s` is the wall
// clock in Unix seconds that the age of the document is measured against.
int probe_view_parse(const char* text, size_t len, const char* serial, int64_t now_s, probe_view* view);

// Frees the view's codes and clears the whole record.
void probe_view_release(probe_view* view);

// Map progress in percent (0 to 100), 0 for an invalid view or one without
// cells.
double probe_view_percent(const probe_view* view);
