// The test view: one frame about ten times a second from the last state read
// (re-read at most every 250 ms), keys acted on between frames.
#include "ui/test_view.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/commands.h"
#include "core/util.h"
#include "probe/probe_stop.h"
#include "ui/format.h"
#include "ui/launcher.h"
#include "ui/map_panel.h"

// The overlay draws line i on row y + 1 + i of its box, the first four (the map's meaning) in
// normal text and the rest dim.
const char* const ui_help_lines[k_ui_help_lines] = {
    "The map: one cell per 1/4096 of the disk, cell 0 top left.",
    "Green to red: how long the drive took per MiB.",
    "B: medium error (bad block)  L: link error  E: other error.",
    "The head (bright cyan) is the cell being read.",
    "",
    "q  leave the screen; a running test keeps running",
    "s  stop the running test (asks first)",
    "1  daily test   2  full test (asks first)   r  read pace",
    "d  errors found / counters    ?  this help",
    "Re-attach later: rezuridovi probe-ui --serial <S>",
};

namespace {

// The loop draws about every 100 ms (the key wait), but the state is read again only once this
// much time has passed since last_read_ms.
constexpr double k_read_every_ms = 250.0;
// How long a launched test may go unseen in the state before tv_refresh gives up on it with a
// toast naming its log and clears the pending start.
constexpr double k_start_watchdog_ms = 15000.0;
// One pip per phase, in run order. draw_progress shows the pips before the current phase as done,
// so a phase missing from this list leaves every pip as to do.
constexpr int k_phase_pips = 8;
const char* const k_pip_phases[k_phase_pips] = {"identify", "snapshot0", "verify",    "read",
                                               "repeat",   "selftest",  "snapshot1", "verdict"};
// Spinner frames; draw_status shows frame (now_ms / 100) mod 8, so one turn takes 0.8 s.
const char* const k_spinner[8] = {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8",
                                  "\xE2\xA0\xBC", "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7"};
// Labels for the six map background slots UI_MAP_BG_A onwards, in the same order as the legend
// swatches.
const char* const k_legend_labels[6] = {"\xE2\x89\xA4" "10", "\xE2\x89\xA4" "25", "\xE2\x89\xA4" "50",
                                        "\xE2\x89\xA4" "150", "\xE2\x89\xA4" "500", ">500"};
constexpr char k_upper_half[] = "\xE2\x96\x80";  // ▀
constexpr char k_dot[] = "\xC2\xB7";             // ·

// tv_env_default puts this and real_terminate behind the tv_env function pointers that tv_key and
// tv_begin call.
int real_spawn(const char* serial, const char* mode) { return probe_spawn(serial, mode); }
// Pids below 2 (0, 1 and negatives, which kill treats as groups or every process) and pids that do
// not fit a 32-bit pid_t are refused with -1. Otherwise the result is kill's: 0, or -1.
int real_terminate(int64_t pid) {
  if (pid < 2 || pid > INT32_MAX) return -1;
  return ::kill(static_cast<pid_t>(pid), SIGTERM);
}


// Quotient rounded up, 0 for a divisor of 0 or less; e.g. ceil_div(4096, 60) = 69.
int64_t ceil_div(int64_t a, int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

// True when the last read produced a state; every view field is read only behind this.
bool has_state(const tv_state* st) { return st->view.valid != 0; }

// The base a new test's state is told apart from.
void take_base(tv_state* st) {
  // With no state the base is 0/0, so any valid state with a real start time or pid then counts as
  // the new test.
  st->base_started = has_state(st) ? st->view.started_ts : 0;
  st->base_pid = has_state(st) ? st->view.pid : 0;
}

bool start_seen(const tv_state* st) {
  // The mode is left empty; tv_launch_seen compares only the base values.
  const tv_launch asked{"", st->base_started, st->base_pid};
  return tv_launch_seen(&asked, &st->view) != 0;
}

// Launches a test; on success the start is pending until its state shows.
bool launch(tv_state* st, const tv_env* env, const char* mode, double now_ms) {
  // The base must be taken before spawning, so that the state of whatever test ran before is what
  // the new one is told apart from.
  take_base(st);
  if (env->spawn(st->serial, mode) != 0) {
    ui_toast("Could not start the probe.");
    return false;
  }
  // 0 means no start pending, so a clock reading of 0 is stored as 1 to keep the start pending.
  st->pending_start_ms = now_ms > 0 ? now_ms : 1;
  // Kept so test_view_run can hand the mode to its caller if the view is left before the start
  // shows.
  util_strlcpy(st->pending_mode, sizeof st->pending_mode, mode);
  return true;
}

// Formats t in local time; when the conversion fails or the result does not fit buf (strftime
// returns 0), buf holds "-".
void local_time(int64_t t, const char* fmt, char* buf, size_t size) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv = {};
  if (localtime_r(&tt, &tmv) == nullptr || std::strftime(buf, size, fmt, &tmv) == 0) util_strlcpy(buf, size, "-");
}

// ---------------------------------------------------------------- drawing

struct layout {
  int32_t cols, rows;
  int32_t W;      // map box width
  int32_t side;   // side panel width, 0 for none
};

// Wide terminals get a side panel flush with the right edge and one spare column before it; e.g.
// 140 columns: map 97 wide, panel at x 98 spanning 42 columns to 139. Below 96 columns the map
// takes the whole width.
layout layout_of(int32_t cols, int32_t rows) {
  layout l{cols, rows, cols, 0};
  if (cols >= 130) {
    l.side = 42;
    l.W = cols - 43;
  } else if (cols >= 96) {
    l.side = 36;
    l.W = cols - 37;
  }
  return l;
}

void draw_title(const tv_state* st, const layout& l, int64_t now_s) {
  int n = ui_draw_title_bar(0, " \xE2\x97\x86 PLATEWICK SURFACE TEST ");
  const probe_view& v = st->view;
  // The state's model and device win when they are non-empty; otherwise the picker row's text is
  // shown.
  const char* model = has_state(st) && v.model[0] ? v.model : st->row.model;
  const char* dev = has_state(st) && v.dev[0] ? v.dev : st->row.device;
  char size[24];
  if (has_state(st) && v.capacity_bytes >= 1)
    ui_fmt_size(static_cast<uint64_t>(v.capacity_bytes), size, sizeof size);
  else
    util_strlcpy(size, sizeof size, st->row.size_text);
  int fg = ui_color(UI_TITLE_FG), bg = ui_color(UI_TITLE_BG);
  // The disk description stops 22 cells short of the right edge, leaving room for the mode word
  // and the clock.
  ui_put_textf(n + 1, 0, l.cols - (n + 1) - 22, fg, bg, 0, " %s \xC2\xB7 %s \xC2\xB7 %s ", model, dev, size);

  const char* word = "";
  // Empty when no test runs; a running mode other than "full" reads as QUICK.
  if (tv_running(st)) word = ui_streq(v.mode, "full") ? "FULL" : "QUICK";
  char clock[16];
  local_time(now_s, "%H:%M:%S", clock, sizeof clock);
  char right[48];
  std::snprintf(right, sizeof right, "%s  %s ", word, clock);
  // Right-aligned so the text ends one column before the edge; right itself ends in a blank.
  ui_put_text(l.cols - ui_text_cells(right) - 1, 0, l.cols, right, fg, bg, 1);
}

void draw_empty(const layout& l, int root) {
  // Centred on the map's width, not the terminal's, so the text stays in the map box when a side
  // panel is shown.
  int32_t y0 = (l.rows - 5) / 2;
  auto centred = [&](int32_t y, const char* text, int slot, int bold, bool left_when_tight) {
    int32_t len = ui_text_cells(text);
    int32_t x = (l.W - len) / 2;
    // When the text fills the box (fewer than 4 spare cells), it starts at x 2 and is cut at the
    // box instead of running off its left side; e.g. W 40 and 42 cells would give x = -1.
    if (left_when_tight && l.W - len < 4) x = 2;
    ui_put_text(x, y, l.W - x, text, ui_color(slot), -1, bold);
  };
  centred(y0 - 1, "No surface test recorded for this disk.", UI_TEXT, 1, false);
  if (root) {
    centred(y0 + 1, "Press 1 for the daily test (a few minutes)", UI_DIM, 0, true);
    centred(y0 + 2, "or 2 for Full (the whole surface, hours on a large HDD).", UI_DIM, 0, true);
  } else {
    centred(y0 + 1, "Run as root (admin) to start a test.", UI_DIM, 0, true);
  }
}

void draw_map(tv_state* st, const layout& l, double now_ms, int blink) {
  const probe_view& v = st->view;
  const int64_t cells = v.cells;
  // Wm and H are the map's room inside the box (box border plus a margin on each side, the title
  // bar, legend, progress, status and footer rows).
  const int64_t Wm = l.W - 4, H = l.rows - 7;
  const bool running = tv_running(st);

  int64_t g = 1, c = 0, r = 0, drawn_rows = 0;
  int mode = 0;  // 0 none, 1 one cell per char, 2 two per char, 3 grouped
  // Modes are tried densest last. E.g. 1000 cells, H 20, Wm 80: 50 per row fits, mode 1, c 50, r
  // 20. 4096 cells, H 30, Wm 100: 137 too wide, ceil(4096/60) = 69 fits, mode 2, c 69, r 60, 30
  // text rows. 4096 cells, H 10, Wm 60: g = ceil(4096/1200) = 4, 1024 groups, c = 52, r = 20, 10
  // text rows. Too small an area leaves mode 0: title only.
  if (cells >= 1 && H > 1 && Wm > 3) {
    if (ceil_div(cells, H) <= Wm) {
      mode = 1;
      c = ceil_div(cells, H);
      r = ceil_div(cells, c);
      drawn_rows = r;
    } else if (ceil_div(cells, 2 * H) <= Wm) {
      mode = 2;
      c = ceil_div(cells, 2 * H);
      r = ceil_div(cells, c);
      drawn_rows = ceil_div(r, 2);
    } else {
      mode = 3;
      g = ceil_div(cells, 2 * H * Wm);
      int64_t groups = ceil_div(cells, g);
      c = std::min(Wm, ceil_div(groups, 2 * H));
      r = ceil_div(groups, c);
      drawn_rows = ceil_div(r, 2);
    }
  }

  // Map title, also when the area is too small for the map itself.
  if (v.cell_bytes >= 1) {
    char size[24];
    ui_fmt_size(static_cast<uint64_t>(v.cell_bytes), size, sizeof size);
    // An empty method shows none; "read" shows READ and any other method VERIFY.
    const char* method = v.method[0] == '\0' ? "" : (ui_streq(v.method, "read") ? "READ" : "VERIFY");
    char title[240];
    size_t off = 0;
    ui_fmt_append(title, sizeof title, &off, " %lld \xC3\x97 %s%s%s ", static_cast<long long>(cells), size,
                  method[0] ? " \xC2\xB7 " : "", method);
    // The grouping note follows the whole title, its closing blank included.
    if (mode == 3)
      ui_fmt_append(title, sizeof title, &off, "%s1 char = %lld cells ", " \xC2\xB7 ", static_cast<long long>(2 * g));
    int32_t len = ui_text_cells(title);
    // The title is drawn only when it is shorter than W - 16 cells, right-aligned to end two
    // columns inside the box.
    if (len < l.W - 16) ui_put_text(l.W - len - 2, 1, len, title, ui_color(UI_DIM), -1, 0);
  }
  if (mode == 0) return;

  // The units laid out in the grid: groups of g cells in mode 3, single cells otherwise.
  const int64_t positions = mode == 3 ? ceil_div(cells, g) : cells;
  int64_t limit = cells, head = -1;
  if (running) {
    // Drawing also moves the ramp's current value to the one drawn here, so the ramp advances with
    // each frame.
    double p = ui_progress_value(&st->ramp, now_ms);
    st->ramp.cur = p;
    // The map shows progress only up to limit, clamped to 0..cells; the head is marked only during
    // the verify phase and before the end, in grid units (limit / g).
    limit = p <= 0 ? 0 : static_cast<int64_t>(p);
    if (limit > cells) limit = cells;
    if (limit < cells && ui_streq(v.phase, "verify")) head = limit / g;
  }

  // Centres the grid in the box; the +2 skips the border and a margin. E.g. Wm 100 and c 69 give
  // x0 = 17.
  const int64_t x0 = (Wm - c) / 2 + 2;
  const int64_t y0 = (H - drawn_rows) / 2 + 2;
  if (mode == 1) {
    for (int64_t i = 0; i < positions; ++i) {
      int32_t x = static_cast<int32_t>(x0 + i % c), y = static_cast<int32_t>(y0 + i / c);
      int32_t bg = -1, fg = -1;
      char letter = 0;
      char code = ui_map_cell_style(&v, 1, i, limit, head, blink, &bg, &fg, &letter);
      // A letter (an error code) wins, bold; an untested cell other than the head gets a faint
      // dot; all else is a blank in the style's colours.
      if (letter != 0) {
        char glyph[2] = {letter, '\0'};
        ui_put_cell(x, y, glyph, fg, bg, 1);
      } else if (code == '.' && i != head) {
        ui_put_cell(x, y, k_dot, ui_color(UI_FAINT), ui_color(UI_MAP_BG_UNTESTED), 0);
      } else {
        ui_put_cell(x, y, " ", fg, bg, 0);
      }
    }
    return;
  }
  for (int64_t k = 0; k < drawn_rows; ++k) {
    for (int64_t col = 0; col < c; ++col) {
      // Text row k shows grid rows 2k and 2k + 1; the upper half block is drawn with the upper
      // unit's background as its foreground, and the cell background is the lower unit's, or the
      // default when there is no lower unit.
      int64_t upper = 2 * k * c + col, lower = (2 * k + 1) * c + col;
      if (upper >= positions) continue;
      // Half blocks carry only the two backgrounds; no letters here.
      int32_t ubg = -1, lbg = -1;
      ui_map_cell_style(&v, g, upper, limit, head, blink, &ubg, nullptr, nullptr);
      if (lower < positions) ui_map_cell_style(&v, g, lower, limit, head, blink, &lbg, nullptr, nullptr);
      ui_put_cell(static_cast<int32_t>(x0 + col), static_cast<int32_t>(y0 + k), k_upper_half, ubg, lbg, 0);
    }
  }
}

void draw_legend(const layout& l) {
  // The legend row sits just below the map box, which ends on row rows - 5.
  const int32_t y = l.rows - 4;
  const int dim = ui_color(UI_DIM);
  int32_t x = 1 + ui_put_text(1, y, l.W - 1, "ms/MiB ", dim, -1, 0);
  x += 1;
  // Each swatch is two cells plus a gap, then its label; swatches stop once fewer than 8 columns
  // remain.
  for (int k = 0; k < 6 && x < l.W - 8; ++k) {
    ui_fill_rect(x, y, 2, 1, ui_color(UI_MAP_BG_A + k));
    x += 3;
    x += ui_put_text(x, y, l.W - x, k_legend_labels[k], dim, -1, 0) + 1;
  }
  const char* letters[3] = {"B", "L", "E"};
  const char* labels[3] = {"bad block", "link", "other"};
  for (int k = 0; k < 3 && x < l.W - 10; ++k) {
    // Bad, link and other follow one another in both slot ranges, so slot + k picks each colour
    // pair.
    ui_put_text(x + 1, y, 1, letters[k], ui_color(UI_MAP_FG_BAD + k), ui_color(UI_MAP_BG_BAD + k), 1);
    x += 3;
    x += ui_put_text(x, y, l.W - x, labels[k], dim, -1, 0);
  }
  // The untested entry is drawn only with more than 12 columns left.
  if (x < l.W - 12) {
    ui_put_text(x + 2, y, 1, k_dot, ui_color(UI_FAINT), ui_color(UI_MAP_BG_UNTESTED), 0);
    ui_put_text(x + 4, y, l.W - x - 4, "untested", dim, -1, 0);
  }
}

void draw_progress(const tv_state* st, const layout& l, int blink) {
  const int32_t y = l.rows - 3;
  const probe_view& v = st->view;
  const double pct = probe_view_percent(&v);
  // The bar leaves room for the pips and the percentage; too narrow a map (W < 37) drops the pips
  // and widens the bar. E.g. W 80: pips at x 1..15, bar 53 cells from x 18, percentage at x 72. W
  // 30: no pips, bar 18 cells from x 1.
  int32_t bw = l.W - 27;
  if (bw < 10) bw = l.W - 12;
  const bool pips = bw >= 10 && (l.W - 2) - bw >= 25;
  int32_t x0 = 1;
  if (pips) {
    int current = -1;
    if (has_state(st)) {
      if (ui_streq(v.status, "done")) {
        // A finished test marks all eight pips done; a phase not in the list leaves current at -1.
        current = k_phase_pips;
      } else {
        for (int k = 0; k < k_phase_pips; ++k)
          if (ui_streq(v.phase, k_pip_phases[k])) current = k;
      }
    }
    for (int k = 0; k < k_phase_pips; ++k) {
      int32_t x = 2 * k + 1;
      if (k < current)
        ui_put_text(x, y, 1, ui_glyph(UI_GLYPH_DONE), ui_color(UI_GOOD), -1, 0);
      else if (k == current)
        ui_put_text(x, y, 1, ui_glyph(UI_GLYPH_CURRENT), ui_color(blink ? UI_HEAD : UI_ACCENT), -1, 1);
      else
        ui_put_text(x, y, 1, ui_glyph(UI_GLYPH_TODO), ui_color(UI_FAINT), -1, 0);
    }
    x0 = 18;
  }
  if (bw >= 1) {
    // Rounded half up and clamped to 0..bw; e.g. 50% of 53 cells gives floor(27.0) = 27 filled.
    double filled_d = std::floor(pct / 100.0 * bw + 0.5);
    int32_t filled = filled_d < 0 ? 0 : (filled_d > bw ? bw : static_cast<int32_t>(filled_d));
    for (int32_t i = 0; i < bw; ++i) {
      if (i < filled)
        ui_put_cell(x0 + i, y, "\xE2\x96\x88", ui_color(UI_BAR_FILLED), -1, 0);
      else
        ui_put_cell(x0 + i, y, "\xE2\x96\x91", ui_color(UI_BAR_EMPTY), -1, 0);
    }
    ui_put_textf(x0 + bw + 1, y, 8, ui_color(UI_ACCENT), -1, 1, "%5.1f%%", pct);
  }
}

void draw_status(const tv_state* st, const layout& l, double now_ms) {
  if (!has_state(st)) return;
  const int32_t y = l.rows - 2;
  const probe_view& v = st->view;
  const int dim = ui_color(UI_DIM);
  if (!tv_running(st)) {
    // A stopped view with status "none" leaves the row empty; otherwise the status, then the mode
    // and the finish time, or the last update time, or "-".
    if (ui_streq(v.status, "none")) return;
    int n = ui_put_text(1, y, l.W - 1, ui_status_label(v.status), ui_color(UI_TEXT), -1, 1);
    char when[32] = "-";
    if (v.finished_ts >= 1)
      local_time(v.finished_ts, "%Y-%m-%d %H:%M", when, sizeof when);
    else if (v.updated_ts >= 1)
      local_time(v.updated_ts, "%Y-%m-%d %H:%M", when, sizeof when);
    ui_put_textf(n + 3, y, l.W - n - 3, dim, -1, 0, "%s \xC2\xB7 %s", ui_streq(v.mode, "full") ? "Full" : "Daily", when);
    return;
  }
  int64_t frame = static_cast<int64_t>(now_ms / 100.0);
  // The double modulo keeps the index in 0..7 even for a negative time.
  ui_put_text(1, y, 1, k_spinner[((frame % 8) + 8) % 8], ui_color(UI_ACCENT), -1, 1);
  int32_t x = 3 + ui_put_text(3, y, l.W - 3, ui_phase_label(v.phase, v.method), ui_color(UI_TEXT), -1, 1);
  x += 2;
  char buf[64];
  if (v.eta_s >= 1) {
    char dur[32];
    ui_fmt_duration(v.eta_s, dur, sizeof dur);
    std::snprintf(buf, sizeof buf, "about %s left", dur);
    x += ui_put_text(x, y, l.W - x, buf, dim, -1, 0) + 2;
  }
  // Live figures need live data and at least 12 columns left; a thermal pause replaces them with
  // the cooling message.
  if (!v.has_live || x >= l.W - 12) return;
  if (ui_streq(v.therm_state, "pause")) {
    ui_put_textf(x, y, l.W - x, ui_color(UI_BAD), -1, 1, "COOLING %lld C, resumes at %lld C",
                 static_cast<long long>(v.temp_c), static_cast<long long>(v.resume_c));
    return;
  }
  ui_fmt_rate(v.speed_cur, buf, sizeof buf);
  x += ui_put_text(x, y, l.W - x, buf, ui_color(UI_ACCENT), -1, 1) + 2;
  // When throttled, the temperature turns to the warning colour and the duty percentage follows.
  const bool slow = ui_streq(v.therm_state, "slow");
  if (v.has_temp && x < l.W - 8) {
    std::snprintf(buf, sizeof buf, "%lld C", static_cast<long long>(v.temp_c));
    x += ui_put_text(x, y, l.W - x, buf, slow ? ui_color(UI_WARN) : dim, -1, 0) + 2;
  }
  if (slow && x < l.W - 10)
    ui_put_textf(x, y, l.W - x, ui_color(UI_WARN), -1, 0, "slowed to %lld%%", static_cast<long long>(v.duty_pct));
}

void draw_side(const tv_state* st, const layout& l, int64_t now_s) {
  const probe_view* v = has_state(st) ? &st->view : nullptr;
  if (l.side > 0) {
    // With a side panel, d switches the panel's content between errors and counters. Without one,
    // d opens a details window over the map, cleared first, up to 60 columns wide.
    ui_draw_details_ex(v, l.W + 1, 1, l.side, l.rows - 2, &st->row, g_ui.show_errors, now_s);
  } else if (g_ui.show_errors) {
    int32_t w = std::min(l.cols, 64) - 4;
    ui_fill_rect(2, 2, w, l.rows - 3, -1);
    ui_draw_details_ex(v, 2, 2, w, l.rows - 3, &st->row, 0, now_s);
  }
}

int32_t keycap(int32_t x, int32_t y, const char* cap, const char* label) {
  char buf[80];
  // The label gets one leading and two trailing blanks so consecutive caps are spaced; a long
  // label is cut to the 80-byte buffer.
  std::snprintf(buf, sizeof buf, " %s  ", label);
  return ui_keycap(x, y, cap, buf);
}

void draw_footer(const tv_state* st, const layout& l, int root) {
  const int32_t y = l.rows - 1;
  ui_fill_rect(0, y, l.cols, 1, -1);
  int32_t x = 1;
  if (!tv_running(st)) {
    x = keycap(x, y, " q ", "quit");
    if (root) {
      x = keycap(x, y, " 1 ", "Daily");
      x = keycap(x, y, " 2 ", "Full");
      char pace[48];
      // A rate of 0 or less means no limit.
      if (g_max_rate <= 0) {
        util_strlcpy(pace, sizeof pace, "pace max");
      } else {
        // The value the next test is given: a limit below 1 MB/s keeps its
        // fraction rather than showing as 0.
        char rate[k_probe_spawn_rate_size];
        probe_spawn_rate_text(g_max_rate, rate, sizeof rate);
        std::snprintf(pace, sizeof pace, "pace %s MB/s", rate);
      }
      x = keycap(x, y, " r ", pace);
    }
  } else {
    x = keycap(x, y, " q ", "leave (the test keeps running)");
    if (root) x = keycap(x, y, " s ", "stop");
  }
  // The label names what d switches to: the other panel content, or the map or details window.
  const char* d = l.side > 0 ? (g_ui.show_errors ? "counters" : "errors") : (g_ui.show_errors ? "map" : "details");
  x = keycap(x, y, " d ", d);
  keycap(x, y, " ? ", "help");
}

void draw_toast(const layout& l, double now_ms) {
  if (g_ui.toast[0] == '\0' || now_ms >= g_ui.toast_until_ms) return;
  int32_t n = ui_text_cells(g_ui.toast);
  const int32_t y = l.rows - 1;
  // Right-aligned on the footer row with one cell of title background on each side; drawn after
  // the footer, so it covers the key caps beneath. E.g. n 20 in 100 columns fills 77..98 and
  // writes 78..97.
  ui_fill_rect(l.cols - n - 3, y, n + 2, 1, ui_color(UI_TITLE_BG));
  ui_put_text(l.cols - n - 2, y, n, g_ui.toast, ui_color(UI_TITLE_FG), ui_color(UI_TITLE_BG), 1);
}

void draw_overlay(const layout& l) {
  if (!g_ui.help && g_ui.prompt == 0) return;
  // A 64-column box, centred; terminals of 70 columns or fewer get a box four columns narrower
  // than the screen, from x 2.
  int32_t w = 64, x = (l.cols - 64) / 2, tx = x + 2, tw = 60;
  if (l.cols <= 70) {
    w = l.cols - 4;
    x = 2;
    tx = 4;
    tw = l.cols - 8;
  }
  // A prompt takes a 6-row box; help takes 13. An open prompt is drawn instead of help.
  const int32_t h = g_ui.prompt == 0 ? 13 : 6;
  const int32_t y = (l.rows - h) / 2;
  ui_fill_rect(x, y, w, h, -1);
  const char* title = g_ui.prompt == 1 ? "Stop the test?" : (g_ui.prompt == 2 ? "Full surface test" : "Help");
  if (w >= 2) ui_draw_box(x, y, w, h, title);
  if (g_ui.prompt == 1) {
    ui_put_text(tx, y + 2, tw, "y  stop the test      any other key  keep it running", ui_color(UI_WARN), -1, 1);
  } else if (g_ui.prompt == 2) {
    ui_put_wrapped(tx, y + 1, tw, 2,
                   "The drive verifies its whole surface in 8 MiB commands. On a large HDD this takes hours.",
                   ui_color(UI_TEXT));
    ui_put_text(tx, y + 4, tw, "y  start the full test      any other key  cancel", ui_color(UI_WARN), -1, 1);
  } else {
    for (int i = 0; i < k_ui_help_lines; ++i)
      ui_put_text(tx, y + 1 + i, tw, ui_help_lines[i], ui_color(i < 4 ? UI_TEXT : UI_DIM), -1, 0);
  }
}

}  // namespace

