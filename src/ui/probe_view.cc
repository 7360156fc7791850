#include "ui/probe_view.h"

#include <errno.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/json_reader.h"
#include "core/paths.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/map_geometry.h"
#include "probe/probe_stop.h"
#include "probe/state_file.h"
#include "ui/format.h"

namespace {

// Where a test's state file lies: "<var>/probe/<serial>.json". The buffer
// holds the longest path the test itself writes to (its own is 720 bytes).
constexpr const char* k_probe_view_path_fmt = "%s/probe/%s.json";
constexpr size_t k_probe_view_path_size = 720;
// A state file is never larger than this; anything bigger is not one.
constexpr size_t k_probe_view_max_file = 4194304;
// Command line of a process, to tell a live test from a recycled pid.
constexpr const char* k_probe_view_cmdline_fmt = "/proc/%lld/cmdline";
constexpr size_t k_probe_view_max_cmdline = 65536;
// A running test that has not rewritten its file for longer than this, and
// whose process cannot be checked, is taken to be gone.
constexpr int64_t k_probe_view_stale_s = 300;


// Token i as an integer, only when it is a number (not true/false/null).
bool pv_tok_number(const json_doc& d, int i, int64_t* out) {
  if (i < 0 || i >= d.count || d.toks[i].type != JSON_PRIMITIVE) return false;
  char c = d.text[d.toks[i].start];
  if (c != '-' && (c < '0' || c > '9')) return false;
  return json_tok_int64(d, i, out) == 1;
}

bool pv_get_number(const json_doc& d, int start, const char* path, int64_t* out) {
  return pv_tok_number(d, json_path(d, start, path), out);
}


// What can be told about the process that wrote a "running" file.
enum pv_proc { PV_PROC_UNKNOWN, PV_PROC_GONE, PV_PROC_TEST };

pv_proc pv_check_process(int64_t pid, const char* serial) {
  if (pid < 2 || pid > INT32_MAX) return PV_PROC_UNKNOWN;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return PV_PROC_GONE;

  // Alive (or not ours to signal): its command line says whether it is
  // still this disk's test or a newer process that got the same pid.
  char path[64];
  std::snprintf(path, sizeof path, k_probe_view_cmdline_fmt, static_cast<long long>(pid));
  sbuf cmd;
  int64_t n = util_read_file(path, &cmd, k_probe_view_max_cmdline);
  if (n <= 0) return PV_PROC_UNKNOWN;  // a zombie, or /proc hidden from us
  return probe_cmdline_is_probe(cmd.buf, static_cast<size_t>(n), serial) ? PV_PROC_TEST : PV_PROC_GONE;
}

// Plain copies: a text field from a JSON string, an integer from a number
// (fraction cut) or true/false. The live block's fields are read only when
// the file has both its objects.
struct pv_text_field {
  const char* path;
  size_t offset;
  size_t size;
  bool live;
};

struct pv_int_field {
  const char* path;
  int64_t probe_view::*field;
  bool live;
};

#define PV_TEXT(path, field, live) {path, offsetof(probe_view, field), sizeof(probe_view::field), live}

const pv_text_field k_pv_texts[] = {
    PV_TEXT("status", status, false),
    PV_TEXT("phase", phase, false),
    PV_TEXT("mode", mode, false),
    PV_TEXT("map.method", method, false),
    PV_TEXT("serial", serial, false),
    PV_TEXT("model", model, false),
    PV_TEXT("dev", dev, false),
    PV_TEXT("kind", kind, false),
    PV_TEXT("error", error, false),
    PV_TEXT("selftest.status", selftest_status, false),
    PV_TEXT("thermal.state", therm_state, true),
    PV_TEXT("thermal.sensor", therm_sensor, true),
    PV_TEXT("thermal.limit_src", therm_limit_src, true),
};

#undef PV_TEXT

const pv_int_field k_pv_ints[] = {
    {"started_ts", &probe_view::started_ts, false},
    {"updated_ts", &probe_view::updated_ts, false},
    {"finished_ts", &probe_view::finished_ts, false},
    {"eta_s", &probe_view::eta_s, false},
    {"capacity_bytes", &probe_view::capacity_bytes, false},
    {"logical_block_size", &probe_view::logical_block_size, false},
    {"map.cells", &probe_view::cells, false},
    {"map.done", &probe_view::done, false},
    {"map.cell_bytes", &probe_view::cell_bytes, false},
    {"selftest.remaining_pct", &probe_view::selftest_remaining_pct, false},
    {"stats.verify_mib", &probe_view::verify_mib, false},
    {"stats.verify_errors", &probe_view::verify_errors, false},
    {"stats.read_samples", &probe_view::read_samples, false},
    {"stats.read_errors", &probe_view::read_errors, false},
    {"stats.slow_cells", &probe_view::slow_cells, false},
    {"thermal.max_c", &probe_view::max_c, true},
    {"thermal.limit_c", &probe_view::limit_c, true},
    {"thermal.warm_c", &probe_view::warm_c, true},
    {"thermal.resume_c", &probe_view::resume_c, true},
    {"thermal.duty_pct", &probe_view::duty_pct, true},
    {"thermal.pauses", &probe_view::pauses, true},
    {"thermal.paused_s", &probe_view::paused_s, true},
    {"thermal.slowed_s", &probe_view::slowed_s, true},
};

struct pv_double_field {
  const char* path;
  double probe_view::*field;
};

const pv_double_field k_pv_speeds[] = {
    {"speed.cur_mibs", &probe_view::speed_cur},
    {"speed.avg_mibs", &probe_view::speed_avg},
    {"speed.peak_mibs", &probe_view::speed_peak},
    {"speed.max_rate_mibs", &probe_view::speed_max_rate},
    {"speed.idle_s", &probe_view::speed_idle_s},
};

void pv_read_plain(const json_doc& d, int root, bool live, probe_view* v) {
  for (const pv_text_field& f : k_pv_texts) {
    if (f.live == live) json_get_str(d, root, f.path, reinterpret_cast<char*>(v) + f.offset, static_cast<int>(f.size));
  }
  for (const pv_int_field& f : k_pv_ints) {
    if (f.live == live) json_get_int64(d, root, f.path, &(v->*f.field));
  }
}

void pv_read_top(const json_doc& d, int root, probe_view* v) {
  pv_read_plain(d, root, false, v);

  // A pid outside the range a process can have is no pid: it must never
  // reach kill (0 and negatives address process groups).
  int64_t pid = 0;
  if (json_get_int64(d, root, "pid", &pid) == 1 && pid >= 2 && pid <= INT32_MAX) v->pid = pid;
  if (pv_get_number(d, root, "selftest.lba_first_error", &v->selftest_lba_first_error)) v->has_lba_first_error = 1;
}

void pv_read_map(const json_doc& d, int root, probe_view* v) {
  // Every loop over the map runs to `cells`: a damaged count must not make
  // each frame walk billions of cells, so it is held to the largest map.
  if (v->cells < 0) v->cells = 0;
  if (v->cells > k_probe_max_cells) v->cells = k_probe_max_cells;

  int c = json_path(d, root, "map.codes");
  if (c >= 0 && d.toks[c].type == JSON_STRING) {
    size_t len = static_cast<size_t>(d.toks[c].end - d.toks[c].start);
    if (len > k_probe_max_cells) len = k_probe_max_cells;
    v->codes = static_cast<char*>(std::malloc(len + 1));
    if (v->codes != nullptr) {
      std::memcpy(v->codes, d.text + d.toks[c].start, len);
      v->codes[len] = '\0';
      v->codes_len = static_cast<int64_t>(len);
    }
  }
}

// Calls fn(i) for each element token i of the array at arr, in order, while
// fn returns true; nothing when arr is not an array.
template <typename Fn>
void pv_each_elem(const json_doc& d, int arr, Fn fn) {
  if (arr < 0 || arr >= d.count || d.toks[arr].type != JSON_ARRAY) return;
  int i = arr + 1;
  for (int k = 0; k < d.toks[arr].size && i < d.count; ++k) {
    if (!fn(i)) return;
    i = json_tok_skip(d, i);
  }
}

void pv_read_bad(const json_doc& d, int root, probe_view* v) {
  pv_each_elem(d, json_path(d, root, "bad"), [&](int i) {
    if (d.toks[i].type != JSON_OBJECT) return true;
    probe_view_bad& b = v->bad[v->n_bad++];
    json_get_int64(d, i, "lba", &b.lba);
    json_get_int64(d, i, "cell", &b.cell);
    json_get_str(d, i, "kind", b.kind, sizeof b.kind);
    json_get_str(d, i, "via", b.via, sizeof b.via);
    json_get_str(d, i, "repeat", b.repeat, sizeof b.repeat);
    // The class letter is drawn on the screen: anything but the three known
    // classes (a damaged or foreign file) shows as an other error.
    char code[2] = {};
    json_get_str(d, i, "code", code, sizeof code);
    b.code = code[0] == 'B' || code[0] == 'L' ? code[0] : 'E';
    return v->n_bad < k_probe_view_max_bad;
  });
}

void pv_read_verdict(const json_doc& d, int root, probe_view* v) {
  // A stopped test has no verdict to show, whatever the file holds.
  if (ui_streq(v->status, "stopped")) return;
  json_get_str(d, root, "verdict.code", v->verdict, sizeof v->verdict);
  pv_each_elem(d, json_path(d, root, "verdict.reasons"), [&](int i) {
    if (d.toks[i].type != JSON_OBJECT) return true;
    probe_view_reason& r = v->reasons[v->n_reasons++];
    json_get_str(d, i, "key", r.key, sizeof r.key);
    if (pv_get_number(d, i, "n", &r.n)) r.has_n = 1;
    return v->n_reasons < k_probe_view_max_reasons;
  });
}

void pv_read_live(const json_doc& d, int root, probe_view* v) {
  if (json_path(d, root, "speed") < 0 || json_path(d, root, "thermal") < 0) return;
  v->has_live = 1;
  for (const pv_double_field& f : k_pv_speeds) json_get_double(d, root, f.path, &(v->*f.field));
  v->n_speed_hist = json_get_float_array(d, root, "speed.hist", v->speed_hist, k_probe_view_hist, 0.0f);
  pv_read_plain(d, root, true, v);
  if (pv_get_number(d, root, "thermal.temp_c", &v->temp_c)) v->has_temp = 1;
  if (json_get_int64(d, root, "thermal.drive_throttle_s", &v->drive_throttle_s) == 1) v->has_drive_throttle = 1;
  v->n_therm_hist = json_get_float_array(d, root, "thermal.hist", v->therm_hist, k_probe_view_hist, -1000.0f);
}

void pv_read_deltas(const json_doc& d, int root, probe_view* v) {
  v->has_a5 = json_get_int64(d, root, "deltas.a5", &v->d_a5);
  v->has_a197 = json_get_int64(d, root, "deltas.a197", &v->d_a197);
  v->has_a198 = json_get_int64(d, root, "deltas.a198", &v->d_a198);
  v->has_a199 = json_get_int64(d, root, "deltas.a199", &v->d_a199);
  v->has_xerror_icrc = json_get_int64(d, root, "deltas.xerror_icrc", &v->d_xerror_icrc);
  v->has_history_a5 = json_get_int64(d, root, "deltas.history.a5", &v->d_history_a5);

  int phy = json_path(d, root, "deltas.phy");
  if (phy < 0 || d.toks[phy].type != JSON_OBJECT) return;
  v->has_phy = 1;
  int i = phy + 1;
  for (int k = 0; k < d.toks[phy].size && i < d.count; ++k) {
    int val = json_tok_skip(d, i);  // past the key
    int64_t n = 0;
    if (pv_tok_number(d, val, &n)) v->d_phy = util_sat_add(v->d_phy, n);
    i = json_tok_skip(d, val);
  }
}

void pv_read_siblings(const json_doc& d, int root, probe_view* v) {
  int arr = json_path(d, root, "siblings");
  pv_each_elem(d, arr, [&](int i) {
    int64_t crc = 0;
    int64_t phy = 0;
    if ((pv_get_number(d, i, "crc_delta", &crc) && crc != 0) || (pv_get_number(d, i, "phy_delta", &phy) && phy != 0)) {
      ++v->n_siblings_grew;
    }
    ++v->n_siblings;
    return true;
  });
}

// A "running" file whose test process is gone shows as "stale". When the
// process can be checked its answer decides; only when it cannot (no pid,
// a zombie, /proc hidden) does the age of the file decide.
void pv_apply_stale_rule(const char* serial, int64_t now_s, probe_view* v) {
  if (!ui_streq(v->status, "running")) return;
  pv_proc p = pv_check_process(v->pid, serial);
  bool gone = p == PV_PROC_GONE;
  if (p == PV_PROC_UNKNOWN && v->updated_ts >= 1 && now_s - v->updated_ts > k_probe_view_stale_s) gone = true;
  if (gone) util_strlcpy(v->status, sizeof v->status, "stale");
}

}  // namespace

