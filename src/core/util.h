// Small string, file and clock routines shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>

struct sbuf;

// Bounded copy: size 0 writes nothing; a null src gives "".
void util_strlcpy(char* dst, size_t size, const char* src);
// In-place ASCII case mapping.
void util_str_upper(char* s);
void util_str_lower(char* s);
// Removes white space at both ends, in place.
void util_trim(char* s);
// 1 when s is a safe name for files, locks and lookups: non-empty, at most
// maxlen bytes, not starting with '.', only letters, digits, '_', '-', '.'.
int util_name_ok(const char* s, size_t maxlen);
// Appends the whole file to out; the byte count, or -1 when it cannot be read
// or is larger than max (earlier chunks may then stay in out).
int64_t util_read_file(const char* path, sbuf* out, size_t max);
// Writes all n bytes, continuing partial writes and repeating on EINTR.
// 0, or -1 with errno set (EIO when the device took no bytes).
int util_write_all(int fd, const char* data, size_t n);
// First line of a file, without its newline, trimmed; "" when unreadable.
void util_read_first_line(const char* path, char* buf, size_t size);
// Monotonic clock in milliseconds; only differences mean anything.
double util_now_ms();
// Current wall-clock time as 64-bit Unix seconds.
int64_t util_now_s();

// a + b and a - b held at the ends of the 64-bit range instead of
// overflowing (counters that drives report may be anything).
inline int64_t util_sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t util_sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}