tv_env tv_env_default() {
  // Root means an effective uid of 0.
  return tv_env{real_spawn, probe_state_read, probe_pid_is_probe, real_terminate, ::geteuid() == 0 ? 1 : 0};
}

int tv_launch_seen(const tv_launch* asked, const probe_view* v) {
  if (v->valid == 0) return 0;
  // Without a valid state nothing has started. A running status, or a start time or pid differing
  // from the base, counts as the asked-for test having started.
  return ui_streq(v->status, "running") || v->started_ts != asked->base_started || v->pid != asked->base_pid ? 1 : 0;
}

int tv_running(const tv_state* st) { return has_state(st) && ui_streq(st->view.status, "running") ? 1 : 0; }

void tv_begin(tv_state* st, const tv_env* env, const char* serial, const picker_row* row, const char* mode,
              double now_ms) {
  // st is reused across visits, so every per-visit field is reset before the first read.
  probe_view_release(&st->view);
  // A message about the disk viewed before does not follow into this view.
  g_ui.toast[0] = '\0';
  g_ui.toast_until_ms = 0;
  st->ramp = progress_ramp{};
  st->base_started = 0;
  st->base_pid = 0;
  st->pending_start_ms = 0;
  st->pending_mode[0] = '\0';
  st->last_read_ms = 0;
  util_strlcpy(st->serial, sizeof st->serial, serial);
  st->row = row != nullptr ? *row : picker_row{};

  env->read(st->serial, &st->view);
  // The base is the state found on entry, read just above.
  take_base(st);
  // A requested test starts only when none runs and the user is root; otherwise a toast says why.
  if (mode != nullptr) {
    if (tv_running(st))
      ui_toast("A test is already running on this disk; showing it.");
    else if (env->root)
      launch(st, env, mode, now_ms);
    else
      ui_toast("Starting a test needs root.");
  }
  // Seeds the progress ramp from this first state; the next read follows k_read_every_ms later.
  ui_progress_smooth_at(&st->ramp, &st->view, now_ms);
  st->last_read_ms = now_ms;
}

