/*
 * Writes one diagnostic line to standard error: a bracketed local-time stamp, the printf-formatted
 * message, then a newline.
 */
#include "core/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

void log_msg(const char* fmt, ...) {
  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm lt {};
  ::localtime_r(&now, &lt);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &lt);

  std::fprintf(stderr, "[%s] ", stamp);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
