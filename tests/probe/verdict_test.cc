/*
 * Tests verdict_compute, which turns the evidence gathered by a probe into a code and an ordered
 * list of code:count reasons. The evidence includes map cell counts, SMART attribute growth,
 * self-test status, link and dmesg counters, a thermal stop and a lost disk; the code is good,
 * bad, link or inconclusive. Each case copies a clean SATA or NVMe input and changes a few fields
 * through `with`. Reasons are compared as one joined string, so both their order and their counts
 * are checked. The helper verdict_add_link_reasons and the number parser util_strtod_digit are
 * tested at the end.
 */
#include "probe/verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

// A SATA disk whose map finished without any finding.
verdict_input clean_sata() {
  // Value-initialising zeroes every field, so a case differs from a clean disk only in what it
  // sets; here the whole 4096-cell map is done.
  verdict_input in{};
  in.link_check = 1;
  in.cells = 4096;
  in.cells_done = 4096;
  in.selftest_status = "passed";
  return in;
}

verdict_input clean_nvme() {
  verdict_input in = clean_sata();
  in.is_nvme = 1;
  // NVMe inputs have link checking off, which is why their reason lists end with
  // nvme_no_link_analysis.
  in.link_check = 0;
  return in;
}

// "code:n,code:n" of the listed reasons.
std::string reasons(const verdict_out& out) {
  // Gives "" when there are no reasons, as the cases with an empty expected list need.
  std::string s;
  for (int i = 0; i < out.reason_count; ++i) {
    if (i) s += ",";
    s += out.reasons[i].code;
    s += ":" + std::to_string(out.reasons[i].n);
  }
  return s;
}

struct verdict_case {
  const char* name;
  std::function<verdict_input()> input;
  const char* code;
  const char* reasons;
};

// The input is taken by value, so a change stays in the copy a case returns and never reaches the
// clean base.
verdict_input with(verdict_input in, const std::function<void(verdict_input&)>& change) {
  change(in);
  return in;
}

template <size_t N>
void expect_verdicts(const verdict_case (&cases)[N]) {
  for (const auto& c : cases) {
    // Each case builds its input only when it runs, and its name tags any failed expectation.
    const verdict_input in = c.input();
    verdict_out out;
    verdict_compute(&in, &out);
    EXPECT_STREQ(out.code, c.code) << c.name;
    EXPECT_EQ(reasons(out), c.reasons) << c.name;
  }
}