void tv_finish(tv_state* st) { probe_view_release(&st->view); }

void tv_refresh(tv_state* st, const tv_env* env, double now_ms) {
  env->read(st->serial, &st->view);
  ui_progress_smooth_at(&st->ramp, &st->view, now_ms);
  st->last_read_ms = now_ms;
  // Clearing the pending start, seen or timed out, re-enables keys 1 and 2, whose can_start
  // requires no pending start.
  if (st->pending_start_ms > 0) {
    if (start_seen(st)) {
      st->pending_start_ms = 0;
    } else if (now_ms - st->pending_start_ms > k_start_watchdog_ms) {
      ui_toast("The test did not start: see var/platewick/probe/%s.log", st->serial);
      st->pending_start_ms = 0;
    }
  }
}

void tv_draw(tv_state* st, int root, double now_ms, int64_t now_s) {
  layout l = layout_of(g_ui.cols, g_ui.rows);
  // Flips between 0 and 1 every 300 ms; used for the head and the current pip.
  const int blink = static_cast<int>(static_cast<int64_t>(now_ms / 300.0) % 2);
  draw_title(st, l, now_s);
  // The box is drawn only when it has room; later draws overwrite earlier ones, so the footer,
  // toast and overlay come last.
  if (l.rows - 5 > 1 && l.W > 1) ui_draw_box(0, 1, l.W, l.rows - 5, "Surface map");
  if (!has_state(st) || ui_streq(st->view.status, "none"))
    draw_empty(l, root);
  else
    draw_map(st, l, now_ms, blink);
  draw_legend(l);
  draw_progress(st, l, blink);
  draw_status(st, l, now_ms);
  draw_side(st, l, now_s);
  draw_footer(st, l, root);
  draw_toast(l, now_ms);
  draw_overlay(l);
}

