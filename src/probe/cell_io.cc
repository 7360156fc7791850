// Reads, VERIFY of ranges, the I/O step, the throttle and the range bisect.
#include "probe/cell_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/inventory.h"
#include "core/commands.h"
#include "core/util.h"
#include "probe/map_geometry.h"
#include "probe/probe_state.h"
#include "probe/probe_stop.h"
#include "probe/rate_limit.h"
#include "probe/state_file.h"
#include "probe/temperature.h"
#include "probe/thermal_guard.h"

namespace {

// Longest sleep of probe_nap_ms between two looks at the stop flag.
constexpr double k_slice_ms = 200.0;

// The device states in which a disk still takes commands.
constexpr const char* k_present_states[] = {"running", "live", "blocked", "resetting", "connecting"};

// One VERIFY command of count blocks at lba; a unit attention is repeated
// once, a second one is an ordinary failure.
void verify_blocks(uint64_t lba, uint32_t count, io_result* r) {
  // r is overwritten on each attempt, so after a successful retry r holds only the second result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_probe.is_nvme) {
      probe_nvme_verify(g_probe.block_fd.get(), static_cast<uint32_t>(g_probe.nsid), lba, count,
                        k_probe_verify_timeout_ms, r);
    } else {
      probe_scsi_verify16(g_probe.sg_fd.get(), lba, count, k_probe_verify_timeout_ms, r);
    }
    if (r->status != k_io_unit_attention) return;
  }
  // Reached only when both attempts returned a unit attention.
  r->status = k_io_other;
}

}  // namespace

uint64_t probe_block_size() {
  const uint32_t lbs = g_probe.logical_block_size;
  // A size that is not a positive multiple of 512 falls back to 512: 4096 stays, while 0 or 520
  // gives 512.
  return (lbs >= 512 && lbs % 512 == 0) ? lbs : 512;
}

void probe_sleep_ms(double ms) {
  // Also returns at once for NaN, since NaN > 0 is false.
  if (!(ms > 0)) return;
  // 1500.5 ms gives 1500500 us, so tv_sec 1 and tv_nsec 500500000.
  const auto us = static_cast<int64_t>(ms * 1000.0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000 * 1000);
  ::nanosleep(&ts, nullptr);
}

// Can return before ms has passed once the stop flag is set. With keep_current, each slice of at
// most 200 ms also ticks the history and saves the state.
void probe_nap_ms(double ms, bool keep_current) {
  const double end = util_now_ms() + ms;
  while (!probe_stop_flag) {
    const double remaining = end - util_now_ms();
    if (remaining <= 0) break;
    probe_sleep_ms(remaining > k_slice_ms ? k_slice_ms : remaining);
    if (keep_current) {
      probe_history_tick();
      probe_state_save(0);
    }
  }
}

// Short reads are continued from where they stopped, and EINTR is retried.
void probe_pread_range(int fd, uint64_t offset, uint32_t len, uint8_t* buf, io_result* r) {
  *r = io_result{};
  const double t0 = util_now_ms();
  uint32_t done = 0;
  int err = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // Zero bytes before len is reached means the range runs past the end of the device, so it
    // counts as an I/O error.
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  r->elapsed_ms = util_now_ms() - t0;
  r->err = err;
  if (done == len) {
    r->status = k_io_ok;
  } else if (err == ENXIO || err == ENODEV) {
    r->status = k_io_gone;
  } else {
    r->status = k_io_other;
    r->timeout = err == ETIMEDOUT ? 1 : 0;
  }
}

