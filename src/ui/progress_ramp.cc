/*
 * Eases the shown done-cell count toward each newly read value: a change starts a ramp from the
 * currently shown value, and ui_progress_value interpolates it per frame.
 */
#include "ui/progress_ramp.h"

#include <algorithm>
#include <cstring>

#include "core/util.h"
#include "ui/probe_view.h"

void ui_progress_smooth_at(progress_ramp* ramp, const probe_view* view, double now_ms) {
  const double value = static_cast<double>(view->done);
  const bool running = view->valid && std::strcmp(view->status, "running") == 0;

  if (!running || view->started_ts != ramp->run || ramp->cur > value) {
    ramp->cur = ramp->from = ramp->to = value;
  } else if (value != ramp->to) {
    ramp->from = ramp->cur;
    ramp->to = value;
    // Ramp length follows the gap since the previous change, held to 300..1600 ms; e.g. changes
    // 2000 ms apart give 1600, 500 ms apart give 500.
    ramp->dur = ramp->t_last > 0 ? std::clamp(now_ms - ramp->t_last, 300.0, 1600.0) : 1000.0;
    ramp->t0 = ramp->t_last = now_ms;
  }

  // Stamps the first read so the next change measures a real interval instead of taking the 1000
  // ms default.
  if (ramp->t_last <= 0) ramp->t_last = now_ms;
  ramp->run = view->started_ts;
}

void ui_progress_smooth(progress_ramp* ramp, const probe_view* view) {
  ui_progress_smooth_at(ramp, view, util_now_ms());
}

double ui_progress_value(const progress_ramp* ramp, double now_ms) {
  double t = 1.0;
  if (ramp->dur > 0) t = std::clamp((now_ms - ramp->t0) / ramp->dur, 0.0, 1.0);
  return ramp->from + (ramp->to - ramp->from) * t;
}
