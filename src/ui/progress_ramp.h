// Animation of the map's done-cell count between reads of the state file:
// each change of the count is spread over about as long as the last interval
// between changes, continuing from what the screen shows.
#pragma once

#include <cstdint>

struct probe_view;

struct progress_ramp {
  double cur = 0;     // value shown in the last frame (the caller stores it)
  double from = 0;    // start of the current ramp
  double to = 0;      // end of the current ramp
  double t0 = 0;      // util_now_ms time the ramp started
  double dur = 0;     // ramp length in ms
  double t_last = 0;  // time the target last changed; <= 0 before the first
  int64_t run = 0;    // started_ts of the test the ramp belongs to
};

// Takes a freshly read view: starts a new ramp toward its done count, or
// snaps to it when the test is not running, is another run, or the count
// went back.
void ui_progress_smooth(progress_ramp* ramp, const probe_view* view);
// The same at the given util_now_ms time.
void ui_progress_smooth_at(progress_ramp* ramp, const probe_view* view, double now_ms);
// The ramp's value at now_ms: from + (to - from) * t, t = elapsed / dur
// limited to 0..1 (1 when dur <= 0).
double ui_progress_value(const progress_ramp* ramp, double now_ms);
