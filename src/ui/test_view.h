// The full-screen live picture of one disk's surface test: title bar,
// surface map, legend, progress with phase pips, status row, detail panel,
// key caps, toast and the help and confirmation overlays. From here the user
// starts a quick or full test in the background, stops a running one,
// changes the read pace of the next launch, and leaves toward the picker or
// the shell. Leaving never stops a test.
#pragma once

#include <cstdint>

#include "ui/picker_row.h"
#include "ui/probe_view.h"
#include "ui/progress_ramp.h"
#include "ui/term.h"

// How a visit of the view ended.
enum tv_end : int32_t {
  TV_CONTINUE = 0,  // not ended (from tv_key)
  TV_TO_SHELL = 1,  // 'q', Escape or the quit flag
  TV_TO_PICKER = 2, // 'l' or Left
};

// Everything the view reaches outside the screen. tv_env_default gives the
// real ones; unit tests pass their own.
struct tv_env {
  int (*spawn)(const char* serial, const char* mode);   // probe_spawn
  int (*read)(const char* serial, probe_view* view);    // probe_state_read
  int (*is_probe)(int64_t pid, const char* serial);     // probe_pid_is_probe
  int (*terminate)(int64_t pid);                        // kill(pid, SIGTERM)
  int root;                                             // effective user is root
};

tv_env tv_env_default();

// A launch from the view whose test had not shown its state yet when the
// view ended: the state on file then is an older test's.
struct tv_launch {
  char mode[8];          // "quick" or "full"; empty when no launch is pending
  int64_t base_started;  // started_ts of the state when it was asked
  int64_t base_pid;      // pid of that state
};

// 1 when v is the state of the test launched (v is readable and running, or
// names another start time or process than the state it was asked over).
int tv_launch_seen(const tv_launch* asked, const probe_view* v);

// One visit of the view. Zeroed on every entry (tv_begin does it).
struct tv_state {
  char serial[80];          // the serial the state file is named after
  picker_row row;           // fallback model, device and size
  probe_view view;          // last state read; owns its codes
  progress_ramp ramp;       // animation of the done count
  int64_t base_started;     // started_ts when the last start was asked
  int64_t base_pid;         // pid of the state when the last start was asked
  double pending_start_ms;  // time of the last launch still unconfirmed, 0 none
  char pending_mode[8];     // the mode of that launch
  double last_read_ms;      // time of the last read of the state file
};

// Entry: reads the state and, with a mode, starts a test of it (unless one
// runs, or the user is not root). The serial must pass util_name_ok.
void tv_begin(tv_state* st, const tv_env* env, const char* serial, const picker_row* row, const char* mode,
              double now_ms);
// Releases what the visit holds.
void tv_finish(tv_state* st);
// Reads the state again, feeds the ramp and runs the start watchdog.
void tv_refresh(tv_state* st, const tv_env* env, double now_ms);
// 1 when the last state read is a running test.
int tv_running(const tv_state* st);
// Draws the whole view into the back buffer (already sized cols x rows and
// cleared). now_ms is the monotonic clock, now_s the wall clock.
void tv_draw(tv_state* st, int root, double now_ms, int64_t now_s);
// Acts on one key; TV_CONTINUE, or how the view ends.
tv_end tv_key(tv_state* st, const tv_env* env, ui_key key, double now_ms);

// Runs the view on the terminal (raw mode already on) until it ends. *pending
// gets the launch still waiting for its test's state then (empty mode when
// none).
tv_end test_view_run(const char* serial, const picker_row* row, const char* mode, tv_launch* pending);

// The lines of the help overlay.
inline constexpr int k_ui_help_lines = 10;
extern const char* const ui_help_lines[k_ui_help_lines];
