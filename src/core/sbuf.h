// Growable NUL-terminated text buffer. Every JSON text the program writes,
// every captured child output and every whole file read into memory lives in
// one of these.
#pragma once

#include <cstddef>
#include <cstdint>

// A new sbuf holds no memory until its first append; capacities then run
// 512, 1024, 2048, ... Invariant once allocated: len < cap and buf[len] == 0.
// The destructor frees the buffer, so a local sbuf never leaks on any path.
struct sbuf {
  char* buf = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;

  sbuf() = default;
  ~sbuf();
  sbuf(const sbuf&) = delete;
  sbuf& operator=(const sbuf&) = delete;

  // The text, or "" before the first append.
  const char* c_str() const { return buf ? buf : ""; }
};

// Sets all fields to zero (allocates nothing). Only for a record whose buffer
// is not owned (a fresh or freed one).
void sb_init(sbuf* sb);
// Frees the text and zeroes the record so it can be used again.
void sb_free(sbuf* sb);
// Makes room for n more bytes plus the NUL. 0, or -1 when memory runs out
// (the buffer then keeps its text).
int sb_reserve(sbuf* sb, size_t n);
// Appends n raw bytes (NULs allowed). 0 or -1.
int sb_append_n(sbuf* sb, const void* data, size_t n);
// Appends a NUL-terminated text. 0 or -1.
int sb_append(sbuf* sb, const char* s);
// Appends printf-formatted text. 0, or -1 on an encoding error or no memory.
int sb_printf(sbuf* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends s as a JSON string literal (the bare word null for a null s).
// Well-formed UTF-8 is kept as it is; each byte that is not part of a
// well-formed character is written as \ufffd, so the result is valid JSON
// whatever bytes s holds.
int sb_append_json_str(sbuf* sb, const char* s);
