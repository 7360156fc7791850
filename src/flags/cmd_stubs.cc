// Commands of this subsystem that this build does not provide yet.
#include "core/commands.h"
#include "core/log.h"

int cmd_flags(const char*) {
  log_msg("flags: not available in this build");
  return 1;
}

int cmd_flag_clear(const char*, const char*) {
  log_msg("flag-clear: not available in this build");
  return 1;
}

