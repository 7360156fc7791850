// probe-ui: checks its arguments, lists the disks, and runs the picker and
// the test view on the terminal, or the plain face when there is none.
#include "ui/probe_ui.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/commands.h"
#include "core/util.h"
#include "ui/format.h"
#include "ui/plain.h"
#include "ui/test_view.h"

namespace {

constexpr char k_bad_mode[] = "rezuridovi: --mode quick or full\n";
constexpr char k_bad_serial[] = "rezuridovi: bad serial\n";


// The status column of one row: its text and colour.
void row_status(const picker_row* row, int (*read)(const char*, probe_view*), probe_view* v, char* text,
                size_t size, int* color) {
  util_strlcpy(text, size, "-");
  *color = ui_color(UI_DIM);
  if (!ui_row_testable(row) || read(row->serial, v) != 0 || ui_streq(v->status, "none")) return;
  if (ui_streq(v->status, "running")) {
    long long pct = v->cells > 0 ? static_cast<long long>(v->done * 100 / v->cells) : 0;
    std::snprintf(text, size, "running %lld%%", pct);
    *color = ui_color(UI_ACCENT);
  } else if (v->verdict[0] != '\0') {
    util_strlcpy(text, size, ui_verdict_label(v->verdict));
    *color = ui_verdict_color(v->verdict);
  } else {
    util_strlcpy(text, size, ui_status_label(v->status));
  }
}

// The serial to read and launch under: the row's spelling when it can name
// a file, else the one given.
const char* serial_of(const picker_row* row, const char* given) {
  return row != nullptr && ui_row_testable(row) ? row->serial : given;
}

int plain_path(const picker_row* rows, int n, const char* serial, const char* mode) {
  if (serial == nullptr) {
    char hint[4200];
    ui_plain_hint_cmd(hint, sizeof hint);
    ui_plain_table(stdout, rows, n, hint);
    std::fflush(stdout);
    return 0;
  }
  return plain_follow(serial, mode);
}

// How to come back to the view of the disk `who` (cleaned).
void watch_again_line(FILE* out, const char* hint_cmd, const char* who) {
  std::fprintf(out, "  watch it again:  %s--serial %s\n", hint_cmd, who);
}

// Back on the normal screen after the view: restores the terminal, prints
// the summary of the disk's test.
void leave_view(const char* serial, const picker_row* row, const tv_launch* asked) {
  ui_leave();
  probe_view v = {};
  probe_state_read(serial, &v);
  char hint[4200];
  ui_plain_hint_cmd(hint, sizeof hint);
  ui_print_leave_summary(stdout, serial, row, &v, asked, hint);
  std::fflush(stdout);
  probe_view_release(&v);
}

// Picker, test views and the way back, until the user leaves or quit is set.
// With a serial (the one to read and launch under), idx is its row, -1 when
// the inventory does not know it.
void run_terminal(const picker_row* rows, int n, const char* serial, int idx, const char* mode) {
  int sel = 0;
  const char* pending_mode = mode;
  if (serial != nullptr) {
    picker_row alone = {};
    util_strlcpy(alone.serial, sizeof alone.serial, serial);
    const picker_row* row = idx >= 0 ? &rows[idx] : &alone;
    if (idx >= 0) sel = idx;
    tv_launch asked{};
    tv_end end = test_view_run(serial, row, mode, &asked);
    leave_view(serial, row, &asked);
    if (end != TV_TO_PICKER || g_ui.quit || ui_enter() != 0) return;
    pending_mode = nullptr;
  }

  auto scratch = std::make_unique<probe_view>();
  while (!g_ui.quit) {
    ui_frame_begin();
    picker_draw(rows, n, sel, probe_state_read, scratch.get());
    ui_present();
    ui_key key = ui_read_key(500);
    if (g_ui.quit) break;
    picker_action act = picker_key(rows, n, &sel, key);
    if (act == PICKER_QUIT) break;
    if (act != PICKER_OPEN) continue;
    const picker_row* row = &rows[sel];
    tv_launch asked{};
    tv_end end = test_view_run(row->serial, row, pending_mode, &asked);
    pending_mode = nullptr;
    leave_view(row->serial, row, &asked);
    if (end != TV_TO_PICKER || g_ui.quit || ui_enter() != 0) break;
  }
  probe_view_release(scratch.get());
}

}  // namespace

