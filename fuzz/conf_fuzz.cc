// libFuzzer target for the conf file reader: conf_parse_flags,
// conf_remove_key_lines (with conf_count_key_lines) and conf_ini_lock_path.
// Input: a key up to the first "\n", then the conf text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/sbuf.h"
#include "flags/conf.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  return -1;  // '/' never appears in a lock name
}

// Decodes the lock name's Base64 part; it must give back the path.
void check_lock_name(const std::string& path) {
  char name[1200];
  if (!conf_ini_lock_path(path.c_str(), name, sizeof name)) return;
  const std::string n(name);
  const std::string head = "/var/lock/INI_";
  check(n.rfind(head, 0) == 0 && n.size() >= head.size() + 4 && n.compare(n.size() - 4, 4, ".lck") == 0);
  const std::string enc = n.substr(head.size(), n.size() - head.size() - 4);
  check(enc.size() % 4 == 0 && enc.size() <= 1023);
  std::string dec;
  for (size_t i = 0; i < enc.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = enc[i + j];
      if (c == '=') {
        v[j] = 0;
        ++pad;
      } else {
        check(pad == 0);
        v[j] = b64_value(c);
        check(v[j] >= 0);
      }
    }
    check(pad <= 2 && (pad == 0 || i + 4 == enc.size()));
    unsigned group = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    dec += char(group >> 16);
    if (pad < 2) dec += char((group >> 8) & 0xff);
    if (pad < 1) dec += char(group & 0xff);
  }
  check(dec == path);
}

// Removing a key drops exactly the lines that carry it, keeps every other
// byte, and leaves nothing to drop the second time.
void check_removal(const char* text, size_t len, const std::string& key) {
  sbuf out;
  int dropped = conf_remove_key_lines(text, len, key.c_str(), &out);
  check(dropped >= 0 && out.buf != nullptr);
  check(dropped == conf_count_key_lines(text, len, key.c_str()));
  check(out.len <= len);
  check(conf_count_key_lines(out.buf, out.len, key.c_str()) == 0);
  if (dropped == 0) check(out.len == len && std::memcmp(out.buf, text, len) == 0);
  sbuf again;
  check(conf_remove_key_lines(out.buf, out.len, key.c_str(), &again) == 0);
  check(again.len == out.len && std::memcmp(again.buf, out.buf, out.len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<conf_flags> cf(new conf_flags());
  const char* p = reinterpret_cast<const char*>(data);
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
  size_t key_len = nl != nullptr ? static_cast<size_t>(nl - p) : size;
  std::string key(p, key_len);
  key = key.substr(0, key.find('\0'));
  const char* text = nl != nullptr ? nl + 1 : p + size;
  size_t len = size - static_cast<size_t>(text - p);

  conf_parse_flags(text, len, cf.get());
  check(cf->n_flags >= 0 && cf->n_flags <= CONF_MAX_FLAGS);
  check(cf->n_devmap >= 0 && cf->n_devmap <= CONF_MAX_DEVMAP);
  // A NUL inside a key cuts the table's copy short of the line's whole key.
  const bool has_nul = std::memchr(text, '\0', len) != nullptr;
  int32_t last = 0;
  for (int i = 0; i < cf->n_flags; ++i) {
    const conf_flag_entry& e = cf->flags[i];
    check(std::strncmp(e.key, CONF_FLAG_PREFIX, CONF_PREFIX_LEN) == 0);
    check(std::strcmp(e.wwn, e.key + CONF_PREFIX_LEN) == 0);
    check(e.line > last);
    last = e.line;
    check(conf_find_flag(cf.get(), e.wwn) != nullptr);
    if (i < 4 && !has_nul && std::strlen(e.key) < sizeof e.key - 1) {
      check(conf_count_key_lines(text, len, e.key) >= 1);
      check_removal(text, len, e.key);
    }
  }
  for (int i = 0; i < cf->n_devmap; ++i) {
    check(std::strncmp(cf->devmap[i].key, CONF_DEVMAP_PREFIX, CONF_PREFIX_LEN) == 0);
  }
  check_removal(text, len, key);
  check_lock_name(std::string(text, len).substr(0, std::string(text, len).find('\0')));
  return 0;
}
