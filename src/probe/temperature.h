// The surface test's temperature source and thermal pause: reads the disk's
// temperature (the NVMe SMART/health log for NVMe disks, smartctl's
// attributes otherwise), feeds the thermal guard of g_probe at the disk
// class's poll interval, and holds the test's I/O while the guard pauses.
#pragma once

// A pause longer than this (ms at the limit without cooling) ends the map.
inline constexpr double k_therm_pause_max_ms = 1200000.0;
// While paused, the disk is polled at least this often (ms).
inline constexpr int k_therm_pause_poll_ms = 5000;
// Once the NVMe health log has failed, polling is at least this slow (ms).
inline constexpr int k_therm_nvme_failed_poll_ms = 10000;
// With no source ever answering, polling backs off to this (ms).
inline constexpr int k_therm_backoff_ms = 600000;

// Reads the disk's temperature into *temp_c: 1 with a reading, 0 without.
// A failing NVMe health log switches the test to smartctl for good.
int therm_read_temp(int* temp_c);
// The same with the smartctl program given (null: smartctl is not asked).
int therm_read_temp_with(const char* smartctl, int* temp_c);

// Reads the temperature and feeds the guard when the poll time has come,
// logging the guard's pauses and resumptions.
void therm_poll();
// The same at a given monotonic time in ms.
void therm_poll_at(double now_ms);

// Called before every I/O step: 0 to go on, -1 when the test's I/O must end
// (stop request, device lost, or 20 minutes paused at the limit, which sets
// the thermal-stop flag). While the guard pauses it waits, keeping the
// history and the state file current.
int therm_wait_pause();
