// The thermal guard of the surface test: below a band under the limit the
// I/O runs at full speed, inside the band it is slowed by a duty cycle, at
// the limit it pauses until the disk has cooled to the resume temperature.
// Pure state and arithmetic; the caller feeds temperatures and times.
#pragma once

#include <cstdint>

// Disk classes.
inline constexpr int k_therm_class_hdd = 0;
inline constexpr int k_therm_class_ssd = 1;
inline constexpr int k_therm_class_nvme = 2;

// Guard states ("ok", "slow", "pause" in the state document).
inline constexpr int k_therm_off = 0;
inline constexpr int k_therm_ok = 1;
inline constexpr int k_therm_slow = 2;
inline constexpr int k_therm_pause = 3;

// Where a limit came from ("limit_src" words: default, user, wctemp,
// op_limit, trip, off).
inline constexpr int k_therm_src_default = 0;
inline constexpr int k_therm_src_user = 1;
inline constexpr int k_therm_src_wctemp = 2;
inline constexpr int k_therm_src_op_limit = 3;
inline constexpr int k_therm_src_trip = 4;
inline constexpr int k_therm_src_off = 5;

struct therm_guard {
  int limit;             // degrees C; 0 = guard off
  int slow_from;         // limit - band
  int resume_at;         // a pause ends at or below this
  double min_duty;       // lowest duty while slowing
  double duty_step;      // most the duty may rise per reading
  int state;             // k_therm_*
  double duty;           // fraction of time doing I/O, 0..1
  int last_temp;         // -1000 before the first reading
  int max_temp;          // -1000 before the first reading
  unsigned int samples;  // readings taken
  int64_t pauses;        // pauses begun
  double pause_start;    // monotonic ms the running pause began; 0 = none
  double paused_ms;      // total of finished pauses
  double slowed_ms;      // time spent slowed, reading to reading
  double last_sample_ms; // time of the last reading
};

// The limit for a disk of `cls`: the user's (`user_limit` above 0, clamped
// to 30..95), none (`user_limit` 0), or in automatic mode (negative) the
// first of the class's candidates the drive reports, clamped to the class's
// range, else the class default. *source gets k_therm_src_*. 0 = no limit.
int therm_limit_choose(int cls, int user_limit, int wctemp_c, int op_limit_c, int trip_c, int* source);

// Band, resume gap and temperature poll interval of a class (unknown
// classes count as HDD).
void therm_kind_params(int cls, int* band, int* resume_gap, int* poll_ms);

// Resets the guard for `limit` (negative = 0 = off). A band below 1 counts as
// 1; a resume gap not wider than the band counts as band + 1; a min_duty
// outside (0.01, 1.0] counts as 0.15.
void therm_init(therm_guard* g, int limit, int band, int resume_gap, double min_duty);

// Feeds one reading taken at now_ms; returns the new state.
int therm_step(therm_guard* g, int temp_c, double now_ms);

// Sleep after an I/O step of step_ms so that I/O takes `duty` of the time;
// 0 unless the guard is slowing.
double therm_slow_delay_ms(const therm_guard* g, double step_ms);

// Total paused time, including a pause still running at now_ms.
double therm_paused_ms(const therm_guard* g, double now_ms);