TEST(Verdict, RulesAndTheirReasons) {
  // Bad reasons keep a fixed order: selftest_failed, media_repeatable, media_grew, crc_grew.
  // Growth of d5, d197, d198 and d_nvme_media is summed with negatives dropped: -4 is ignored and
  // 2+3+1 gives 6. A thermal stop is counted in cells done, and timeouts_only in E cells plus one
  // for any d188.
  const verdict_case cases[] = {
      {"clean disk", clean_sata, "good", "clean:0"},
      {"self-test failed on a clean disk",
       [] { return with(clean_sata(), [](auto& i) { i.selftest_status = "failed"; }); }, "bad", "selftest_failed:1"},
      {"self-test failed with confirmed and grown media",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.selftest_status = "failed";
           i.media_confirmed = 2;
           i.d5 = 3;
           i.d199 = 4;
         });
       },
       "bad", "selftest_failed:1,media_repeatable:2,media_grew:3,crc_grew:4"},
      {"attribute 197 grew by one", [] { return with(clean_sata(), [](auto& i) { i.d197 = 1; }); }, "bad",
       "media_grew:1"},
      {"growths summed, negatives ignored",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.d5 = -4;
           i.d197 = 2;
           i.d198 = 3;
           i.d_nvme_media = 1;
           i.hist_a5 = 9;
         });
       },
       "bad", "media_grew:6,history_realloc:9"},
      {"vanished with confirmed media",
       [] {
         // Losing a disk with confirmed media stays bad, with dropped_off after the media reason;
         // without media it is inconclusive.
         return with(clean_sata(), [](auto& i) {
           i.lost = 1;
           i.media_confirmed = 1;
           i.cells_done = 100;
         });
       },
       "bad", "media_repeatable:1,dropped_off:1"},
      {"bad tail lists thermal stop with cells done",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.d5 = 1;
           i.thermal_stop = 1;
           i.cells_done = 1200;
         });
       },
       "bad", "media_grew:1,thermal_stop:1200"},
      {"vanished without media",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.lost = 1;
           i.cells_done = 10;
           i.dmesg_link = 2;
         });
       },
       "inconclusive", "dropped_off:1,dmesg_link:2"},
      {"thermal stop at cell 1200",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.thermal_stop = 1;
           i.cells_done = 1200;
         });
       },
       "inconclusive", "thermal_stop:1200"},
      {"thermal stop with 3 E cells",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.thermal_stop = 1;
           i.cells_done = 1200;
           i.cells_e = 3;
         });
       },
       "inconclusive", "thermal_stop:1200,timeouts_only:3"},
      {"unfinished map with a link reason drops timeouts_only",
       [] {
         // On an unfinished map a link reason pushes timeouts_only out. Likewise unc_new 2 plus
         // d187 1 gives media_unconfirmed:3, and the 3 E cells are not listed.
         return with(clean_sata(), [](auto& i) {
           i.cells_done = 50;
           i.cells_e = 3;
           i.ering_bus = 1;
         });
       },
       "inconclusive", "ering_bus:1"},
      {"unfinished map with unconfirmed media",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.cells_done = 50;
           i.cells_e = 3;
           i.unc_new = 2;
           i.d187 = 1;
         });
       },
       "inconclusive", "media_unconfirmed:3"},
      {"two B cells from unconfirmed ranges",
       [] {
         return with(clean_sata(), [](auto& i) {
           i.cells_b = 2;
           i.media_unconfirmed = 2;
         });
       },
       "inconclusive", "media_unconfirmed:2"},
      {"two B cells without any range listed", [] { return with(clean_sata(), [](auto& i) { i.cells_b = 2; }); },
       "inconclusive", "media_unconfirmed:2"},
      {"B cells with other media evidence and a link reason",
       [] {
         // Other media evidence sets the unconfirmed count: it shows dmesg_media's 5, not the 2 B
         // cells.
         return with(clean_sata(), [](auto& i) {
           i.cells_b = 2;
           i.dmesg_media = 5;
           i.speed_drop = 1;
         });
       },
       "inconclusive", "media_unconfirmed:5,speed_drop:1"},
      {"attribute 199 grew by 5", [] { return with(clean_sata(), [](auto& i) { i.d199 = 5; }); }, "link",
       "crc_grew:5"},
      {"every link reason, in order, with unconfirmed media",
       [] {
         // The list follows the field order shown, not the order they are set. crc_grew shows 7
         // from the CRC counters 2, 7 and 3, not their sum. phy_errors carries phy_other's 5, and
         // link_verify's 4 is not listed.
         return with(clean_sata(), [](auto& i) {
           i.link_read = 1;
           i.d199 = 2;
           i.phy_crc = 7;
           i.icrc_new = 3;
           i.link_verify = 4;
           i.phy_other = 5;
           i.ering_bus = 6;
           i.speed_drop = 1;
           i.dmesg_link = 8;
           i.ering_media = 1;
         });
       },
       "link",
       "link_read_only:1,crc_grew:7,phy_errors:5,ering_bus:6,speed_drop:1,dmesg_link:8,media_unconfirmed:1"},
      {"NVMe clean", clean_nvme, "good", "clean:0,nvme_no_link_analysis:0"},
      {"NVMe ignores link counters",
       [] { return with(clean_nvme(), [](auto& i) { i.d199 = 5; i.dmesg_link = 3; }); }, "good",
       "clean:0,nvme_no_link_analysis:0"},
      {"one L cell without a link reason", [] { return with(clean_sata(), [](auto& i) { i.cells_l = 1; }); },
       "inconclusive", ""},
      {"d188 of one on a finished map", [] { return with(clean_sata(), [](auto& i) { i.d188 = 1; }); },
       "inconclusive", "timeouts_only:1"},
      {"E cells and d188", [] { return with(clean_sata(), [](auto& i) { i.cells_e = 2; i.d188 = 9; }); },
       "inconclusive", "timeouts_only:3"},
      {"unconfirmed media on a finished map",
       [] { return with(clean_sata(), [](auto& i) { i.ering_media = 2; i.cells_e = 1; }); }, "inconclusive",
       "media_unconfirmed:2"},
      {"clean with old reallocations", [] { return with(clean_sata(), [](auto& i) { i.hist_a5 = 8; }); }, "good",
       "clean:0,history_realloc:8"},
      {"the whole tail on a good disk",
       [] {
         return with(clean_nvme(), [](auto& i) {
           i.shared_peers = 2;
           i.verify_unsupported = 1;
           i.hist_a197 = 1;
           i.hist_a198 = 2;
           i.hist_nvme_media = 3;
         });
       },
       "good", "clean:0,shared_path:2,verify_unsupported:1,nvme_no_link_analysis:0,history_realloc:6"},
      {"grown attributes leave history out",
       [] {
         // Growth of attribute 5 drops its own history count of 8, while attribute 198's 4 is
         // still listed.
         return with(clean_sata(), [](auto& i) {
           i.hist_a5 = 8;
           i.d5 = 1;
           i.hist_a198 = 4;
         });
       },
       "bad", "media_grew:1,history_realloc:4"},
  };
  expect_verdicts(cases);
}

