#include "ui/launcher.h"

int probe_spawn(const char*, const char*) { return -1; }
int probe_spawn_exe(const char*, const char*, const char*, const char*) { return -1; }
void probe_spawn_temp_text(int, char* buf, size_t size) { if (size) buf[0] = 0; }
void probe_spawn_rate_text(double, char* buf, size_t size) { if (size) buf[0] = 0; }