void probe_view_release(probe_view* view) {
  std::free(view->codes);
  std::memset(view, 0, sizeof *view);
}

int probe_view_parse(const char* text, size_t len, const char* serial, int64_t now_s, probe_view* view) {
  probe_view_release(view);
  json_doc d;
  if (text == nullptr || len == 0 || !d.parse(text, len)) return -1;
  int root = d.root();
  if (root < 0 || d.toks[root].type != JSON_OBJECT) return -1;

  view->valid = 1;
  pv_read_top(d, root, view);
  pv_read_map(d, root, view);
  pv_read_bad(d, root, view);
  pv_read_verdict(d, root, view);
  pv_read_live(d, root, view);
  pv_read_deltas(d, root, view);
  pv_read_siblings(d, root, view);

  pv_apply_stale_rule(serial != nullptr ? serial : "", now_s, view);
  if (view->done < 0) view->done = 0;
  if (view->done > view->cells) view->done = view->cells;
  return 0;
}

int probe_state_read(const char* serial, probe_view* view) {
  probe_view_release(view);
  if (serial == nullptr || util_name_ok(serial, 79) == 0) return -1;
  char path[k_probe_view_path_size];
  int n = std::snprintf(path, sizeof path, k_probe_view_path_fmt, g_var_dir, serial);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;

  sbuf text;
  int64_t len = probe_state_file_read(path, k_probe_view_max_file, &text);
  if (len < 1) return -1;
  return probe_view_parse(text.buf, static_cast<size_t>(len), serial, util_now_s(), view);
}

double probe_view_percent(const probe_view* view) {
  if (view->valid == 0 || view->cells < 1) return 0.0;
  return static_cast<double>(view->done) * 100.0 / static_cast<double>(view->cells);
}
