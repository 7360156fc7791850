// Commands of this subsystem that this build does not provide yet.
#include "core/commands.h"
#include "core/log.h"

int cmd_probe_ui(const char*, const char*, int) {
  log_msg("probe-ui: not available in this build");
  return 1;
}

