/*
 * Process-wide settings and handles, each starting unset: -1, zero or null.
 */
#include "core/commands.h"

int g_temp_limit = -1;
double g_max_rate = 0.0;
char** g_argv = nullptr;
int g_tick_lock_fd = -1;
