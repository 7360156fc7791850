/*
 * Bounded copying, in-place case mapping and trimming, a name check, full writes, whole-file and
 * first-line reads, and two clocks; the routines share no state. util_read_file grows an sbuf
 * chunk by chunk, and util_read_first_line passes what it reads through util_trim.
 */
#include "core/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/fd.h"
#include "core/sbuf.h"

void util_strlcpy(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  size_t n = std::strlen(src);
  // A longer src is cut to size - 1 bytes: size 4 and "abcdef" give "abc".
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void util_str_upper(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

void util_str_lower(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

void util_trim(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  // Trailing white space goes first, so n is the trimmed end; the move then shifts the n - lead
  // kept bytes plus the NUL to the front.
  size_t lead = 0;
  while (lead < n && std::isspace(static_cast<unsigned char>(s[lead]))) ++lead;
  if (lead > 0) std::memmove(s, s + lead, n - lead + 1);
}

int util_name_ok(const char* s, size_t maxlen) {
  if (s == nullptr || s[0] == '\0' || s[0] == '.') return 0;
  size_t n = 0;
  for (const char* p = s; *p != '\0'; ++p, ++n) {
    // n counts the bytes already checked, so a name of exactly maxlen bytes passes and one of
    // maxlen + 1 fails at its last byte.
    if (n >= maxlen) return 0;
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes of 0x80 and above are refused before isalnum is asked, so no locale can let non-ASCII
    // letters through.
    bool ok = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '-' || c == '.';
    if (!ok) return 0;
  }
  return 1;
}

int util_write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int64_t util_read_file(const char* path, sbuf* out, size_t max) {
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char chunk[8192];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The limit is checked before appending, so this call appends at most max bytes even when it
    // fails.
    if (total > max) return -1;
    if (sb_append_n(out, chunk, static_cast<size_t>(n)) != 0) return -1;
  }
  // An empty file still leaves out with an allocated, NUL-terminated buffer, so callers may use
  // out->buf directly.
  if (out->buf == nullptr && sb_append_n(out, "", 0) != 0) return -1;
  return static_cast<int64_t>(total);
}

void util_read_first_line(const char* path, char* buf, size_t size) {
  if (size == 0) return;
  buf[0] = '\0';
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;
  // fgets reads at most size - 1 bytes, so a longer first line is cut there; size 1 leaves just
  // the empty string.
  if (size > 1 && std::fgets(buf, static_cast<int>(size), f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  char* nl = std::strchr(buf, '\n');
  if (nl != nullptr) *nl = '\0';
  util_trim(buf);
}

double util_now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

int64_t util_now_s() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}
