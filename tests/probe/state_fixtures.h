// Test records of the surface test in the states its documents are checked
// in: failed before identification, finished with bad ranges, stopped (an
// NVMe disk in a thermal pause) and running (mid-map). Each fills g_probe.
#pragma once

#include <string>

#include "core/sbuf.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/state_doc.h"

namespace rz_test {

// The monotonic time, pid and rate limit every golden document is built at.
inline constexpr double k_doc_now_ms = 40000000.0;
inline constexpr int k_doc_pid = 4242;

#define RZ_SET(field, text) util_strlcpy(field, sizeof field, text)

inline void fixture_base(const char* serial, const char* mode) {
  probe_state_reset(&g_probe);
  probe_state& s = g_probe;
  RZ_SET(s.serial_arg, serial);
  RZ_SET(s.mode, mode);
  RZ_SET(s.status, "running");
  RZ_SET(s.selftest.status, "skipped");
  s.started_ts = 1765550000;
  s.updated_ts = 1765550000;
  // As the test starts: a guard without a limit until the disk is known.
  therm_init(&s.thermal.guard, 0, 1, 2, 0.15);
  rate_window_reset(&s.rate, 0);
  probe_state_alloc_bad(&s);
}

// A test of a serial that no disk has: it never got past identification.
inline void fixture_failed() {
  fixture_base("ZA1B2C3D", "quick");
  probe_state& s = g_probe;
  RZ_SET(s.status, "failed");
  RZ_SET(s.error, "serial_not_found");
  s.phase = "identify";
  s.updated_ts = s.finished_ts = 1765550004;
}

inline void fixture_attr(smart_snap* m, int idx, int64_t raw) {
  m->attr_present[idx] = 1;
  m->attr_raw[idx] = raw;
}

inline void fixture_phy(smart_snap* m, int id, int64_t value) {
  m->phy_id[m->phy_count] = id;
  m->phy_value[m->phy_count] = value;
  m->phy_count++;
}

inline void fixture_identified_sata() {
  probe_state& s = g_probe;
  RZ_SET(s.serial, "ZA1B2C3D");
  RZ_SET(s.wwn, "5000c500a1b2c3d4");
  RZ_SET(s.model, "ST4000VN008-2DR166");
  RZ_SET(s.dev, "sdc");
  RZ_SET(s.dev_path, "/dev/sdc");
  RZ_SET(s.kind, "ata");
  RZ_SET(s.dtype, "sat");
  s.rotational = 1;
  s.smart_ok = 1;
  s.capacity_bytes = 4000787030016ULL;
  s.logical_block_size = 4096;
  RZ_SET(s.md_member, "md1");
  RZ_SET(s.md_all, "md1,md9");
  RZ_SET(s.controller, "0000:00:17.0");
  RZ_SET(s.ata_port, "ata3");
}

inline void fixture_map(uint32_t cells, const char* codes, uint32_t done) {
  probe_state& s = g_probe;
  s.cells = cells;
  s.cell_bytes = s.capacity_bytes / cells;
  probe_state_alloc_codes(&s);
  for (uint32_t i = 0; i < cells && codes[i] != '\0'; ++i) s.codes[i] = codes[i];
  s.cells_done = done;
}

// A full test of a 4 TB disk that ended with a "bad" verdict.
inline void fixture_done() {
  fixture_base("ZA1B2C3D", "full");
  fixture_identified_sata();
  probe_state& s = g_probe;
  RZ_SET(s.status, "done");
  s.phase = "verdict";
  s.updated_ts = s.finished_ts = 1765582000;
  RZ_SET(s.selftest.status, "failed");
  s.selftest.lba_known = 1;
  s.selftest.lba = 2048000;
  s.selftest.started = 1;
  RZ_SET(s.method, "verify");
  fixture_map(16, "aaBbaaaaaLaaeEfa", 16);
  s.verify_seen_ok = 1;
  s.verify_mib = 3815447.0;
  s.io_busy_ms = 29000000.0;
  s.verify_errors = 3;
  s.read_samples = 128;
  s.read_errors = 1;
  s.slow_cells = 2;

  // The map ran for 30000 s and ended a minute before the document.
  s.map_start_ms = 1000.0;
  s.map_end_ms = 30001000.0;
  s.idle_ms = 12400.0;
  s.peak_mibs = 201.34;
  ring120_push(&s.speed_hist, 180.4f);
  ring120_push(&s.speed_hist, 175.6f);
  ring120_push(&s.speed_hist, 0.0f);
  rate_window_add(&s.rate, k_doc_now_ms - 1000.0, 300.0);  // still in the window: not shown once done

  probe_thermal& t = s.thermal;
  therm_init(&t.guard, 55, 5, 8, 0.15);
  t.limit_src = k_therm_src_default;
  RZ_SET(t.sensor, "smart");
  t.guard.state = k_therm_ok;
  t.guard.last_temp = 43;
  t.guard.max_temp = 47;
  t.guard.samples = 900;
  t.guard.pauses = 1;
  t.guard.paused_ms = 95000.0;
  t.guard.slowed_ms = 610000.0;
  ring120_push(&s.temp_hist, -1000.0f);
  ring120_push(&s.temp_hist, 41.0f);
  ring120_push(&s.temp_hist, 43.0f);

  // A media range confirmed by both retries, a link range seen by READ, and
  // a range the retries never reached.
  probe_badrange* b = s.bad.get();
  b[0] = probe_badrange{1048576000ULL, 1048576, 0, 'B', 0, 1, 3, 3, 3, 2, 2, "media", 1};
  b[1] = probe_badrange{s.cell_bytes * 9 + 4096, 8388608, 9, 'L', 1, 0, 0, 0, 0, 3, 1, "link", 0};
  b[2] = probe_badrange{s.cell_bytes * 13, 8388608, 13, 'E', 0, 0, 0, 0, 0, 0, 0, nullptr, 0};
  s.bad_count = 3;

  probe_snapshot& a = s.snap0;
  a.ts = 1765550010;
  a.smart_ok = 1;
  fixture_attr(&a.smart, 0, 0);
  fixture_attr(&a.smart, 1, 0);
  fixture_attr(&a.smart, 2, 0);
  fixture_attr(&a.smart, 3, 8);
  fixture_attr(&a.smart, 4, 8);
  fixture_attr(&a.smart, 5, 12);
  fixture_phy(&a.smart, 0x0001, 2);
  fixture_phy(&a.smart, 0x000a, 5);
  a.smart.errlog_present = 1;
  a.smart.errlog_count = 3;
  a.smart.errlog_icrc = 1;
  a.smart.errlog_unc = 2;
  a.smart.errlog_max_number = 3;
  a.smart.selftest_present = 1;
  RZ_SET(a.smart.selftest_type, "Short offline");
  RZ_SET(a.smart.selftest_status, "Completed without error");
  a.smart.selftest_passed = 1;
  a.smart.selftest_hours = 21000;
  a.smart.power_on_hours = 21034;
  RZ_SET(a.sata_spd, "6.0 Gbps");
  a.link_gbps = 6.0;
  a.ering_present = 1;
  a.ering_other = 1;
  a.ering_mark = 100.5;
  a.klog_present = 1;
  a.klog_mark = 12345.678901;
  s.snap0_taken = 1;

  probe_snapshot& z = s.snap1;
  z = a;
  z.ts = 1765581990;
  z.smart.attr_raw[0] = 8;
  z.smart.attr_raw[3] = 16;
  z.smart.attr_raw[5] = 14;
  z.smart.phy_value[0] = 4;
  fixture_phy(&z.smart, 0x000b, 1);
  z.smart.errlog_count = 5;
  z.smart.errlog_max_number = 5;
  z.smart.errlog_unc = 4;
  z.smart.errlog_new_unc = 2;
  RZ_SET(z.smart.selftest_status, "Completed: read failure");
  z.smart.selftest_passed = 0;
  z.smart.selftest_hours = 21042;
  z.smart.selftest_lba_valid = 1;
  z.smart.selftest_lba = 2048000;
  z.smart.power_on_hours = 21042;
  RZ_SET(z.sata_spd, "3.0 Gbps");
  z.link_gbps = 3.0;
  z.ering_other = 0;
  z.ering_media = 2;
  z.klog_mark = 43000.25;
  z.klog_link = 1;
  z.klog_media = 3;
  s.snap1_taken = 1;

  s.peer_count = 2;
  RZ_SET(s.peers[0].dev, "sdd");
  RZ_SET(s.peers[0].serial, "WD-WX12");
  RZ_SET(s.peers[0].dtype, "sat");
  s.peers[0].before_ok = s.peers[0].after_ok = 1;
  s.peers[0].crc_before = 100;
  s.peers[0].crc_after = 103;
  s.peers[0].phy_before = s.peers[0].phy_after = 5;
  RZ_SET(s.peers[1].dev, "sde");
  s.peers[1].before_ok = 1;

  s.verdict_ready = 1;
  s.verdict.code = "bad";
  s.verdict.reason_count = 3;
  s.verdict.reasons[0] = verdict_reason{"media_repeatable", 1};
  s.verdict.reasons[1] = verdict_reason{"media_grew", 16};
  s.verdict.reasons[2] = verdict_reason{"selftest_failed", 1};
}

// A quick test of an NVMe disk stopped in a thermal pause after its map.
inline void fixture_stopped() {
  fixture_base("S4EWNX0R123456", "quick");
  probe_state& s = g_probe;
  RZ_SET(s.serial, "S4EWNX0R123456");
  RZ_SET(s.wwn, "eui.0025385b71b0a1c2");
  RZ_SET(s.model, "Samsung SSD 970 EVO Plus 1TB");
  RZ_SET(s.dev, "nvme0n1");
  RZ_SET(s.kind, "nvme");
  RZ_SET(s.controller, "0000:01:00.0");
  s.is_nvme = 1;
  s.smart_ok = 1;
  s.capacity_bytes = 1000204886016ULL;
  s.logical_block_size = 512;
  RZ_SET(s.status, "stopped");
  s.phase = "snapshot1";
  s.stopped = 1;
  s.updated_ts = s.finished_ts = 1765551000;
  RZ_SET(s.method, "verify");
  fixture_map(32, "aaaaaaaaaaab", 12);
  s.verify_mib = 11250.0;
  s.io_busy_ms = 9000.0;
  s.map_start_ms = k_doc_now_ms - 600000.0;
  s.map_end_ms = k_doc_now_ms - 10000.0;
  s.idle_ms = 330000.0;
  s.peak_mibs = 1850.0;
  ring120_push(&s.speed_hist, 1800.0f);

  probe_thermal& t = s.thermal;
  t.wctemp_c = 70;
  t.cctemp_c = 80;
  therm_init(&t.guard, 67, 4, 8, 0.15);
  t.limit_src = k_therm_src_wctemp;
  RZ_SET(t.sensor, "nvme");
  t.guard.state = k_therm_pause;
  t.guard.last_temp = 66;
  t.guard.max_temp = 68;
  t.guard.samples = 120;
  t.guard.pauses = 2;
  t.guard.paused_ms = 40000.0;
  t.guard.pause_start = k_doc_now_ms - 20000.0;  // a pause still running
  t.guard.duty = 0.4;
  t.guard.slowed_ms = 200000.0;
  // The drive's own throttle counters wrapped between the two samples.
  t.nvme_base_taken = t.nvme_latest_valid = 1;
  t.nvme_base.tmt1_time_s = 0xFFFFFFF0u;
  t.nvme_latest.tmt1_time_s = 0x10u;
  t.nvme_base.tmt2_time_s = 5;
  t.nvme_latest.tmt2_time_s = 7;
  ring120_push(&s.temp_hist, 66.0f);

  probe_snapshot& a = s.snap0;
  a.ts = 1765550010;
  a.smart_ok = 1;
  a.smart.is_nvme = 1;
  a.smart.nvme_present = 1;
  a.smart.nvme_media_errors = 2;
  a.smart.nvme_err_log_entries = 14;
  a.smart.power_on_hours = 812;
  a.klog_present = 1;
  a.klog_mark = 500.0;
  s.snap0_taken = 1;
  probe_snapshot& z = s.snap1;
  z = a;
  z.ts = 1765550990;
  z.smart.nvme_media_errors = 5;
  z.klog_mark = 1480.125;
  s.snap1_taken = 1;
}

// A quick test of the 4 TB disk in the middle of its map.
inline void fixture_running() {
  fixture_base("ZA1B2C3D", "quick");
  fixture_identified_sata();
  probe_state& s = g_probe;
  s.phase = "verify";
  RZ_SET(s.method, "verify");
  s.updated_ts = 1765550070;
  std::string codes(100, 'a');
  codes[40] = 'c';
  codes[77] = 'f';
  fixture_map(4096, codes.c_str(), 100);
  s.verify_mib = 10000.0;
  s.io_busy_ms = 48000.0;
  s.slow_cells = 1;
  s.map_start_ms = k_doc_now_ms - 50000.0;
  rate_window_reset(&s.rate, s.map_start_ms);
  for (int i = 0; i < 20; ++i) rate_window_add(&s.rate, k_doc_now_ms - 4900.0 + i * 250.0, 50.0);
  s.peak_mibs = 212.0;
  ring120_push(&s.speed_hist, 198.0f);
  ring120_push(&s.speed_hist, 204.5f);

  probe_thermal& t = s.thermal;
  therm_init(&t.guard, 60, 5, 8, 0.15);
  t.limit_src = k_therm_src_user;
  RZ_SET(t.sensor, "smart");
  therm_step(&t.guard, 38, k_doc_now_ms - 30000.0);
  ring120_push(&s.temp_hist, 38.0f);

  probe_snapshot& a = s.snap0;
  a.ts = 1765550012;
  a.smart_ok = 1;
  fixture_attr(&a.smart, 0, 1);
  fixture_attr(&a.smart, 3, 0);
  fixture_attr(&a.smart, 4, 0);
  fixture_attr(&a.smart, 5, 0);
  RZ_SET(a.sata_spd, "6.0 Gbps");
  a.link_gbps = 6.0;
  s.snap0_taken = 1;
  s.eta_s = probe_state_eta(&s, k_doc_now_ms);
}

#undef RZ_SET

// The document of g_probe at the fixed time and pid; "<cut>" when it could
// not be built whole.
inline std::string doc_text(double now_ms = k_doc_now_ms, double max_rate = 0) {
  sbuf sb;
  if (probe_state_json_at(now_ms, k_doc_pid, max_rate, &sb) != 0) return "<cut>";
  return sb.c_str();
}

}  // namespace rz_test
