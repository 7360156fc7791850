// Polls: one pass of the collector over the disks inside one write
// transaction, the hourly/adaptive schedule of tick, the manual dump, the tick
// lock that keeps polls from overlapping and the time budget that bounds one.
#pragma once

#include <csignal>
#include <cstdint>

// Seconds a tick or dump may spend before its poll wraps up as "partial".
inline constexpr unsigned TICK_BUDGET_S = 240;
// An hourly poll that starts this late into its hour is not on time.
inline constexpr int64_t TICK_ON_TIME_S = 900;
// An adaptive poll needs this long since the end of the previous poll.
inline constexpr int64_t TICK_ADAPTIVE_GAP_S = 840;
// How far back the adaptive trigger compares counters and looks for failed reads.
inline constexpr int64_t TICK_ADAPTIVE_WINDOW_S = 10800;
// The weekly prune runs when the last one is more than this old.
inline constexpr int64_t TICK_PRUNE_EVERY_S = 604800;
// The kernel's id of the running boot.
inline constexpr const char* TICK_BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

// Set to 1 by the SIGALRM handler when the budget is spent; never reset.
extern volatile std::sig_atomic_t g_tick_timeout;

// The clock-hour slot of t: t - (t mod 3600).
int64_t tick_slot(int64_t t);

// Takes the tick lock ("<var dir>/.tick.lock") without waiting: 0 taken (the
// descriptor in g_tick_lock_fd), 1 held by another process, -1 when the lock
// file cannot be opened (logged with the path and the error).
int tick_lock();
// Closes g_tick_lock_fd when open.
void tick_unlock();

// SIGALRM handler: sets g_tick_timeout.
void tick_on_alarm(int signo);
// Installs tick_on_alarm and arms the TICK_BUDGET_S alarm.
void tick_arm_budget();

// One poll inside the caller's open write transaction. kind: "hourly",
// "adaptive", "manual" or "hotswap"; filter: a serial (matched without regard
// to case) or null for all disks. 1 when the poll ran, 0 when the slot already
// had its hourly poll (nothing written), -1 (logged) when its polls row could
// not be written (nothing else done; the caller rolls back).
int tick_poll(const char* kind, int64_t slot, int on_time, const char* filter);

// tick_poll in its own "BEGIN IMMEDIATE" transaction. The tick_poll result, or
// -1 (logged) when the transaction could not begin or commit or the poll
// could not record itself; then nothing of the poll is kept.
int tick_run_poll(const char* kind, int64_t slot, int on_time, const char* filter);

// 1 when an adaptive poll is called for at now: some disk's ATA 5, 187, 197 or
// 198 rose above its value of TICK_ADAPTIVE_WINDOW_S ago, or a SMART read
// failed in that window. Reads only.
int tick_adaptive_trigger(int64_t now);
