// Reads, VERIFY of ranges, the I/O step, the throttle and the range bisect.
#include "probe/cell_io.h"

void probe_pread_range(int, uint64_t, uint32_t, uint8_t*, io_result* r) {
  *r = io_result{};
  r->status = k_io_other;
}
void probe_verify_range(uint64_t, uint64_t, io_result* r) {
  *r = io_result{};
  r->status = k_io_other;
}
int probe_cell_io(uint64_t, uint64_t, int, io_result* r) {
  *r = io_result{};
  r->status = k_io_other;
  return -1;
}
void probe_throttle(uint64_t, uint64_t, double) {}
int probe_dev_present() { return 1; }
int probe_dev_present_at(const char*, const char*) { return 1; }
int probe_range_io_cb(uint64_t, uint64_t, probe_range_ctx*) { return -1; }
int probe_bisect_range(uint64_t, uint64_t, probe_range_fn, probe_range_ctx*, uint64_t*) { return 0; }
int probe_io_verify_unsupported(int status, int method_is_verify, int any_verify_ok) {
  return status == k_io_unsupported && method_is_verify && !any_verify_ok ? 1 : 0;
}
int probe_io_program_fault(const io_result*) { return 0; }
void probe_io_fault_record(int, uint64_t, const io_result*) {}
int probe_io_interrupted(const io_result*) { return 0; }