tv_end tv_key(tv_state* st, const tv_env* env, ui_key key, double now_ms) {
  if (key == UI_KEY_NONE) return TV_CONTINUE;
  // An open prompt takes the next key whatever it is: the prompt closes, and only y or Y acts on
  // it.
  if (g_ui.prompt != 0) {
    const int prompt = g_ui.prompt;
    g_ui.prompt = 0;
    if (key != 'y' && key != 'Y') return TV_CONTINUE;
    if (prompt == 1) {
      // The test was launched under the serial its state file is named
      // after, which may differ in case from the drive's own spelling.
      const probe_view& v = st->view;
      // Stops only a still-running test whose pid is confirmed by is_probe as a probe for this
      // serial, and only when the signal is sent.
      if (tv_running(st) && v.pid >= 2 && env->is_probe(v.pid, st->serial) && env->terminate(v.pid) == 0)
        ui_toast("Stopping: the probe finishes the command in progress.");
      else
        ui_toast("Could not stop the probe.");
    } else {
      // Something may have started since the question was asked.
      tv_refresh(st, env, now_ms);
      if (tv_running(st) || st->pending_start_ms > 0)
        ui_toast("A test is already running on this disk; showing it.");
      else if (launch(st, env, "full", now_ms))
        ui_toast("Starting the full test.");
    }
    return TV_CONTINUE;
  }
  // The help overlay likewise takes the next key only to close.
  if (g_ui.help) {
    g_ui.help = 0;
    return TV_CONTINUE;
  }
  // New tests need root, no running test and no start still pending.
  const bool can_start = env->root && !tv_running(st) && st->pending_start_ms <= 0;
  switch (key) {
    case '1':
      if (can_start && launch(st, env, "quick", now_ms)) ui_toast("Starting the quick test.");
      break;
    case '2':
      if (can_start) g_ui.prompt = 2;
      break;
    case 's':
    case 'S':
      if (env->root && tv_running(st)) g_ui.prompt = 1;
      break;
    case 'r':
    case 'R':
      if (env->root && !tv_running(st)) {
        // Cycles the pace 0 (no limit), 500, 200, 50, back to 0; any other value goes to 500. Only
        // root and only while no test runs.
        if (g_max_rate == 0)
          g_max_rate = 500;
        else if (g_max_rate == 500)
          g_max_rate = 200;
        else if (g_max_rate == 200)
          g_max_rate = 50;
        else if (g_max_rate == 50)
          g_max_rate = 0;
        else
          g_max_rate = 500;
        if (g_max_rate == 0)
          ui_toast("The next test reads as fast as the disk can.");
        else
          ui_toast("The next test reads at most %.0f MB/s.", g_max_rate);
      }
      break;
    case 'd':
    case 'D':
      g_ui.show_errors = !g_ui.show_errors;
      break;
    case '?':
    case 'h':
      g_ui.help = 1;
      break;
    case 'l':
    case 'L':
    case UI_KEY_LEFT:
      return TV_TO_PICKER;
    case 'q':
    case 'Q':
    case UI_KEY_ESCAPE:
      return TV_TO_SHELL;
    default:
      break;
  }
  return TV_CONTINUE;
}

