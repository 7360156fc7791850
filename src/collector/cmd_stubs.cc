// Commands of this subsystem that this build does not provide yet.
#include "core/commands.h"
#include "core/log.h"

// Each command here logs that it is unavailable and returns 1, ignoring any argument, so callers
// see failure rather than silent success.
int cmd_tick() {
  log_msg("tick: not available in this build");
  return 1;
}

int cmd_dump(const char*) {
  log_msg("dump: not available in this build");
  return 1;
}

int cmd_watch() {
  log_msg("watch: not available in this build");
  return 1;
}

int cmd_forget(const char*) {
  log_msg("forget: not available in this build");
  return 1;
}

int cmd_prune() {
  log_msg("prune: not available in this build");
  return 1;
}

int cmd_status() {
  log_msg("status: not available in this build");
  return 1;
}

