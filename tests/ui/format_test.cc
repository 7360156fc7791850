/*
 * Checks the UI text helpers against fixed tables: byte sizes, digit grouping, rates and durations
 * written into a caller's buffer of given size, bounded appending at a running offset, and the
 * words chosen for phases, statuses, verdicts and verdict reasons. Each formatter is called as
 * f(value, buffer, size), must stay within size and must terminate what it writes. Verdict colours
 * are read through the global g_palette, so the test that checks them switches palettes and puts
 * the previous one back.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "ui/term.h"

namespace {

// Fills all 64 bytes with 'X' first, so the result ends only where the formatter put a terminator;
// a smaller size leaves the buffer at 64 bytes, so any byte written past size would still land in
// it and show up in the result.
template <typename F, typename T>
std::string fmt(F f, T value, size_t size = 64) {
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  f(value, buf, size);
  return std::string(buf);
}

// Each unit step is a factor of 1000, with one decimal from KB up. The unit is chosen before
// rounding: 999999 is 999.999 KB, still below the next step, and prints as 1000.0 KB. UINT64_MAX,
// about 1.8447e19 bytes, gives 18446.7 PB, so PB is the last unit and larger values only grow the
// number.
TEST(UiFormat, SizesInDecimalUnits) {
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {999999, "1000.0 KB"},  // one division leaves 999.999, printed rounded
      {1000000, "1.0 MB"},
      {4000000000000ULL, "4.0 TB"},
      {4000787030016ULL, "4.0 TB"},
      {999999999999999999ULL, "1000.0 PB"},
      {UINT64_MAX, "18446.7 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(ui_fmt_size, c.bytes), c.text) << c.bytes;
}

// INT64_MIN has no positive int64_t counterpart, so its row shows the digits come out without
// negating the value in signed arithmetic; the sign stays in front of the first group.
TEST(UiFormat, ThousandsGroupsDigitsAndSignsIncludingTheExtremes) {
  struct {
    int64_t v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1, "-1"},
      {-1000, "-1,000"},
      {1200000, "1,200,000"},
      {-999999, "-999,999"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(ui_fmt_thousands, c.v), c.text) << c.v;
  // Cut to the buffer, always terminated.
  EXPECT_EQ(fmt(ui_fmt_thousands, int64_t{1234567}, 5), "1,23");
  // A size of 2 leaves room for one character and the terminator, so only the minus sign survives.
  EXPECT_EQ(fmt(ui_fmt_thousands, INT64_MIN, 2), "-");
}

// One decimal below 100, none from 100, and from 1024 the value is divided by 1024 and shown in
// GB/s with two decimals, as 1536 gives 1.50. 1023.99 stays in MB/s yet rounds to 1024, because
// the unit switch looks at the unrounded value. Negatives keep their sign; NaN and both infinities
// print as zero.
TEST(UiFormat, RatesSwitchPrecisionAndUnit) {
  struct {
    double mibs;
    const char* text;
  } cases[] = {
      {0.0, "0.0 MB/s"},       {-3.25, "-3.2 MB/s"},    {99.94, "99.9 MB/s"}, {100.0, "100 MB/s"},
      {1023.99, "1024 MB/s"}, {1024.0, "1.00 GB/s"},   {1536.0, "1.50 GB/s"},
      {NAN, "0.0 MB/s"},      {INFINITY, "0.0 MB/s"}, {-INFINITY, "0.0 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(ui_fmt_rate, c.mibs), c.text) << c.mibs;
}

// Negative input, INT64_MIN included, prints as 0 s. From one hour on seconds are dropped and
// hours are never folded into days. INT64_MAX is 2562047788015215 h plus 1807 s, that is 30 min
// and 7 s, so it shows 30 min.
TEST(UiFormat, DurationsInSecondsMinutesAndHours) {
  struct {
    int64_t s;
    const char* text;
  } cases[] = {
      {-5, "0 s"},
      {INT64_MIN, "0 s"},
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min 00 s"},
      {3599, "59 min 59 s"},
      {3600, "1 h 00 min"},
      {3661, "1 h 01 min"},
      {25 * 3600 + 61, "25 h 01 min"},
      {INT64_MAX, "2562047788015215 h 30 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(ui_fmt_duration, c.s), c.text) << c.s;
}

// A size of 0 must leave every byte untouched, terminator included, so the buffer still reads abc
// after four calls; with size 4, 1 h 00 min is cut to three characters and the terminator.
TEST(UiFormat, ZeroSizedBufferIsLeftAlone) {
  char buf[4] = {'a', 'b', 'c', '\0'};
  ui_fmt_size(5, buf, 0);
  ui_fmt_thousands(5, buf, 0);
  ui_fmt_rate(5, buf, 0);
  ui_fmt_duration(5, buf, 0);
  EXPECT_STREQ(buf, "abc");
  ui_fmt_duration(3600, buf, sizeof buf);
  EXPECT_STREQ(buf, "1 h");
}

// ui_fmt_append formats at *off and advances off by what was written. 'avg 176  ' is 9 characters,
// so off becomes 9; 'peak 202  ' needs 10 more but only bytes 9 to 14 fit before the terminator at
// 15, leaving 'peak 2' with off at 15. From there later pieces add nothing.
TEST(UiFormat, AppendedPiecesNeverRunPastTheBuffer) {
  char buf[16];
  size_t off = 0;
  ui_fmt_append(buf, sizeof buf, &off, "avg %.0f  ", 176.0);
  EXPECT_EQ(off, 9u);
  ui_fmt_append(buf, sizeof buf, &off, "peak %.0f  ", 201.7);
  EXPECT_EQ(off, 15u);  // cut: the offset stops at the last byte
  ui_fmt_append(buf, sizeof buf, &off, "cap %.0f  ", 300.0);
  ui_fmt_append(buf, sizeof buf, &off, "%s", "MB/s");
  EXPECT_EQ(off, 15u);
  EXPECT_STREQ(buf, "avg 176  peak 2");

  // An offset already out of range (a caller's arithmetic gone wrong) is
  // pulled back instead of writing past the end.
  off = 1000;
  ui_fmt_append(buf, sizeof buf, &off, "%s", "x");
  EXPECT_EQ(off, 15u);
  EXPECT_EQ(buf[15], '\0');
}

// Only the verify phase looks at the method: read gives the READ wording, anything else, empty or
// null included, the VERIFY one; the read phase ignores its method. An empty or null phase yields
// an empty label.
TEST(UiLabels, PhaseWordsAndTheMapMethod) {
  struct {
    const char* phase;
    const char* method;
    const char* label;
  } cases[] = {
      {"", "verify", ""},
      {"queued", "", "Waiting for the test of another disk"},
      {"identify", "", "Identifying the disk"},
      {"snapshot0", "", "Reading counters before the test"},
      {"selftest", "", "SMART self-test"},
      {"verify", "read", "Surface map, READ"},
      {"verify", "verify", "Surface map, VERIFY inside the drive"},
      {"verify", "", "Surface map, VERIFY inside the drive"},
      {"read", "verify", "READ samples over the link"},
      {"repeat", "", "Retrying failed ranges"},
      {"snapshot1", "", "Reading counters after the test"},
      {"verdict", "", "Computing the verdict"},
      {"warp9", "", "warp9"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ui_phase_label(c.phase, c.method), c.label) << c.phase;
  EXPECT_STREQ(ui_phase_label(nullptr, nullptr), "");
  EXPECT_STREQ(ui_phase_label("verify", nullptr), "Surface map, VERIFY inside the drive");
  // An unknown word is handed back itself, not a copy.
  const char* odd = "odd";
  // EXPECT_EQ on two const char* compares addresses, unlike the EXPECT_STREQ checks above.
  EXPECT_EQ(ui_phase_label(odd, ""), odd);
}

// Matching is exact and case-sensitive: Running, an empty word and null all fall back to No test
// recorded.
TEST(UiLabels, StatusWords) {
  struct {
    const char* status;
    const char* label;
  } cases[] = {
      {"running", "Test running"}, {"done", "Test finished"},
      {"stopped", "Aborted"},      {"failed", "Test failed"},
      {"stale", "Probe gone (stale state)"},
      {"", "No test recorded"},    {"Running", "No test recorded"},
      {nullptr, "No test recorded"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ui_status_label(c.status), c.label);
}

// ui_verdict_color reads g_palette at call time, so each code is checked under both palettes. An
// unknown or empty code gets the colour of inconclusive, while its label is the code itself.
TEST(UiLabels, VerdictLabelAndColourFollowTheActivePalette) {
  struct {
    const char* code;
    const char* label;
    int c256;
    int c16;
  } cases[] = {
      {"good", "DISK GOOD", 41, 10},
      {"bad", "DISK BAD", 203, 9},
      {"link", "LINK OR BACKPLANE", 214, 11},
      {"inconclusive", "INCONCLUSIVE", 252, 7},
      {"maybe", "maybe", 252, 7},
      {"", "", 252, 7},
  };
  const ui_palette* saved = g_palette;
  for (const auto& c : cases) {
    EXPECT_STREQ(ui_verdict_label(c.code), c.label);
    g_palette = &ui_palette_256;
    EXPECT_EQ(ui_verdict_color(c.code), c.c256) << c.code;
    g_palette = &ui_palette_16;
    EXPECT_EQ(ui_verdict_color(c.code), c.c16) << c.code;
  }
  g_palette = saved;
  EXPECT_STREQ(ui_verdict_label(nullptr), "");
}

// verdict_reason_text(key, n, flag, out) fills out, which must hold k_ui_reason_text_size bytes.
// With flag 1 a reason that has a counted sentence embeds n; with flag 0, or for reasons whose
// with_count is null, the plain sentence is written whatever n is.
TEST(UiLabels, EveryReasonHasItsCountAndPlainSentence) {
  struct {
    const char* key;
    const char* with_count;  // with n = 7; null: the reason has one sentence
    const char* plain;
  } cases[] = {
      {"media_repeatable", "Ranges that failed VERIFY again when retried: 7. The drive cannot read its own surface there.",
       "A range failed VERIFY again when retried. The drive cannot read its own surface there."},
      {"selftest_failed", nullptr,
       "The SMART self-test failed."},
      {"media_grew", "Reallocated, pending or offline uncorrectable sectors (SMART 5, 197, 198) grew by 7 during the test.",
       "Reallocated, pending or offline uncorrectable sectors (SMART 5, 197, 198) grew during the test."},
      {"link_read_only", "Ranges where READ over the link failed and VERIFY inside the drive passed: 7.",
       "READ over the link failed where VERIFY of the same range inside the drive passed."},
      {"crc_grew", "Interface CRC errors (SMART 199, ICRC) grew by 7 during the test: data was damaged between the controller and the drive.",
       "Interface CRC errors (SMART 199, ICRC) grew during the test: data was damaged between the controller and the drive."},
      {"phy_errors", "SATA PHY error counters grew by 7 during the test.",
       "SATA PHY error counters grew during the test."},
      {"ering_bus", "Bus errors in the kernel error ring for this port: 7.",
       "The kernel error ring for this port recorded bus errors."},
      {"speed_drop", nullptr,
       "The SATA link speed dropped during the test."},
      {"dmesg_link", "Kernel log lines with link errors for this port during the test: 7.",
       "The kernel log shows link errors for this port during the test."},
      {"shared_path", nullptr,
       "Other disks on the same controller show CRC or PHY errors in the same window. The shared path (backplane or HBA) is suspect."},
      {"dropped_off", nullptr,
       "The disk dropped off the bus during the test. Only a test in another slot tells the disk from the slot."},
      {"timeouts_only", "Commands that timed out with no CRC or medium error to explain them: 7.",
       "Commands timed out with no CRC or medium error to explain them."},
      {"thermal_stop", "The disk stayed at its temperature limit for 20 minutes, so the map ended after 7 cells. Cool it down and test again.",
       "The disk stayed at its temperature limit for 20 minutes, so the map ended early. Cool it down and test again."},
      {"verify_unsupported", nullptr,
       "The drive or its bridge rejects VERIFY, so the map was read over the link. This map cannot tell the drive from the link."},
      {"media_unconfirmed", "Medium errors that did not repeat when retried and moved no SMART counter: 7.",
       "Medium errors did not repeat when retried and moved no SMART counter."},
      {"nvme_no_link_analysis", nullptr,
       "NVMe has no SATA link counters, so the link was not analysed."},
      {"history_realloc", "Reallocated, pending or offline uncorrectable sectors before the test: 7. None were added during it.",
       "Reallocated, pending or offline uncorrectable sectors were there before the test and did not grow."},
      {"clean", nullptr,
       "No media or link errors in the test window."},
  };
  // Ties the table to its 18 rows, so adding or dropping a reason means changing this number too.
  ASSERT_EQ(sizeof cases / sizeof cases[0], 18u);
  char out[k_ui_reason_text_size];
  for (const auto& c : cases) {
    verdict_reason_text(c.key, 7, 1, out);
    EXPECT_STREQ(out, c.with_count != nullptr ? c.with_count : c.plain) << c.key;
    verdict_reason_text(c.key, 7, 0, out);
    EXPECT_STREQ(out, c.plain) << c.key;
  }
}

// n is printed as a signed 64-bit value, so INT64_MIN appears in full; an unknown key is echoed as
// the text and a null key gives an empty string.
TEST(UiLabels, ReasonSentenceEdges) {
  char out[k_ui_reason_text_size];
  verdict_reason_text("crc_grew", 3, 1, out);
  EXPECT_STREQ(out,
               "Interface CRC errors (SMART 199, ICRC) grew by 3 during the test: data was damaged between the "
               "controller and the drive.");
  verdict_reason_text("media_grew", INT64_MIN, 1, out);
  EXPECT_NE(std::string(out).find("grew by -9223372036854775808 during"), std::string::npos);
  verdict_reason_text("no_such_reason", 4, 1, out);
  EXPECT_STREQ(out, "no_such_reason");
  verdict_reason_text(nullptr, 4, 1, out);
  EXPECT_STREQ(out, "");

  // An unknown key from a damaged file is cut to the buffer.
  std::string long_key(1000, 'k');
  verdict_reason_text(long_key.c_str(), 0, 0, out);
  // The 1000-character key keeps its first k_ui_reason_text_size minus one characters, the last
  // byte going to the terminator.
  EXPECT_EQ(std::string(out), long_key.substr(0, k_ui_reason_text_size - 1));
}

}  // namespace