void probe_verify_range(uint64_t offset, uint64_t len, io_result* r) {
  *r = io_result{};
  // An empty range sends no command and leaves r reset.
  if (len == 0) return;
  // Whole blocks covering the range: a piece smaller than one block still
  // verifies that block instead of becoming a command of 0 blocks, which
  // would check nothing and pass.
  const uint64_t lbs = probe_block_size();
  const uint64_t first = probe_bytes_to_blocks(offset, g_probe.logical_block_size);
  // One past the last block touched. Offset 1000 and len 100 with 512-byte blocks give 1 + (488 +
  // 100 + 511) / 512 = 3, one past block 2, which holds byte 1099.
  const uint64_t last = offset / lbs + (offset % lbs + len + lbs - 1) / lbs;
  uint64_t left = last - first;
  uint64_t lba = first;
  // Long ranges are split into commands of at most most blocks, because the SCSI count is 32 bits.
  const uint64_t most = g_probe.is_nvme ? k_nvme_verify_max_blocks : 0xFFFFFFFFu;
  double elapsed = 0;
  while (left > 0) {
    const auto count = static_cast<uint32_t>(left < most ? left : most);
    verify_blocks(lba, count, r);
    // elapsed adds up every command sent. After a failure r keeps that command's status.
    elapsed += r->elapsed_ms;
    if (r->status != k_io_ok) break;
    lba += count;
    left -= count;
  }
  r->elapsed_ms = elapsed;
}

int probe_cell_io(uint64_t offset, uint64_t len, int use_verify, io_result* r) {
  // A thermal pause that returns nonzero ends the step with no I/O at all.
  if (therm_wait_pause() != 0) {
    *r = io_result{};
    r->status = k_io_other;
    return -1;
  }

  if (use_verify) {
    probe_verify_range(offset, len, r);
  } else {
    // O_DIRECT reads must cover whole logical blocks.
    const uint64_t lbs = probe_block_size();
    const uint64_t from = offset / lbs * lbs;
    // Widened out to whole blocks. With lbs 4096, offset 5000 and len 100 this reads 4096..8192.
    // Past the buffer size the end is cut off.
    uint64_t to = (offset + len + lbs - 1) / lbs * lbs;
    if (to - from > k_probe_io_buf_len) to = from + k_probe_io_buf_len;
    probe_pread_range(g_probe.block_fd.get(), from, static_cast<uint32_t>(to - from), g_probe.io_buf.get(), r);
  }

  // Only a good step adds to the rate window, but the rate delay is worked out from the full step
  // either way.
  probe_throttle(r->status == k_io_ok ? len : 0, len, r->elapsed_ms);
  return 0;
}

void probe_throttle(uint64_t ok_bytes, uint64_t step_bytes, double elapsed_ms) {
  probe_state& s = g_probe;
  if (ok_bytes != 0) rate_window_add(&s.rate, util_now_ms(), static_cast<double>(ok_bytes) / k_probe_mib);

  const double thermal = therm_slow_delay_ms(&s.thermal.guard, elapsed_ms);
  const double rate = rate_limit_delay_ms(step_bytes, elapsed_ms, g_max_rate);
  // The larger of the thermal and rate delays wins; the two are not added.
  const double delay = thermal >= rate ? thermal : rate;
  if (delay > 0) {
    s.idle_ms += delay;
    probe_nap_ms(delay, true);
  }
  // The history is ticked and the state saved after every step, even when there was no delay.
  probe_history_tick();
  probe_state_save(0);
}

int probe_dev_present_at(const char* root, const char* dev) {
  // A name containing '/' is refused so that the path cannot leave the sysfs block directory.
  if (dev == nullptr || dev[0] == '\0' || std::strchr(dev, '/') != nullptr) return 0;
  char path[256];
  int n = std::snprintf(path, sizeof path, "%s%s/%s", root, INV_SYS_BLOCK, dev);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  struct stat st{};
  if (::stat(path, &st) != 0) return 0;

  n = std::snprintf(path, sizeof path, "%s%s/%s/%s", root, INV_SYS_BLOCK, dev, "device/state");
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  char state[32];
  util_read_first_line(path, state, sizeof state);
  // An empty first line counts as present. Only a state that is set and missing from the list
  // counts as absent.
  if (state[0] == '\0') return 1;
  for (const char* word : k_present_states) {
    if (std::strcmp(state, word) == 0) return 1;
  }
  return 0;
}

