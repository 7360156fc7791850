// Temperature source and thermal pause of the surface test.
#include "probe/temperature.h"

int therm_read_temp(int* temp_c) { return therm_read_temp_with(nullptr, temp_c); }
int therm_read_temp_with(const char*, int*) { return 0; }
void therm_poll() {}
void therm_poll_at(double) {}
int therm_wait_pause() { return 0; }