int ui_row_testable(const picker_row* row) { return util_name_ok(row->serial, 79); }

int ui_find_row(const picker_row* rows, int n, const char* serial) {
  int found = -1;
  for (int i = 0; i < n; ++i)
    if (strcasecmp(rows[i].serial, serial) == 0) found = i;
  return found;
}

void picker_draw(const picker_row* rows, int n, int sel, int (*read)(const char*, probe_view*),
                 probe_view* scratch) {
  const int32_t cols = g_ui.cols, nrows = g_ui.rows;
  ui_draw_title_bar(0, " \xE2\x97\x86 PLATEWICK SURFACE TEST  \xC2\xB7  pick a disk");
  int32_t bx = 1, bw = cols - 2, tx = 3;
  if (cols > 110) {
    bw = 104;
    bx = (cols - 104) / 2;
    tx = bx + 2;
  }
  const int32_t bh = std::min(nrows - 3, n + 4);
  if (bh >= 2 && bw >= 2) ui_draw_box(bx, 2, bw, bh, "Disks");
  const int32_t tw = bw - 4;
  ui_put_textf(tx, 3, tw, ui_color(UI_DIM), -1, 1, "%-10s %-30s %-22s %10s  %s", "DEVICE", "MODEL", "SERIAL", "SIZE",
               "SURFACE TEST");
  if (n == 0) {
    ui_put_text(tx, 4, tw, "No disks found.", ui_color(UI_DIM), -1, 0);
  } else if (bh > 3) {
    const bool is256 = g_palette->is256 != 0;
    for (int i = 0; i < n && i < bh - 3; ++i) {
      const picker_row& r = rows[i];
      const int32_t y = 4 + i;
      int fg = ui_color(UI_TEXT), bg = -1, bold = 0;
      if (i == sel) {
        bg = is256 ? 238 : 8;
        fg = is256 ? 231 : 15;
        bold = 1;
        ui_fill_rect(bx + 1, y, bw - 2, 1, bg);
      }
      ui_put_textf(tx, y, bw - 18, fg, bg, bold, "%-10s %-30.30s %-22.22s %10s  ", r.device, r.model, r.serial,
                   r.size_text);
      char status[64];
      int color = 0;
      row_status(&r, read, scratch, status, sizeof status, &color);
      ui_put_text(bx + 79, y, bw - 81, status, color, bg, 1);
    }
  }
  int32_t x = 1;
  const int32_t fy = nrows - 1;
  x = ui_keycap(x, fy, " \xE2\x86\x91\xE2\x86\x93 ", " choose  ");
  x = ui_keycap(x, fy, " Enter ", " show the test  ");
  ui_keycap(x, fy, " q ", " quit");
}

picker_action picker_key(const picker_row* rows, int n, int* sel, ui_key key) {
  switch (key) {
    case UI_KEY_UP:
    case 'k':
      *sel = (*sel <= 0 || n == 0) ? n - 1 : *sel - 1;
      break;
    case UI_KEY_DOWN:
    case 'j':
      *sel = n == 0 ? 0 : (*sel + 1) % n;
      break;
    case UI_KEY_ENTER:
    case UI_KEY_RIGHT:
      // A serial that cannot name a state file offers no test.
      if (n > 0 && *sel >= 0 && *sel < n && ui_row_testable(&rows[*sel])) return PICKER_OPEN;
      break;
    case 'q':
    case 'Q':
    case UI_KEY_ESCAPE:
      return PICKER_QUIT;
    default:
      break;
  }
  return PICKER_STAY;
}

