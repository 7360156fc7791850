#include "probe/smartctl_run.h"

#include "core/sbuf.h"

int smartctl_run_with(const char*, const char* const*, const char*, const char*, sbuf* out, int) {
  out->len = 0;
  if (out->buf) out->buf[0] = '\0';
  return 0;
}

int smartctl_run_dev(const char* const* args, const char* dtype, const char* dev_path, sbuf* out,
                     int timeout_s) {
  return smartctl_run_with(nullptr, args, dtype, dev_path, out, timeout_s);
}

int probe_identify_parse(const char*, size_t, int, char*, char*) { return 0; }

int probe_identify_query(const char*, int, int, char*, char*) { return 0; }

void probe_bad_add(uint64_t, uint64_t, uint32_t, char, int, int) {}
