// Fuzz target: the name gate and the JSON string writer. The gate must agree
// with its rule; every written string must read back through the JSON reader
// as exactly one string token whose unescaped bytes are the input, with each
// byte that starts no well-formed UTF-8 character replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json_reader.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "../tests/core/utf8_strict.h"

namespace {

void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// The gate's rule written out plainly.
bool fuzz_name_rule(const std::string& s, size_t maxlen) {
  if (s.empty() || s[0] == '.' || s.size() > maxlen) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int fuzz_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the writer's escapes (the only ones it may produce).
bool fuzz_unescape(const char* p, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '\\') {
      *out += p[i];
      continue;
    }
    if (++i >= n) return false;
    switch (p[i]) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        if (i + 4 >= n) return false;
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = fuzz_hex(p[i + k]);
          if (h < 0 || (p[i + k] >= 'A' && p[i + k] <= 'F')) return false;  // lower-case only
          v = v * 16 + h;
        }
        if (v == 0xfffd) {
          *out += "\xef\xbf\xbd";
          i += 4;
          break;
        }
        if (v < 1 || v >= 0x20 || v == '\n' || v == '\r' || v == '\t') return false;
        *out += static_cast<char>(v);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t maxlen = data[0];
  // The text ends at the first NUL, as a C string does.
  const std::string s(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

  fuzz_check(util_name_ok(s.c_str(), maxlen) == (fuzz_name_rule(s, maxlen) ? 1 : 0));

  sbuf sb;
  fuzz_check(sb_append(&sb, "[") == 0);
  fuzz_check(sb_append_json_str(&sb, s.c_str()) == 0);
  fuzz_check(sb_append(&sb, "]") == 0);
  fuzz_check(sb.buf != nullptr && sb.len < sb.cap && sb.buf[sb.len] == '\0');
  for (uint32_t i = 0; i < sb.len; ++i) fuzz_check(static_cast<unsigned char>(sb.buf[i]) >= 0x20);

  // Read back from an exact-size copy.
  std::string written(sb.buf, sb.len);
  json_doc d;
  fuzz_check(d.parse(written.data(), written.size()));
  fuzz_check(d.count == 2 && d.toks[0].type == JSON_ARRAY && d.toks[0].size == 1);
  const json_tok& t = d.toks[1];
  fuzz_check(t.type == JSON_STRING && t.start == 2 && t.end == static_cast<int>(written.size()) - 2);

  std::string back;
  fuzz_check(fuzz_unescape(written.data() + t.start, static_cast<size_t>(t.end - t.start), &back));
  fuzz_check(back == rz_test::utf8_repaired(s));
  return 0;
}
