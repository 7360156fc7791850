#include "probe/probe_stop.h"

#include "core/commands.h"
#include "probe/probe_state.h"

void probe_on_term_signal(int) { probe_stop_flag = 1; }

void probe_find_peers_at(const char*) {}
void probe_find_peers() { probe_find_peers_at(""); }

void probe_history_tick_at(double) {}
void probe_history_tick() {}

int probe_cmdline_is_probe(const char*, size_t, const char*) { return 0; }
int probe_pid_is_probe(int64_t, const char*) { return 0; }

int cmd_probe_stop(const char*) { return 1; }
