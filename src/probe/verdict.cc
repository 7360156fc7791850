/*
 * Turns what a surface test saw into one verdict word and its reasons. verdict_compute clears the
 * output and calls derive, which folds the many counters into four figures. decide then tries the
 * verdict cases in a fixed order and returns at the first that applies: a failed self-test, media
 * growth or confirmed media ranges, a lost disk, an unfinished or heat-stopped map, unconfirmed
 * 'B' cells, link evidence, then clean or inconclusive. verdict_compute then appends the reasons
 * that can go with any verdict. Every reason passes through add_reason, which keeps each code once
 * and stops at the array's capacity.
 */
#include "probe/verdict.h"

#include <cstdlib>
#include <cstring>

#include "core/util.h"

namespace {

// Clamps a growth at 0, so a counter that fell (for example -3) adds nothing instead of cancelling
// another counter's growth.
int64_t max0(int64_t x) { return x > 0 ? x : 0; }

// Codes are compared by text, so a code already listed keeps its first count: adding "media_grew"
// 5 and then "media_grew" 9 leaves 5. Once k_verdict_max_reasons entries exist, later reasons are
// dropped without any signal.
void add_reason(verdict_out* out, const char* code, int64_t n) {
  for (int i = 0; i < out->reason_count; ++i) {
    if (std::strcmp(out->reasons[i].code, code) == 0) return;
  }
  if (out->reason_count >= k_verdict_max_reasons) return;
  out->reasons[out->reason_count++] = {code, n};
}

// The figures the rules are stated in.
struct derived {
  int64_t grew;      // media counters that grew during the test
  int64_t unconf;    // media evidence that the test could not confirm
  int64_t timeouts;  // 'E' cells, plus one for a grown command time-out count
  int64_t hist;      // reallocations that existed before and did not grow
};

derived derive(const verdict_input& in) {
  derived d{};
  // Saturating sum of the positive growths of SMART 5, 197, 198 and the NVMe media counter.
  d.grew = util_sat_add(util_sat_add(max0(in.d5), max0(in.d197)),
                        util_sat_add(max0(in.d198), max0(in.d_nvme_media)));
  // The growth figures are clamped at 0; the range, kernel-log and error-ring counts are added as
  // they are.
  d.unconf = util_sat_add(util_sat_add(max0(in.unc_new), in.media_unconfirmed),
                          util_sat_add(util_sat_add(max0(in.d187), in.dmesg_media), in.ering_media));
  // SMART 188 adds one however far it grew: 4 'E' cells and a growth of 7 give 5.
  d.timeouts = static_cast<int64_t>(in.cells_e) + (in.d188 >= 1 ? 1 : 0);
  // A before-value counts only when its counter did not grow; a counter that grew is already in
  // grew. With d5 = 0, hist_a5 = 8 and d197 = 2, the 8 is counted and hist_a197 is not.
  if (in.d5 <= 0) d.hist = util_sat_add(d.hist, in.hist_a5);
  if (in.d197 <= 0) d.hist = util_sat_add(d.hist, in.hist_a197);
  if (in.d198 <= 0) d.hist = util_sat_add(d.hist, in.hist_a198);
  if (in.d_nvme_media <= 0) d.hist = util_sat_add(d.hist, in.hist_nvme_media);
  return d;
}

// Returns the number of link reasons that held, and 0 when link checking is off.
int link_reasons_if_checked(verdict_out* out, const verdict_input& in) {
  return in.link_check ? verdict_add_link_reasons(out, &in) : 0;
}

// The reasons that follow the media ones under a "bad" verdict: link reasons first, then
// dropped_off, then thermal_stop.
void bad_tail(verdict_out* out, const verdict_input& in) {
  link_reasons_if_checked(out, in);
  if (in.lost) add_reason(out, "dropped_off", 1);
  if (in.thermal_stop) add_reason(out, "thermal_stop", in.cells_done);
}

void media_reasons(verdict_out* out, const verdict_input& in, const derived& d) {
  if (in.media_confirmed >= 1) add_reason(out, "media_repeatable", in.media_confirmed);
  if (d.grew >= 1) add_reason(out, "media_grew", d.grew);
}

// Each branch sets the code and returns, so a later case never overrides an earlier one. A failed
// self-test gives "bad" even when there is no media evidence.
void decide(const verdict_input& in, const derived& d, verdict_out* out) {
  if (in.selftest_status && std::strcmp(in.selftest_status, "failed") == 0) {
    out->code = "bad";
    add_reason(out, "selftest_failed", 1);
    media_reasons(out, in, d);
    bad_tail(out, in);
    return;
  }
  if (in.media_confirmed >= 1 || d.grew >= 1) {
    out->code = "bad";
    media_reasons(out, in, d);
    bad_tail(out, in);
    return;
  }
  if (in.lost) {
    out->code = "inconclusive";
    add_reason(out, "dropped_off", 1);
    if (in.thermal_stop) add_reason(out, "thermal_stop", in.cells_done);
    link_reasons_if_checked(out, in);
    return;
  }
  // An unfinished map, or one that read no cell at all (a disk too small for
  // a map, or a size of 0 from sysfs), cannot vouch for the disk. Nor can a
  // test that the heat ended: after a whole map it still skipped the READ
  // samples, the repeats and the self-test.
  if (in.cells_done < in.cells || in.cells_done <= 0 || in.thermal_stop) {
    // In this branch unconfirmed media outranks timeouts, and timeouts_only is given only when no
    // link reason held.
    out->code = "inconclusive";
    if (in.thermal_stop) add_reason(out, "thermal_stop", in.cells_done);
    const int k = link_reasons_if_checked(out, in);
    if (d.unconf >= 1) {
      add_reason(out, "media_unconfirmed", d.unconf);
    } else if (k == 0 && d.timeouts >= 1) {
      add_reason(out, "timeouts_only", d.timeouts);
    }
    return;
  }
  if (in.cells_b >= 1) {
    out->code = "inconclusive";
    // When derive found no unconfirmed media, the 'B' cell count becomes the reason's count: 3 'B'
    // cells and unconf 0 give media_unconfirmed 3.
    add_reason(out, "media_unconfirmed", d.unconf >= 1 ? d.unconf : in.cells_b);
    link_reasons_if_checked(out, in);
    return;
  }
  if (in.link_check) {
    // The link reasons are first counted into a throwaway output, so nothing reaches out unless at
    // least one holds; they are then added for real.
    verdict_out scratch{};
    if (verdict_add_link_reasons(&scratch, &in) >= 1) {
      out->code = "link";
      verdict_add_link_reasons(out, &in);
      if (d.unconf >= 1) add_reason(out, "media_unconfirmed", d.unconf);
      return;
    }
  }
  // With no unconfirmed media and no timeouts, "good" needs no 'L' cell. An 'L' cell with no link
  // reason leaves "inconclusive" with no reason of its own.
  if (d.unconf == 0 && d.timeouts == 0) {
    if (in.cells_l == 0) {
      out->code = "good";
      add_reason(out, "clean", 0);
    } else {
      out->code = "inconclusive";
    }
    return;
  }
  out->code = "inconclusive";
  if (d.unconf >= 1) {
    add_reason(out, "media_unconfirmed", d.unconf);
  } else if (d.timeouts >= 1) {
    add_reason(out, "timeouts_only", d.timeouts);
  }
}

}  // namespace

