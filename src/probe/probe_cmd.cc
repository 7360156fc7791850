// The "probe" command: argument checks, the disk's lock and the queue, the
// identification, the test's phases, and the end with its row, final state
// file and result line.
#include "probe/probe_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/smart.h"
#include "core/commands.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/cell_io.h"
#include "probe/device_io.h"
#include "probe/map_geometry.h"
#include "probe/probe_identify.h"
#include "probe/probe_state.h"
#include "probe/probe_stop.h"
#include "probe/result_row.h"
#include "probe/selftest.h"
#include "probe/snapshot.h"
#include "probe/state_doc.h"
#include "probe/state_file.h"
#include "probe/surface.h"
#include "probe/temperature.h"
#include "probe/thermal_guard.h"
#include "probe/verdict.h"

int g_probe_queue_fd = -1;

namespace {

// The NAS-wide queue lock in the probe directory.
constexpr char k_queue_lock_name[] = ".all.lock";
// While queued: a new try every second (in slices that watch the stop
// flag), and the state file refreshed every 10 s so the wait looks alive.
constexpr int k_queue_try_ms = 1000;
constexpr double k_queue_refresh_ms = 10000.0;
// The guard before the disk is known: no limit.
constexpr double k_therm_min_duty = 0.15;

// Room for the short final document (its serial, mode, status and verdict
// words are bounded by their fields).
constexpr size_t k_end_doc_small = 1024;

constexpr const char* k_limit_src_words[] = {"default", "user", "wctemp", "op_limit", "trip", "off"};

// A new phase word always reaches the state file, whatever the last save.
void phase_set(const char* phase) {
  g_probe.phase = phase;
  g_probe.last_save_ms = 0;
  probe_state_save(0);
}

void set_status(const char* status) { util_strlcpy(g_probe.status, sizeof g_probe.status, status); }

void fail(const char* error) {
  if (error != nullptr) util_strlcpy(g_probe.error, sizeof g_probe.error, error);
  set_status("failed");
}

// SIGTERM and SIGINT only set the stop flag and interrupt a blocked call; a
// closed terminal or pipe must not end the test.
void install_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = probe_on_term_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

// Waits for the queue lock. 0 to go on (with or without the lock), 1 when a
// stop request came first.
int queue_wait(unique_fd* queue) {
  char path[760];
  std::snprintf(path, sizeof path, "%s/%s", g_probe.probe_dir, k_queue_lock_name);
  if (probe_lock_open(path, queue) != 0) return 0;  // no queue: the test runs anyway
  g_probe_queue_fd = queue->get();
  if (probe_lock_try(path, queue) != 1) {
    g_probe_queue_fd = queue->get();
    return 0;
  }

  const char* resume_phase = g_probe.phase;
  phase_set("queued");
  log_msg("probe: %s waits for the test of another disk", g_probe.serial_arg);
  double refreshed = util_now_ms();
  for (;;) {
    if (probe_stop_flag) {
      g_probe.stopped = 1;
      set_status("stopped");
      return 1;
    }
    int r = probe_lock_try(path, queue);
    g_probe_queue_fd = queue->get();
    if (r != 1) {
      // Taken (or the lock broke: better to run than to wait for ever).
      phase_set(resume_phase);
      log_msg("probe: %s: its turn", g_probe.serial_arg);
      return 0;
    }
    probe_nap_ms(k_queue_try_ms, false);
    double now = util_now_ms();
    if (now - refreshed > k_queue_refresh_ms) {
      probe_state_save(0);
      refreshed = now;
    }
  }
}

// Opens the disk for the test: O_DIRECT for reads, and for SCSI commands
// a second descriptor. 0, or -1 with the test failed.
int open_device() {
  g_probe.block_fd.reset(::open(g_probe.dev_path, O_RDONLY | O_DIRECT | O_CLOEXEC));
  int err = errno;
  if (g_probe.block_fd.valid() && !g_probe.is_nvme) {
    g_probe.sg_fd.reset(::open(g_probe.dev_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    err = errno;
  }
  if (!g_probe.block_fd.valid() || (!g_probe.is_nvme && !g_probe.sg_fd.valid())) {
    char error[sizeof g_probe.error];
    std::snprintf(error, sizeof error, "open %s: %s", g_probe.dev_path, std::strerror(err));
    fail(error);
    return -1;
  }
  return 0;
}

// Identification and the map's buffers. 0, or -1 with the test failed.
int identify() {
  if (!g_probe.bad || !g_probe.io_buf) {
    fail("out_of_memory");
    return -1;
  }
  phase_set("identify");
  if (probe_identify() != 0) {
    fail(nullptr);
    return -1;
  }
  if (probe_map_geometry(g_probe.capacity_bytes, &g_probe.cells, &g_probe.cell_bytes) &&
      !probe_state_alloc_codes(&g_probe)) {
    fail("out_of_memory");
    return -1;
  }
  if (open_device() != 0) return -1;
  log_msg("probe: %s kind %s dtype '%s' capacity %llu lbs %u controller %s %s", g_probe.dev_path, g_probe.kind,
          g_probe.dtype, static_cast<unsigned long long>(g_probe.capacity_bytes), g_probe.logical_block_size,
          g_probe.controller, g_probe.ata_port);
  return 0;
}

// The thermal guard for the disk's class and limit, with a first reading.
void thermal_setup() {
  probe_thermal& th = g_probe.thermal;
  int cls = g_probe.is_nvme ? k_therm_class_nvme : g_probe.rotational ? k_therm_class_hdd : k_therm_class_ssd;
  if (g_probe.is_nvme && g_probe.block_fd.valid()) {
    alignas(4096) static uint8_t id[k_nvme_identify_len];
    if (probe_nvme_identify_ctrl(g_probe.block_fd.get(), id) == 0) {
      probe_nvme_id_ctrl_temps(id, sizeof id, &th.wctemp_c, &th.cctemp_c);
    }
  }
  const probe_snapshot& s0 = g_probe.snap0;
  int op_limit = s0.smart_ok ? s0.smart.temp_op_limit_max : 0;
  int trip = s0.smart_ok ? s0.smart.temp_drive_trip : 0;
  int limit = therm_limit_choose(cls, g_temp_limit, th.wctemp_c, op_limit, trip, &th.limit_src);
  int band = 0, gap = 0, poll = 0;
  therm_kind_params(cls, &band, &gap, &poll);
  therm_init(&th.guard, limit, band, gap, k_therm_min_duty);
  th.poll_ms = poll;

  // A test already asked to stop maps nothing: no reading to wait for.
  int temp = 0;
  if (!probe_stop_flag && therm_read_temp(&temp)) {
    therm_step(&th.guard, temp, util_now_ms());
  } else if (s0.smart_ok && s0.smart.temp_present) {
    therm_step(&th.guard, s0.smart.temp_c, util_now_ms());
  }
  th.next_poll_ms = util_now_ms() + th.poll_ms;

  if (limit < 1) {
    log_msg("probe: thermal guard off (--temp-limit off)");
  } else {
    int src = th.limit_src >= 0 && th.limit_src <= k_therm_src_off ? th.limit_src : 0;
    bool known = th.guard.samples > 0;
    log_msg("probe: temperature limit %d C (%s), slower from %d C, a pause ends at %d C; sensor %s, now %s%d C", limit,
            k_limit_src_words[src], th.guard.slow_from, th.guard.resume_at, th.sensor[0] ? th.sensor : "none",
            known ? "" : "unknown ", known ? th.guard.last_temp : 0);
  }
  if (g_max_rate > 0) log_msg("probe: rate limit %.0f MiB/s", g_max_rate);
}

bool io_may_go_on() { return !probe_stop_flag && !g_probe.lost && !g_probe.thermal.stop; }

}  // namespace

void probe_run_phases() {
  phase_set("snapshot0");
  probe_snapshot_take(&g_probe.snap0, 0, 1);
  g_probe.snap0_taken = 1;
  thermal_setup();

  // A read that failed through the program's own fault (alignment, buffer,
  // memory) is no evidence about the disk: the test ends failed.
  // The phase word is set even when no map runs; the method is chosen (and
  // the disk asked about its commands) only for a map that does.
  phase_set("verify");
  if (!probe_stop_flag && g_probe.cells > 0 && g_probe.codes) {
    probe_map_choose_method();
    if (probe_map_pass() != 0) {
      fail(nullptr);
      return;
    }
  }
  if (io_may_go_on()) {
    phase_set("read");
    if (probe_read_samples() != 0) {
      fail(nullptr);
      return;
    }
  }
  if (io_may_go_on()) {
    phase_set("repeat");
    if (probe_repeats() != 0) {
      fail(nullptr);
      return;
    }
  }
  if (io_may_go_on()) probe_selftest_run();

  phase_set("snapshot1");
  g_probe.stopped = probe_stop_flag ? 1 : 0;
  probe_snapshot_take(&g_probe.snap1, 1, !g_probe.stopped && !g_probe.lost);
  g_probe.snap1_taken = 1;

  if (g_probe.stopped) {
    set_status("stopped");
    return;
  }
  g_probe.phase = "verdict";  // reaches the file with the final write
  verdict_input in;
  probe_verdict_input_fill(&in);
  verdict_compute(&in, &g_probe.verdict);
  g_probe.verdict_ready = 1;
  set_status("done");
}

namespace {

// Where the End left the test's result: the row's id (0 when none was
// written) and the error of the final state-file write (0 when it was
// written).
struct end_record {
  int64_t probe_id;
  int file_errno;
};

// Records the test: first the row (a crash after it leaves a "running" file
// that the stale repair marks failed, finding this row in place), then the
// same document as the final, synced state file.
end_record record_end() {
  g_probe.sg_fd.reset();
  g_probe.block_fd.reset();
  g_probe.finished_ts = util_now_s();
  g_probe.updated_ts = g_probe.finished_ts;
  g_probe.eta_s = 0;

  // Even short of memory the file must end final: one left "running" would
  // have a later stale repair record this test a second time.
  sbuf doc;
  char small[k_end_doc_small];
  const bool whole = probe_end_doc(&doc, small, sizeof small, probe_state_json) == 0;
  const char* text = whole ? doc.c_str() : small;
  const char* serial = g_probe.serial[0] ? g_probe.serial : g_probe.serial_arg;
  const char* verdict = g_probe.verdict_ready ? g_probe.verdict.code : nullptr;
  int64_t probe_id = probe_db_record(serial, g_probe.wwn, g_probe.mode, g_probe.status, verdict,
                                     g_probe.started_ts, g_probe.finished_ts, text);
  g_probe.last_save_ms = util_now_ms();
  end_record rec{probe_id, 0};
  if (probe_state_file_write(text, std::strlen(text), 1) != 0) {
    rec.file_errno = errno;
    log_msg("probe: cannot write %s: %s", g_probe.json_path, std::strerror(rec.file_errno));
  }
  return rec;
}

// Without its row a test is not recorded: flag-clear and the web front end
// know a test only by its row. Says why, and whether the state file at
// least holds the result.
void log_unrecorded(const char* serial, const end_record& rec) {
  if (rec.file_errno == 0) {
    log_msg("probe: %s: the result could not be recorded in %s (%s); only the state file holds it", serial,
            g_db_path, probe_db_record_error());
  } else {
    log_msg("probe: %s: the result could not be recorded in %s (%s), nor written to %s (%s)", serial, g_db_path,
            probe_db_record_error(), g_probe.json_path, std::strerror(rec.file_errno));
  }
}

// Writes pieces into a fixed buffer without allocating; remembers when one
// did not fit.
struct small_writer {
  char* out;
  size_t size;
  size_t pos = 0;
  bool cut = false;

  void put(const char* piece) {
    const size_t n = std::strlen(piece);
    if (cut || pos + n >= size) {
      cut = true;
      return;
    }
    std::memcpy(out + pos, piece, n + 1);
    pos += n;
  }
  void json_str(const char* text) {
    put("\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      char piece[8] = {static_cast<char>(*p), '\0'};
      if (*p == '"' || *p == '\\') {
        piece[0] = '\\';
        piece[1] = static_cast<char>(*p);
        piece[2] = '\0';
      } else if (*p < 0x20) {
        std::snprintf(piece, sizeof piece, "\\u%04x", *p);
      }
      put(piece);
    }
    put("\"");
  }
};

int count_code(const char* codes, char c) {
  int n = 0;
  for (const char* p = codes; p != nullptr && *p; p++) n += *p == c ? 1 : 0;
  return n;
}


}  // namespace

void probe_verdict_input_fill(verdict_input* in) {
  const probe_state* s = &g_probe;
  *in = verdict_input{};
  in->is_nvme = s->is_nvme;
  in->link_check = s->is_nvme ? 0 : 1;
  in->lost = s->lost;
  in->cells = static_cast<int>(s->cells);
  in->cells_done = static_cast<int>(s->cells_done);
  in->cells_b = count_code(s->codes.get(), 'B');
  in->cells_l = count_code(s->codes.get(), 'L');
  in->cells_e = count_code(s->codes.get(), 'E');
  in->verify_unsupported = s->verify_unsupported;
  in->selftest_status = s->selftest.status;

  for (int i = 0; s->bad && i < s->bad_count; i++) {
    const probe_badrange& b = s->bad[i];
    bool media = b.cause ? std::strcmp(b.cause, "media") == 0 : b.cls == 'B';
    bool link = b.cause ? std::strcmp(b.cause, "link") == 0 : b.cls == 'L';
    if (media) ++(b.confirmed ? in->media_confirmed : in->media_unconfirmed);
    if (link) ++(b.by_read ? in->link_read : in->link_verify);
  }

  in->d5 = probe_attr_delta(0);
  in->d187 = probe_attr_delta(1);
  in->d188 = probe_attr_delta(2);
  in->d197 = probe_attr_delta(3);
  in->d198 = probe_attr_delta(4);
  in->d199 = probe_attr_delta(5);

  const probe_snapshot& s0 = s->snap0;
  const probe_snapshot& s1 = s->snap1;
  if (s->snap1_taken && s0.smart_ok && s1.smart_ok) {
    for (int j = 0; j < s1.smart.phy_count && j < SMART_PHY_MAX; j++) {
      int id = s1.smart.phy_id[j];
      int found = 0;
      int64_t before = smart_phy_counter_get(&s0.smart, id, &found);
      if (!found) continue;
      int64_t d = util_sat_sub(s1.smart.phy_value[j], before);
      if (d <= 0) continue;
      if (smart_phy_is_crc(id)) in->phy_crc += d;
      else if (smart_phy_is_other(id)) in->phy_other += d;
    }
    in->icrc_new = s1.smart.errlog_new_icrc;
    in->unc_new = s1.smart.errlog_new_unc;
    if (s0.smart.nvme_present && s1.smart.nvme_present) {
      in->d_nvme_media = util_sat_sub(s1.smart.nvme_media_errors, s0.smart.nvme_media_errors);
    }
  }
  if (s->snap1_taken) {
    in->ering_bus = s1.ering_bus;
    in->ering_media = s1.ering_media;
    in->speed_drop = s0.link_gbps > 0 && s1.link_gbps > 0 && s0.link_gbps > s1.link_gbps ? 1 : 0;
    in->dmesg_link = s1.klog_link;
    in->dmesg_media = s1.klog_media;
  }
  for (int p = 0; p < s->peer_count && p < k_probe_max_peers; p++) {
    const probe_peer& peer = s->peers[p];
    if (peer.before_ok && peer.after_ok && (peer.crc_after > peer.crc_before || peer.phy_after > peer.phy_before)) {
      in->shared_peers++;
    }
  }
  if (s0.smart_ok) {
    in->hist_a5 = s0.smart.attr_present[0] ? s0.smart.attr_raw[0] : 0;
    in->hist_a197 = s0.smart.attr_present[3] ? s0.smart.attr_raw[3] : 0;
    in->hist_a198 = s0.smart.attr_present[4] ? s0.smart.attr_raw[4] : 0;
    in->hist_nvme_media = s0.smart.nvme_present ? s0.smart.nvme_media_errors : 0;
  }
  in->thermal_stop = s->thermal.stop;
}

int probe_end_doc(sbuf* doc, char* small, size_t size, int (*build)(sbuf* out)) {
  if (build(doc) == 0) return 0;
  sb_free(doc);
  g_probe.io_buf.reset();
  if (build(doc) == 0) return 0;
  sb_free(doc);

  const char* serial = g_probe.serial[0] ? g_probe.serial : g_probe.serial_arg;
  const char* verdict = g_probe.verdict_ready ? g_probe.verdict.code : nullptr;
  char line[320];
  small_writer w{small, size};
  w.put("{\"v\":1,\"serial\":");
  w.json_str(serial);
  w.put(",\"mode\":");
  w.json_str(g_probe.mode);
  std::snprintf(line, sizeof line, ",\"pid\":%d,\"status\":", static_cast<int>(getpid()));
  w.put(line);
  w.json_str(g_probe.status);
  std::snprintf(line, sizeof line,
                ",\"error\":\"out_of_memory\",\"started_ts\":%lld,\"updated_ts\":%lld,\"finished_ts\":%lld,"
                "\"eta_s\":0,\"verdict\":",
                static_cast<long long>(g_probe.started_ts), static_cast<long long>(g_probe.updated_ts),
                static_cast<long long>(g_probe.finished_ts));
  w.put(line);
  if (verdict != nullptr) {
    w.put("{\"code\":");
    w.json_str(verdict);
    w.put(",\"reasons\":[]}");
  } else {
    w.put("null");
  }
  w.put("}");
  if (w.cut) {
    // Never a cut document: the least that still says the test is over.
    std::snprintf(small, size, "{\"v\":1,\"status\":\"failed\",\"error\":\"out_of_memory\"}");
  }
  return 1;
}

void probe_result_line(sbuf* sb, int ok, const char* status, const char* verdict, int64_t probe_id) {
  sb_printf(sb, "{\"ok\":%s,\"status\":\"%s\",\"verdict\":%s%s%s,\"probe_id\":%lld}\n", ok ? "true" : "false",
            status, verdict ? "\"" : "", verdict ? verdict : "null", verdict ? "\"" : "",
            static_cast<long long>(probe_id));
}

int cmd_probe(const char* serial, const char* mode) {
  if (serial == nullptr || !util_name_ok(serial, 79)) {
    std::puts("{\"ok\":false,\"error\":\"bad_serial\"}");
    return 2;
  }
  if (mode != nullptr && std::strcmp(mode, "quick") != 0 && std::strcmp(mode, "full") != 0) {
    std::puts("{\"ok\":false,\"error\":\"bad_mode\"}");
    return 2;
  }
  if (mode == nullptr) mode = "quick";

  probe_state_reset(&g_probe);
  util_strlcpy(g_probe.serial_arg, sizeof g_probe.serial_arg, serial);
  util_strlcpy(g_probe.mode, sizeof g_probe.mode, mode);
  probe_paths_init(serial);

  unique_fd disk_lock;
  int locked = probe_lock_open_and_flock(g_probe.lock_path, &disk_lock);
  if (locked < 0) {
    std::puts("{\"ok\":false,\"error\":\"lock\"}");
    return 1;
  }
  // A test whose lock file was deleted under it still runs: the lock just
  // taken is a new file's, and the state file is that test's.
  const int live = locked == 0 ? probe_state_live_writer(serial) : 0;
  if (live != 0) log_msg("probe: %s: the test in process %d still runs", serial, live);
  if (locked == 1 || live != 0) {
    std::puts("{\"ok\":false,\"refused\":\"running\"}");
    return 4;
  }
  // A stop request from here on only sets the flag: it can no longer come
  // between a stale file's repair and its row.
  install_signals();
  // The file a dead test left "running" is kept as a pending copy under the
  // lock, but its row waits until this test has published its own first
  // state: the database may keep us minutes, and followers judge the launch
  // by the file. A kill before the row leaves the copy for the next repair.
  probe_stale_repair_file(serial, 0);

  g_probe.started_ts = util_now_s();
  g_probe.phase = "identify";
  set_status("running");
  util_strlcpy(g_probe.selftest.status, sizeof g_probe.selftest.status, "skipped");
  probe_state_alloc_bad(&g_probe);
  probe_state_alloc_io_buf(&g_probe);
  probe_state_save(0);
  probe_stale_record(serial);
  log_msg("probe: serial %s mode %s pid %d", serial, mode, static_cast<int>(getpid()));
  therm_init(&g_probe.thermal.guard, 0, 1, 2, k_therm_min_duty);
  g_probe.thermal.sensor[0] = '\0';

  unique_fd queue;
  if (queue_wait(&queue) == 0 && identify() == 0) probe_run_phases();

  // A test whose row could not be written is no success, whatever its
  // status: nothing that reads the database knows of it.
  const end_record rec = record_end();
  const bool recorded = rec.probe_id != 0;
  const bool ok = recorded && std::strcmp(g_probe.status, "failed") != 0;
  const char* verdict = g_probe.verdict_ready ? g_probe.verdict.code : nullptr;
  log_msg("probe: %s %s verdict %s (probe_id %lld)", serial, g_probe.status, verdict ? verdict : "-",
          static_cast<long long>(rec.probe_id));
  if (!recorded) log_unrecorded(serial, rec);
  sbuf line;
  probe_result_line(&line, ok ? 1 : 0, g_probe.status, verdict, rec.probe_id);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  g_probe.codes.reset();
  g_probe.bad.reset();
  g_probe.io_buf.reset();
  g_probe_queue_fd = -1;
  return ok ? 0 : 1;
}
