// One I/O step of the surface test and what surrounds it: the READ method,
// the VERIFY of a byte range, the wait-I/O-throttle step used by the READ
// samples and the retries, the throttle itself, the check that the disk is
// still attached, and the narrowing of a failing range to one failing
// 4096-byte unit. Everything works on g_probe.
#pragma once

#include <cstdint>

#include "probe/device_io.h"

// Smallest unit the test narrows a failure to, and the alignment of offsets.
inline constexpr uint64_t k_probe_unit = 4096;
// Time limit of one VERIFY command (ms).
inline constexpr uint32_t k_probe_verify_timeout_ms = 30000;

// The logical block size the test addresses with: g_probe's when it is a
// positive multiple of 512, else 512.
uint64_t probe_block_size();

// READ of len bytes at offset into buf (4096-aligned, at least len bytes;
// len at most 8 MiB). EINTR is retried; any other error, or a read that
// returns nothing (err 5), ends it. Never yields a medium or link status.
void probe_pread_range(int fd, uint64_t offset, uint32_t len, uint8_t* buf, io_result* r);

// One VERIFY of the bytes [offset, offset + len) of the tested disk (SCSI
// VERIFY(16) or NVMe Verify by g_probe.is_nvme), 30000 ms, a unit attention
// repeated once. The range is widened to whole logical blocks, so a range
// shorter than a block verifies that block; len 0 issues nothing and passes.
void probe_verify_range(uint64_t offset, uint64_t len, io_result* r);

// One step: waits out a thermal pause, then READ (use_verify 0) or VERIFY
// of the range (widened to whole logical blocks), then throttles (which
// saves the state file). 0 when the I/O ran (outcome in *r); -1 when
// the thermal wait ended the test: *r then holds status 3 and nothing else.
int probe_cell_io(uint64_t offset, uint64_t len, int use_verify, io_result* r);

// After each I/O step: counts ok_bytes in the rate window, sleeps the larger
// of the thermal guard's and the rate limit's delays, in slices of at most
// 200 ms that keep the history and state file current and end early on a
// stop request, and then brings both up to date (the save rate-limited).
void probe_throttle(uint64_t ok_bytes, uint64_t step_bytes, double elapsed_ms);

// 1 while the tested disk (g_probe.dev) is attached, 0 when it is gone.
int probe_dev_present();
// The same for dev with /sys paths taken below root ("" for the live system).
int probe_dev_present_at(const char* root, const char* dev);

// Context of the bisect callback.
struct probe_range_ctx {
  int use_verify;      // 1 VERIFY, 0 READ
  double deadline_ms;  // util_now_ms time after which the callback gives up
  int fault;           // set by probe_range_io_cb on a program fault (error recorded)
};

// Tests one piece of a range: -1 give up, 1 the piece fails, 0 it passes.
using probe_range_fn = int (*)(uint64_t offset, uint64_t len, probe_range_ctx* ctx);

// The real test of a piece through probe_cell_io. Gives up on a stop
// request, a lost disk or the deadline; a piece reaching past the capacity
// is cut (nothing left passes). A failure after which the disk is gone sets
// g_probe.lost and gives up.
// A program fault (probe_io_program_fault) is recorded, sets ctx->fault and
// gives up.
int probe_range_io_cb(uint64_t offset, uint64_t len, probe_range_ctx* ctx);

// Narrows a failing range by halving over the whole 4096-byte units that
// cover it: 1 and *found_offset set to one failing unit, 0 when no unit was isolated (the failure did not recur, or
// the callback gave up). Each halving costs at most two callback calls.
int probe_bisect_range(uint64_t offset, uint64_t len, probe_range_fn cb, probe_range_ctx* ctx,
                       uint64_t* found_offset);

// 1 when an outcome means the disk refuses VERIFY as such: status 4, the
// map uses VERIFY and no VERIFY has succeeded yet; else 0.
int probe_io_verify_unsupported(int status, int method_is_verify, int any_verify_ok);

// 1 when a failed step is the program's own fault, not the disk's: the call
// failed with EINVAL, EFAULT or ENOMEM (alignment, buffer, memory). Such an
// outcome is never disk evidence; the test ends failed.
int probe_io_program_fault(const io_result* r);
// Records the fault of a step as g_probe.error ("read /dev/sdX at N: text"
// or "verify ..."), keeping the first one.
void probe_io_fault_record(int use_verify, uint64_t offset, const io_result* r);
// 1 when a failed step was only cut short by a stop request (EINTR with the
// stop flag set): not an I/O error, nothing to record.
int probe_io_interrupted(const io_result* r);

// Sleeps ms milliseconds (nothing for 0 or less); a signal cuts it short.
void probe_sleep_ms(double ms);
// Sleeps ms milliseconds in slices of at most 200 ms, ending early on a stop
// request; with keep_current each slice is followed by a history tick and a
// (rate-limited) state save.
void probe_nap_ms(double ms, bool keep_current);
