// The surface test's files in the probe directory: the per-disk state file
// (rewritten atomically, at most once a second unless forced), the lock files
// beside it, and the repair of a state file left "running" by a test that
// died.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fd.h"
#include "core/sbuf.h"

// The error text a repaired stale state file carries.
inline constexpr const char* k_probe_stale_error = "process ended without finishing";
// Largest state file read back (4 MiB).
inline constexpr size_t k_probe_state_max = 4194304;
// Unforced saves closer together than this are dropped.
inline constexpr double k_probe_save_gap_ms = 1000.0;

// Builds probe_dir ("<var>/probe"), json_path ("<dir>/<serial>.json") and
// lock_path ("<dir>/<serial>.lock") in g_probe from g_var_dir and the given
// serial, and creates the probe directory (mode 0755; errors ignored). A
// serial that is not a safe file name (util_name_ok, 79), or paths that would
// not fit, leave all three empty, so that no file is touched.
void probe_paths_init(const char* serial);

// Replaces g_probe.json_path with exactly len bytes of text, atomically: a
// fresh temporary file (a leftover one is removed first; never follows a
// symlink) renamed over the state file. force: the data and the directory
// entry are synced, so the content survives a power loss. 0 or -1 (errno set;
// the old state file is untouched and no temporary file is left).
int probe_state_file_write(const char* text, size_t len, int force);

// The same to any state file path (its directory is synced on a forced write).
int probe_state_file_write_at(const char* path, const char* text, size_t len, int force);

// Reads a state file whole into out (appending): only a regular file of at
// most max bytes, never through a symlink, never blocking on a FIFO or device
// put in its place. The byte count, or -1.
int64_t probe_state_file_read(const char* path, size_t max, sbuf* out);

// Sets updated_ts and eta_s and writes the document of g_probe to its state
// file. Unforced calls within 1000 ms of the last attempt are dropped; a
// failed write still counts as an attempt. A document that could not be
// built whole (out of memory) is not written, so the last good file stays.
void probe_state_save(int force);

// probe_state_save with the document built by `build` (which returns 0 for a
// whole document, -1 for a cut one) in place of probe_state_json.
void probe_state_save_using(int force, int (*build)(sbuf* out));

// Copies a state document into out with its root "status" "running" turned
// into "failed" and its root "error" value (when the key exists) replaced by
// the JSON string of error; every other byte stays as it was. 1 when text was
// such a "running" document, else 0 (out holds nothing useful).
int probe_state_mark_failed(const char* text, size_t len, const char* error, sbuf* out);

// Step one of the repair, done while holding the disk's lock: when the state
// file of g_probe (probe_paths_init first) says "running" and the process it
// names is not a live test of this serial, keeps its "failed" copy in a
// pending file beside it ("<serial>.json.<started_ts>", synced) until
// probe_stale_record has its row in the database; with rewrite set, the state
// file then becomes that copy too (a new test writes its own state instead).
// When the pending file cannot be written the row is written at once, before
// anything changes. 1 when a stale file was taken up, 0 otherwise (missing,
// over 4 MiB, not JSON, not "running", its writer alive, or neither the
// pending file nor the row could be written).
int probe_stale_repair_file(const char* serial, int rewrite);

// The pid of the live test of serial (other than this process) that the state
// file of g_probe names, 0 when none. Such a test may hold a lock file that
// was deleted under it: the lock just taken then proves nothing.
int probe_state_live_writer(const char* serial);

// Step two, with or without the lock (it may wait for the database): for
// every pending file of serial, writes the dead test's "failed" row and its
// event unless the database already holds a row of that test (its serial and
// started_ts), then deletes the pending file. A repair killed at any point is
// thus finished by the next one, with exactly one row. The number of pending
// files finished.
int probe_stale_record(const char* serial);

// Opens a lock file (O_RDWR|O_CREAT|O_CLOEXEC|O_NOFOLLOW, mode 0644; only a
// regular file is accepted) into *fd. 0, or -1 with errno set.
int probe_lock_open(const char* path, unique_fd* fd);

// Tries flock(LOCK_EX|LOCK_NB) on *fd, opened from path. When taken, checks
// that path still names the locked file (a lock file deleted or replaced
// meanwhile would lock nothing that others see) and, when not, reopens path
// into *fd and tries again. 0 taken, 1 held by another process (*fd stays
// open for a later try), -1 on error.
int probe_lock_try(const char* path, unique_fd* fd);

// probe_lock_open then probe_lock_try: 0 taken (*fd holds the lock), 1 held
// elsewhere, -1 when the file cannot be opened.
int probe_lock_open_and_flock(const char* path, unique_fd* fd);

// The pid a state document names: the number after its first "\"pid\":".
// *raw (when given) gets the number as read (0 when none); the result is the
// pid when it lies in 2..INT32_MAX, else 0 (no process to signal).
int probe_state_text_pid(const char* text, int64_t* raw);
