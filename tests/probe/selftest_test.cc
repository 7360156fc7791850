/*
 * Tests the self-test code in two parts: the readers, which turn smartctl JSON for ATA, NVMe or
 * SCSI into found, running, remaining and result values, and the phase run through
 * probe_selftest_run_env. The phase gets a probe_selftest_env of fakes. fake_run logs each
 * argument list in g_calls, costs g_run_ms of fake time and replies from g_answers by the first
 * argument. fake_sleep advances g_now and raises probe_stop_flag once g_stop_at is passed.
 * fake_save copies status and remaining into g_saves. SetUp resets all of these and g_probe to an
 * ATA drive with SMART and status "skipped", so each test only scripts answers and checks calls,
 * saves and the final status.
 */
#include "probe/selftest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/sbuf.h"
#include "probe/probe_state.h"

namespace {

// --- readers ---

struct reader_case {
  const char* text;
  int found, running, remaining, result;
};

using reader_fn = int (*)(const char*, size_t, int*, int*, int*);

template <size_t N>
void expect_reader(reader_fn fn, const reader_case (&cases)[N]) {
  for (const auto& c : cases) {
    // Every output starts at 9, so each row also proves the reader writes all three, even when it
    // finds nothing (0, 0, -1).
    int run = 9, rem = 9, res = 9;
    EXPECT_EQ(fn(c.text, std::strlen(c.text), &run, &rem, &res), c.found) << c.text;
    EXPECT_EQ(run, c.running) << c.text;
    EXPECT_EQ(rem, c.remaining) << c.text;
    EXPECT_EQ(res, c.result) << c.text;
  }
}

std::string ata_status(int value) {
  return "{\"ata_smart_data\":{\"self_test\":{\"status\":{\"value\":" + std::to_string(value) + "}}}}";
}

TEST(SelftestReaders, Ata) {
  // By these rows, 0xF7 reads as running with 70 left, so the low four bits give tens of percent
  // remaining. 0x00 gives 0, 0x21 and 0x1F give 2, 0x73 and 0xE0 give 1. Values outside a byte
  // (0x1F7, -1) count as not found.
  const std::string running = ata_status(0xF7), passed = ata_status(0x00), aborted = ata_status(0x21),
                    interrupted = ata_status(0x1F), failed = ata_status(0x73), failed14 = ata_status(0xE0),
                    too_big = ata_status(0x1F7), negative = ata_status(-1);
  const reader_case cases[] = {
      {running.c_str(), 1, 1, 70, -1},
      {passed.c_str(), 1, 0, 0, 0},
      {aborted.c_str(), 1, 0, 0, 2},
      {interrupted.c_str(), 1, 0, 0, 2},
      {failed.c_str(), 1, 0, 0, 1},
      {failed14.c_str(), 1, 0, 0, 1},
      {too_big.c_str(), 0, 0, 0, -1},
      {negative.c_str(), 0, 0, 0, -1},
      {"{\"ata_smart_data\":{}}", 0, 0, 0, -1},
      {"[1,2]", 0, 0, 0, -1},
      {"not json", 0, 0, 0, -1},
      {"", 0, 0, 0, -1},
  };
  expect_reader(smart_selftest_status_ata, cases);
  int run = 9, rem = 9, res = 9;
  // A null buffer of length zero is not found and leaves the result at -1.
  EXPECT_EQ(smart_selftest_status_ata(nullptr, 0, &run, &rem, &res), 0);
  EXPECT_EQ(res, -1);
}

TEST(SelftestReaders, Nvme) {
  struct nvme_case {
    const char* text;
    int found, running, remaining, result, lba_known;
    int64_t lba;
  };
  // Operation 1 means running, and remaining is 100 minus the completion percent (30 gives 70), or
  // 0 when the percent is missing. When idle, only the first table entry decides: result 6 gives 1
  // with its lba, 2 gives 2, 0 gives 0. An empty table or an entry without a result gives -1.
  const nvme_case cases[] = {
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":1},
          "current_self_test_completion_percent":30}})",
       1, 1, 70, -1, 0, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":1}}})", 1, 1, 0, -1, 0, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},
          "table":[{"self_test_result":{"value":6},"lba":777},{"self_test_result":{"value":0}}]}})",
       1, 0, 0, 1, 1, 777},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},
          "table":[{"self_test_result":{"value":0}}]}})",
       1, 0, 0, 0, 0, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},
          "table":[{"self_test_result":{"value":2},"lba":5}]}})",
       1, 0, 0, 2, 1, 5},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},"table":[]}})", 1, 0, 0, -1, 0, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0}}})", 1, 0, 0, -1, 0, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},"table":[{"lba":3}]}})", 1, 0, 0, -1,
       0, 0},
      {R"({"nvme_self_test_log":{}})", 0, 0, 0, -1, 0, 0},
      {"7", 0, 0, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    int run = 9, rem = 9, res = 9, known = 9;
    // lba is compared only when reported known, because the reader may leave it untouched
    // otherwise.
    int64_t lba = 0;
    EXPECT_EQ(smart_selftest_status_nvme(c.text, std::strlen(c.text), &run, &rem, &res, &known, &lba), c.found)
        << c.text;
    EXPECT_EQ(run, c.running) << c.text;
    EXPECT_EQ(rem, c.remaining) << c.text;
    EXPECT_EQ(res, c.result) << c.text;
    EXPECT_EQ(known, c.lba_known) << c.text;
    if (c.lba_known) {
      EXPECT_EQ(lba, c.lba) << c.text;
    }
  }
}

