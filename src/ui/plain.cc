#include "ui/plain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "collector/inventory.h"
#include "core/util.h"
#include "ui/format.h"
#include "ui/launcher.h"
#include "ui/probe_ui.h"
#include "ui/term.h"

namespace {

// How long a test this call started may take to show its first state.
constexpr double k_start_wait_ms = 15000.0;
// Longest quiet stretch between two progress lines of an unchanged phase.
constexpr double k_line_gap_ms = 5000.0;
constexpr int k_poll_ms = 500;


// Frees the view's map codes however plain_follow_in ends.
struct plain_view_guard {
  probe_view* view;
  ~plain_view_guard() { probe_view_release(view); }
};

void plain_sleep_ms(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000U); }

// Flushes the lines written so far; false when they could not be written
// (a closed pipe, a full disk): nobody reads what follows.
bool plain_flushed(FILE* out) { return std::fflush(out) == 0 && std::ferror(out) == 0; }

// One progress line of a running test.
void plain_progress_line(FILE* out, const probe_view& v) {
  char left[48] = "";
  if (v.eta_s > 0) ui_fmt_duration(v.eta_s, left, sizeof left);

  char extras[96] = "";
  if (v.has_live) {
    size_t off = 0;
    char rate[32];
    ui_fmt_rate(v.speed_cur, rate, sizeof rate);
    ui_fmt_append(extras, sizeof extras, &off, "  %s", rate);
    if (v.has_temp) ui_fmt_append(extras, sizeof extras, &off, "  %lld C", static_cast<long long>(v.temp_c));
    if (ui_streq(v.therm_state, "pause")) {
      ui_fmt_append(extras, sizeof extras, &off, "  cooling to %lld C", static_cast<long long>(v.resume_c));
    } else if (ui_streq(v.therm_state, "slow")) {
      ui_fmt_append(extras, sizeof extras, &off, "  slowed to %lld%%", static_cast<long long>(v.duty_pct));
    }
  }

  char serial[sizeof v.serial];
  ui_clean_text(v.serial, serial, sizeof serial);
  // An unknown phase word comes back as the file spelled it.
  char phase[96];
  ui_clean_text(ui_phase_label(v.phase, v.method), phase, sizeof phase);
  std::fprintf(out, "[%s] %-38s %6lld/%lld cells %5.1f%%%s%s%s\n", serial, phase,
               static_cast<long long>(v.done), static_cast<long long>(v.cells), probe_view_percent(&v),
               left[0] ? "  left " : "", left, extras);
}

// The outcome of an ended test; its exit status.
int plain_summary(FILE* out, const char* serial, const probe_view& v) {
  ui_plain_status_lines(out, v.serial[0] ? v.serial : serial, v.dev, &v);
  ui_plain_reason_lines(out, &v);
  if (v.n_reasons == 0 && ui_streq(v.verdict, "inconclusive")) std::fprintf(out, "  - %s\n", k_ui_nothing_read_text);

  for (int i = 0; i < v.n_bad; ++i) {
    const probe_view_bad& b = v.bad[i];
    char lba[32];
    char kind[sizeof b.kind];
    char via[sizeof b.via];
    char repeat[sizeof b.repeat];
    ui_fmt_thousands(b.lba, lba, sizeof lba);
    ui_clean_text(b.kind, kind, sizeof kind);
    ui_clean_text(b.via, via, sizeof via);
    ui_clean_text(b.repeat, repeat, sizeof repeat);
    std::fprintf(out, "  %c  LBA %s  %s  %s %s  cell %lld\n", b.code, lba, kind, via, repeat,
                 static_cast<long long>(b.cell));
  }
  std::fflush(out);

  // A test that could not finish is a failure of the run, like `probe`'s own
  // exit status says; a finished one is judged by its verdict.
  if (ui_streq(v.status, "failed") || ui_streq(v.status, "stale")) return 1;
  return ui_streq(v.verdict, "bad") ? 3 : 0;
}

// Interrupted before the launched test showed a state: what the file holds
// is an older test's, so say what was asked for and how to follow it.
void plain_asked_lines(FILE* out, const char* shown, const char* mode) {
  char hint[4200];
  ui_plain_hint_cmd(hint, sizeof hint);
  ui_plain_asked_line(out, shown, mode);
  std::fprintf(out, "  follow it:  %s--serial %s --plain\n", hint, shown);
  std::fflush(out);
}

