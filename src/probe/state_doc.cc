#include "probe/state_doc.h"

#include "core/sbuf.h"
#include "probe/probe_state.h"

int probe_state_json(sbuf*) { return -1; }
int probe_state_json_at(double, int, double, sbuf*) { return -1; }
int probe_snapshot_json(sbuf*, const probe_snapshot*, int) { return -1; }
int64_t probe_state_eta(const probe_state*, double) { return 0; }