TEST(SelftestReaders, Scsi) {
  // SCSI value 15 means running, with remaining 0 since no percentage is read. 1 and 2 give 2, 3
  // gives 1.
  const reader_case cases[] = {
      {R"({"scsi_self_test_0":{"result":{"value":15}}})", 1, 1, 0, -1},
      {R"({"scsi_self_test_0":{"result":{"value":0}}})", 1, 0, 0, 0},
      {R"({"scsi_self_test_0":{"result":{"value":1}}})", 1, 0, 0, 2},
      {R"({"scsi_self_test_0":{"result":{"value":2}}})", 1, 0, 0, 2},
      {R"({"scsi_self_test_0":{"result":{"value":3}}})", 1, 0, 0, 1},
      {R"({"scsi_self_test_0":{}})", 0, 0, 0, -1},
  };
  expect_reader(smart_selftest_status_scsi, cases);
}

// --- the phase, driven by a scripted smartctl and a fake clock ---

struct answer {
  // rc is the fake exit status. -1 stands for a run killed by its time-out.
  int rc;
  std::string text;
};

// What the fake smartctl answers, by the first word of its argument list
// ("-t", "-c", "-l", "-X"); the last answer of a list repeats.
std::map<std::string, std::deque<answer>> g_answers;
std::vector<std::string> g_calls;
double g_now = 1000.0;
double g_stop_at = -1;  // fake time at which a stop request arrives
int g_run_ms = 700;     // how long each smartctl run takes
struct saved {
  std::string status;
  int remaining;
};
std::vector<saved> g_saves;

// The int argument is ignored. sb_free empties out first, so it holds only this answer. With no
// script for a command, the run succeeds with empty output.
int fake_run(const char* const* args, sbuf* out, int) {
  std::string joined;
  for (int i = 0; args[i] != nullptr; ++i) joined += (i ? " " : "") + std::string(args[i]);
  g_calls.push_back(joined);
  // Each run costs g_run_ms of fake time, which the timing bounds in the tests below add in.
  g_now += g_run_ms;
  sb_free(out);
  auto& q = g_answers[args[0]];
  if (q.empty()) return 0;
  answer a = q.front();
  // Popping only while more than one answer is queued makes the last answer repeat for every later
  // call.
  if (q.size() > 1) q.pop_front();
  sb_append(out, a.text.c_str());
  return a.rc;
}

void fake_sleep(double ms) {
  g_now += ms;
  // A stop becomes visible only at the end of a sleep, so how finely the phase slices its waits
  // decides how soon a stop is seen.
  if (g_stop_at >= 0 && g_now >= g_stop_at) probe_stop_flag = 1;
}

double fake_now() { return g_now; }

void fake_save() { g_saves.push_back({g_probe.selftest.status, g_probe.selftest.remaining}); }

// Positional aggregate initialisation: the fakes must stay in the order of probe_selftest_env's
// members.
const probe_selftest_env k_env = {fake_run, fake_sleep, fake_now, fake_save};

std::string start_ok(int exit_status = 0) {
  return "{\"smartctl\":{\"exit_status\":" + std::to_string(exit_status) + "}}";
}