int probe_dev_present() { return probe_dev_present_at("", g_probe.dev); }

// -1 stops the search (stop, lost device, deadline or program fault), 0 means the range read fine
// or nothing was left after clipping, and 1 means the range failed on a disk that is still there.
int probe_range_io_cb(uint64_t offset, uint64_t len, probe_range_ctx* ctx) {
  if (probe_stop_flag || g_probe.lost) return -1;
  if (util_now_ms() > ctx->deadline_ms) return -1;
  const uint64_t cap = g_probe.capacity_bytes;
  // A range past the capacity is cut to whole units inside it.
  if (offset + len > cap) len = cap > offset ? (cap - offset) / k_probe_unit * k_probe_unit : 0;
  if (len == 0) return 0;

  io_result r;
  if (probe_cell_io(offset, len, ctx->use_verify, &r) != 0) return -1;
  if (r.status == k_io_ok) return 0;
  if (probe_io_interrupted(&r)) return -1;
  if (probe_io_program_fault(&r)) {
    probe_io_fault_record(ctx->use_verify, offset, &r);
    ctx->fault = 1;
    return -1;
  }
  // A failure on a device that is gone marks the probe lost, so no further ranges are tried.
  if (r.status == k_io_gone || !probe_dev_present()) {
    g_probe.lost = 1;
    return -1;
  }
  return 1;
}

// Halves the range until one unit is left: a failing first half is kept, otherwise the second half
// is tested. 0 when a callback stops the search or the failure does not repeat.
int probe_bisect_range(uint64_t offset, uint64_t len, probe_range_fn cb, probe_range_ctx* ctx,
                       uint64_t* found_offset) {
  // Whole units covering [offset, offset + len): a range that does not
  // start on a unit keeps its tail unit.
  if (len == 0 || offset > UINT64_MAX - len || offset + len > UINT64_MAX - k_probe_unit) return 0;
  const uint64_t end = (offset + len + k_probe_unit - 1) / k_probe_unit * k_probe_unit;
  offset = offset / k_probe_unit * k_probe_unit;
  len = end - offset;

  while (len > k_probe_unit) {
    // len is at least two units here, so half is at least one unit and every pass shrinks the
    // range.
    const uint64_t half = len / 2 / k_probe_unit * k_probe_unit;
    const int first = cb(offset, half, ctx);
    if (first < 0) return 0;
    if (first > 0) {
      len = half;
      continue;
    }
    offset += half;
    len -= half;
    // The whole range failed but its first half passed, so the second half must fail again. If it
    // passes, nothing is reported.
    if (cb(offset, len, ctx) != 1) return 0;
  }
  *found_offset = offset;
  return 1;
}

int probe_io_verify_unsupported(int status, int method_is_verify, int any_verify_ok) {
  // Unsupported counts only while no VERIFY has succeeded on this disk.
  return status == k_io_unsupported && method_is_verify && !any_verify_ok ? 1 : 0;
}

int probe_io_program_fault(const io_result* r) {
  if (r->status == k_io_ok) return 0;
  // These errno values point at the request itself, not at the disk, so the probe stops rather
  // than marking the range bad.
  return (r->err == EINVAL || r->err == EFAULT || r->err == ENOMEM) ? 1 : 0;
}

void probe_io_fault_record(int use_verify, uint64_t offset, const io_result* r) {
  // Only the first fault's message is kept.
  if (g_probe.error[0] != '\0') return;
  std::snprintf(g_probe.error, sizeof g_probe.error, "%s %s at %llu: %s", use_verify ? "verify" : "read",
                g_probe.dev_path, static_cast<unsigned long long>(offset), std::strerror(r->err));
}

int probe_io_interrupted(const io_result* r) {
  // EINTR counts as an interruption only when a stop was asked for.
  return (r->status != k_io_ok && r->err == EINTR && probe_stop_flag) ? 1 : 0;
}
