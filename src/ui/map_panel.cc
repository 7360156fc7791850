/*
 * Draws the details panel for one disk's surface test from a probe_view and a picker row.
 * ui_draw_details_ex packs the view, row, column, width, clock and running flag into a panel value
 * that every draw_ function reads. It then stacks boxes down the column: Disk, Run, Pace when live
 * data exist, and then either the error list or the counters followed by the verdict. Each box is
 * left out when the height runs out. ui_map_cell_code and ui_map_cell_style serve the surface map:
 * they merge a group of cells into one code and choose its colours, including the fading trail
 * behind the moving head.
 */
#include "ui/map_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/util.h"
#include "probe/map_geometry.h"
#include "ui/format.h"
#include "ui/picker_row.h"
#include "ui/probe_view.h"
#include "ui/term.h"

namespace {

// Shown under a "link" verdict when rows remain below the reasons.
constexpr char k_link_advice[] =
    "Move the disk to another slot and test again. If the error stays with the slot, the backplane is at fault.";


// Everything one drawing of the panel needs.
struct panel {
  const probe_view* v;
  const picker_row* row;
  int32_t x;
  int32_t w;
  int64_t now_s;
  // True only for a valid view whose status is "running"; throughout the panel it chooses between
  // live values and summary values.
  bool running;
};

// A key/value row at the panel's usual place.
void kv(const panel& p, int32_t y, const char* label, const char* value, int slot) {
  ui_put_kv(p.x + 2, y, p.w - 4, label, value, ui_color(slot));
}

void box(const panel& p, int32_t y, int32_t h, const char* title) {
  if (p.w >= 2) ui_draw_box(p.x, y, p.w, h, title);
}

// The view's text wins unless it is empty; a must not be null.
const char* or_else(const char* a, const char* b) { return a[0] != '\0' ? a : b; }

void draw_disk(const panel& p, int32_t y) {
  const probe_view* v = p.v;
  box(p, y, 6, "Disk");
  kv(p, y + 1, "Model", or_else(v->model, p.row->model), UI_TEXT);
  kv(p, y + 2, "Serial", or_else(v->serial, p.row->serial), UI_TEXT);
  kv(p, y + 3, "Device", or_else(v->dev, p.row->device), UI_TEXT);

  // The probe's capacity is used when it reported one, otherwise the picker's size text.
  char size[32];
  if (v->capacity_bytes >= 1)
    ui_fmt_size(static_cast<uint64_t>(v->capacity_bytes), size, sizeof size);
  else
    util_strlcpy(size, sizeof size, p.row->size_text);
  char text[64];
  // The kind and its separator are added only when the kind is known.
  std::snprintf(text, sizeof text, "%s%s%s", size, v->kind[0] != '\0' ? " · " : "", v->kind);
  kv(p, y + 4, "Size", text, UI_TEXT);
}

void draw_run(const panel& p, int32_t y) {
  const probe_view* v = p.v;
  box(p, y, 7, "Run");
  if (!v->valid)
    kv(p, y + 1, "Status", "No test recorded", UI_DIM);
  else
    kv(p, y + 1, "Status", ui_status_label(v->status), p.running ? UI_ACCENT : UI_TEXT);

  // An empty mode shows "-", and any mode other than "full" shows "Daily".
  const char* mode = v->mode[0] == '\0' ? "-" : ui_streq(v->mode, "full") ? "Full" : "Daily";
  kv(p, y + 2, "Mode", mode, UI_TEXT);

  char done[32], cells[32], text[80];
  ui_fmt_thousands(v->done, done, sizeof done);
  ui_fmt_thousands(v->cells, cells, sizeof cells);
  std::snprintf(text, sizeof text, "%s / %s", done, cells);
  kv(p, y + 3, "Cells", text, UI_TEXT);

  // A started_ts below 1 means no start was recorded.
  if (v->started_ts < 1) {
    kv(p, y + 4, "Elapsed", "-", UI_TEXT);
  } else {
    // Both ends are at least 1, so the difference cannot overflow.
    const int64_t end = v->finished_ts >= 1 ? v->finished_ts : std::max<int64_t>(p.now_s, 1);
    ui_fmt_duration(end - v->started_ts, text, sizeof text);
    kv(p, y + 4, "Elapsed", text, UI_TEXT);
  }

  // While running with an estimate, the time left takes the row the self-test status uses
  // otherwise.
  if (p.running && v->eta_s >= 1) {
    ui_fmt_duration(v->eta_s, text, sizeof text);
    kv(p, y + 5, "Time left", text, UI_ACCENT);
    return;
  }
  // Unknown or null self-test states show "-"; only "failed" is coloured.
  const char* st = v->selftest_status;
  int slot = UI_TEXT;
  const char* shown = "-";
  if (ui_streq(st, "passed")) {
    shown = "passed";
  } else if (ui_streq(st, "failed")) {
    shown = "FAILED";
    slot = UI_BAD;
  } else if (ui_streq(st, "running")) {
    shown = "running";
  } else if (ui_streq(st, "unsupported")) {
    shown = "not supported";
  } else if (ui_streq(st, "skipped")) {
    shown = "skipped";
  }
  kv(p, y + 5, "Self-test", shown, slot);
}

// Colour slot of the thermal state.
int thermal_slot(const probe_view* v) {
  if (ui_streq(v->therm_state, "pause")) return UI_BAD;
  if (ui_streq(v->therm_state, "slow")) return UI_WARN;
  return UI_TEXT;
}

// A short label at x+2 and its bold value at x+11 (the Pace rows that share
// the row with a sparkline); both stay inside a narrow panel's border.
void pace_pair(const panel& p, int32_t y, const char* label, const char* value, int slot, int bold) {
  // The widths are clamped to the panel, so in a 20-column panel the label gets 10 columns and the
  // value 7.
  ui_put_text(p.x + 2, y, std::min(10, p.w - 4), label, ui_color(UI_DIM), -1, 0);
  ui_put_text(p.x + 11, y, std::min(11, p.w - 13), value, ui_color(slot), -1, bold);
}

void draw_speed(const panel& p, int32_t y, int32_t sw) {
  const probe_view* v = p.v;
  // Only phases that move data show the current speed; every other phase shows the average.
  const bool live_phase =
      p.running && (ui_streq(v->phase, "verify") || ui_streq(v->phase, "read") || ui_streq(v->phase, "repeat"));
  char text[32];
  if (live_phase) {
    ui_fmt_rate(v->speed_cur, text, sizeof text);
    pace_pair(p, y, "Speed", text, UI_ACCENT, 1);
  } else {
    if (v->speed_avg > 0)
      ui_fmt_rate(v->speed_avg, text, sizeof text);
    else
      util_strlcpy(text, sizeof text, "-");
    pace_pair(p, y, "Average", text, UI_ACCENT, 1);
  }

  // The count is clamped to the history's capacity, so a larger n_speed_hist never reads past the
  // array.
  const int32_t n = std::clamp(v->n_speed_hist, 0, k_probe_view_hist);
  if (sw >= 5) {
    // The scale's top is at least 1, so an all-zero history still has a range; non-finite samples
    // are ignored when finding the top.
    float hi = 1.0f;
    for (int32_t i = 0; i < n; i++)
      if (std::isfinite(v->speed_hist[i])) hi = std::max(hi, v->speed_hist[i]);
    ui_draw_sparkline(p.x + 24, y, sw, v->speed_hist, n, 0.0f, hi, ui_color(UI_ACCENT));
  }

  // Only parts with a positive value are added, and "MB/s" only after at least one of them, for
  // example "avg 180  peak 210  MB/s".
  char line[96] = "";
  size_t off = 0;
  if (live_phase && v->speed_avg > 0) ui_fmt_append(line, sizeof line, &off, "avg %.0f  ", v->speed_avg);
  if (v->speed_peak > 0) ui_fmt_append(line, sizeof line, &off, "peak %.0f  ", v->speed_peak);
  if (v->speed_max_rate > 0) ui_fmt_append(line, sizeof line, &off, "cap %.0f  ", v->speed_max_rate);
  if (off > 0) ui_fmt_append(line, sizeof line, &off, "MB/s");
  ui_put_text(p.x + 2, y + 1, p.w - 4, line, ui_color(UI_DIM), -1, 0);
}

void draw_temperature(const panel& p, int32_t y, int32_t sw) {
  const probe_view* v = p.v;
  const int tslot = thermal_slot(v);
  char text[64];
  // A running test shows its current reading, which exists only once the
  // drive reported one; a finished test shows the hottest seen.
  if (p.running) {
    if (!v->has_temp) {
      pace_pair(p, y, "Temp", "-", UI_DIM, 0);
    } else if (v->limit_c >= 1) {
      std::snprintf(text, sizeof text, "%lld C/%lld", static_cast<long long>(v->temp_c),
                    static_cast<long long>(v->limit_c));
      pace_pair(p, y, "Temp", text, tslot, 1);
    } else {
      std::snprintf(text, sizeof text, "%lld C", static_cast<long long>(v->temp_c));
      pace_pair(p, y, "Temp", text, UI_TEXT, 1);
    }
  } else if (!v->has_temp && v->max_c == 0) {
    pace_pair(p, y, "Max temp", "-", UI_DIM, 0);
  } else {
    if (v->limit_c >= 1)
      std::snprintf(text, sizeof text, "%lld C/%lld", static_cast<long long>(v->max_c),
                    static_cast<long long>(v->limit_c));
    else
      std::snprintf(text, sizeof text, "%lld C", static_cast<long long>(v->max_c));
    pace_pair(p, y, "Max temp", text, UI_TEXT, 1);
  }

  const int32_t n = std::clamp(v->n_therm_hist, 0, k_probe_view_hist);
  // A sparkline needs at least two points.
  if (sw >= 5 && n >= 2) {
    // lo starts high and hi starts at the limit, so the limit stays on the scale; samples at or
    // below -999 count as missing.
    float lo = 1000.0f;
    float hi = static_cast<float>(v->limit_c);
    for (int32_t i = 0; i < n; i++) {
      const float t = v->therm_hist[i];
      if (!std::isfinite(t) || t <= -999.0f) continue;
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
    // The scale spans at least 10 degrees: readings of 40 to 42 with a limit of 55 give 40 to 55,
    // and readings all at 50 with no limit give 40 to 50.
    lo = std::min(lo, hi - 10.0f);
    ui_draw_sparkline(p.x + 24, y, sw, v->therm_hist, n, lo, hi, ui_color(tslot == UI_TEXT ? UI_DIM : tslot));
  }
}

void draw_guard(const panel& p, int32_t y) {
  const probe_view* v = p.v;
  const char* st = v->therm_state;
  char text[64];
  int slot;
  if (ui_streq(st, "off")) {
    kv(p, y, "Guard", "off", UI_DIM);
    return;
  }
  if (ui_streq(st, "pause")) {
    std::snprintf(text, sizeof text, "COOLING to %lld C", static_cast<long long>(v->resume_c));
    slot = UI_BAD;
  } else if (ui_streq(st, "slow")) {
    std::snprintf(text, sizeof text, "slowed to %lld%%", static_cast<long long>(v->duty_pct));
    slot = UI_WARN;
  } else if (!ui_streq(st, "ok")) {
    util_strlcpy(text, sizeof text, "no temperature reading");
    slot = UI_DIM;
  } else {
    util_strlcpy(text, sizeof text, p.running ? "full pace" : "never slowed");
    slot = UI_GOOD;
  }

  // After the test: what the guard cost it.
  if (!p.running) {
    char dur[32];
    if (v->pauses >= 1) {
      ui_fmt_duration(v->paused_s, dur, sizeof dur);
      std::snprintf(text, sizeof text, "%lld pauses, %s", static_cast<long long>(v->pauses), dur);
      slot = UI_WARN;
    } else if (v->slowed_s >= 1) {
      ui_fmt_duration(v->slowed_s, dur, sizeof dur);
      std::snprintf(text, sizeof text, "slowed %s", dur);
      slot = UI_TEXT;
    }
  }
  kv(p, y, "Guard", text, slot);
}

void draw_pace(const panel& p, int32_t y) {
  box(p, y, 6, "Pace");
  // The sparklines start at x+24, after the value column ends, so they get the width minus 26;
  // draw_speed uses two rows.
  const int32_t sw = p.w - 26;
  draw_speed(p, y + 1, sw);
  draw_temperature(p, y + 3, sw);
  draw_guard(p, y + 4);
}

struct code_counts {
  int64_t bad = 0, link = 0, other = 0, slow = 0;
};

code_counts count_codes(const probe_view* v) {
  code_counts c;
  if (v->codes == nullptr) return c;
  // At most cells codes are read, even when the code buffer is longer.
  const int64_t n = std::min(v->codes_len, v->cells);
  for (int64_t i = 0; i < n; i++) {
    switch (v->codes[i]) {
      case 'B': c.bad++; break;
      case 'L': c.link++; break;
      case 'E': c.other++; break;
      // 'e' and 'f' count as slow; 'a' to 'd' are not counted.
      case 'e':
      case 'f': c.slow++; break;
      default: break;
    }
  }
  return c;
}

void draw_errors(const panel& p, int32_t top, int32_t bottom) {
  const probe_view* v = p.v;
  box(p, top, bottom - top, "Errors found");
  if (v->n_bad <= 0) {
    ui_put_text(p.x + 2, top + 1, p.w - 4, "None.", ui_color(UI_DIM), -1, 0);
    return;
  }
  // Rows are limited by the error count, the array's capacity and the box's inner height.
  const int32_t n = std::min({v->n_bad, k_probe_view_max_bad, bottom - top - 2});
  for (int32_t i = 0; i < n; i++) {
    const probe_view_bad& b = v->bad[i];
    // 'B' gets the bad colour, 'L' the link colour, and any other code the warning colour.
    const int bg = b.code == 'B' ? UI_BAD : b.code == 'L' ? UI_LINK : UI_WARN;
    const char letter[2] = {b.code, '\0'};
    if (p.w - 4 >= 1) ui_put_cell(p.x + 2, top + 1 + i, letter, ui_color(UI_KEYCAP_FG), ui_color(bg), 1);
    char lba[32];
    ui_fmt_thousands(b.lba, lba, sizeof lba);
    ui_put_textf(p.x + 4, top + 1 + i, p.w - 6, ui_color(UI_TEXT), -1, 0, "LBA %s  %s %s  cell %lld", lba,
                 ui_streq(b.via, "read") ? "READ" : "VERIFY", b.repeat, static_cast<long long>(b.cell));
  }
}

// The counters box from row top; returns the row below it, or -1 when there
// was no room for it.
int32_t draw_counters(const panel& p, int32_t top, int32_t bottom, bool finished) {
  const probe_view* v = p.v;
  // A finished test adds two rows of SMART deltas below the four cell counts.
  int32_t height = finished ? 8 : 6;
  // The box shrinks to the rows left; with fewer than 2 there is no room for any box.
  if (bottom - top < height) height = bottom - top;
  if (height < 2) return -1;
  const int32_t end = top + height;
  box(p, top, height, finished ? "Counters during the test" : "Found so far");

  const code_counts c = count_codes(v);
  char text[32];
  int32_t y = top + 1;
  // Rows stay above the box's lower edge.
  auto count_row = [&](const char* label, int64_t n, int slot) {
    if (y >= end - 1) return;
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
    kv(p, y++, label, text, n != 0 ? slot : UI_TEXT);
  };
  count_row("Bad blocks (B)", c.bad, UI_BAD);
  count_row("Link errors (L)", c.link, UI_LINK);
  count_row("Other errors (E)", c.other, UI_WARN);
  count_row("Slow cells", c.slow, UI_WARN);
  // A running test stops after the cell counts.
  if (!finished) return end;

  auto delta_row = [&](const char* label, int64_t d, int slot) {
    if (y >= end - 1) return;
    // "%+lld" always shows a sign, so no change prints "+0".
    std::snprintf(text, sizeof text, "%+lld", static_cast<long long>(d));
    kv(p, y++, label, text, d != 0 ? slot : UI_TEXT);
  };
  // Each delta appears only when the probe read that attribute.
  if (v->has_a5) delta_row("Reallocated (5)", v->d_a5, UI_BAD);
  if (v->has_a199) delta_row("UDMA CRC (199)", v->d_a199, UI_WARN);
  return end;
}

void draw_verdict(const panel& p, int32_t top, int32_t bottom) {
  const probe_view* v = p.v;
  const bool stopped = ui_streq(v->status, "stopped");
  const bool failed = ui_streq(v->status, "failed");
  if (bottom - top < 3) return;
  // Nothing is drawn unless there is a verdict or the test was stopped or failed.
  if (v->verdict[0] == '\0' && !failed && !stopped) return;
  box(p, top, bottom - top, "Verdict");

  const char* headline;
  int color;
  // "stopped" takes precedence over any verdict text.
  if (stopped) {
    headline = "ABORTED";
    color = ui_color(UI_DIM);
  } else if (v->verdict[0] == '\0') {
    headline = "TEST FAILED";
    color = ui_color(UI_TEXT);
  } else {
    headline = ui_verdict_label(v->verdict);
    color = ui_verdict_color(v->verdict);
  }
  ui_put_textf(p.x + 2, top + 1, p.w - 4, color, -1, 1, "%s %s", ui_glyph(UI_GLYPH_MARK), headline);

  // Text rows end above the box's lower edge.
  const int32_t last = bottom - 1;
  int32_t y = top + 2;
  // A failed test's error message comes before the reasons.
  if (failed && v->error[0] != '\0' && y < last)
    y += ui_put_wrapped(p.x + 2, y, p.w - 4, last - y, v->error, ui_color(UI_BAD));

  auto bullet = [&](const char* sentence) {
    if (y >= last) return;
    if (p.w - 4 >= 1) ui_put_cell(p.x + 2, y, ui_glyph(UI_GLYPH_BULLET), ui_color(UI_DIM), -1, 0);
    // Each sentence takes at least one row, so the cursor always moves down.
    y += std::max(1, ui_put_wrapped(p.x + 4, y, p.w - 6, last - y, sentence, ui_color(UI_TEXT)));
  };
  const int32_t n = std::clamp(v->n_reasons, 0, k_probe_view_max_reasons);
  for (int32_t i = 0; i < n; i++) {
    char sentence[k_ui_reason_text_size];
    const probe_view_reason& r = v->reasons[i];
    verdict_reason_text(r.key, r.n, r.has_n, sentence);
    bullet(sentence);
  }
  // An "inconclusive" verdict with no reasons gets the nothing-read sentence instead.
  if (n == 0 && ui_streq(v->verdict, "inconclusive")) bullet(k_ui_nothing_read_text);

  if (ui_streq(v->verdict, "link") && y < last)
    ui_put_wrapped(p.x + 2, y, p.w - 4, last - y, k_link_advice, ui_color(UI_WARN));
}

}  // namespace

char ui_map_cell_code(const probe_view* view, int64_t g, int64_t pos, int64_t limit) {
  // Map position pos stands for g cells starting at pos * g; the guard keeps that product from
  // overflowing.
  if (view == nullptr || g < 1 || pos < 0 || pos > INT64_MAX / g) return '.';
  const int64_t first = pos * g;
  // The last group is clipped to cells: with cells 10, g 4 and pos 2, first is 8 and end is 10. A
  // position past the map gives end == first, hence '.'.
  const int64_t end = first < view->cells ? std::min(view->cells - first, g) + first : first;
  if (view->codes == nullptr) return '.';
  // Cells past the limit or past the codes present are untested ('.'),
  // which never wins a merge, so the walk stops there.
  const int64_t stop = std::min({end, limit, view->codes_len});
  char held = '.';
  // The merge goes through probe_code_worse and ends early once 'B' is held.
  for (int64_t i = first; i < stop && held != 'B'; i++) held = probe_code_worse(held, view->codes[i]);
  return held;
}

char ui_map_cell_style(const probe_view* view, int64_t g, int64_t pos, int64_t limit, int64_t head, int blink,
                       int32_t* bg_out, int32_t* fg_out, char* letter_out) {
  const char code = ui_map_cell_code(view, g, pos, limit);
  int bg = UI_MAP_BG_UNTESTED, fg = UI_MAP_FG_UNTESTED;
  char letter = 0;
  // 'a' to 'f' pick consecutive palette slots: 'c' gives UI_MAP_BG_A + 2.
  if (code >= 'a' && code <= 'f') {
    bg = UI_MAP_BG_A + (code - 'a');
    fg = UI_MAP_FG_A + (code - 'a');
  } else if (code == 'B') {
    bg = UI_MAP_BG_BAD;
    fg = UI_MAP_FG_BAD;
    letter = 'B';
  } else if (code == 'L') {
    bg = UI_MAP_BG_LINK;
    fg = UI_MAP_FG_LINK;
    letter = 'L';
  } else if (code == 'E') {
    bg = UI_MAP_BG_OTHER;
    fg = UI_MAP_FG_OTHER;
    letter = 'E';
  }

  // The cell under the head takes the head colour, which switches with blink, and loses its
  // letter.
  if (head >= 0 && pos == head) {
    bg = UI_HEAD + (blink ? 1 : 0);
    fg = UI_KEYCAP_FG;
    letter = 0;
  } else if (head >= 0 && pos >= 0 && head - pos >= 1 && head - pos <= 4 && letter == 0) {
    bg = fg = UI_HEAD + 1 + static_cast<int>(head - pos);
  }

  // Each output is optional; a null pointer skips it.
  if (bg_out != nullptr) *bg_out = ui_color(bg);
  if (fg_out != nullptr) *fg_out = ui_color(fg);
  if (letter_out != nullptr) *letter_out = letter;
  return code;
}

void ui_draw_details_ex(const probe_view* view, int32_t x, int32_t y, int32_t w, int32_t h, const picker_row* row,
                        int show_errors, int64_t now_s) {
  static const probe_view k_no_view{};
  static const picker_row k_no_row{};
  if (w < 1 || h < 1) return;
  panel p;
  p.v = view != nullptr ? view : &k_no_view;
  p.row = row != nullptr ? row : &k_no_row;
  p.x = x;
  p.w = w;
  p.now_s = now_s;
  p.running = p.v->valid && ui_streq(p.v->status, "running");

  draw_disk(p, y);
  // Each height threshold is checked before the next box is drawn, so a short panel keeps the
  // upper boxes.
  if (h < 7) return;
  draw_run(p, y + 6);
  if (h < 14) return;

  int32_t top = y + 13;
  // Pace needs live data and more than 18 rows; the boxes below it then start at y+19 instead of
  // y+13.
  if (p.v->has_live && h > 18) {
    draw_pace(p, top);
    top = y + 19;
  }
  const int32_t bottom = y + h;

  // The error list replaces both the counters and the verdict.
  if (show_errors && bottom - top > 2) {
    draw_errors(p, top, bottom);
    return;
  }
  const bool finished = p.v->valid && (ui_streq(p.v->status, "done") || ui_streq(p.v->status, "stopped") ||
                                       ui_streq(p.v->status, "failed"));
  const int32_t end = draw_counters(p, top, bottom, finished);
  // The verdict is drawn only for a finished test and only when rows remain below the counters.
  if (!finished || end < 0 || bottom <= end) return;
  draw_verdict(p, end, bottom);
}

void ui_draw_details(const probe_view* view, int32_t x, int32_t y, int32_t w, int32_t h, const picker_row* row) {
  // Takes the error-list toggle from the global UI state and the current clock.
  ui_draw_details_ex(view, x, y, w, h, row, g_ui.show_errors, util_now_s());
}
