// The terminal program probe-ui: start-up checks, the disk picker, the way
// in and out of the test view, and the lines printed on leaving it. The
// command itself is cmd_probe_ui (core/commands.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ui/picker_row.h"
#include "ui/probe_view.h"
#include "ui/term.h"

struct tv_launch;

// 1 when a row's serial can name a state file and a launch (util_name_ok);
// a row that fails shows "-" and offers no test.
int ui_row_testable(const picker_row* row);

// Index of the last row whose serial equals serial ignoring case, -1 when
// none does.
int ui_find_row(const picker_row* rows, int n, const char* serial);

// Draws the picker into the back buffer (already sized and cleared): title,
// the "Disks" box with one line per row and its test state read through
// `read` into *scratch, and the footer. sel is the selected row.
void picker_draw(const picker_row* rows, int n, int sel, int (*read)(const char*, probe_view*),
                 probe_view* scratch);

// What a picker key asks for.
enum picker_action : int32_t {
  PICKER_STAY = 0,
  PICKER_OPEN = 1,  // open the test view of rows[*sel]
  PICKER_QUIT = 2,
};

// Moves *sel or tells what to do for one key.
picker_action picker_key(const picker_row* rows, int n, int* sel, ui_key key);

// The lines printed on the normal screen after the test view of `serial`
// (state v, row for the device when the state lacks it), into out:
// "keeps running" with the hint for a running test, the plain face's status
// and error lines for a failed one, the verdict and its reasons for a
// finished one, else nothing; while a launch from the view (asked, may be
// null) has not shown its test's state, what was asked for and how to watch
// it instead. hint_cmd is ui_plain_hint_cmd's text.
void ui_print_leave_summary(FILE* out, const char* serial, const picker_row* row, const probe_view* v,
                            const tv_launch* asked, const char* hint_cmd);
