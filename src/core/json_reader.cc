/*
 * Turns JSON text into a flat array of tokens whose offsets point back into the text, then answers
 * lookups by walking that array. json_parse runs json_tokenize with room for 4096 tokens; each
 * time the room runs out it frees the array and retries with double the room, up to 2,097,152,
 * while a syntax error ends it at once. Tokens appear in document order with each container
 * followed by its contents, so accessors find members by counting with json_tok_skip rather than
 * by stored links. json_doc owns the tokens but only points at the caller's text.
 */
#include "core/json_reader.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kFirstRoom = 4096;
constexpr int kMaxRoom = 2097152;
// Kept apart from -1 so json_parse can tell "retry with more room" from "give up".
constexpr int kRoomExhausted = -2;

bool json_is_container(const json_tok& t) { return t.type == JSON_OBJECT || t.type == JSON_ARRAY; }


bool json_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The bytes that end a primitive; the scan stops on them without consuming them, so the main loop
// still sees the ',', ']' or '}'.
bool json_is_delim(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == ']' || c == '}';
}

// One tokenizing pass with `room` tokens. The token count, -1 on a syntax
// error, kRoomExhausted when the room ran out.
int json_tokenize(const char* text, size_t len, json_tok* toks, int room, std::vector<int>& open) {
  int count = 0;
  // Index of the token the next value attaches to: the innermost container, or, right after ':',
  // the key string whose value follows; -1 at top level.
  int parent = -1;
  // Only containers are ever open (started, not ended): this stack holds
  // them innermost last, so finding the innermost one costs nothing even in
  // deeply nested input.
  open.clear();
  auto innermost = [&]() { return open.empty() ? -1 : open.back(); };

  // A container's end stays -1 until its closer is seen; size starts at 0 and grows as children
  // attach.
  auto new_token = [&](int32_t type, int32_t start, int32_t end) -> int {
    if (count >= room) return kRoomExhausted;
    toks[count] = json_tok{type, start, end, 0};
    return count++;
  };

  size_t pos = 0;
  while (pos < len && text[pos] != '\0') {
    char c = text[pos];
    switch (c) {
      case ' ': case '\t': case '\r': case '\n':
        break;
      case '{': case '[': {
        int t = new_token(c == '{' ? JSON_OBJECT : JSON_ARRAY, static_cast<int32_t>(pos), -1);
        if (t < 0) return t;
        if (parent != -1) toks[parent].size++;
        parent = t;
        open.push_back(t);
        break;
      }
      case '}': case ']': {
        int inner = innermost();
        // A closer with nothing open, or of the wrong kind as in "[1}", is a syntax error; the end
        // includes the closer, so the token spans both brackets.
        if (inner == -1) return -1;
        if (toks[inner].type != (c == '}' ? JSON_OBJECT : JSON_ARRAY)) return -1;
        toks[inner].end = static_cast<int32_t>(pos + 1);
        open.pop_back();
        // Back to the enclosing container, or -1 once the top-level value is closed.
        parent = innermost();
        break;
      }
      case ':':
        // The previous token, the key, becomes the parent, so its value raises the key's size to
        // 1.
        parent = count - 1;
        break;
      case ',':
        // After a member's value the parent is still the key string; the comma hands it back to
        // the object. In {"a":1,"b":2}, "b" thus counts as the object's second key, not a child of
        // "a".
        if (parent != -1 && !json_is_container(toks[parent])) {
          int inner = innermost();
          if (inner != -1) parent = inner;
        }
        break;
      case '"': {
        // The token covers only the bytes between the quotes; escapes are checked here but never
        // decoded.
        size_t start = pos + 1;
        if (start >= len) return -1;
        size_t p = start;
        for (;;) {
          if (p >= len || text[p] == '\0') return -1;
          if (text[p] == '"') break;
          if (text[p] == '\\') {
            ++p;
            if (p >= len) return -1;
            char e = text[p];
            if (e == 'u') {
              for (int k = 0; k < 4; ++k) {
                ++p;
                if (p >= len || !json_is_hex(text[p])) return -1;
              }
            } else if (std::strchr("\"/\\bfnrt", e) == nullptr || e == '\0') {
              return -1;
            }
          }
          ++p;
        }
        int t = new_token(JSON_STRING, static_cast<int32_t>(start), static_cast<int32_t>(p));
        if (t < 0) return t;
        if (parent != -1) toks[parent].size++;
        pos = p;  // the closing quote; the loop steps past it
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6':
      case '7': case '8': case '9': case 't': case 'f': case 'n': {
        if (parent != -1) {
          const json_tok& pt = toks[parent];
          // A primitive may not be an object key, nor a second value for a key that has one: {1:2}
          // and {"a":1 2} both fail.
          if (pt.type == JSON_OBJECT || (pt.type == JSON_STRING && pt.size == 1)) return -1;
        }
        size_t p = pos;
        while (p < len && text[p] != '\0' && !json_is_delim(text[p])) {
          unsigned char b = static_cast<unsigned char>(text[p]);
          // Control bytes and bytes outside printable ASCII inside a primitive are a syntax error.
          if (b < 0x20 || b > 0x7E) return -1;
          ++p;
        }
        int t = new_token(JSON_PRIMITIVE, static_cast<int32_t>(pos), static_cast<int32_t>(p));
        if (t < 0) return t;
        if (parent != -1) toks[parent].size++;
        pos = p - 1;  // resume at the delimiter itself
        break;
      }
      default:
        return -1;
    }
    ++pos;
  }

  // An unclosed container fails; empty or whitespace-only text yields 0 tokens.
  return open.empty() ? count : -1;
}

bool json_valid(const json_doc& d, int i) { return d.toks != nullptr && i >= 0 && i < d.count; }

// The text of primitive token i as a C string in buf[size]: false when i is
// no primitive, or its text is empty or longer than size - 1 bytes.
bool json_prim_text(const json_doc& d, int i, char* buf, int size) {
  if (!json_valid(d, i)) return false;
  const json_tok& t = d.toks[i];
  int n = t.end - t.start;
  // With size 64 the text may be 1 to 63 bytes, leaving room for the terminator.
  if (t.type != JSON_PRIMITIVE || n < 1 || n > size - 1) return false;
  std::memcpy(buf, d.text + t.start, static_cast<size_t>(n));
  buf[n] = '\0';
  return true;
}

}  // namespace