// Watching a disk that has no state: nothing to wait for.
void plain_none_lines(FILE* out, const char* shown) {
  char hint[4200];
  ui_plain_hint_cmd(hint, sizeof hint);
  std::fprintf(out, "platewick: no surface test recorded for %s.\n", shown);
  std::fprintf(out, "  start one:  %s--serial %s --mode quick --plain\n", hint, shown);
  std::fflush(out);
}

// The launched test never showed a state: its log tells why, when there is
// one (a launch that could not create it leaves none).
void plain_not_started_line(const plain_env* env, FILE* out, const char* serial) {
  char log[PATH_MAX];
  if (env->log_path(serial, log, sizeof log) == 0) {
    char shown[sizeof log];
    ui_clean_text(log, shown, sizeof shown);
    std::fprintf(out, "platewick: the test did not start (see %s)\n", shown);
  } else {
    std::fputs("platewick: the test did not start\n", out);
  }
  std::fflush(out);
}

}  // namespace

void ui_plain_status_lines(FILE* out, const char* serial, const char* dev, const probe_view* v) {
  char who[sizeof v->serial];
  char where[sizeof v->dev];
  ui_clean_text(serial, who, sizeof who);
  ui_clean_text(dev, where, sizeof where);
  char verdict[sizeof v->verdict + 64];
  ui_clean_text(v->verdict[0] != '\0' ? ui_verdict_label(v->verdict) : "", verdict, sizeof verdict);
  std::fprintf(out, "platewick: %s (%s): %s%s%s\n", who, where, ui_status_label(v->status), verdict[0] ? ", " : "",
               verdict);
  if (v->error[0] != '\0') {
    char error[sizeof v->error];
    ui_clean_text(v->error, error, sizeof error);
    std::fprintf(out, "  error: %s\n", error);
  }
}

void ui_plain_asked_line(FILE* out, const char* shown, const char* mode) {
  std::fprintf(out, "platewick: a %s test of %s was asked for.\n", mode, shown);
}

void ui_plain_reason_lines(FILE* out, const probe_view* v) {
  char text[k_ui_reason_text_size];
  for (int i = 0; i < v->n_reasons; ++i) {
    const probe_view_reason& r = v->reasons[i];
    verdict_reason_text(r.key, r.n, r.has_n, text);
    ui_clean_text(text, text, sizeof text);
    std::fprintf(out, "  - %s\n", text);
  }
}

