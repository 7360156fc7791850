// The command handlers main dispatches to, and the process-wide option
// globals they read.
#pragma once

#include <cstdint>

// --temp-limit: -1 automatic (the drive's own threshold), 0 off, 30..95 C.
extern int g_temp_limit;
// --max-rate: read rate cap in MiB/s, 0 for no limit.
extern double g_max_rate;
// The argument vector in use (rewritten when main supplied the default
// command); the watcher re-executes the program with it.
extern char** g_argv;
// The tick lock descriptor while a poll holds it, else -1.
extern int g_tick_lock_fd;

int cmd_tick();
int cmd_dump(const char* serial);
int cmd_watch();
int cmd_forget(const char* serial);
int cmd_prune();
int cmd_status();
int cmd_probe(const char* serial, const char* mode);
int cmd_probe_ui(const char* serial, const char* mode, int ui_mode);
int cmd_probe_stop(const char* serial);
int cmd_flags(const char* conf);
int cmd_flag_clear(const char* wwn, const char* conf);
