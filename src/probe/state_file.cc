#include "probe/state_file.h"

void probe_paths_init(const char*) {}
int probe_state_file_write(const char*, size_t, int) { return -1; }
int probe_state_file_write_at(const char*, const char*, size_t, int) { return -1; }
void probe_state_save(int) {}
int probe_state_mark_failed(const char*, size_t, const char*, sbuf*) { return 0; }
int probe_stale_repair_file(const char*, probe_stale_row*) { return 0; }
int64_t probe_stale_record(const probe_stale_row*) { return 0; }
int probe_finalize_stale(const char*) { return 0; }
int probe_lock_open(const char*, unique_fd*) { return -1; }
int probe_lock_try(const char*, unique_fd*) { return -1; }
int probe_lock_open_and_flock(const char*, unique_fd*) { return -1; }
int probe_state_text_pid(const char*, int64_t* raw) {
  if (raw) *raw = 0;
  return 0;
}
