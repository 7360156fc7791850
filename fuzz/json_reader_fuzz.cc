// Fuzz target: the JSON tokenizer and every accessor on arbitrary bytes.
// A parsed document must describe only bytes of its text, and no accessor may
// return or read an index outside the token array, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/json_reader.h"

namespace {

void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

bool fuzz_index_ok(const json_doc& d, int i) { return i == -1 || (i >= 0 && i < d.count); }

// Looks up every key of object obj by its own bytes, directly and as a path.
void fuzz_object(const json_doc& d, int obj) {
  const json_tok& o = d.toks[obj];
  int i = obj + 1;
  for (int m = 0; m < o.size && i < d.count; ++m) {
    const json_tok& k = d.toks[i];
    if (k.type == JSON_STRING) {
      const int n = k.end - k.start;
      char key[128];
      if (n >= 0 && n < static_cast<int>(sizeof key)) {
        std::memcpy(key, d.text + k.start, static_cast<size_t>(n));
        key[n] = '\0';
        int v = json_obj_get(d, obj, key);
        fuzz_check(fuzz_index_ok(d, v));
        // A found value directly follows a key token with the same bytes.
        if (v > 0 && std::strlen(key) == static_cast<size_t>(n)) fuzz_check(json_tok_streq(d, v - 1, key) == 1);
        fuzz_check(json_path(d, obj, key) < d.count);
        int64_t x = 0;
        char buf[16];
        json_get_int64(d, obj, key, &x);
        json_get_str(d, obj, key, buf, sizeof buf);
      }
    }
    int next = json_tok_skip(d, i);
    fuzz_check(next > i && next <= d.count);
    i = json_tok_skip(d, next);
    fuzz_check(i >= next && i <= d.count);
  }
}

void fuzz_array(const json_doc& d, int arr) {
  const int size = d.toks[arr].size;
  for (int n = -1; n <= size && n < 64; ++n) {
    int e = json_array_elem(d, arr, n);
    fuzz_check(fuzz_index_ok(d, e));
    if (n < 0 || n >= size) fuzz_check(e == -1);
  }
  // The last element, found the long way, too.
  fuzz_check(fuzz_index_ok(d, json_array_elem(d, arr, size - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, no terminating NUL: reading past the end is caught.
  std::vector<char> text(data, data + size);
  const char* t = size > 0 ? text.data() : "";

  json_doc d;
  if (!d.parse(t, size)) {
    fuzz_check(d.count == 0 && d.root() == -1);
    return 0;
  }
  fuzz_check(d.count >= 0);

  for (int i = 0; i < d.count; ++i) {
    const json_tok& k = d.toks[i];
    fuzz_check(k.type >= JSON_OBJECT && k.type <= JSON_PRIMITIVE);
    fuzz_check(k.start >= 0 && k.end >= k.start && static_cast<size_t>(k.end) <= size);
    fuzz_check(k.size >= 0);
  }

  for (int i = -2; i < d.count + 2; ++i) {
    int s = json_tok_skip(d, i);
    fuzz_check(s <= d.count);
    if (i >= 0 && i < d.count) {
      fuzz_check(s > i);
      if (d.toks[i].type == JSON_OBJECT) fuzz_object(d, i);
      if (d.toks[i].type == JSON_ARRAY) fuzz_array(d, i);
    }
    for (const char* key : {"", "a", "smartctl", "exit_status"}) fuzz_check(fuzz_index_ok(d, json_obj_get(d, i, key)));
    for (const char* path : {"smartctl.exit_status", "a.b", ".", "..", "a..", "model_name"}) {
      fuzz_check(json_path(d, i, path) < d.count);
    }
    fuzz_check(fuzz_index_ok(d, json_array_elem(d, i, 0)));

    int64_t v = 0;
    char small[4];
    char big[80];
    json_tok_int64(d, i, &v);
    json_tok_copy(d, i, small, sizeof small);
    json_tok_copy(d, i, big, sizeof big);
    fuzz_check(std::strlen(small) < sizeof small && std::strlen(big) < sizeof big);
    json_tok_streq(d, i, "a");
    json_get_int64(d, i, "", &v);
    json_get_int64(d, i, "a", &v);
    json_get_str(d, i, "", big, sizeof big);
    json_get_str(d, i, "serial_number", small, sizeof small);
  }
  return 0;
}