// Status 115 is 0x73, which the ATA reader treats as failed, and the log's table entry carries the
// lba the phase should keep.
std::string ata_log_failed_at(int64_t lba) {
  return R"({"ata_smart_data":{"self_test":{"status":{"value":115}}},
    "ata_smart_self_test_log":{"standard":{"table":[{"type":{"string":"Short offline"},
    "status":{"value":115,"string":"Completed: read failure","passed":false},"lifetime_hours":9,
    "lba":)" + std::to_string(lba) +
         "}]}}}";
}

class SelftestPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
    g_answers.clear();
    g_calls.clear();
    g_saves.clear();
    g_now = 1000.0;
    g_stop_at = -1;
    g_run_ms = 700;
    g_probe.smart_ok = 1;
    std::strcpy(g_probe.kind, "ata");
    // The phase's first save shows this status, as the "skipped:0" that begins the progress test.
    std::strcpy(g_probe.selftest.status, "skipped");
  }
  void TearDown() override {
    probe_stop_flag = 0;
    probe_state_reset(&g_probe);
  }

  static std::string status() { return g_probe.selftest.status; }
  static int count_calls(const std::string& head) {
    int n = 0;
    // rfind(head, 0) tests only for a prefix, so "-X" counts "-X -j" as well.
    for (const auto& c : g_calls) n += c.rfind(head, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(SelftestPhase, WithoutSmartIsUnsupportedWithoutRunningAnything) {
  g_probe.smart_ok = 0;
  probe_selftest_run_env(k_env);
  EXPECT_STREQ(g_probe.phase, "selftest");
  EXPECT_EQ(status(), "unsupported");
  EXPECT_TRUE(g_calls.empty());
  // Even with nothing run, the phase saves at least once, so the state file shows the unsupported
  // result.
  ASSERT_FALSE(g_saves.empty());
}

TEST_F(SelftestPhase, AtaRunsToPassedShowingProgress) {
  g_answers["-t"] = {{0, start_ok()}};
  // 0xF9 and 0xF4 read as running with 90 and 40 left, which is the progress the saves below show
  // after "running:100" at the start.
  g_answers["-c"] = {{0, ata_status(0xF9)}, {0, ata_status(0xF4)}, {0, ata_status(0x00)}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "passed");
  EXPECT_EQ(g_probe.selftest.remaining, 0);
  EXPECT_EQ(g_probe.selftest.started, 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"-t short -j", "-c -l selftest -j", "-c -l selftest -j",
                                               "-c -l selftest -j"}));
  // The file saw the start (100 left) and each poll's progress.
  std::vector<std::string> seen;
  for (const auto& s : g_saves) seen.push_back(s.status + ":" + std::to_string(s.remaining));
  EXPECT_EQ(seen, (std::vector<std::string>{"skipped:0", "running:100", "running:90", "running:40",
                                            "passed:0"}));
}

TEST_F(SelftestPhase, FailedAtaTestKeepsTheLogsLba) {
  g_answers["-t"] = {{0, start_ok()}};
  g_answers["-c"] = {{0, ata_log_failed_at(123456789)}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(g_probe.selftest.lba_known, 1);
  EXPECT_EQ(g_probe.selftest.lba, 123456789);
  // A test the drive has already finished is not aborted.
  EXPECT_EQ(count_calls("-X"), 0);
}

TEST_F(SelftestPhase, NvmeFailureWithLbaAndStartStatusFour) {
  g_probe.is_nvme = 1;
  std::strcpy(g_probe.kind, "nvme");
  // Bit 2 of an NVMe start answer is no refusal.
  g_answers["-t"] = {{4, start_ok(4)}};
  g_answers["-l"] = {{0, R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},
      "table":[{"self_test_result":{"value":6},"lba":777}]}})"}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(g_probe.selftest.lba_known, 1);
  EXPECT_EQ(g_probe.selftest.lba, 777);
  // NVMe polls with "-l selftest", not ATA's "-c".
  EXPECT_EQ(g_calls.back(), "-l selftest -j");
}

TEST_F(SelftestPhase, ScsiRunningKeepsRemainingAtZero) {
  std::strcpy(g_probe.kind, "scsi");
  g_answers["-t"] = {{0, start_ok()}};
  g_answers["-l"] = {{0, R"({"scsi_self_test_0":{"result":{"value":15}}})"},
                     {0, R"({"scsi_self_test_0":{"result":{"value":0}}})"}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "passed");
  // Index 0 is the initial save and 1 the start; the last is the result. Every save between them
  // comes from a poll.
  for (size_t i = 2; i + 1 < g_saves.size(); ++i) EXPECT_EQ(g_saves[i].remaining, 0);
  EXPECT_EQ(count_calls("-l selftest -j"), 2);
}

TEST_F(SelftestPhase, StartsThatDidNotHappenAreUnsupported) {
  struct start_case {
    const char* name;
    answer a;
    int aborts;
  };
  const start_case cases[] = {
      {"empty answer", {0, ""}, 0},
      {"not JSON", {0, "Can't parse"}, 0},
      {"exit bit 2 on ATA", {4, start_ok(4)}, 0},
      {"open failure", {2, start_ok(2)}, 0},
      {"can't start", {0, "{\"smartctl\":{\"exit_status\":0,\"messages\":[{\"string\":\"Can't start "
                          "self-test without aborting current test\"}]}}"},
       0},
      // Killed by the time-out after printing a success: it may have
      // reached the drive, so it is aborted.
      {"killed", {-1, start_ok()}, 1},
  };
  for (const auto& c : cases) {
    // The fixture's SetUp has already run once. Calling it again resets the globals between rows
    // of the same test.
    SetUp();
    g_answers["-t"] = {c.a};
    probe_selftest_run_env(k_env);
    EXPECT_EQ(status(), "unsupported") << c.name;
    EXPECT_EQ(g_probe.selftest.started, 0) << c.name;
    EXPECT_EQ(count_calls("-c"), 0) << c.name;
    // Only the killed start gets an abort, because only there may the command have reached the
    // drive.
    EXPECT_EQ(count_calls("-X -j"), c.aborts) << c.name;
  }
}

TEST_F(SelftestPhase, AFailedPollAbortsTheDrivesSelfTest) {
  struct poll_case {
    const char* name;
    answer a;
  };
  const poll_case cases[] = {
      {"empty", {0, ""}},
      {"no status key", {0, "{\"ata_smart_data\":{}}"}},
      {"killed", {-1, ata_status(0xF5)}},
  };
  for (const auto& c : cases) {
    SetUp();
    g_answers["-t"] = {{0, start_ok()}};
    g_answers["-c"] = {c.a};
    probe_selftest_run_env(k_env);
    // An unreadable or killed poll ends as "unsupported" with 0 left, and the last command is the
    // abort.
    EXPECT_EQ(status(), "unsupported") << c.name;
    EXPECT_EQ(g_probe.selftest.remaining, 0) << c.name;
    EXPECT_EQ(g_calls.back(), "-X -j") << c.name;
  }
}

TEST_F(SelftestPhase, StopDuringTheFirstWaitAbortsWithoutAPoll) {
  g_answers["-t"] = {{0, start_ok()}};
  g_answers["-c"] = {{0, ata_status(0x00)}};
  // The stop arrives at 2500, during the wait after the start run ends at 1700. The bound below
  // allows 700 for the start, the 1500 until the request, at most 200 ms for one sleep slice and
  // 700 for the abort.
  g_stop_at = g_now + 1500;
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "skipped");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"-t short -j", "-X -j"}));
  // The wait ended within one slice of the request.
  EXPECT_LT(g_now, 1000 + 700 + 1500 + 200 + 700 + 1);
}

