#include "core/sbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

sbuf::~sbuf() { sb_free(this); }

void sb_init(sbuf* sb) {
  sb->buf = nullptr;
  sb->len = 0;
  sb->cap = 0;
}

void sb_free(sbuf* sb) {
  std::free(sb->buf);
  sb_init(sb);
}

int sb_reserve(sbuf* sb, size_t n) {
  if (sb->cap > sb->len && sb->cap - sb->len >= n + 1) return 0;
  // The length field is 32 bits: a text that would not fit is out of memory.
  if (n >= UINT32_MAX / 2 - sb->len) return -1;
  size_t cap = sb->cap == 0 ? 512 : size_t{sb->cap} * 2;
  while (cap - sb->len < n + 1) cap *= 2;
  if (cap > UINT32_MAX) return -1;
  char* grown = static_cast<char*>(std::realloc(sb->buf, cap));
  if (grown == nullptr) return -1;
  if (sb->buf == nullptr) grown[0] = '\0';
  sb->buf = grown;
  sb->cap = static_cast<uint32_t>(cap);
  return 0;
}

int sb_append_n(sbuf* sb, const void* data, size_t n) {
  if (sb_reserve(sb, n) != 0) return -1;
  if (n > 0) std::memcpy(sb->buf + sb->len, data, n);
  sb->len += static_cast<uint32_t>(n);
  sb->buf[sb->len] = '\0';
  return 0;
}

int sb_append(sbuf* sb, const char* s) { return sb_append_n(sb, s, std::strlen(s)); }

int sb_printf(sbuf* sb, const char* fmt, ...) {
  char local[512];
  va_list ap;
  va_start(ap, fmt);
  int need = std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (need < 0) return -1;
  if (need < static_cast<int>(sizeof local)) return sb_append_n(sb, local, static_cast<size_t>(need));

  // Too long for the stack buffer: format a second time straight into the text.
  if (sb_reserve(sb, static_cast<size_t>(need)) != 0) return -1;
  va_start(ap, fmt);
  std::vsnprintf(sb->buf + sb->len, static_cast<size_t>(need) + 1, fmt, ap);
  va_end(ap);
  sb->len += static_cast<uint32_t>(need);
  return 0;
}

int sb_append_json_str(sbuf* sb, const char* s) {
  if (s == nullptr) return sb_append_n(sb, "null", 4);
  int rc = sb_append_n(sb, "\"", 1);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0 && rc == 0; ++p) {
    switch (*p) {
      case '"': rc = sb_append_n(sb, "\\\"", 2); break;
      case '\\': rc = sb_append_n(sb, "\\\\", 2); break;
      case '\n': rc = sb_append_n(sb, "\\n", 2); break;
      case '\r': rc = sb_append_n(sb, "\\r", 2); break;
      case '\t': rc = sb_append_n(sb, "\\t", 2); break;
      default:
        if (*p < 0x20) {
          rc = sb_printf(sb, "\\u%04x", *p);
        } else {
          rc = sb_append_n(sb, p, 1);
        }
    }
  }
  if (rc != 0) return rc;
  return sb_append_n(sb, "\"", 1);
}
