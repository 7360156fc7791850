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

namespace {

// Length of the well-formed UTF-8 character that starts at p (a byte of 0x80
// or above in a NUL-terminated text): 2 to 4, or 0 when the bytes there are
// no character (a stray continuation byte, a lead byte that cannot start
// one, an overlong form, a surrogate, a value above U+10FFFF, or a sequence
// cut short).
size_t utf8_len(const unsigned char* p) {
  const unsigned char b0 = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;  // below U+0800: overlong
    if (b0 == 0xed) hi = 0x9f;  // U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;  // below U+10000: overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  // The terminating NUL is no continuation byte, so a cut sequence stops here.
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < need; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return need;
}

}  // namespace

int sb_append_json_str(sbuf* sb, const char* s) {
  if (s == nullptr) return sb_append_n(sb, "null", 4);
  int rc = sb_append_n(sb, "\"", 1);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0 && rc == 0) {
    size_t step = 1;
    switch (*p) {
      case '"': rc = sb_append_n(sb, "\\\"", 2); break;
      case '\\': rc = sb_append_n(sb, "\\\\", 2); break;
      case '\n': rc = sb_append_n(sb, "\\n", 2); break;
      case '\r': rc = sb_append_n(sb, "\\r", 2); break;
      case '\t': rc = sb_append_n(sb, "\\t", 2); break;
      default:
        if (*p < 0x20) {
          rc = sb_printf(sb, "\\u%04x", *p);
        } else if (*p < 0x80) {
          rc = sb_append_n(sb, p, 1);
        } else if ((step = utf8_len(p)) != 0) {
          rc = sb_append_n(sb, p, step);
        } else {
          // Text from a drive or a file need not be UTF-8; a JSON document
          // must be. Each byte that belongs to no character becomes U+FFFD.
          step = 1;
          rc = sb_append_n(sb, "\\ufffd", 6);
        }
    }
    p += step;
  }
  if (rc != 0) return rc;
  return sb_append_n(sb, "\"", 1);
}
