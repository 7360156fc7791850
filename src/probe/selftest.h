// The drive's own SMART short self-test, run by the surface test after its
// reads: started, polled and, when the test gives up on it, aborted through
// smartctl. Three small readers turn smartctl's ATA, NVMe and SCSI answers
// into one shape.
#pragma once

#include <cstddef>
#include <cstdint>

struct sbuf;

// What the readers give back about a self-test.
inline constexpr int k_selftest_none = -1;     // no result known
inline constexpr int k_selftest_passed = 0;
inline constexpr int k_selftest_failed = 1;
inline constexpr int k_selftest_aborted = 2;   // aborted or interrupted

// The longest the test waits for a self-test, the wait before the first poll
// and between polls, in milliseconds.
inline constexpr double k_selftest_limit_ms = 1200000.0;
inline constexpr int k_selftest_first_wait_ms = 3000;
inline constexpr int k_selftest_poll_wait_ms = 10000;

// Readers of one smartctl answer (text[0..len)). Each first sets *running 0,
// *remaining 0, *result -1 (and *lba_known 0); returns 1 when the answer
// carries the disk kind's status key, else 0 (also for a text whose root is
// not an object).
// ATA, from "-c": ata_smart_data.self_test.status.value.
int smart_selftest_status_ata(const char* text, size_t len, int* running, int* remaining, int* result);
// NVMe, from "-l selftest": the current operation, else the newest log entry
// (its result and, when it names one, the LBA of the first error).
int smart_selftest_status_nvme(const char* text, size_t len, int* running, int* remaining, int* result,
                               int* lba_known, int64_t* lba);
// SCSI, from "-l selftest": scsi_self_test_0.result.value (a running test
// reports no remaining percent).
int smart_selftest_status_scsi(const char* text, size_t len, int* running, int* remaining, int* result);

// The self-test phase of g_probe's disk: sets the phase, starts the short
// self-test, waits for it (at most 20 minutes, ending early on the stop
// flag) and leaves the outcome in g_probe.selftest ("unsupported",
// "passed", "failed" with the first error's LBA when known, or "skipped").
// A self-test the phase gives up on is aborted in the drive. The state file
// is saved at each change.
void probe_selftest_run();

// Asks the drive to abort its self-test ("-X"); the answer is ignored.
void probe_selftest_abort();

// What the phase needs from outside, so it can be driven without a drive or
// a clock. probe_selftest_run uses smartctl on g_probe's disk, the monotonic
// clock, real sleeps and the rate-limited state-file save.
struct probe_selftest_env {
  // One smartctl run on the tested disk with a fixed argument list; its
  // standard output replaces out's text. The exit status, -1 when it did
  // not start or was killed.
  int (*run)(const char* const* args, sbuf* out, int timeout_s);
  void (*sleep_ms)(double ms);
  double (*now_ms)();
  void (*save)();
};

// probe_selftest_run through env.
void probe_selftest_run_env(const probe_selftest_env& env);