tv_end test_view_run(const char* serial, const picker_row* row, const char* mode, tv_launch* pending) {
  // Reused across visits; tv_begin resets it.
  static tv_state st = {};  // large; one visit at a time
  const tv_env env = tv_env_default();
  tv_begin(&st, &env, serial, row, mode, util_now_ms());
  tv_end end = TV_TO_SHELL;
  // Quitting (signal or lost terminal) ends with TV_TO_SHELL.
  while (!g_ui.quit) {
    double now = util_now_ms();
    if (now - st.last_read_ms >= k_read_every_ms) tv_refresh(&st, &env, now);
    ui_frame_begin();
    tv_draw(&st, env.root, now, util_now_s());
    ui_present();
    ui_key key = ui_read_key(100);
    // Checked after the wait so a signal or lost terminal ends the loop without the key being
    // acted on.
    if (g_ui.quit) break;
    tv_end e = tv_key(&st, &env, key, util_now_ms());
    if (e != TV_CONTINUE) {
      end = e;
      break;
    }
  }
  // Closes any overlay so the next view does not open with it.
  g_ui.help = 0;
  g_ui.prompt = 0;
  *pending = tv_launch{};
  // A start still pending is handed to the caller with its mode and base, so the caller can watch
  // for it with tv_launch_seen; otherwise pending stays empty.
  if (st.pending_start_ms > 0) {
    util_strlcpy(pending->mode, sizeof pending->mode, st.pending_mode);
    pending->base_started = st.base_started;
    pending->base_pid = st.base_pid;
  }
  tv_finish(&st);
  return end;
}
