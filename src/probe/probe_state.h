// The one record of a running surface test. Every step of the test reads and
// fills it; the state file publishes it; the test's end records it. There is
// one per process (g_probe), reset at the start of `probe` and `probe-stop`.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "collector/smart.h"
#include "core/fd.h"
#include "probe/device_io.h"
#include "probe/rate_limit.h"
#include "probe/thermal_guard.h"
#include "probe/verdict.h"

// At most this many bad ranges and peers are held.
inline constexpr int k_probe_max_bad = 1024;
inline constexpr int k_probe_max_peers = 64;
// The READ buffer: 8 MiB aligned to 4096 bytes.
inline constexpr size_t k_probe_io_buf_len = 8u * 1024 * 1024;
inline constexpr size_t k_probe_io_align = 4096;

// One failed range of the disk, settled later by the retry phase.
struct probe_badrange {
  uint64_t offset;  // start in bytes
  uint64_t len;     // length in bytes
  uint32_t cell;    // map cell index
  char cls;         // 'B' media, 'L' link, 'E' other
  int by_read;      // 1 seen by READ, 0 seen by VERIFY
  int lba_exact;    // the start came from the drive's sense data
  int v_tries, v_fail, v_medium;  // VERIFY retries made / failed / failed with a medium error
  int r_tries, r_fail;            // READ retries made / failed
  const char* cause;              // "media", "link", "other"; null until the retries set it
  int confirmed;
};

// Counters before or after the map.
struct probe_snapshot {
  int64_t ts;  // Unix seconds taken; 0 = not taken
  int smart_ok;
  smart_snap smart;
  char sata_spd[32];
  double link_gbps;
  int ering_present;
  int64_t ering_bus, ering_media, ering_other;
  double ering_mark;
  int klog_present;
  double klog_mark;  // newest kernel-log timestamp seen (kernel seconds); 0 = none had one
  int64_t klog_link, klog_media;
};

// Another disk on the tested disk's controller.
struct probe_peer {
  char dev[32];
  char serial[80];
  char dtype[16];  // "sat" behind libata, else ""
  int before_ok, after_ok;
  int64_t crc_before, crc_after;
  int64_t phy_before, phy_after;
};

// Thermal block: the guard and what drives it.
struct probe_thermal {
  therm_guard guard;
  int limit_src;  // k_therm_src_*
  int poll_ms;
  int read_failures;  // consecutive
  int wctemp_c, cctemp_c;  // 0 when not reported
  char sensor[8];          // "nvme", "smart", "" before any reading
  int nvme_failed;
  double next_poll_ms;
  int nvme_base_taken, nvme_latest_valid;
  nvme_health_sample nvme_base, nvme_latest;
  int stop;  // the guard ended the map
};

// The self-test block.
struct probe_selftest {
  char status[16];  // "skipped" at start
  int remaining;    // percent left
  int lba_known;    // first error LBA known
  int started;
  int64_t lba;      // first failing LBA
};

struct probe_free_deleter {
  void operator()(void* p) const { std::free(p); }
};

struct probe_state {
  char serial_arg[80];
  char serial[80];
  char wwn[128];
  char model[96];
  char dev[32];
  char dev_path[48];
  char smart_path[48];
  char kind[8];   // "nvme", "ata", "sat", "scsi"
  char dtype[16];
  char mode[8];   // "quick", "full"
  int is_nvme;
  int rotational;
  int smart_ok;
  uint64_t capacity_bytes;
  uint32_t logical_block_size;
  char md_member[16];
  char md_all[160];
  char controller[16];
  char ata_port[16];
  char nvme_ctrl[16];
  char status[16];  // "running", "done", "stopped", "failed"
  char error[200];
  const char* phase;  // null before the first phase
  int64_t started_ts, updated_ts, finished_ts, eta_s;
  probe_selftest selftest;
  uint32_t cells, cells_done;
  uint64_t cell_bytes;
  char method[8];  // "verify", "read"
  std::unique_ptr<char[]> codes;  // cells + 1 bytes, '.' untested, NUL-terminated
  // The codes as the map left them, plus any READ sample failure the full bad
  // list could not hold: what a cell goes back to when the range of a sample
  // that began there moves to the next cell. Null until the READ samples run.
  std::unique_ptr<char[]> map_codes;
  int verify_unsupported;
  int verify_seen_ok;
  double verify_mib;
  double io_busy_ms;
  uint64_t verify_errors, read_samples, read_errors, slow_cells;
  int bad_count;
  std::unique_ptr<probe_badrange[]> bad;  // k_probe_max_bad entries
  probe_snapshot snap0, snap1;
  int snap0_taken, snap1_taken;
  int peer_count;
  probe_peer peers[k_probe_max_peers];
  int lost, stopped, map_aborted, verdict_ready;
  verdict_out verdict;
  char json_path[720];
  char lock_path[720];
  char probe_dir[620];
  double last_save_ms;
  unique_fd sg_fd;     // SG_IO descriptor (not NVMe)
  unique_fd block_fd;  // O_DIRECT descriptor of dev_path
  int nsid;
  std::unique_ptr<uint8_t[], probe_free_deleter> io_buf;  // k_probe_io_buf_len, aligned
  probe_thermal thermal;
  rate_window rate;
  ring120 speed_hist, temp_hist;
  double last_hist_ms;
  double map_start_ms, map_end_ms;
  double idle_ms;
  double peak_mibs;
};

// The record of this process.
extern probe_state g_probe;

// Set by the SIGTERM/SIGINT handler; every wait and I/O loop of the test
// looks at it. Only ever goes from 0 to 1.
extern volatile sig_atomic_t probe_stop_flag;

// Resets *s to its start: everything zero, descriptors closed (-1), the
// buffers freed.
void probe_state_reset(probe_state* s);

// Allocates the bad-range list (zeroed) and the aligned READ buffer; on
// failure the pointer stays null and 0 is returned.
int probe_state_alloc_bad(probe_state* s);
int probe_state_alloc_io_buf(probe_state* s);
// Allocates `codes` for s->cells cells, all '.'; 0 when the allocation failed.
int probe_state_alloc_codes(probe_state* s);
