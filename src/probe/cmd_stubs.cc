// Commands of this subsystem that this build does not provide yet.
#include "core/commands.h"
#include "core/log.h"

int cmd_probe(const char*, const char*) {
  log_msg("probe: not available in this build");
  return 1;
}

