/*
 * Turns probe figures and code words into the text the front end shows. The formatters write into
 * buffers the caller owns through snprintf or util_strlcpy, so their output is cut to fit and
 * NUL-terminated. The label functions match known words exactly through ui_streq, which treats a
 * null argument as equal to nothing. verdict_reason_text looks its key up in ui_reasons and picks
 * either the count sentence or the plain one. ui_fmt_append builds one line from pieces in a
 * single buffer by carrying an offset from call to call.
 */
#include "ui/format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/util.h"
#include "ui/term.h"

namespace {

// Indexed by the number of divisions by 1000; index 5 is the last, which is why ui_fmt_size stops
// its loop there.
const char* const ui_size_units[] = {"B", "KB", "MB", "GB", "TB", "PB"};

// One verdict reason: the count form is `count_pre` n `count_post`; a null
// `count_pre` means the reason has only its plain sentence.
struct ui_reason_entry {
  const char* key;
  const char* count_pre;
  const char* count_post;
  const char* plain;
};

// Looked up by exact key with a linear search, so the order of entries does not matter. The keys
// match the reason codes verdict_compute emits.
const ui_reason_entry ui_reasons[] = {
    {"media_repeatable", "Ranges that failed VERIFY again when retried: ",
     ". The drive cannot read its own surface there.",
     "A range failed VERIFY again when retried. The drive cannot read its own surface there."},
    {"selftest_failed", nullptr, nullptr, "The SMART self-test failed."},
    {"media_grew", "Reallocated, pending or offline uncorrectable sectors (SMART 5, 197, 198) grew by ",
     " during the test.",
     "Reallocated, pending or offline uncorrectable sectors (SMART 5, 197, 198) grew during the test."},
    {"link_read_only", "Ranges where READ over the link failed and VERIFY inside the drive passed: ", ".",
     "READ over the link failed where VERIFY of the same range inside the drive passed."},
    {"crc_grew", "Interface CRC errors (SMART 199, ICRC) grew by ",
     " during the test: data was damaged between the controller and the drive.",
     "Interface CRC errors (SMART 199, ICRC) grew during the test: data was damaged between the "
     "controller and the drive."},
    {"phy_errors", "SATA PHY error counters grew by ", " during the test.",
     "SATA PHY error counters grew during the test."},
    {"ering_bus", "Bus errors in the kernel error ring for this port: ", ".",
     "The kernel error ring for this port recorded bus errors."},
    {"speed_drop", nullptr, nullptr, "The SATA link speed dropped during the test."},
    {"dmesg_link", "Kernel log lines with link errors for this port during the test: ", ".",
     "The kernel log shows link errors for this port during the test."},
    {"shared_path", nullptr, nullptr,
     "Other disks on the same controller show CRC or PHY errors in the same window. The shared path "
     "(backplane or HBA) is suspect."},
    {"dropped_off", nullptr, nullptr,
     "The disk dropped off the bus during the test. Only a test in another slot tells the disk from "
     "the slot."},
    {"timeouts_only", "Commands that timed out with no CRC or medium error to explain them: ", ".",
     "Commands timed out with no CRC or medium error to explain them."},
    {"thermal_stop", "The disk stayed at its temperature limit for 20 minutes, so the map ended after ",
     " cells. Cool it down and test again.",
     "The disk stayed at its temperature limit for 20 minutes, so the map ended early. Cool it down "
     "and test again."},
    {"verify_unsupported", nullptr, nullptr,
     "The drive or its bridge rejects VERIFY, so the map was read over the link. This map cannot tell "
     "the drive from the link."},
    {"media_unconfirmed", "Medium errors that did not repeat when retried and moved no SMART counter: ", ".",
     "Medium errors did not repeat when retried and moved no SMART counter."},
    {"nvme_no_link_analysis", nullptr, nullptr, "NVMe has no SATA link counters, so the link was not analysed."},
    {"history_realloc", "Reallocated, pending or offline uncorrectable sectors before the test: ",
     ". None were added during it.",
     "Reallocated, pending or offline uncorrectable sectors were there before the test and did not grow."},
    {"clean", nullptr, nullptr, "No media or link errors in the test window."},
};

}  // namespace

