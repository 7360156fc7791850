/*
 * Splits a conf text into trimmed key/value lines, collects the entries whose keys carry the flag
 * or device-map prefix into fixed tables, counts or drops the lines of one exact key, and builds a
 * lock-file name from the Base64 of the conf path. conf_for_each_line drives every pass over the
 * text and conf_line_key decides in each pass which lines carry a key, so parsing, counting and
 * removing agree on the same lines. conf_parse_flags overwrites its output table; the other
 * routines keep no state.
 */
#include "flags/conf.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/sbuf.h"

namespace {

// Longest Base64 text accepted for the lock name; enc has one more byte for its NUL.
constexpr size_t kMaxEncodedLen = 1023;

bool conf_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrows [*b, *e) to its text without surrounding white space.
void conf_trim_span(const char** b, const char** e) {
  while (*b < *e && conf_is_space(**b)) ++*b;
  while (*e > *b && conf_is_space((*e)[-1])) --*e;
}

// The trimmed key of one line and where its value starts. 1 when the line
// carries a key (the rules of conf_parse_line), else 0; *has_eq tells whether
// the line had an '=' at all.
int conf_line_key(const char* line, size_t len, const char** kb, const char** ke, bool* has_eq) {
  // Only the first '=' splits the line, so a value may itself hold '=' signs.
  const char* eq = static_cast<const char*>(std::memchr(line, '=', len));
  *has_eq = eq != nullptr;
  if (eq == nullptr) return 0;
  *kb = line;
  *ke = eq;
  conf_trim_span(kb, ke);
  // An empty key after trimming, as in " = x", carries nothing; a key starting with ';', '#' or
  // '[' marks a comment or section line.
  if (*kb == *ke) return 0;
  return (**kb == ';' || **kb == '[' || **kb == '#') ? 0 : 1;
}

bool conf_span_is(const char* b, const char* e, const char* key) {
  size_t n = std::strlen(key);
  // Whole spans are compared: a key "pd_err_wwn_A" matches neither "pd_err_wwn_AB" nor the
  // reverse.
  return static_cast<size_t>(e - b) == n && std::memcmp(b, key, n) == 0;
}

// Calls fn(line, len, has_newline, line_no) for every line of the text: each
// "\n" ends one, and a last piece without "\n" is a line too. Stops early when
// fn returns false.
template <typename Fn>
void conf_for_each_line(const char* text, size_t len, Fn fn) {
  size_t pos = 0;
  int32_t line_no = 0;
  while (pos < len) {
    const char* start = text + pos;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len - pos));
    size_t line_len = nl != nullptr ? static_cast<size_t>(nl - start) : len - pos;
    ++line_no;
    if (!fn(start, line_len, nl != nullptr, line_no)) return;
    // The "\n" is skipped as well, so "a\nb" gives lines "a" and "b", and a text ending in "\n"
    // yields no empty last line.
    pos += line_len + (nl != nullptr ? 1 : 0);
  }
}

void conf_fill_entry(conf_flag_entry* e, const char* key, const char* value, int32_t line_no) {
  std::snprintf(e->key, sizeof e->key, "%s", key);
  std::snprintf(e->wwn, sizeof e->wwn, "%s", key + CONF_PREFIX_LEN);
  std::snprintf(e->value, sizeof e->value, "%s", value);
  e->line = line_no;
}

}  // namespace

void conf_trim_copy(const char* begin, const char* end, char* out, size_t size) {
  if (size == 0) return;
  conf_trim_span(&begin, &end);
  size_t n = static_cast<size_t>(end - begin);
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(out, begin, n);
  out[n] = '\0';
}

int conf_parse_line(const char* line, size_t len, char* key, size_t key_size, char* value,
                    size_t value_size) {
  if (key_size > 0) key[0] = '\0';
  if (value_size > 0) value[0] = '\0';
  const char* kb = nullptr;
  const char* ke = nullptr;
  bool has_eq = false;
  int carries = conf_line_key(line, len, &kb, &ke, &has_eq);
  if (!has_eq) return 0;
  // The '=' is looked up again because conf_line_key hands back only the trimmed key span.
  const char* eq = static_cast<const char*>(std::memchr(line, '=', len));
  conf_trim_copy(line, eq, key, key_size);
  conf_trim_copy(eq + 1, line + len, value, value_size);
  return carries;
}

