// Stopping a surface test and the small pieces around it: the stop-signal
// handler, the check that a pid is a test of a given disk, the disks sharing
// the tested disk's controller, the speed and temperature history, and the
// probe-stop command.
#pragma once

#include <cstddef>
#include <cstdint>

// SIGTERM/SIGINT handler of a running test: sets probe_stop_flag, nothing else.
void probe_on_term_signal(int signo);

// Fills g_probe.peers / peer_count with the other sd disks on the tested
// disk's controller (none for NVMe or an unknown controller; at most 64).
void probe_find_peers();
// The same with /sys paths taken below root ("" for the live system).
void probe_find_peers_at(const char* root);

// Updates the peak speed and, at most every 2000 ms, pushes the current speed
// and temperature into the histories of g_probe.
void probe_history_tick();
// The same at a given monotonic time in ms.
void probe_history_tick_at(double now_ms);

// 1 when process pid is this program's surface test of serial, else 0.
// pids outside 2..INT32_MAX are never a test.
int probe_pid_is_probe(int64_t pid, const char* serial);

// The judgement of probe_pid_is_probe over a command line as read from
// /proc/PID/cmdline (NUL-separated arguments, text[0..len)).
int probe_cmdline_is_probe(const char* text, size_t len, const char* serial);
