// A strict UTF-8 decoder for checking what the program writes, shared by the
// unit tests and the fuzz targets. It works from code point arithmetic, not
// from the byte-range tables the program itself uses, so the two check each
// other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rz_test {

// The length of the character at p[0..n) with *cp its value, or 0 when the
// bytes there are no well-formed character.
inline size_t utf8_strict_char(const unsigned char* p, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  size_t len;
  uint32_t v, min;
  if (p[0] < 0x80) {
    *cp = p[0];
    return 1;
  } else if ((p[0] & 0xe0) == 0xc0) {
    len = 2, v = p[0] & 0x1fu, min = 0x80;
  } else if ((p[0] & 0xf0) == 0xe0) {
    len = 3, v = p[0] & 0x0fu, min = 0x800;
  } else if ((p[0] & 0xf8) == 0xf0) {
    len = 4, v = p[0] & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3fu);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// What a reader must get back: the input with each byte that starts no
// well-formed character replaced by U+FFFD.
inline std::string utf8_repaired(const std::string& in) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    size_t len = utf8_strict_char(p + i, in.size() - i, &cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      i += 1;
    } else {
      out.append(in, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace rz_test
