// The steps of flag-clear that stand on their own: the gate on the newest
// surface test, finding the platform's hal_event tool, the backup, and the
// conf-file rewrite under the platform's INI lock.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's own tool, tried before any PATH directory.
inline constexpr const char* FLAG_HAL_EVENT_PATH = "/sbin/hal_event";
// The directories searched when PATH is unset or empty.
inline constexpr const char* FLAG_DEFAULT_PATH = "/usr/sbin:/usr/bin:/bin:/usr/local/sbin:/usr/local/bin";
// A surface test older than this many seconds no longer counts.
inline constexpr int64_t FLAG_PROBE_MAX_AGE_S = 604800;
// A test stamped more than this many seconds after now does not count.
inline constexpr int64_t FLAG_PROBE_CLOCK_SLACK_S = 300;

// The refusal code for the newest test of the disk (status, verdict as
// stored, "" for none; ts its finish or else start time), or null when the
// test lets the flag be cleared. The first rule that hits decides: older than
// 7 days, verdict bad, then anything but a done test with verdict good or link.
const char* flag_gate_refusal(const char* status, const char* verdict, int64_t ts, int64_t now);

// The hal_event program to run into out: FLAG_HAL_EVENT_PATH when it is
// executable, else the first executable "<dir>/hal_event" of path_env (the
// value of PATH; null or empty means FLAG_DEFAULT_PATH, only its first 1023
// characters count). Directories that are empty or not absolute are skipped:
// a root program must not run whatever its working directory holds.
// 1 when found, else 0 with out "".
int flag_hal_find(const char* path_env, char* out, size_t size);

// Creates path exclusively (mode 0600), writes the text, syncs the file and
// its directory. 0, or -1 with errno set; a partly written file stays.
int flag_backup_write(const char* path, const char* text, size_t len);

// What the conf-file rewrite did.
struct flag_rewrite_result {
  int locked = 0;        // the INI lock was held for the rewrite
  int lock_unusable = 0;  // the lock file could not be opened
  int dropped = 0;       // lines the installed text left out
  int renamed = 0;       // the new text replaced the file
  int conf_retries = 0;  // attempts repeated because the file changed
  char detail[300] = ""; // why the rewrite stopped short, "" when it did not
};

// Removes every line carrying key from the conf file, atomically: the text
// without them goes to a synced temporary file in the file's directory that
// keeps the file's owner, group and permission bits, and replaces the file by
// rename only while the file still holds the text it was made from (at most
// 4 attempts), all while holding the fcntl write lock on lock_path (about
// 10 s of tries). A conf path that is a symbolic link has the file it points
// to rewritten. Nothing is rewritten without the lock. lock_path null or ""
// means no lock name could be formed.
void flag_conf_rewrite(const char* conf_path, const char* lock_path, const char* key,
                       flag_rewrite_result* out);