json_tok* json_parse(const char* text, size_t len, int* count) {
  // Offsets are 32-bit: a larger text cannot be described.
  if (len > 0x7FFFFFF0u) return nullptr;
  std::vector<int> open;
  // The whole text is tokenized again on each pass; room runs 4096, 8192, and so on to 2,097,152,
  // after which exhaustion returns null. The open stack is shared so its storage is kept between
  // passes.
  for (int room = kFirstRoom;; room *= 2) {
    auto* toks = static_cast<json_tok*>(std::malloc(sizeof(json_tok) * static_cast<size_t>(room)));
    if (toks == nullptr) return nullptr;
    int n = json_tokenize(text, len, toks, room, open);
    if (n >= 0) {
      *count = n;
      return toks;
    }
    std::free(toks);
    if (n != kRoomExhausted || room >= kMaxRoom) return nullptr;
  }
}

json_doc::~json_doc() { std::free(toks); }

bool json_doc::parse(const char* t, size_t len) {
  // Earlier tokens are freed first, so parsing again does not leak; on failure the document is
  // left empty with count 0.
  std::free(toks);
  toks = nullptr;
  count = 0;
  text = t;
  int n = 0;
  toks = json_parse(t, len, &n);
  if (toks == nullptr) return false;
  count = n;
  return true;
}

int json_tok_skip(const json_doc& d, int i) {
  if (!json_valid(d, i)) return d.count;
  // pending counts tokens still to visit: an object adds two per member, key and value, an array
  // one per element. For {"a":[1,2]} from index 0 pending goes 2, 1, 2, 1, 0 and the result is 5.
  int pending = 1;
  while (pending > 0 && i < d.count) {
    const json_tok& t = d.toks[i];
    --pending;
    if (t.type == JSON_OBJECT) {
      pending += 2 * t.size;
    } else if (t.type == JSON_ARRAY) {
      pending += t.size;
    }
    ++i;
  }
  return i;
}

int json_obj_get(const json_doc& d, int obj, const char* key) {
  if (!json_valid(d, obj)) return -1;
  const json_tok& o = d.toks[obj];
  if (o.type != JSON_OBJECT || o.size == 0) return -1;
  size_t klen = std::strlen(key);
  int i = obj + 1;
  // Each miss skips the key, then its value with everything nested in it, landing on the next key.
  for (int m = 0; m < o.size; ++m) {
    if (i >= d.count) return -1;
    const json_tok& k = d.toks[i];
    if (k.type == JSON_STRING && static_cast<size_t>(k.end - k.start) == klen &&
        std::memcmp(d.text + k.start, key, klen) == 0) {
      // The value is the token right after its key; a key that is the last token gives -1.
      return i + 1 < d.count ? i + 1 : -1;
    }
    i = json_tok_skip(d, i);
    i = json_tok_skip(d, i);
  }
  return -1;
}

int json_path(const json_doc& d, int start, const char* path) {
  int cur = start;
  const char* p = path;
  while (*p != '\0' && cur >= 0) {
    const char* dot = std::strchr(p, '.');
    size_t seg = dot != nullptr ? static_cast<size_t>(dot - p) : std::strlen(p);
    // Segments are copied into a 96-byte buffer, so longer ones are refused rather than cut; a -1
    // from any segment stops the walk.
    if (seg > 95) return -1;
    char key[96];
    std::memcpy(key, p, seg);
    key[seg] = '\0';
    cur = json_obj_get(d, cur, key);
    p += seg;
    if (*p == '.') ++p;
  }
  return cur;
}