int ui_plain_log_path(const char* serial, char* buf, size_t size) {
  if (size == 0) return -1;
  buf[0] = '\0';
  char path[800];
  probe_spawn_log_path(serial, path, sizeof path);
  struct stat st;
  if (path[0] == '\0' || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return -1;
  char cwd[PATH_MAX] = "";
  if (path[0] != '/' && ::getcwd(cwd, sizeof cwd) == nullptr) return -1;
  int len = std::snprintf(buf, size, "%s%s%s", cwd, cwd[0] != '\0' ? "/" : "", path);
  if (len < 0 || static_cast<size_t>(len) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int ui_rows_build(picker_row* rows, int max) {
  if (max > k_ui_picker_max) max = k_ui_picker_max;
  if (max <= 0) return 0;
  disk_brief list[k_ui_picker_max] = {};
  int n = inv_list_brief(list, max);
  if (n < 0) n = 0;
  if (n > max) n = max;
  for (int i = 0; i < n; ++i) {
    picker_row& row = rows[i];
    row = picker_row{};
    util_strlcpy(row.serial, sizeof row.serial, list[i].serial);
    util_strlcpy(row.device, sizeof row.device, list[i].dev);

    char line[128];
    inv_sysfs_read(list[i].dev, "device/model", line, sizeof line);
    util_strlcpy(row.model, sizeof row.model, line);

    inv_sysfs_read(list[i].dev, "size", line, sizeof line);
    unsigned long long sectors = std::strtoull(line, nullptr, 10);
    if (sectors > 0 && sectors <= UINT64_MAX / 512) ui_fmt_size(sectors * 512ULL, row.size_text, sizeof row.size_text);
    row.in_inventory = 1;
  }
  return n;
}

void ui_plain_hint_cmd(char* buf, size_t size) {
  const char* env = std::getenv("VEXA_CLI_NAME");
  const char* exe = g_ui.exe_path;  // read once by cmd_probe_ui
  const char* name = (env != nullptr && env[0] != '\0') ? env : (exe[0] != '\0' ? exe : "rezuridovi");
  std::snprintf(buf, size, "%s %s", name, env == nullptr ? "probe-ui " : "");
}

void ui_plain_table(FILE* out, const picker_row* rows, int n_rows, const char* hint_cmd) {
  std::fprintf(out, "%-10s %-30s %-22s %10s\n", "DEVICE", "MODEL", "SERIAL", "SIZE");
  for (int i = 0; i < n_rows; ++i) {
    const picker_row& r = rows[i];
    char device[sizeof r.device];
    char model[sizeof r.model];
    char serial[sizeof r.serial];
    ui_clean_text(r.device, device, sizeof device);
    ui_clean_text(r.model, model, sizeof model);
    // A serial that cannot name a state file can start no test either.
    ui_clean_text(ui_row_testable(&r) ? r.serial : "-", serial, sizeof serial);
    // The hint asks for the serial: a long one is printed whole, pushing
    // the size to the right.
    std::fprintf(out, "%-10s %-30.30s %-22s %10s\n", device, model, serial, r.size_text);
  }
  std::fprintf(out, "\nwatch or start a test:  %s--serial <SERIAL> [--mode quick|full] --plain\n", hint_cmd);
  std::fflush(out);
}

plain_env plain_env_default() {
  return plain_env{stdout, probe_spawn, probe_state_read, util_now_ms, plain_sleep_ms, ui_plain_log_path, &g_ui.quit};
}

int plain_follow(const char* serial, const char* mode) {
  plain_env env = plain_env_default();
  return plain_follow_in(&env, serial, mode);
}

int plain_follow_in(const plain_env* env, const char* serial, const char* mode) {
  FILE* out = env->out;
  probe_view v{};
  plain_view_guard guard{&v};
  // The serial as printed; the one given still names the files.
  char shown[sizeof v.serial];
  ui_clean_text(serial, shown, sizeof shown);

  // The state before anything is started: a test that appears later is told
  // from it by its start time or its pid.
  bool had_state = env->read(serial, &v) == 0;
  if (mode == nullptr && !had_state) {
    plain_none_lines(out, shown);
    return 1;
  }
  int64_t base_ts = had_state ? v.started_ts : 0;
  int64_t base_pid = had_state ? v.pid : 0;
  bool launched = false;
  // Once a state of the followed test has been seen, a pass without one is
  // only a file being replaced: the start rule no longer applies.
  bool seen = had_state;
  if (mode != nullptr) {
    if (!had_state || !ui_streq(v.status, "running")) {
      if (env->spawn(serial, mode) != 0) {
        std::fputs("platewick: could not start the probe\n", out);
        std::fflush(out);
        return 1;
      }
      launched = true;
      seen = false;
    } else {
      std::fprintf(out, "platewick: a test is already running on %s; following it.\n", shown);
      if (!plain_flushed(out)) return 1;
    }
  }

  char last_phase[24] = "";
  double t0 = env->now_ms();
  double last_line = 0;
  while (*env->quit == 0) {
    bool have = env->read(serial, &v) == 0;
    double now = env->now_ms();
    if (have && !seen) {
      // Right after a launch the file may still hold the previous test.
      seen = !launched || !had_state || v.started_ts > base_ts || v.pid != base_pid;
    }
    if (!seen) {
      if (now - t0 > k_start_wait_ms) {
        plain_not_started_line(env, out, serial);
        return 1;
      }
    } else if (have && !ui_streq(v.status, "running")) {
      break;
    } else if (have && (!ui_streq(v.phase, last_phase) || now - last_line > k_line_gap_ms)) {
      plain_progress_line(out, v);
      // Nobody reads the lines any more (a closed pipe): stop following; the
      // test goes on.
      if (!plain_flushed(out)) return 1;
      std::snprintf(last_phase, sizeof last_phase, "%s", v.phase);
      last_line = env->now_ms();
    }
    env->sleep_ms(k_poll_ms);
  }

  // Only a launch leaves the test unseen; the state on file is older.
  if (!seen) {
    plain_asked_lines(out, shown, mode);
    return 0;
  }
  if (v.valid != 0 && !ui_streq(v.status, "running")) return plain_summary(out, serial, v);
  return 0;
}
