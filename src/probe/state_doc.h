// The surface test's state document: one JSON line (version 1) describing
// the whole test record. The same text is the per-disk state file that the
// front end and probe-stop follow, and the document stored with the test's
// result row. Also the time-left estimate the document carries.
#pragma once

#include <cstdint>

struct sbuf;
struct probe_snapshot;
struct probe_state;

// Appends the document of g_probe to sb (nothing is cleared first). Reads the
// monotonic clock once, getpid() for "pid" and g_max_rate. 0, or -1 when an
// append ran out of memory: sb then holds an incomplete text that must never
// be published or stored.
int probe_state_json(sbuf* sb);

// The same with the clock, pid and rate limit given (the record is g_probe:
// the deltas come from probe_attr_delta, which reads it).
int probe_state_json_at(double now_ms, int pid, double max_rate, sbuf* sb);

// Appends one snapshot object ("{}" when the snapshot was not taken). after
// is 1 for the snapshot taken after the map (it alone carries the kernel-log
// counts). 0, or -1 when memory ran out.
int probe_snapshot_json(sbuf* sb, const probe_snapshot* snap, int after);

// Estimated seconds left of a running test at monotonic time now_ms: a base
// for the steps after the map (self-test, snapshots) plus the map's share,
// from the disk's size and kind before the map has data, from the map's pace
// once cells are done. Cut toward zero; never negative.
int64_t probe_state_eta(const probe_state* s, double now_ms);
