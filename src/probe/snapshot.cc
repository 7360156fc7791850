#include "probe/snapshot.h"

#include "probe/probe_state.h"

void probe_snapshot_take_from(const probe_snap_source*, probe_snapshot*, int, int) {}

void probe_snapshot_take(probe_snapshot* snap, int after, int peers) {
  probe_snapshot_take_from(nullptr, snap, after, peers);
}

int64_t probe_attr_delta(int) { return 0; }
