// Temperature source and thermal pause of the surface test.
#include "probe/temperature.h"

#include "collector/smart.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/cell_io.h"
#include "probe/probe_state.h"
#include "probe/probe_stop.h"
#include "probe/smartctl_run.h"
#include "probe/state_file.h"
#include "probe/thermal_guard.h"

namespace {

// How long one wait of a pause lasts.
constexpr double k_pause_nap_ms = 500.0;

// The NVMe SMART/health log of the namespace's block device: 1 with a
// plausible temperature (the sample kept as the latest and, the first time,
// as the baseline), else 0.
int read_nvme(probe_thermal* t, int* temp_c) {
  // The log page is read into a stack buffer and decoded. A failed read and a failed decode both
  // count as no reading, and neither touches the thermal record.
  uint8_t page[k_nvme_smart_log_len];
  nvme_health_sample sample{};
  if (probe_nvme_smart_log(g_probe.block_fd.get(), page) != 0 ||
      !probe_nvme_smart_log_decode(page, sizeof page, &sample)) {
    return 0;
  }
  // Each good reading replaces the latest sample, but the baseline is set only once, from the
  // first good reading.
  t->nvme_latest = sample;
  t->nvme_latest_valid = 1;
  if (!t->nvme_base_taken) {
    t->nvme_base = sample;
    t->nvme_base_taken = 1;
  }
  util_strlcpy(t->sensor, sizeof t->sensor, "nvme");
  *temp_c = sample.temp_c;
  return 1;
}

// smartctl's attribute answer: 1 with the temperature it reports, else 0.
int read_smart(const char* smartctl, probe_thermal* t, int* temp_c) {
  sbuf out;
  // Output goes into `out` and the run is bounded by the temperature time limit. Empty output
  // means no answer.
  smartctl_run_with(smartctl, smartctl_args_temp, g_probe.dtype, g_probe.smart_path, &out,
                    smartctl_limit_temp_s);
  if (out.len == 0) return 0;
  smart_snap snap;
  // A parse that succeeds but carries no temperature still counts as no reading.
  if (!smart_parse_json(out.c_str(), out.len, -1, &snap) || !snap.temp_present) return 0;
  util_strlcpy(t->sensor, sizeof t->sensor, "smart");
  *temp_c = snap.temp_c;
  return 1;
}

}  // namespace

int therm_read_temp_with(const char* smartctl, int* temp_c) {
  probe_state& s = g_probe;
  probe_thermal& t = s.thermal;
  // Once the NVMe log has failed, this branch is skipped for the rest of the test. smartctl is
  // then asked on every poll instead.
  if (s.is_nvme && !t.nvme_failed && s.block_fd.valid()) {
    if (read_nvme(&t, temp_c)) return 1;
    // Not retried: the rest of the test asks smartctl, less often.
    t.nvme_failed = 1;
    // The interval is only raised, never lowered. A 2000 ms NVMe interval becomes 10000; a longer
    // interval stays as it is.
    if (t.poll_ms < k_therm_nvme_failed_poll_ms) t.poll_ms = k_therm_nvme_failed_poll_ms;
  }
  if (s.smart_ok && smartctl != nullptr && read_smart(smartctl, &t, temp_c)) return 1;
  return 0;
}

int therm_read_temp(int* temp_c) {
  return therm_read_temp_with(g_probe.smart_ok ? smartctl_find() : nullptr, temp_c);
}

void therm_poll_at(double now_ms) {
  probe_thermal& t = g_probe.thermal;
  therm_guard& g = t.guard;
  if (now_ms < t.next_poll_ms) return;

  const int before = g.state;
  // The next poll time is set before reading, so a failed read also waits a full interval. During
  // a pause the interval is cut to 5000 ms, so an HDD's 30000 ms becomes 5000.
  const bool quicker = before == k_therm_pause && t.poll_ms > k_therm_pause_poll_ms;
  t.next_poll_ms = now_ms + (quicker ? k_therm_pause_poll_ms : t.poll_ms);

  int temp = 0;
  if (therm_read_temp(&temp)) {
    t.read_failures = 0;
    const int after = therm_step(&g, temp, now_ms);
    if (after == k_therm_pause && before != k_therm_pause) {
      log_msg("probe: %d C reached the limit of %d C, pausing until %d C", temp, g.limit, g.resume_at);
    } else if (before == k_therm_pause && after != k_therm_pause) {
      log_msg("probe: cooled to %d C, resuming", temp);
    }
    return;
  }
  t.read_failures += 1;
  // The third failure in a row, with no reading ever taken, pushes the next poll out to 600000 ms.
  if (t.read_failures > 2 && g.samples == 0) t.next_poll_ms = now_ms + k_therm_backoff_ms;
}

void therm_poll() { therm_poll_at(util_now_ms()); }

int therm_wait_pause() {
  probe_state& s = g_probe;
  therm_guard& g = s.thermal.guard;
  therm_poll();
  if (probe_stop_flag || s.lost || s.thermal.stop) return -1;
  if (g.state != k_therm_pause) return 0;

  for (;;) {
    if (probe_stop_flag) return -1;
    if (!probe_dev_present()) {
      s.lost = 1;
      return -1;
    }
    // The 1200000 ms limit is measured from the start of this pause, not from the last reading.
    if (util_now_ms() - g.pause_start > k_therm_pause_max_ms) {
      s.thermal.stop = 1;
      log_msg("probe: still %d C after %.0f s at the limit, the map ends here", g.last_temp,
              k_therm_pause_max_ms / 1000.0);
      return -1;
    }
    probe_history_tick();
    probe_state_save(0);
    // Each wait is a 500 ms nap. Since therm_poll reads only when its interval has elapsed, a
    // paused wait takes about ten naps per reading.
    probe_nap_ms(k_pause_nap_ms, false);
    therm_poll();
    if (g.state != k_therm_pause) return 0;
  }
}
