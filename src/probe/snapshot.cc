// Counter snapshots before and after the map.
#include "probe/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/kernel_log.h"
#include "collector/smart.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/smartctl_run.h"

namespace {

// The libata link and error-ring files of port N.
constexpr char kAtaLinkSpd[] = "%s/sys/class/ata_link/link%.12s/sata_spd";
constexpr char kAtaDevEring[] = "%s/sys/class/ata_device/dev%.12s.0/ering";
constexpr size_t kEringMax = 65536;

// Index of attribute 199 (interface CRC errors) among the tracked ones.
constexpr int kAttr199 = 5;


// The port number of a libata port name ("ata3" -> "3").
const char* port_number(const char* ata_port) { return ata_port + 3; }

void snap_smart(const probe_snap_source* src, const probe_snapshot* before, int after,
                probe_snapshot* snap) {
  sbuf out;
  smartctl_run_with(src->smartctl, smartctl_args_full, g_probe.dtype, g_probe.smart_path, &out,
                    smartctl_limit_full_s);
  // Only error-log entries numbered above the before-snapshot's newest are
  // new; without an error log in a usable before-reading nothing is.
  int64_t baseline = -1;
  if (after && before->smart_ok && before->smart.errlog_present) {
    baseline = before->smart.errlog_max_number;
  }
  if (out.len == 0) return;
  if (!smart_parse_json(out.buf, out.len, baseline, &snap->smart)) return;
  snap->smart_ok = (snap->smart.exit_status & smartctl_exit_unusable) == 0 ? 1 : 0;
}

void snap_link(const probe_snap_source* src, probe_snapshot* snap) {
  char path[128];
  std::snprintf(path, sizeof path, kAtaLinkSpd, src->sys_root, port_number(g_probe.ata_port));
  char line[64];
  util_read_first_line(path, line, sizeof line);
  util_strlcpy(snap->sata_spd, sizeof snap->sata_spd, line);
  snap->link_gbps = line[0] >= '0' && line[0] <= '9' ? std::strtod(line, nullptr) : 0.0;
}

void snap_ering(const probe_snap_source* src, const probe_snapshot* before, int after,
                probe_snapshot* snap) {
  // An after-snapshot without a before-count has nothing to compare with:
  // counting every entry since boot would invent errors made during the test.
  if (after && !before->ering_present) return;
  char path[128];
  std::snprintf(path, sizeof path, kAtaDevEring, src->sys_root, port_number(g_probe.ata_port));
  sbuf text;
  if (util_read_file(path, &text, kEringMax) < 0) return;
  snap->ering_present = 1;
  dmesg_ering_count(text.c_str(), after ? before->ering_mark : -1.0, &snap->ering_bus,
                    &snap->ering_media, &snap->ering_other, &snap->ering_mark);
}

bool line_names_disk(const char* line) {
  if (dmesg_line_mentions_dev(line, g_probe.dev)) return true;
  if (g_probe.ata_port[0] != '\0' && dmesg_line_mentions_dev(line, g_probe.ata_port)) return true;
  return g_probe.nvme_ctrl[0] != '\0' && dmesg_line_mentions_dev(line, g_probe.nvme_ctrl);
}

void snap_klog(const probe_snap_source* src, const probe_snapshot* before, int after,
               probe_snapshot* snap) {
  // As with the error ring: no before-mark, no growth to count.
  if (after && !before->klog_present) return;
  if (src->read_klog == nullptr) return;
  sbuf log;
  if (src->read_klog(&log) <= 0 || log.len == 0) return;
  snap->klog_present = 1;

  double bound = after ? before->klog_mark : -1.0;
  double newest = bound;
  char* p = log.buf;
  char* end = log.buf + log.len;
  while (p < end) {
    char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    char* line_end = nl != nullptr ? nl : end;
    *line_end = '\0';
    char* line = p;
    p = line_end + 1;
    if (line[0] == '\0') continue;

    double ts = dmesg_line_ts(line);
    if (ts > newest) newest = ts;
    if (!after || !(ts > bound) || !line_names_disk(line)) continue;
    int cls = dmesg_line_class(line);
    if (cls == DMESG_MEDIUM) {
      snap->klog_media++;
    } else if (cls == DMESG_LINK) {
      snap->klog_link++;
    }
  }
  snap->klog_mark = newest < 0 ? 0.0 : newest;
}

void snap_peer(const probe_snap_source* src, probe_peer* peer, int after) {
  char dev_path[48];
  std::snprintf(dev_path, sizeof dev_path, "/dev/%s", peer->dev);
  sbuf out;
  smartctl_run_with(src->smartctl, smartctl_args_peer_link, peer->dtype, dev_path, &out,
                    smartctl_limit_peer_link_s);

  smart_snap s{};
  bool ok = out.len > 0 && smart_parse_json(out.buf, out.len, -1, &s) &&
            (s.exit_status & smartctl_exit_unusable) == 0 &&
            (s.attr_present[kAttr199] || s.phy_count > 0);
  int64_t crc = 0;
  int64_t phy = 0;
  if (ok) {
    crc = s.attr_present[kAttr199] ? s.attr_raw[kAttr199] : 0;
    for (int i = 0; i < s.phy_count; i++) {
      if (smart_phy_is_crc(s.phy_id[i]) || smart_phy_is_other(s.phy_id[i])) {
        phy = util_sat_add(phy, s.phy_value[i]);
      }
    }
    if (peer->serial[0] == '\0') util_strlcpy(peer->serial, sizeof peer->serial, s.serial);
  }
  if (after) {
    peer->after_ok = ok ? 1 : 0;
    peer->crc_after = crc;
    peer->phy_after = phy;
  } else {
    peer->before_ok = ok ? 1 : 0;
    peer->crc_before = crc;
    peer->phy_before = phy;
  }
}

void snap_peers(const probe_snap_source* src, int after) {
  int n = g_probe.peer_count < k_probe_max_peers ? g_probe.peer_count : k_probe_max_peers;
  // A peer skipped on a stop request keeps this side empty.
  for (int i = 0; i < n; i++) {
    probe_peer& p = g_probe.peers[i];
    if (after) {
      p.after_ok = 0;
      p.crc_after = p.phy_after = 0;
    } else {
      p.before_ok = 0;
      p.crc_before = p.phy_before = 0;
    }
  }
  for (int i = 0; i < n && !probe_stop_flag; i++) snap_peer(src, &g_probe.peers[i], after);
}

}  // namespace

