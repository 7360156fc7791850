// Store upkeep shared by the maintenance commands (forget, prune, status in
// core/commands.h) and the weekly prune of tick.
#pragma once

#include <cstdint>

// Kernel-log lines older than this many seconds are pruned.
inline constexpr int64_t MAINT_DMESG_KEEP_S = 2592000;
// Pages handed back to the file system per prune.
inline constexpr int MAINT_VACUUM_PAGES = 2000;

// Deletes kernel-log lines older than MAINT_DMESG_KEEP_S before now, hands
// free pages back and records now as meta last_prune_ts. Runs outside any
// transaction. 0, or -1 (logged, last_prune_ts kept) when the delete failed.
int maint_prune(int64_t now);

// "PRAGMA incremental_vacuum(2000)".
void maint_vacuum();
