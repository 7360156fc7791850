// The SMART short self-test phase of the surface test and the readers of
// smartctl's self-test answers.
#include "probe/selftest.h"

#include <cstring>

#include "collector/smart.h"
#include "core/json_reader.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/cell_io.h"
#include "probe/probe_state.h"
#include "probe/smartctl_run.h"
#include "probe/state_file.h"

namespace {

// Sleeps are cut into slices this long so a stop request is seen quickly.
constexpr int k_selftest_slice_ms = 200;

void selftest_reader_clear(int* running, int* remaining, int* result) {
  *running = 0;
  *remaining = 0;
  *result = k_selftest_none;
}

// Parses text into d; true when its root is an object.
bool selftest_parse(json_doc& d, const char* text, size_t len) {
  if (text == nullptr || !d.parse(text, len)) return false;
  return d.root() >= 0 && d.toks[d.root()].type == JSON_OBJECT;
}

int clamp_percent(int64_t v) { return v < 0 ? 0 : v > 100 ? 100 : static_cast<int>(v); }

}  // namespace

int smart_selftest_status_ata(const char* text, size_t len, int* running, int* remaining, int* result) {
  selftest_reader_clear(running, remaining, result);
  json_doc d;
  if (!selftest_parse(d, text, len)) return 0;
  int64_t v = 0;
  // The status is one byte; anything else is not an answer we can read.
  if (!json_get_int64(d, d.root(), "ata_smart_data.self_test.status.value", &v) || v < 0 || v > 255) return 0;
  int upper = static_cast<int>(v >> 4);
  if (upper == 15) {
    *running = 1;
    *remaining = static_cast<int>(v & 0x0f) * 10;
  } else if (upper == 0) {
    *result = k_selftest_passed;
  } else if (upper == 1 || upper == 2) {
    *result = k_selftest_aborted;
  } else {
    *result = k_selftest_failed;
  }
  return 1;
}

int smart_selftest_status_nvme(const char* text, size_t len, int* running, int* remaining, int* result,
                               int* lba_known, int64_t* lba) {
  selftest_reader_clear(running, remaining, result);
  *lba_known = 0;
  json_doc d;
  if (!selftest_parse(d, text, len)) return 0;
  int64_t op = 0;
  if (!json_get_int64(d, d.root(), "nvme_self_test_log.current_self_test_operation.value", &op)) return 0;
  if (op != 0) {
    *running = 1;
    int64_t done = 0;
    if (json_get_int64(d, d.root(), "nvme_self_test_log.current_self_test_completion_percent", &done)) {
      *remaining = clamp_percent(100 - done);
    }
    return 1;
  }
  int table = json_path(d, d.root(), "nvme_self_test_log.table");
  int entry = table >= 0 && d.toks[table].type == JSON_ARRAY ? json_array_elem(d, table, 0) : -1;
  if (entry < 0 || d.toks[entry].type != JSON_OBJECT) return 1;
  int64_t res = 0;
  if (!json_get_int64(d, entry, "self_test_result.value", &res)) return 1;
  if (res == 0) {
    *result = k_selftest_passed;
  } else if (res >= 5 && res <= 7) {
    *result = k_selftest_failed;
  } else {
    *result = k_selftest_aborted;
  }
  int64_t at = 0;
  if (json_get_int64(d, entry, "lba", &at)) {
    *lba_known = 1;
    *lba = at;
  }
  return 1;
}

int smart_selftest_status_scsi(const char* text, size_t len, int* running, int* remaining, int* result) {
  selftest_reader_clear(running, remaining, result);
  json_doc d;
  if (!selftest_parse(d, text, len)) return 0;
  int64_t v = 0;
  if (!json_get_int64(d, d.root(), "scsi_self_test_0.result.value", &v)) return 0;
  if (v == 15) {
    *running = 1;
  } else if (v == 0) {
    *result = k_selftest_passed;
  } else if (v == 1 || v == 2) {
    *result = k_selftest_aborted;
  } else {
    *result = k_selftest_failed;
  }
  return 1;
}