void conf_parse_flags(const char* text, size_t len, conf_flags* out) {
  std::memset(out, 0, sizeof *out);
  if (text == nullptr) return;
  conf_for_each_line(text, len, [out](const char* line, size_t n, bool, int32_t line_no) {
    char key[160];
    char value[128];
    if (!conf_parse_line(line, n, key, sizeof key, value, sizeof value)) return true;
    // Keys longer than 159 bytes are cut before this prefix check, while conf_count_key_lines
    // compares whole keys.
    if (std::strncmp(key, CONF_FLAG_PREFIX, CONF_PREFIX_LEN) == 0) {
      if (out->n_flags < CONF_MAX_FLAGS) conf_fill_entry(&out->flags[out->n_flags++], key, value, line_no);
    } else if (std::strncmp(key, CONF_DEVMAP_PREFIX, CONF_PREFIX_LEN) == 0) {
      if (out->n_devmap < CONF_MAX_DEVMAP) conf_fill_entry(&out->devmap[out->n_devmap++], key, value, line_no);
    }
    return true;
  });
}

const conf_flag_entry* conf_find_flag(const conf_flags* cf, const char* wwn) {
  if (wwn == nullptr) return nullptr;
  for (int i = 0; i < cf->n_flags; ++i) {
    // strcasecmp treats "ABC" and "abc" as one disk; the first entry in file order wins when both
    // appear.
    if (strcasecmp(cf->flags[i].wwn, wwn) == 0) return &cf->flags[i];
  }
  return nullptr;
}

const char* conf_find_devmap(const conf_flags* cf, const char* wwn) {
  if (wwn == nullptr) return nullptr;
  for (int i = 0; i < cf->n_devmap; ++i) {
    if (strcasecmp(cf->devmap[i].wwn, wwn) == 0) return cf->devmap[i].value;
  }
  return nullptr;
}

int conf_count_key_lines(const char* text, size_t len, const char* key) {
  int count = 0;
  if (text == nullptr) return 0;
  conf_for_each_line(text, len, [&](const char* line, size_t n, bool, int32_t) {
    const char* kb = nullptr;
    const char* ke = nullptr;
    bool has_eq = false;
    if (conf_line_key(line, n, &kb, &ke, &has_eq) && conf_span_is(kb, ke, key)) ++count;
    return true;
  });
  return count;
}

int conf_remove_key_lines(const char* text, size_t len, const char* key, sbuf* out) {
  // Allocating first means out holds a text even when nothing is appended, as for a null text or
  // one made only of dropped lines.
  if (out->buf == nullptr && sb_append_n(out, "", 0) != 0) return -1;
  if (text == nullptr) return 0;
  int dropped = 0;
  bool failed = false;
  conf_for_each_line(text, len, [&](const char* line, size_t n, bool has_nl, int32_t) {
    const char* kb = nullptr;
    const char* ke = nullptr;
    bool has_eq = false;
    if (conf_line_key(line, n, &kb, &ke, &has_eq) && conf_span_is(kb, ke, key)) {
      ++dropped;
      return true;
    }
    // A kept line is copied with its "\n" only when it had one, so a last line without a newline
    // stays without.
    if (sb_append_n(out, line, n + (has_nl ? 1 : 0)) != 0) failed = true;
    return !failed;
  });
  return failed ? -1 : dropped;
}

int conf_ini_lock_path(const char* conf_path, char* out, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = std::strlen(conf_path);
  // Base64 writes 4 bytes for every 3 input bytes, rounded up: a 765-byte path needs 255 groups,
  // 1020 bytes, and passes; a 766-byte path needs 256 groups, 1024 bytes, and is refused.
  if ((n + 2) / 3 > kMaxEncodedLen / 4) return 0;

  char enc[kMaxEncodedLen + 1];
  size_t o = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(conf_path);
  for (size_t i = 0; i < n; i += 3) {
    unsigned b0 = p[i];
    unsigned b1 = i + 1 < n ? p[i + 1] : 0;
    unsigned b2 = i + 2 < n ? p[i + 2] : 0;
    // Missing bytes count as zero, and the last one or two characters of a short group become '=':
    // a 2-byte path encodes to four characters ending in one '='.
    unsigned group = (b0 << 16) | (b1 << 8) | b2;
    enc[o++] = kAlphabet[(group >> 18) & 63];
    enc[o++] = kAlphabet[(group >> 12) & 63];
    enc[o++] = i + 1 < n ? kAlphabet[(group >> 6) & 63] : '=';
    enc[o++] = i + 2 < n ? kAlphabet[group & 63] : '=';
  }
  enc[o] = '\0';
  // A '/' in the encoding would put the lock into a subdirectory of /var/lock.
  if (std::strchr(enc, '/') != nullptr) return 0;

  int w = std::snprintf(out, size, CONF_INI_LOCK_FMT, enc);
  // A negative result, or one of size or more, means the name was cut and would point at another
  // lock file.
  return (w >= 0 && static_cast<size_t>(w) < size) ? 1 : 0;
}
