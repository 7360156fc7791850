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
// First line of a file, without its newline, trimmed; "" when unreadable.
void util_read_first_line(const char* path, char* buf, size_t size);
// Monotonic clock in milliseconds; only differences mean anything.
double util_now_ms();
// Current wall-clock time as 64-bit Unix seconds.
int64_t util_now_s();