// A test that read no cell has no evidence that the disk is sound: it is
// never "good" (and, through the error-flag command, never clears a flag).
// Nor does it count as "link" on counters alone.
TEST(Verdict, NoCellReadIsInconclusive) {
  // Media growth needs no cell read and still gives bad, while grown link counters alone only add
  // crc_grew to an inconclusive verdict.
  const verdict_case cases[] = {
      {"no map at all", [] { return with(clean_sata(), [](auto& i) { i.cells = 0; i.cells_done = 0; }); },
       "inconclusive", ""},
      {"NVMe without a map",
       [] { return with(clean_nvme(), [](auto& i) { i.cells = 0; i.cells_done = 0; }); }, "inconclusive",
       "nvme_no_link_analysis:0"},
      {"no map, link counters grew",
       [] { return with(clean_sata(), [](auto& i) { i.cells = 0; i.cells_done = 0; i.d199 = 3; }); },
       "inconclusive", "crc_grew:3"},
      {"no map, media grew", [] { return with(clean_sata(), [](auto& i) { i.cells = 0; i.cells_done = 0; i.d5 = 2; }); },
       "bad", "media_grew:2"},
      {"map that read nothing", [] { return with(clean_sata(), [](auto& i) { i.cells_done = 0; }); },
       "inconclusive", ""},
  };
  expect_verdicts(cases);
}

// A thermal stop after a whole map still skipped the READ samples, the
// repeats and the self-test: the verdict is at best "inconclusive" and names
// the stop, whatever else the map found.
TEST(Verdict, ThermalStopAfterTheMapIsNeverBetterThanInconclusive) {
  // The returned maker copies `change`, so it remains valid after hot returns; the inner lambda
  // uses `change` only during that call. Every case here also marks the self-test skipped.
  auto hot = [](const std::function<void(verdict_input&)>& change) {
    return [change] {
      return with(clean_sata(), [&](auto& i) {
        i.thermal_stop = 1;
        i.selftest_status = "skipped";
        change(i);
      });
    };
  };
  const verdict_case cases[] = {
      {"clean map", hot([](auto&) {}), "inconclusive", "thermal_stop:4096"},
      {"clean NVMe map",
       [] { return with(clean_nvme(), [](auto& i) { i.thermal_stop = 1; }); }, "inconclusive",
       "thermal_stop:4096,nvme_no_link_analysis:0"},
      {"E cells", hot([](auto& i) { i.cells_e = 2; }), "inconclusive", "thermal_stop:4096,timeouts_only:2"},
      {"L cell", hot([](auto& i) { i.cells_l = 1; }), "inconclusive", "thermal_stop:4096"},
      {"B cells from unconfirmed ranges", hot([](auto& i) { i.cells_b = 2; i.media_unconfirmed = 2; }),
       "inconclusive", "thermal_stop:4096,media_unconfirmed:2"},
      {"link counters grew", hot([](auto& i) { i.d199 = 5; }), "inconclusive", "thermal_stop:4096,crc_grew:5"},
      {"old reallocations", hot([](auto& i) { i.hist_a5 = 8; }), "inconclusive",
       "thermal_stop:4096,history_realloc:8"},
      {"vanished as well", hot([](auto& i) { i.lost = 1; i.cells_done = 4000; }), "inconclusive",
       "dropped_off:1,thermal_stop:4000"},
      // Medium evidence still makes it "bad"; the stop is listed there too.
      {"confirmed media", hot([](auto& i) { i.media_confirmed = 1; }), "bad",
       "media_repeatable:1,thermal_stop:4096"},
  };
  expect_verdicts(cases);
}

