// The line-oriented face of the surface test, for output that is not a
// terminal, the --plain option, or a terminal that cannot be put into raw
// mode: the disk table, or one disk's test followed with progress lines and
// its outcome.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>

#include "ui/picker_row.h"
#include "ui/probe_view.h"

// Largest number of disks listed.
inline constexpr int k_ui_picker_max = 64;

// Fills rows[0..max) from a fresh inventory, in its order: serial and device
// from the inventory, model and size from sysfs. The number of rows.
int ui_rows_build(picker_row* rows, int max);

// The command text that the hints put in front of "--serial": the
// "VEXA_CLI_NAME" variable when set and not empty, else g_ui.exe_path when
// known, else "rezuridovi"; followed by " probe-ui " when the variable is
// unset, else by " ". Into buf[size].
void ui_plain_hint_cmd(char* buf, size_t size);

// The disk table to `out`: header, one line per row (a serial that cannot
// name a test shows "-"), then the hint line. Control characters in the
// texts are shown as '?'.
void ui_plain_table(FILE* out, const picker_row* rows, int n_rows, const char* hint_cmd);

// The head of an ended test's outcome: "platewick: <serial> (<dev>):
// <status label>[, <verdict label>]" and, when the state has one, "  error:
// <text>". Control characters are shown as '?'.
void ui_plain_status_lines(FILE* out, const char* serial, const char* dev, const probe_view* v);
// One "  - <text>" line per verdict reason, in the state file's order.
void ui_plain_reason_lines(FILE* out, const probe_view* v);
// "platewick: a <mode> test of <shown> was asked for.": said in place of an
// outcome when the launched test has not shown its state yet (what is on file
// is an older test's). shown is already cleaned.
void ui_plain_asked_line(FILE* out, const char* shown, const char* mode);

// The full path of serial's test log ("<var>/probe/<serial>.log", a var
// directory relative to the working directory completed with it) into
// buf[size] when the log is a regular file that a test launched by this user
// could write: a log it could not write holds other runs' lines, not why
// this one failed. 0 then, else -1 with buf empty.
int ui_plain_log_path(const char* serial, char* buf, size_t size);

// Follows one disk's test until it ends or g_ui.quit is set; with a mode it
// first starts a test unless one is running. Progress lines and the summary
// go to standard output. 0, 1 (no state to watch, the start failed, no state
// of the test within 15 s, the output could not be written, or the test
// failed or went stale) or 3 (verdict "bad"). Interrupted before a launched
// test showed its first state, it says what was asked for and gives 0.
int plain_follow(const char* serial, const char* mode);

// What plain_follow reaches outside itself; the defaults are the real ones.
struct plain_env {
  FILE* out;                                         // standard output
  int (*spawn)(const char* serial, const char* mode);  // probe_spawn
  int (*read)(const char* serial, probe_view* view);   // probe_state_read
  double (*now_ms)();                                // util_now_ms
  void (*sleep_ms)(int ms);                          // usleep, cut short by signals
  // Full path of serial's existing test log into buf[size]: 0, or -1 when
  // there is none.
  int (*log_path)(const char* serial, char* buf, size_t size);
  volatile const sig_atomic_t* quit;                 // &g_ui.quit
};

// The real environment.
plain_env plain_env_default();

// plain_follow with its environment given.
int plain_follow_in(const plain_env* env, const char* serial, const char* mode);
