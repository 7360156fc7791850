// Flat, non-copying JSON tokenizer and its accessors. Used for smartctl's JSON
// output and for the surface test's own state files. String contents are never
// unescaped: copies give the raw bytes between the quotes.
#pragma once

#include <cstddef>
#include <cstdint>

enum json_type : int32_t { JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 3, JSON_PRIMITIVE = 4 };

// One token. start/end are byte offsets into the text; size is the key count
// of an object, the element count of an array, 1 for a key string that has
// its value, else 0.
struct json_tok {
  int32_t type;
  int32_t start;
  int32_t end;
  int32_t size;
};

// Tokenizes text[0..len) (a NUL outside a string ends it). Returns a heap array
// the caller frees with free(), with *count tokens (0 for an empty text), or
// null on any syntax error or when the document needs more than 2,097,152 tokens.
json_tok* json_parse(const char* text, size_t len, int* count);

// A parsed document: the text (not owned, must outlive the document), its
// tokens (owned) and their count. Every accessor below takes the document and
// never reads outside its tokens, whatever the input looked like.
struct json_doc {
  const char* text = nullptr;
  json_tok* toks = nullptr;
  int count = 0;

  json_doc() = default;
  ~json_doc();
  json_doc(const json_doc&) = delete;
  json_doc& operator=(const json_doc&) = delete;

  // Parses text; true on success (count may be 0 for an empty text).
  bool parse(const char* text, size_t len);
  // Index of the root token, or -1 when the document is empty or not parsed.
  int root() const { return count > 0 ? 0 : -1; }
};

// Index just past token i and everything nested in it (bounded by count).
int json_tok_skip(const json_doc& d, int i);
// Value index of the first member of object obj whose key equals key, or -1.
int json_obj_get(const json_doc& d, int obj, const char* key);
// Follows dot-separated keys from start; -1 when a segment is missing or longer
// than 95 bytes. An empty path returns start.
int json_path(const json_doc& d, int start, const char* path);
// Index of element n of array arr, or -1.
int json_array_elem(const json_doc& d, int arr, int n);
// 1 when token i is a string whose raw bytes equal s exactly.
int json_tok_streq(const json_doc& d, int i, const char* s);
// Raw bytes of token i (a string without quotes) into out, at most size-1 bytes.
void json_tok_copy(const json_doc& d, int i, char* out, int size);
// Primitive token i as int64 (true 1, false 0, numbers cut at the fraction).
// 1 with *out set, else 0.
int json_tok_int64(const json_doc& d, int i, int64_t* out);
// json_path then json_tok_int64; 0 when the path is missing.
int json_get_int64(const json_doc& d, int start, const char* path, int64_t* out);
// json_path to a string token copied as json_tok_copy does; 0 (out untouched)
// when missing or not a string.
int json_get_str(const json_doc& d, int start, const char* path, char* out, int size);
// json_path to a primitive token (at most 47 bytes) that strtod reads as a
// finite number: 1 with *out set; else 0 with *out untouched (null, true,
// false, strings, containers, and numbers too large for a double leave it).
int json_get_double(const json_doc& d, int start, const char* path, double* out);
// json_path to an array: its primitive elements in order into out, at most
// max of them; null becomes null_value, true and false 0, and a number that
// is not finite as a float, or any other primitive, also null_value. Strings, objects and arrays are
// skipped and not counted. Returns the count (0 when missing or not an array).
int json_get_float_array(const json_doc& d, int start, const char* path, float* out, int max, float null_value);