TEST_F(SelftestPhase, StopSeenAfterAPollAborts) {
  g_answers["-t"] = {{0, start_ok()}};
  g_answers["-c"] = {{0, ata_status(0xF8)}};
  // Start ends at 1700, the 3 s wait at 4700 and the first poll at 5400. The stop at 9700 falls
  // inside the 10 s wait after it, so only one poll happens.
  g_stop_at = g_now + 700 + 3000 + 5000;  // during the wait after the first poll
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "skipped");
  EXPECT_EQ(count_calls("-c"), 1);
  EXPECT_EQ(g_calls.back(), "-X -j");
}

TEST_F(SelftestPhase, StillRunningAfterTwentyMinutesIsAborted) {
  g_answers["-t"] = {{0, start_ok()}};
  // 0xF9 repeats forever, so the test never finishes and the phase's 20 min limit (1,200,000 ms)
  // ends it.
  g_answers["-c"] = {{0, ata_status(0xF9)}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "skipped");
  EXPECT_EQ(g_calls.back(), "-X -j");
  // One poll every 10 s plus its run time, from 3 s after the start.
  int polls = count_calls("-c");
  // 1200000 / 10700 = 112 in integer division, less one gives 111. The upper bound is 1200000 /
  // 10000 + 1 = 121.
  EXPECT_GE(polls, 1200000 / (10000 + 700) - 1);
  EXPECT_LE(polls, 1200000 / 10000 + 1);
}

TEST_F(SelftestPhase, AbortedOrUnknownResultIsSkipped) {
  g_answers["-t"] = {{0, start_ok()}};
  // 0x21 reads as result 2. The drive's test has already ended, so the phase reports "skipped"
  // without sending an abort.
  g_answers["-c"] = {{0, ata_status(0x21)}};
  probe_selftest_run_env(k_env);
  EXPECT_EQ(status(), "skipped");
  EXPECT_EQ(count_calls("-X"), 0);
}

}  // namespace
