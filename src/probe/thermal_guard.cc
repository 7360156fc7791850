/*
 * Turns disk temperature readings into a throttle for the surface test's I/O. Per-class parameters
 * feed therm_limit_choose, which picks the limit, and therm_init, which derives the slow and
 * resume thresholds from it. therm_init must run before therm_step. therm_step is then called once
 * per reading and moves the guard among off, ok, slow and pause, adjusting the duty cycle. Callers
 * turn that duty into a sleep with therm_slow_delay_ms and total the paused time with
 * therm_paused_ms.
 */
#include "probe/thermal_guard.h"

#include <algorithm>

namespace {

struct class_params {
  int band;
  int resume_gap;
  int poll_ms;
  int clamp_lo;
  int clamp_hi;
  int fallback;
};

const class_params& params_of(int cls) {
  static constexpr class_params nvme{6, 8, 2000, 50, 80, 70};
  static constexpr class_params ssd{5, 6, 10000, 45, 70, 65};
  static constexpr class_params hdd{4, 5, 30000, 40, 60, 55};
  if (cls == k_therm_class_nvme) return nvme;
  if (cls == k_therm_class_ssd) return ssd;
  return hdd;
}

}  // namespace

int therm_limit_choose(int cls, int user_limit, int wctemp_c, int op_limit_c, int trip_c, int* source) {
  if (user_limit == 0) {
    *source = k_therm_src_off;
    return 0;
  }
  if (user_limit > 0) {
    *source = k_therm_src_user;
    return std::clamp(user_limit, 30, 95);
  }

  const class_params& p = params_of(cls);
  int candidate = 0;
  // The candidate is chosen in order: NVMe warning temperature minus 5, operating limit minus 5,
  // then trip point minus 10. For example, an HDD with only a trip point of 75 gets 65, which is
  // clamped to 60.
  if (cls == k_therm_class_nvme && wctemp_c > 0) {
    candidate = wctemp_c - 5;
    *source = k_therm_src_wctemp;
  } else if (op_limit_c > 0) {
    candidate = op_limit_c - 5;
    *source = k_therm_src_op_limit;
  } else if (trip_c > 0) {
    candidate = trip_c - 10;
    *source = k_therm_src_trip;
  } else {
    *source = k_therm_src_default;
    return p.fallback;
  }
  return std::clamp(candidate, p.clamp_lo, p.clamp_hi);
}

void therm_kind_params(int cls, int* band, int* resume_gap, int* poll_ms) {
  const class_params& p = params_of(cls);
  *band = p.band;
  *resume_gap = p.resume_gap;
  *poll_ms = p.poll_ms;
}

void therm_init(therm_guard* g, int limit, int band, int resume_gap, double min_duty) {
  *g = therm_guard{};
  g->limit = limit < 0 ? 0 : limit;
  if (band < 1) band = 1;
  g->slow_from = g->limit - band;
  // For NVMe defaults, limit 80, band 6 and gap 8 give slow_from 74 and resume_at 72. A gap of 3
  // would be widened, giving resume_at 80 - 7 = 73.
  g->resume_at = g->limit - (resume_gap > band ? resume_gap : band + 1);
  g->min_duty = (min_duty > 0.01 && min_duty <= 1.0) ? min_duty : 0.15;
  g->duty_step = 0.1;
  g->state = k_therm_off;
  g->duty = 1.0;
  g->last_temp = -1000;
  g->max_temp = -1000;
}

int therm_step(therm_guard* g, int t, double now) {
  const bool first = g->samples == 0;
  // Slowed time accrues only while the state before this reading was slow, and only if the clock
  // moved forward.
  if (!first && g->state == k_therm_slow && g->last_sample_ms < now) g->slowed_ms += now - g->last_sample_ms;
  g->max_temp = std::max(g->max_temp, t);
  g->last_sample_ms = now;
  g->samples++;
  g->last_temp = t;

  if (g->limit <= 0) {
    g->duty = 1.0;
    g->state = k_therm_off;
    return g->state;
  }

  if (g->state == k_therm_pause) {
    // A cooled pause resumes at min_duty rather than full speed. The duty then climbs by duty_step
    // per reading.
    if (t > g->resume_at) return g->state;
    // A clock that stepped back would make the pause negative; count nothing.
    if (now > g->pause_start) g->paused_ms += now - g->pause_start;
    g->pause_start = 0;
    g->state = k_therm_slow;
    g->duty = g->min_duty;
    return g->state;
  }

  if (t >= g->limit) {
    g->pauses++;
    g->state = k_therm_pause;
    g->duty = 0;
    // A pause_start of 0 means no pause is running, so a time of 0 is stored as 0.001.
    g->pause_start = now > 0 ? now : 0.001;
    return g->state;
  }

  if (t < g->slow_from) {
    // Cooling down: the duty climbs back one step per reading.
    if (!first && g->duty + g->duty_step < 1.0) {
      g->duty += g->duty_step;
      g->state = k_therm_slow;
    } else {
      g->duty = 1.0;
      g->state = k_therm_ok;
    }
    return g->state;
  }

  // Inside the band: the hotter, the lower the duty; it falls at once and
  // rises by one step per reading.
  const double f = std::min(1.0, static_cast<double>(t - g->slow_from + 1) / (g->limit - g->slow_from));
  const double target = 1.0 - (1.0 - g->min_duty) * f;
  double d = std::max(target, g->min_duty);
  if (!first) d = std::min(d, g->duty + g->duty_step);
  g->duty = d;
  g->state = d < 1.0 ? k_therm_slow : k_therm_ok;
  return g->state;
}

double therm_slow_delay_ms(const therm_guard* g, double step_ms) {
  if (g->state != k_therm_slow || !(g->duty > 0) || !(g->duty < 1.0) || !(step_ms > 0)) return 0;
  // With duty 0.5 and a 100 ms step, the sleep is 100 ms, so I/O fills half of each 200 ms.
  return (1.0 / g->duty - 1.0) * step_ms;
}

double therm_paused_ms(const therm_guard* g, double now) {
  double total = g->paused_ms;
  if (g->pause_start > 0 && g->pause_start < now) total += now - g->pause_start;
  return total;
}
