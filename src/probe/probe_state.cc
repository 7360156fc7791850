// The surface test's process-wide record and its buffers.
#include "probe/probe_state.h"

#include <cstring>
#include <new>

probe_state g_probe;
volatile sig_atomic_t probe_stop_flag = 0;

void probe_state_reset(probe_state* s) {
  // Assigning a value-initialised record closes the descriptors and frees the
  // buffers through their owners and zeroes every other field.
  *s = probe_state{};
}

int probe_state_alloc_bad(probe_state* s) {
  s->bad.reset(new (std::nothrow) probe_badrange[k_probe_max_bad]());
  s->bad_count = 0;
  return s->bad ? 1 : 0;
}

int probe_state_alloc_io_buf(probe_state* s) {
  void* p = nullptr;
  if (posix_memalign(&p, k_probe_io_align, k_probe_io_buf_len) != 0) p = nullptr;
  s->io_buf.reset(static_cast<uint8_t*>(p));
  return p ? 1 : 0;
}

int probe_state_alloc_codes(probe_state* s) {
  s->codes.reset(new (std::nothrow) char[static_cast<size_t>(s->cells) + 1]);
  if (!s->codes) return 0;
  std::memset(s->codes.get(), '.', s->cells);
  s->codes[s->cells] = '\0';
  return 1;
}