int json_array_elem(const json_doc& d, int arr, int n) {
  if (!json_valid(d, arr) || d.toks[arr].type != JSON_ARRAY || n < 0 || n >= d.toks[arr].size) return -1;
  int i = arr + 1;
  // Starting at the first element, skips n whole elements with their nested tokens.
  for (int k = 0; k < n && i < d.count; ++k) i = json_tok_skip(d, i);
  return i < d.count ? i : -1;
}

int json_tok_streq(const json_doc& d, int i, const char* s) {
  if (!json_valid(d, i)) return 0;
  const json_tok& t = d.toks[i];
  size_t n = std::strlen(s);
  return t.type == JSON_STRING && static_cast<size_t>(t.end - t.start) == n &&
         std::memcmp(d.text + t.start, s, n) == 0;
}

void json_tok_copy(const json_doc& d, int i, char* out, int size) {
  if (size < 1) return;
  out[0] = '\0';
  if (!json_valid(d, i)) return;
  const json_tok& t = d.toks[i];
  int n = t.end - t.start;
  // The copy is cut to size - 1 bytes; a container's copy includes its brackets.
  if (n < 0) n = 0;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, d.text + t.start, static_cast<size_t>(n));
  out[n] = '\0';
}

int json_tok_int64(const json_doc& d, int i, int64_t* out) {
  char buf[64];
  if (!json_prim_text(d, i, buf, sizeof buf)) return 0;
  if (buf[0] == 't') {
    *out = 1;
    return 1;
  }
  if (buf[0] == 'f') {
    *out = 0;
    return 1;
  }
  // Only the first byte tells true, false or null apart.
  if (buf[0] == 'n') return 0;
  char* end = nullptr;
  // strtoll stops at the first byte it cannot read, so "3.9" gives 3 and "1e3" gives 1.
  long long v = std::strtoll(buf, &end, 10);
  if (end == buf) return 0;
  *out = v;
  return 1;
}

int json_get_int64(const json_doc& d, int start, const char* path, int64_t* out) {
  int i = json_path(d, start, path);
  if (i < 0) return 0;
  return json_tok_int64(d, i, out);
}

int json_get_str(const json_doc& d, int start, const char* path, char* out, int size) {
  int i = json_path(d, start, path);
  if (!json_valid(d, i) || d.toks[i].type != JSON_STRING) return 0;
  json_tok_copy(d, i, out, size);
  return 1;
}

namespace {

// The primitive token i (at most 47 bytes) read by strtod: 1 with *out set
// when strtod accepts its text (non-finite values included), else 0.
int json_tok_double(const json_doc& d, int i, double* out) {
  char buf[48];
  // A 48-byte buffer, so primitives longer than 47 bytes are refused.
  if (!json_prim_text(d, i, buf, sizeof buf)) return 0;
  char* end = nullptr;
  double v = std::strtod(buf, &end);
  if (end == buf) return 0;
  *out = v;
  return 1;
}

}  // namespace

int json_get_double(const json_doc& d, int start, const char* path, double* out) {
  double v = 0.0;
  // A missing path gives -1, refused by json_prim_text; "1e999" reads as infinity and is refused
  // by isfinite.
  if (json_tok_double(d, json_path(d, start, path), &v) == 0 || !std::isfinite(v)) return 0;
  *out = v;
  return 1;
}

int json_get_float_array(const json_doc& d, int start, const char* path, float* out, int max, float null_value) {
  int arr = json_path(d, start, path);
  if (!json_valid(d, arr) || d.toks[arr].type != JSON_ARRAY) return 0;
  int count = 0;
  int i = arr + 1;
  // Stops at the array's element count, at the end of the tokens, or when max values are stored.
  for (int k = 0; k < d.toks[arr].size && i < d.count && count < max; ++k) {
    const json_tok& t = d.toks[i];
    if (t.type == JSON_PRIMITIVE) {
      double v = 0.0;
      // The first byte picks the case: null, then true or false.
      if (d.text[t.start] == 'n') {
        out[count++] = null_value;
      } else if (d.text[t.start] == 't' || d.text[t.start] == 'f') {
        out[count++] = 0.0f;
      } else if (json_tok_double(d, i, &v) == 1 && std::isfinite(v) && std::fabs(v) <= FLT_MAX) {
        out[count++] = static_cast<float>(v);
      } else {
        out[count++] = null_value;
      }
    }
    // Moves past the element with all it contains, so nested strings and containers are never read
    // as elements.
    i = json_tok_skip(d, i);
  }
  return count;
}