// held counts every condition that is true, even one that add_reason skipped as a duplicate or for
// lack of room.
int verdict_add_link_reasons(verdict_out* out, const verdict_input* in) {
  int held = 0;
  auto hold = [&](bool cond, const char* code, int64_t n) {
    if (!cond) return;
    ++held;
    add_reason(out, code, n);
  };

  // The CRC figure is the largest of four sources, not their sum: SMART 199 +2, PHY CRC +5 and
  // ICRC 1 give crc_grew 5.
  int64_t crc = in->d199;
  if (in->phy_crc > crc) crc = in->phy_crc;
  if (in->icrc_new > crc) crc = in->icrc_new;
  if (in->link_verify > crc) crc = in->link_verify;

  hold(in->link_read >= 1, "link_read_only", in->link_read);
  hold(crc >= 1, "crc_grew", crc);
  hold(in->phy_other >= 1, "phy_errors", in->phy_other);
  hold(in->ering_bus >= 1, "ering_bus", in->ering_bus);
  hold(in->speed_drop != 0, "speed_drop", 1);
  hold(in->dmesg_link >= 1, "dmesg_link", in->dmesg_link);
  return held;
}

// The reasons added after decide go with every verdict and come after its own reasons, so on a
// full list they are the ones dropped.
void verdict_compute(const verdict_input* in, verdict_out* out) {
  *out = verdict_out{};
  const derived d = derive(*in);
  decide(*in, d, out);

  if (in->shared_peers >= 1) add_reason(out, "shared_path", in->shared_peers);
  if (in->verify_unsupported) add_reason(out, "verify_unsupported", 1);
  if (in->is_nvme) add_reason(out, "nvme_no_link_analysis", 0);
  if (d.hist >= 1) add_reason(out, "history_realloc", d.hist);
}

// Only a leading digit is accepted, so " 6", "-1" and ".5" all give 0.0; strtod then stops at the
// first character that is not part of the number.
double util_strtod_digit(const char* text) {
  if (!text || text[0] < '0' || text[0] > '9') return 0.0;
  return std::strtod(text, nullptr);
}
