// The counters a surface test records before and after the map: the disk's
// full SMART reading, its SATA link speed and libata error ring, the kernel
// log lines naming it, and the link counters of its controller peers. The
// after-snapshot counts only what is newer than the before-snapshot's marks.
#pragma once

#include <cstdint>

struct probe_snapshot;
struct sbuf;

// Fills *snap for g_probe's disk. after: 0 for the before-snapshot, 1 for the
// after-snapshot (which is judged against g_probe.snap0). peers: also read
// the peers' link counters (stops early on the stop flag). Every source is
// optional; nothing fails the snapshot as a whole.
void probe_snapshot_take(probe_snapshot* snap, int after, int peers);

// Where a snapshot reads from, so tests can hand it a made-up appliance.
struct probe_snap_source {
  const char* sys_root;              // prefix of /sys paths ("" for the live system)
  int (*read_klog)(sbuf* out);       // appends the kernel log; -1 when unreadable
  const char* smartctl;              // smartctl to run; null: none
};

// probe_snapshot_take reading from src instead of the live system.
void probe_snapshot_take_from(const probe_snap_source* src, probe_snapshot* snap, int after,
                              int peers);

// Growth of tracked attribute i (0..5: 5, 187, 188, 197, 198, 199) from
// g_probe.snap0 to snap1: 0 unless the after-snapshot was taken, both have a
// SMART reading and both have the attribute; else after minus before,
// clamped to the int64 range instead of overflowing.
int64_t probe_attr_delta(int i);