TEST(Verdict, OutputIsClearedFirst) {
  verdict_out out;
  // A stale count and code must be replaced: one reason remains and every later slot is null.
  out.reason_count = 20;
  out.code = "stale";
  const verdict_input in = clean_sata();
  verdict_compute(&in, &out);
  EXPECT_EQ(out.reason_count, 1);
  for (int i = 1; i < k_verdict_max_reasons; ++i) EXPECT_EQ(out.reasons[i].code, nullptr);
}

TEST(Verdict, HugeCountersSaturateInsteadOfOverflowing) {
  // Each value is one below the int64 maximum, so adding d5 and d197, or the two history counts,
  // would overflow; each sum is expected to stop at the maximum.
  const int64_t big = std::numeric_limits<int64_t>::max() - 1;
  verdict_input in = clean_sata();
  in.d5 = big;
  in.d197 = big;
  in.hist_a198 = big;
  in.hist_nvme_media = big;
  verdict_out out;
  verdict_compute(&in, &out);
  EXPECT_STREQ(out.code, "bad");
  EXPECT_EQ(reasons(out), "media_grew:" + std::to_string(std::numeric_limits<int64_t>::max()) +
                              ",history_realloc:" + std::to_string(std::numeric_limits<int64_t>::max()));
}

TEST(VerdictLinkReasons, CountsHeldReasonsEvenWhenNotAdded) {
  verdict_input in = clean_sata();
  in.link_read = 2;
  in.ering_bus = 1;
  verdict_out out{};
  // Two distinct link reasons are held, so the result is 2, not the sum of their counts, 2+1=3.
  EXPECT_EQ(verdict_add_link_reasons(&out, &in), 2);
  EXPECT_EQ(out.reason_count, 2);
  // Already listed: still counted, not repeated.
  EXPECT_EQ(verdict_add_link_reasons(&out, &in), 2);
  EXPECT_EQ(out.reason_count, 2);

  // A full list keeps its 24 and drops the rest silently.
  verdict_out full{};
  full.reason_count = k_verdict_max_reasons;
  // Every slot holds a placeholder, so any added reason would have to push one out.
  for (auto& r : full.reasons) r = {"other", 0};
  EXPECT_EQ(verdict_add_link_reasons(&full, &in), 2);
  EXPECT_EQ(full.reason_count, k_verdict_max_reasons);
  EXPECT_STREQ(full.reasons[k_verdict_max_reasons - 1].code, "other");
}

TEST(UtilStrtodDigit, OnlyTextStartingWithADigit) {
  // Only text whose first character is a digit is parsed, and trailing text after the number is
  // ignored. A sign, a leading space, '<', empty text and null all give 0.
  EXPECT_DOUBLE_EQ(util_strtod_digit("6.0 Gbps"), 6.0);
  EXPECT_DOUBLE_EQ(util_strtod_digit("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(util_strtod_digit("<unknown>"), 0.0);
  EXPECT_DOUBLE_EQ(util_strtod_digit("-3"), 0.0);
  EXPECT_DOUBLE_EQ(util_strtod_digit(" 3"), 0.0);
  EXPECT_DOUBLE_EQ(util_strtod_digit(""), 0.0);
  EXPECT_DOUBLE_EQ(util_strtod_digit(nullptr), 0.0);
}

}  // namespace
