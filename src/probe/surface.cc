// The surface test's map pass, READ samples and repeats.
#include "probe/surface.h"

void probe_map_choose_method() {}
int probe_map_pass() { return 0; }
int probe_read_samples() { return 0; }
int probe_repeats() { return 0; }
