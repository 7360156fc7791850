// Formatters and label tables for everything the surface-test front end
// says about a test: sizes, rates, durations, large counts, the words for a
// test's phase, status and verdict, the verdict's colour and one sentence
// per verdict reason. The full-screen view and the plain output both use
// them, so the two always say the same thing in the same words.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the buffer verdict_reason_text writes into.
inline constexpr size_t k_ui_reason_text_size = 400;

// Decimal byte size: "999 B", "1.0 KB", ... "4.0 TB"; PB is the largest unit.
void ui_fmt_size(uint64_t bytes, char* buf, size_t size);
// Decimal digits grouped by "," in threes, "-" in front of a negative value.
void ui_fmt_thousands(int64_t value, char* buf, size_t size);
// A rate given in MiB/s: "99.9 MB/s", "100 MB/s", "1.50 GB/s".
void ui_fmt_rate(double mibs, char* buf, size_t size);
// Seconds as "59 s", "1 min 00 s" or "25 h 01 min"; negative counts as 0.
void ui_fmt_duration(int64_t seconds, char* buf, size_t size);

// Appends printf-formatted text at buf[*off], cut to the buffer, and moves
// *off to the end of the text, never past size - 1: pieces of one line built
// one after another stay inside the buffer however long they get.
void ui_fmt_append(char* buf, size_t size, size_t* off, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Every formatter above writes a NUL-terminated text cut to `size` (nothing
// when size is 0). The label functions return constant text, or their own
// argument where said; the caller never frees it.

// Words for the phase of a test; `method` tells the two kinds of map apart.
// An unknown phase is returned as it is.
const char* ui_phase_label(const char* phase, const char* method);
// Words for a test status; "No test recorded" for an empty or unknown one.
const char* ui_status_label(const char* status);
// Headline of a verdict code; an unknown code is returned as it is.
const char* ui_verdict_label(const char* code);
// Colour of a verdict code in the active palette.
int ui_verdict_color(const char* code);

// One plain sentence for a verdict reason into out[400]: the count form with
// n when has_n is non-zero and the reason has one, else the plain form; an
// unknown key is copied as it is.
void verdict_reason_text(const char* key, int64_t n, int has_n, char* out);

// Sentence shown for a test that ended "inconclusive" with no reason of its
// own: no map cell was read, so there is nothing to judge.
inline constexpr char k_ui_nothing_read_text[] =
    "Nothing was read from the disk's surface, so there is nothing to judge.";

// 1 when a is a text equal to b (a may be null).
bool ui_streq(const char* a, const char* b);