void ui_print_leave_summary(FILE* out, const char* serial, const picker_row* row, const probe_view* v,
                            const tv_launch* asked, const char* hint_cmd) {
  // These lines reach the real terminal: everything taken from the state
  // file or sysfs is cleaned like the screen's text.
  char who[sizeof v->serial];
  ui_clean_text(serial, who, sizeof who);
  if (asked != nullptr && asked->mode[0] != '\0' && !tv_launch_seen(asked, v)) {
    // The test launched from the view has not shown up: the outcome on file
    // is an older test's, not this run's.
    ui_plain_asked_line(out, who, asked->mode);
    watch_again_line(out, hint_cmd, who);
    return;
  }
  if (!v->valid) return;
  char dev[sizeof v->dev];
  ui_clean_text(v->dev[0] != '\0' ? v->dev : (row != nullptr ? row->device : ""), dev, sizeof dev);
  if (ui_streq(v->status, "running")) {
    std::fprintf(out, "platewick: the surface test of %s (%s) keeps running: %lld of %lld cells.\n", who, dev,
                 static_cast<long long>(v->done), static_cast<long long>(v->cells));
    watch_again_line(out, hint_cmd, who);
    return;
  }
  if (ui_streq(v->status, "failed")) {
    // A small view has no room for why the test failed: say it here, in the
    // plain face's words.
    ui_plain_status_lines(out, who, dev, v);
  } else if (v->verdict[0] != '\0') {
    char verdict[sizeof v->verdict + 64];
    ui_clean_text(ui_verdict_label(v->verdict), verdict, sizeof verdict);
    std::fprintf(out, "platewick: %s (%s): %s\n", who, dev, verdict);
  } else {
    return;
  }
  ui_plain_reason_lines(out, v);
}

int cmd_probe_ui(const char* serial, const char* mode, int ui_mode) {
  ssize_t len = ::readlink("/proc/self/exe", g_ui.exe_path, sizeof g_ui.exe_path - 1);
  g_ui.exe_path[len > 0 ? len : 0] = '\0';
  if (mode != nullptr && !ui_streq(mode, "quick") && !ui_streq(mode, "full")) {
    ui_write_all(2, k_bad_mode, sizeof k_bad_mode - 1);
    return 2;
  }
  if (serial != nullptr && !util_name_ok(serial, 79)) {
    ui_write_all(2, k_bad_serial, sizeof k_bad_serial - 1);
    return 2;
  }
  ui_install_signals();

  auto rows = std::make_unique<picker_row[]>(k_ui_picker_max);
  int n = ui_rows_build(rows.get(), k_ui_picker_max);
  if (n < 0) n = 0;
  if (n > k_ui_picker_max) n = k_ui_picker_max;

  // A serial typed in another case reads and launches under the
  // inventory's spelling, the one every other front end uses.
  const int idx = serial != nullptr ? ui_find_row(rows.get(), n, serial) : -1;
  const char* use_serial = serial_of(idx >= 0 ? &rows[idx] : nullptr, serial);

  if (ui_mode == 3 || !::isatty(0) || !::isatty(1)) return plain_path(rows.get(), n, use_serial, mode);

  if (ui_mode == 2) {
    g_palette = &ui_palette_256;
  } else if (ui_mode == 1) {
    g_palette = &ui_palette_16;
  } else {
    const char* ct = std::getenv("COLORTERM");
    const char* term = std::getenv("TERM");
    const bool wide = (ct != nullptr && ct[0] != '\0') || (term != nullptr && std::strstr(term, "256") != nullptr);
    g_palette = wide ? &ui_palette_256 : &ui_palette_16;
  }

  if (ui_enter() != 0) return plain_path(rows.get(), n, use_serial, mode);
  run_terminal(rows.get(), n, use_serial, idx, mode);
  ui_leave();
  ui_screen_free();
  return 0;
}
