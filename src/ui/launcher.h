// Starting a surface test in the background: this same executable, run
// detached with the `probe` command and every option spelled out, so the
// test goes on whatever happens to the front end that asked for it. The
// launcher never talks to the test afterwards; whether it really started is
// learnt from the disk's state file.
#pragma once

#include <cstddef>

// Size of the buffers the two option texts below are written into.
inline constexpr size_t k_probe_spawn_temp_size = 16;
inline constexpr size_t k_probe_spawn_rate_size = 24;

// Starts a test of `serial` (already checked with util_name_ok) in `mode`
// ("quick" or "full") with the current g_root, g_temp_limit and g_max_rate.
// Its standard output and error append to "<var>/probe/<serial>.log"
// (/dev/null when that cannot be opened), standard input is /dev/null.
// 0 when the background process was forked (not proof that the test runs),
// -1 when the executable's path cannot be read or the fork fails.
int probe_spawn(const char* serial, const char* mode);

// The log file of serial's launched tests, "<var>/probe/<serial>.log", into
// buf[size]; empty when it does not fit.
void probe_spawn_log_path(const char* serial, char* buf, size_t size);

// The same with the program and the log file given: exe is run with the
// test's command line (exe itself as argument 0). For probe_spawn and tests.
int probe_spawn_exe(const char* exe, const char* log_path, const char* serial, const char* mode);

// "--temp-limit" value of a limit: "auto" below 0, "off" for 0, else "%d".
void probe_spawn_temp_text(int limit, char* buf, size_t size);
// "--max-rate" value of a rate in MiB/s: whole MiB/s ("%.0f") from 1 up,
// "0" for no limit (0 or less), and a rate below 1 written out with its
// fraction, so that a limit never turns into "no limit".
void probe_spawn_rate_text(double rate, char* buf, size_t size);