void probe_snapshot_take_from(const probe_snap_source* src, probe_snapshot* snap, int after,
                              int peers) {
  // The after-snapshot is judged against a copy, so taking it into snap0
  // itself (or the before one twice) stays well defined.
  const probe_snapshot before = g_probe.snap0;
  *snap = probe_snapshot{};
  snap->ts = util_now_s();

  if (g_probe.smart_ok) snap_smart(src, &before, after, snap);
  if (g_probe.ata_port[0] != '\0') {
    snap_link(src, snap);
    snap_ering(src, &before, after, snap);
  }
  snap_klog(src, &before, after, snap);
  if (peers) snap_peers(src, after);
}

void probe_snapshot_take(probe_snapshot* snap, int after, int peers) {
  const probe_snap_source live = {"", dmesg_read_kernel_log, smartctl_find()};
  probe_snapshot_take_from(&live, snap, after, peers);
}

int64_t probe_attr_delta(int i) {
  if (i < 0 || i >= SMART_TRACKED) return 0;
  const probe_snapshot& a = g_probe.snap0;
  const probe_snapshot& b = g_probe.snap1;
  if (!g_probe.snap1_taken || !a.smart_ok || !b.smart_ok) return 0;
  if (!a.smart.attr_present[i] || !b.smart.attr_present[i]) return 0;
  // Raw values are whatever the drive reports: a difference that does not
  // fit is held at the nearest end of the range.
  return util_sat_sub(b.smart.attr_raw[i], a.smart.attr_raw[i]);
}
