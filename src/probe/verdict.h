// The surface test's answer: one verdict word ("good", "bad", "link",
// "inconclusive") with the reasons behind it, each a fixed code word and a
// count. Medium evidence outranks link evidence, which outranks the lack of
// evidence; a test that read nothing, or that the heat cut short, is never
// "good".
#pragma once

#include <cstdint>

// What the test saw. Growths are the after-snapshot value minus the before
// one (0 unless both exist).
struct verdict_input {
  int is_nvme;
  int link_check;  // look for link reasons (every disk that is not NVMe)
  int lost;        // the disk vanished during the test
  int cells, cells_done;
  int cells_b, cells_l, cells_e;  // cells whose final code is 'B', 'L', 'E'
  int verify_unsupported;         // the map fell back from VERIFY to READ
  const char* selftest_status;    // self-test status word, or null
  int media_confirmed, media_unconfirmed;  // bad ranges of media cause
  int link_read, link_verify;              // bad ranges of link cause, by who saw them
  int64_t d5, d187, d188, d197, d198, d199;  // SMART attribute growths
  int64_t phy_crc, phy_other;                // SATA PHY counter growths
  int64_t icrc_new, unc_new;                 // new ATA error-log entries
  int64_t ering_bus, ering_media;            // kernel ATA error-ring counts
  int speed_drop;                            // SATA link speed fell
  int64_t dmesg_link, dmesg_media;           // kernel-log lines about this disk
  int shared_peers;                          // peers on the same path whose link counters rose
  int64_t hist_a5, hist_a197, hist_a198, hist_nvme_media;  // before-snapshot values
  int64_t d_nvme_media;
  int thermal_stop;  // the thermal guard ended the test's I/O (in the map or after it)
};

struct verdict_reason {
  const char* code;  // static text
  int64_t n;
};

inline constexpr int k_verdict_max_reasons = 24;

struct verdict_out {
  const char* code;  // static verdict word
  int reason_count;
  verdict_reason reasons[k_verdict_max_reasons];
};

// Clears *out and fills in the verdict and its reasons (in the order they
// were added, each code at most once, at most 24).
void verdict_compute(const verdict_input* in, verdict_out* out);

// Adds the link reasons that hold, in their fixed order; returns how many
// held, including any that were already listed or did not fit.
int verdict_add_link_reasons(verdict_out* out, const verdict_input* in);

// 0.0 when text is null or does not start with a decimal digit, else the
// number at its start ("6.0 Gbps" gives 6.0).
double util_strtod_digit(const char* text);