// Only a may be null; b is passed straight to strcmp.
bool ui_streq(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

void ui_fmt_append(char* buf, size_t size, size_t* off, const char* fmt, ...) {
  if (size == 0) return;
  // An offset already at or past the end is pulled back to size - 1, so vsnprintf always gets at
  // least one byte for the terminating NUL.
  if (*off >= size) *off = size - 1;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + *off, size - *off, fmt, ap);
  va_end(ap);
  // On an encoding error the piece is dropped and the text ends at the old offset.
  if (n < 0) {
    buf[*off] = '\0';
    return;
  }
  // A piece that did not fit leaves the offset at the cut, never past it.
  size_t room = size - 1 - *off;
  *off += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

void ui_fmt_size(uint64_t bytes, char* buf, size_t size) {
  if (size == 0) return;
  double v = static_cast<double>(bytes);
  // Values below 1000 print as whole bytes with no decimal.
  if (v < 1000.0) {
    std::snprintf(buf, size, "%.0f %s", v, ui_size_units[0]);
    return;
  }
  int unit = 0;
  // Divides until the value is below 1000 or the unit is PB: 4e12 bytes takes four steps and gives
  // "4.0 TB", while 2^64 bytes stops at "18446.7 PB".
  while (v >= 1000.0 && unit < 5) {
    v /= 1000.0;
    ++unit;
  }
  std::snprintf(buf, size, "%.1f %s", v, ui_size_units[unit]);
}

void ui_fmt_thousands(int64_t value, char* buf, size_t size) {
  if (size == 0) return;
  // The magnitude in unsigned arithmetic, so the most negative value has one.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char tmp[32];  // 20 digits, 6 commas, sign, NUL
  size_t pos = sizeof tmp;
  tmp[--pos] = '\0';
  int digits = 0;
  // The digits are built right to left into tmp, with a comma before every fourth, seventh and
  // later digit: 1234567 gives "1,234,567". The do-while writes "0" for zero.
  do {
    if (digits > 0 && digits % 3 == 0) tmp[--pos] = ',';
    tmp[--pos] = static_cast<char>('0' + mag % 10);
    mag /= 10;
    ++digits;
  } while (mag != 0);
  if (value < 0) tmp[--pos] = '-';
  util_strlcpy(buf, size, tmp + pos);
}

void ui_fmt_rate(double mibs, char* buf, size_t size) {
  if (size == 0) return;
  // A NaN or infinite rate prints as "0.0 MB/s".
  if (!std::isfinite(mibs)) mibs = 0.0;
  // 1024 MiB/s and above is divided by 1024 (1536 gives "1.50 GB/s"); 100 to below 1024 is whole;
  // below 100 keeps one decimal.
  if (mibs >= 1024.0) {
    std::snprintf(buf, size, "%.2f GB/s", mibs / 1024.0);
  } else if (mibs >= 100.0) {
    std::snprintf(buf, size, "%.0f MB/s", mibs);
  } else {
    std::snprintf(buf, size, "%.1f MB/s", mibs);
  }
}

void ui_fmt_duration(int64_t seconds, char* buf, size_t size) {
  if (size == 0) return;
  // Hours are not split into days: 90061 s gives "25 h 01 min".
  long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
  if (s < 60) {
    std::snprintf(buf, size, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(buf, size, "%lld min %02lld s", s / 60, s % 60);
  } else {
    std::snprintf(buf, size, "%lld h %02lld min", s / 3600, (s / 60) % 60);
  }
}

const char* ui_phase_label(const char* phase, const char* method) {
  // A null or empty phase gives "", not the phase itself.
  if (phase == nullptr || phase[0] == '\0') return "";
  if (ui_streq(phase, "queued")) return "Waiting for the test of another disk";
  if (ui_streq(phase, "identify")) return "Identifying the disk";
  if (ui_streq(phase, "snapshot0")) return "Reading counters before the test";
  if (ui_streq(phase, "selftest")) return "SMART self-test";
  if (ui_streq(phase, "verify")) {
    // method matters only for "verify"; anything but "read", null included, gets the VERIFY label.
    return ui_streq(method, "read") ? "Surface map, READ" : "Surface map, VERIFY inside the drive";
  }
  if (ui_streq(phase, "read")) return "READ samples over the link";
  if (ui_streq(phase, "repeat")) return "Retrying failed ranges";
  if (ui_streq(phase, "snapshot1")) return "Reading counters after the test";
  if (ui_streq(phase, "verdict")) return "Computing the verdict";
  return phase;
}

const char* ui_status_label(const char* status) {
  if (ui_streq(status, "running")) return "Test running";
  if (ui_streq(status, "done")) return "Test finished";
  if (ui_streq(status, "stopped")) return "Aborted";
  if (ui_streq(status, "failed")) return "Test failed";
  if (ui_streq(status, "stale")) return "Probe gone (stale state)";
  // A null status also lands here.
  return "No test recorded";
}

const char* ui_verdict_label(const char* code) {
  if (ui_streq(code, "good")) return "DISK GOOD";
  if (ui_streq(code, "bad")) return "DISK BAD";
  if (ui_streq(code, "link")) return "LINK OR BACKPLANE";
  if (ui_streq(code, "inconclusive")) return "INCONCLUSIVE";
  // A null code gives "".
  return code != nullptr ? code : "";
}

int ui_verdict_color(const char* code) {
  // "inconclusive" and unknown codes keep the plain text slot; the result is the palette colour
  // from ui_color, not the slot.
  int slot = UI_TEXT;
  if (ui_streq(code, "good")) {
    slot = UI_GOOD;
  } else if (ui_streq(code, "bad")) {
    slot = UI_BAD;
  } else if (ui_streq(code, "link")) {
    slot = UI_WARN;
  }
  return ui_color(slot);
}

// out must hold k_ui_reason_text_size bytes. When has_n is set but the entry has no count form, as
// with "speed_drop", the plain sentence is used. A null key becomes "", which matches no entry, so
// "" is copied.
void verdict_reason_text(const char* key, int64_t n, int has_n, char* out) {
  if (key == nullptr) key = "";
  for (const ui_reason_entry& r : ui_reasons) {
    if (std::strcmp(r.key, key) != 0) continue;
    if (has_n != 0 && r.count_pre != nullptr) {
      std::snprintf(out, k_ui_reason_text_size, "%s%lld%s", r.count_pre, static_cast<long long>(n), r.count_post);
    } else {
      util_strlcpy(out, k_ui_reason_text_size, r.plain);
    }
    return;
  }
  util_strlcpy(out, k_ui_reason_text_size, key);
}