namespace {

void selftest_set(const probe_selftest_env& env, const char* status, int remaining) {
  util_strlcpy(g_probe.selftest.status, sizeof g_probe.selftest.status, status);
  g_probe.selftest.remaining = remaining;
  env.save();
}

// Waits total_ms in short slices; returns early once a stop is requested.
void selftest_wait(const probe_selftest_env& env, int total_ms) {
  for (int left = total_ms; left > 0 && !probe_stop_flag;) {
    int slice = left < k_selftest_slice_ms ? left : k_selftest_slice_ms;
    env.sleep_ms(slice);
    left -= slice;
  }
}

void selftest_abort_with(const probe_selftest_env& env) {
  sbuf out;
  env.run(smartctl_args_selftest_abort, &out, smartctl_limit_selftest_s);
}

// The phase gives the self-test up: the drive must not keep running it.
void selftest_give_up(const probe_selftest_env& env, const char* status) {
  selftest_abort_with(env);
  selftest_set(env, status, 0);
}

// 1 when the start answer says the self-test began.
int selftest_started(int rc, const sbuf& out) {
  if (rc < 0 || out.len == 0) return 0;
  smart_snap snap;
  if (!smart_parse_json(out.buf, out.len, -1, &snap)) return 0;
  // Command-line error, open failure and a failed SMART command (for NVMe
  // only the first two: its start answer may carry bit 2 after a success).
  int bad_bits = g_probe.is_nvme ? 0x03 : 0x07;
  if ((snap.exit_status & bad_bits) != 0) return 0;
  return std::strstr(out.c_str(), "Can't start") == nullptr ? 1 : 0;
}

// One poll of the self-test's state. 1 with the reader's values when the
// answer could be read, else 0.
int selftest_poll(const probe_selftest_env& env, int* running, int* remaining, int* result, int* lba_known,
                  int64_t* lba) {
  sbuf out;
  *lba_known = 0;
  int rc = 0;
  int found = 0;
  if (g_probe.is_nvme) {
    rc = env.run(smartctl_args_selftest_log, &out, smartctl_limit_selftest_s);
    found = smart_selftest_status_nvme(out.buf, out.len, running, remaining, result, lba_known, lba);
  } else if (std::strcmp(g_probe.kind, "scsi") == 0) {
    rc = env.run(smartctl_args_selftest_log, &out, smartctl_limit_selftest_s);
    found = smart_selftest_status_scsi(out.buf, out.len, running, remaining, result);
  } else {
    rc = env.run(smartctl_args_selftest_state_ata, &out, smartctl_limit_selftest_s);
    found = smart_selftest_status_ata(out.buf, out.len, running, remaining, result);
    if (found && !*running && *result == k_selftest_failed) {
      // The newest entry of the self-test log may name the first bad LBA.
      smart_snap snap;
      if (smart_parse_json(out.buf, out.len, -1, &snap) && snap.selftest_present && snap.selftest_lba_valid) {
        *lba_known = 1;
        *lba = snap.selftest_lba;
      }
    }
  }
  // A run that was killed (time-out) is no answer, whatever it printed.
  return rc >= 0 && out.len > 0 && found ? 1 : 0;
}

int real_run(const char* const* args, sbuf* out, int timeout_s) {
  return smartctl_run_dev(args, g_probe.dtype, g_probe.smart_path, out, timeout_s);
}

void real_save() { probe_state_save(0); }

const probe_selftest_env k_real_env = {real_run, probe_sleep_ms, util_now_ms, real_save};

}  // namespace

void probe_selftest_abort() { selftest_abort_with(k_real_env); }

void probe_selftest_run() { probe_selftest_run_env(k_real_env); }

void probe_selftest_run_env(const probe_selftest_env& env) {
  g_probe.phase = "selftest";
  g_probe.last_save_ms = 0;  // the phase word reaches the file at once
  env.save();
  if (!g_probe.smart_ok) {
    selftest_set(env, "unsupported", 0);
    return;
  }

  {
    sbuf out;
    int rc = env.run(smartctl_args_selftest_start, &out, smartctl_limit_selftest_s);
    if (!selftest_started(rc, out)) {
      // A start that was killed may still have reached the drive.
      if (rc < 0) selftest_abort_with(env);
      selftest_set(env, "unsupported", 0);
      return;
    }
  }
  g_probe.selftest.started = 1;
  selftest_set(env, "running", 100);
  double start_ms = env.now_ms();
  selftest_wait(env, k_selftest_first_wait_ms);

  for (;;) {
    if (probe_stop_flag || env.now_ms() - start_ms > k_selftest_limit_ms) {
      selftest_give_up(env, "skipped");
      return;
    }
    int running = 0, remaining = 0, result = k_selftest_none, lba_known = 0;
    int64_t lba = 0;
    if (!selftest_poll(env, &running, &remaining, &result, &lba_known, &lba)) {
      selftest_give_up(env, probe_stop_flag ? "skipped" : "unsupported");
      return;
    }
    if (probe_stop_flag) {
      selftest_give_up(env, "skipped");
      return;
    }
    if (running) {
      selftest_set(env, "running", remaining);
      selftest_wait(env, k_selftest_poll_wait_ms);
      continue;
    }
    if (result == k_selftest_passed) {
      selftest_set(env, "passed", 0);
    } else if (result == k_selftest_failed) {
      if (lba_known) {
        g_probe.selftest.lba_known = 1;
        g_probe.selftest.lba = lba;
      }
      selftest_set(env, "failed", 0);
    } else {
      selftest_set(env, "skipped", 0);
    }
    return;
  }
}
