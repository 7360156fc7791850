// The hot-plug watcher (cmd_watch in core/commands.h): a block device added
// or removed runs a "hotswap" poll. Exposed here for its tests.
#pragma once

#include <cstddef>

// Seconds a new block device gets to settle before it is inventoried.
inline constexpr unsigned WATCH_SETTLE_S = 15;
// Receive time-out of the uevent socket, in seconds.
inline constexpr int WATCH_RECV_TIMEOUT_S = 60;
// Largest uevent message read.
inline constexpr size_t WATCH_MSG_MAX = 8191;

// What one uevent message asks of the watcher.
enum class watch_action { none, add, remove };

// Reads the NUL-separated fields of msg[0..len): a block add, a block removal
// (an add wins when both appear) or nothing.
watch_action watch_classify(const char* msg, size_t len);

// The path of the running executable when it has been replaced on disk
// (its /proc/self/exe link reads "<path> (deleted)"), copied into out;
// 1 when replaced, else 0. link: the link text as read.
int watch_replaced_path(const char* link, char* out, size_t size);
