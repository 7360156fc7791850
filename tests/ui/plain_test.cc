#include "ui/plain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"
#include "ui/term.h"

namespace {

// A made-up disk whose state file changes over a fake clock: each step says
// from which millisecond on (counted from the start of the follow) the file
// reads as what. The follower's sleeps move the clock.
struct fake_step {
  double from_ms;
  std::function<void(probe_view*)> fill;  // null: no readable file
};

struct fake_disk {
  double start = 1000000.0;  // the monotonic clock is never near 0
  double now = start;
  std::vector<fake_step> steps;
  int spawn_result = 0;
  std::vector<std::string> spawned;  // "serial mode" per launch
  std::vector<double> line_times;    // clock at each progress line
  double quit_at = -1;               // the quit flag is raised once now passes this
  std::string log;                   // full path of the test log, "" when there is none
  sig_atomic_t quit = 0;
  char* buf = nullptr;
  size_t len = 0;
  size_t last_len = 0;
  FILE* out = nullptr;

  fake_disk() { out = open_memstream(&buf, &len); }
  ~fake_disk() {
    std::fclose(out);
    std::free(buf);
  }
  std::string text() {
    std::fflush(out);
    return std::string(buf, len);
  }
};

fake_disk* g_fake = nullptr;

int fake_spawn(const char* serial, const char* mode) {
  g_fake->spawned.push_back(std::string(serial) + " " + mode);
  return g_fake->spawn_result;
}

int fake_read(const char*, probe_view* v) {
  probe_view_release(v);
  const fake_step* cur = nullptr;
  for (const fake_step& s : g_fake->steps)
    if (g_fake->now - g_fake->start >= s.from_ms) cur = &s;
  if (cur == nullptr || !cur->fill) return -1;
  v->valid = 1;
  cur->fill(v);
  return 0;
}

double fake_now() { return g_fake->now; }

int fake_log_path(const char*, char* buf, size_t size) {
  util_strlcpy(buf, size, g_fake->log.c_str());
  return g_fake->log.empty() ? -1 : 0;
}

// The command the hints put in front of "--serial".
std::string hint_cmd() {
  char hint[4200];
  ui_plain_hint_cmd(hint, sizeof hint);
  return hint;
}

void fake_sleep(int ms) {
  std::fflush(g_fake->out);
  if (g_fake->len > g_fake->last_len) g_fake->line_times.push_back(g_fake->now - g_fake->start);
  g_fake->last_len = g_fake->len;
  g_fake->now += ms;
  if (g_fake->quit_at >= 0 && g_fake->now - g_fake->start >= g_fake->quit_at) g_fake->quit = 1;
}

void set(char* field, size_t size, const char* text) { util_strlcpy(field, size, text); }
#define SET(v, field, text) set((v)->field, sizeof (v)->field, (text))

// States of one test.
std::function<void(probe_view*)> running(int64_t started, int64_t pid, const char* phase, int64_t done,
                                         int64_t cells = 256) {
  return [=](probe_view* v) {
    SET(v, status, "running");
    SET(v, phase, phase);
    SET(v, method, "read");
    SET(v, serial, "ZA1B2C3");
    SET(v, dev, "sda");
    v->started_ts = started;
    v->pid = pid;
    v->done = done;
    v->cells = cells;
  };
}

std::function<void(probe_view*)> ended(int64_t started, int64_t pid, const char* status, const char* verdict) {
  return [=](probe_view* v) {
    SET(v, status, status);
    SET(v, phase, "verdict");
    SET(v, serial, "ZA1B2C3");
    SET(v, dev, "sda");
    SET(v, verdict, verdict);
    v->started_ts = started;
    v->pid = pid;
    v->cells = 256;
    v->done = 256;
  };
}

class PlainFollowTest : public ::testing::Test {
 protected:
  fake_disk disk;
  plain_env env{};

  void SetUp() override {
    g_fake = &disk;
    env = plain_env{disk.out, fake_spawn, fake_read, fake_now, fake_sleep, fake_log_path, &disk.quit};
  }
  void TearDown() override { g_fake = nullptr; }

  int follow(const char* mode) { return plain_follow_in(&env, "ZA1B2C3", mode); }
  double elapsed() const { return disk.now - disk.start; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string t = disk.text(), cur;
    for (char c : t) {
      if (c == '\n') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
};

TEST_F(PlainFollowTest, FinishedBadTestPrintsItsSummaryAtOnce) {
  disk.steps = {{0, [](probe_view* v) {
                   ended(100, 50, "done", "bad")(v);
                   v->n_reasons = 2;
                   SET(v, reasons[0].key, "media_repeatable");
                   v->reasons[0].n = 2;
                   v->reasons[0].has_n = 1;
                   SET(v, reasons[1].key, "no_such\x1b]0;R\x07\xc2\x9b\x9b");
                   SET(v, dev, "sda\x1b[2J");
                   v->n_bad = 2;
                   v->bad[0] = probe_view_bad{123456789, 12, "media", "verify", "3/3", 'B'};
                   v->bad[1] = probe_view_bad{2048, 0, "link", "read", "1/3", 'L'};
                 }}};
  EXPECT_EQ(3, follow(nullptr));
  EXPECT_EQ(
      "platewick: ZA1B2C3 (sda?[2J): Test finished, DISK BAD\n"
      "  - Ranges that failed VERIFY again when retried: 2. The drive cannot read its own surface there.\n"
      "  - no_such?]0;R???\n"
      "  B  LBA 123,456,789  media  verify 3/3  cell 12\n"
      "  L  LBA 2,048  link  read 1/3  cell 0\n",
      disk.text());
  EXPECT_TRUE(disk.spawned.empty());
  EXPECT_EQ(0, elapsed());
}

// Exit status and summary head of each way a test can end.
TEST_F(PlainFollowTest, EndsAndTheirExitStatus) {
  struct end_case {
    const char* status;
    const char* verdict;
    const char* error;
    int rc;
    const char* text;
  };
  const end_case cases[] = {
      {"done", "good", "", 0, "platewick: ZA1B2C3 (sda): Test finished, DISK GOOD\n"},
      {"done", "link", "", 0, "platewick: ZA1B2C3 (sda): Test finished, LINK OR BACKPLANE\n"},
      {"done", "inconclusive", "", 0,
       "platewick: ZA1B2C3 (sda): Test finished, INCONCLUSIVE\n"
       "  - Nothing was read from the disk's surface, so there is nothing to judge.\n"},
      {"stopped", "", "", 0, "platewick: ZA1B2C3 (sda): Aborted\n"},
      {"failed", "", "serial_not_found", 1, "platewick: ZA1B2C3 (sda): Test failed\n  error: serial_not_found\n"},
      {"stale", "", "process ended without finishing", 1,
       "platewick: ZA1B2C3 (sda): Probe gone (stale state)\n  error: process ended without finishing\n"},
      // Whatever the file holds is shown without its control characters.
      {"failed", "", "bad\x1b[2Jtext\n", 1, "platewick: ZA1B2C3 (sda): Test failed\n  error: bad?[2Jtext?\n"},
      {"failed", "", "c1\xc2\x9b" "1m raw\x9b" "2J", 1, "platewick: ZA1B2C3 (sda): Test failed\n  error: c1?1m raw?2J\n"},
      {"done", "we\x1b]0;V\x07\xc2\x9b", "", 0, "platewick: ZA1B2C3 (sda): Test finished, we?]0;V??\n"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.verdict);
    fake_disk d;
    g_fake = &d;
    env.out = d.out;
    env.quit = &d.quit;
    d.steps = {{0, [&c](probe_view* v) {
                  ended(100, 50, c.status, c.verdict)(v);
                  SET(v, error, c.error);
                }}};
    EXPECT_EQ(c.rc, plain_follow_in(&env, "ZA1B2C3", nullptr));
    EXPECT_EQ(c.text, d.text());
  }
}

// Nothing was asked for and nothing is recorded: no start to wait for.
TEST_F(PlainFollowTest, WatchingADiskWithoutStateAnswersAtOnce) {
  disk.steps = {{1000, running(100, 50, "verify", 3)}, {2000, ended(100, 50, "done", "good")}};
  EXPECT_EQ(1, follow(nullptr));
  EXPECT_EQ("platewick: no surface test recorded for ZA1B2C3.\n"
            "  start one:  " + hint_cmd() + "--serial ZA1B2C3 --mode quick --plain\n",
            disk.text());
  EXPECT_EQ(0, elapsed());
  EXPECT_TRUE(disk.spawned.empty());
}

TEST_F(PlainFollowTest, LaunchFailure) {
  disk.spawn_result = -1;
  EXPECT_EQ(1, follow("full"));
  EXPECT_EQ("platewick: could not start the probe\n", disk.text());
  EXPECT_EQ(std::vector<std::string>{"ZA1B2C3 full"}, disk.spawned);
}

TEST_F(PlainFollowTest, AskingWhileATestRunsFollowsIt) {
  disk.steps = {{0, running(100, 50, "verify", 10)}, {2000, ended(100, 50, "done", "good")}};
  EXPECT_EQ(0, follow("full"));
  std::vector<std::string> l = lines();
  ASSERT_EQ(3u, l.size());
  EXPECT_EQ("platewick: a test is already running on ZA1B2C3; following it.", l[0]);
  EXPECT_EQ("[ZA1B2C3] Surface map, READ                          10/256 cells   3.9%", l[1]);
  EXPECT_EQ("platewick: ZA1B2C3 (sda): Test finished, DISK GOOD", l[2]);
  EXPECT_TRUE(disk.spawned.empty());
}

// The previous test's finished state stays on disk for a while after the
// launch; the new test started in the same second, so only its pid tells it
// apart. It fails at once: that is its outcome, not "did not start".
TEST_F(PlainFollowTest, NewTestOfTheSameSecondIsToldApartByItsPid) {
  disk.steps = {{0, ended(100, 50, "done", "good")},
                {3000, [](probe_view* v) {
                   ended(100, 60, "failed", "")(v);
                   SET(v, error, "disk_busy");
                 }}};
  EXPECT_EQ(1, follow("quick"));
  EXPECT_EQ(std::vector<std::string>{"ZA1B2C3 quick"}, disk.spawned);
  EXPECT_EQ("platewick: ZA1B2C3 (sda): Test failed\n  error: disk_busy\n", disk.text());
  EXPECT_GE(elapsed(), 3000);
  EXPECT_LT(elapsed(), 4000);
}

// A launched test that shows no state of its own within 15 s did not start,
// whether or not an older state is on file; the line names the log only
// when there is one.
TEST_F(PlainFollowTest, LaunchedTestThatNeverShowsDidNotStart) {
  for (bool previous : {true, false}) {
    for (const char* log : {"/srv/rz/var/platewick/probe/ZA1B2C3.log", ""}) {
      SCOPED_TRACE(std::string(previous ? "previous state, log " : "no state, log ") + log);
      fake_disk d;
      g_fake = &d;
      env.out = d.out;
      env.quit = &d.quit;
      d.log = log;
      if (previous) d.steps = {{0, ended(100, 50, "done", "bad")}};
      EXPECT_EQ(1, plain_follow_in(&env, "ZA1B2C3", "quick"));
      EXPECT_EQ(log[0] ? "platewick: the test did not start (see " + std::string(log) + ")\n"
                       : std::string("platewick: the test did not start\n"),
                d.text());
      EXPECT_GT(d.now - d.start, 15000);
      EXPECT_LE(d.now - d.start, 15500);
    }
  }
}

// Once the launched test has shown a state, a later stretch without a
// readable file (longer than the start limit) is waited out.
TEST_F(PlainFollowTest, StartLimitEndsOnceTheTestWasSeen) {
  disk.steps = {{0, nullptr},
                {1000, running(200, 60, "verify", 5)},
                {3000, nullptr},
                {40000, ended(200, 60, "done", "good")}};
  EXPECT_EQ(0, follow("quick"));
  std::string t = disk.text();
  EXPECT_EQ(std::string::npos, t.find("did not start")) << t;
  EXPECT_NE(std::string::npos, t.find("DISK GOOD")) << t;
  EXPECT_GE(elapsed(), 40000);
}

// A running test that this call joined has its own start time: losing its
// file for longer than the start limit is no failure to start.
TEST_F(PlainFollowTest, JoinedTestIsNeverJudgedByTheStartLimit) {
  for (const char* mode : {"quick", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(mode ? mode : "watch");
    fake_disk d;
    g_fake = &d;
    env.out = d.out;
    env.quit = &d.quit;
    d.steps = {{0, running(100, 50, "verify", 5)}, {600, nullptr}, {30000, ended(100, 50, "done", "good")}};
    EXPECT_EQ(0, plain_follow_in(&env, "ZA1B2C3", mode));
    EXPECT_EQ(std::string::npos, d.text().find("did not start"));
    EXPECT_TRUE(d.spawned.empty());
  }
}

// Lines come at each phase change at once, and otherwise once more than 5 s
// have passed since the last one: every 5.5 s with half-second passes.
TEST_F(PlainFollowTest, LineTiming) {
  disk.steps = {{0, running(100, 50, "selftest", 0)},
                {1000, running(100, 50, "verify", 1)},
                {13000, running(100, 50, "read", 256)},
                {14000, ended(100, 50, "done", "good")}};
  EXPECT_EQ(0, follow(nullptr));
  std::vector<std::string> l = lines();
  ASSERT_EQ(6u, l.size());
  EXPECT_NE(std::string::npos, l[0].find("SMART self-test"));
  for (int i = 1; i <= 3; ++i) EXPECT_NE(std::string::npos, l[i].find("Surface map, READ"));
  EXPECT_NE(std::string::npos, l[4].find("READ samples over the link"));
  EXPECT_EQ("platewick: ZA1B2C3 (sda): Test finished, DISK GOOD", l[5]);
  EXPECT_EQ((std::vector<double>{0, 1000, 6500, 12000, 13000}), disk.line_times);
}

TEST_F(PlainFollowTest, ProgressLineFields) {
  struct line_case {
    std::function<void(probe_view*)> extra;
    const char* text;
  };
  const line_case cases[] = {
      {[](probe_view*) {}, "[ZA1B2C3] Surface map, READ                           0/0 cells   0.0%"},
      {[](probe_view* v) {
         v->cells = 4096;
         v->done = 4096;
         v->eta_s = 75;
       },
       "[ZA1B2C3] Surface map, READ                        4096/4096 cells 100.0%  left 1 min 15 s"},
      {[](probe_view* v) {
         v->cells = 3;
         v->done = 1;
         v->has_live = 1;
         v->speed_cur = 180.0;
         v->has_temp = 1;
         v->temp_c = 52;
         SET(v, therm_state, "pause");
         v->resume_c = 45;
       },
       "[ZA1B2C3] Surface map, READ                           1/3 cells  33.3%  180 MB/s  52 C  cooling to 45 C"},
      {[](probe_view* v) {
         v->cells = 8;
         v->done = 2;
         v->has_live = 1;
         v->speed_cur = 12.5;
         SET(v, therm_state, "slow");
         v->duty_pct = 40;
       },
       "[ZA1B2C3] Surface map, READ                           2/8 cells  25.0%  12.5 MB/s  slowed to 40%"},
      {[](probe_view* v) { SET(v, phase, "queued"); },
       "[ZA1B2C3] Waiting for the test of another disk        0/0 cells   0.0%"},
      // A phase word this program does not know is printed as the file has
      // it, but never as a control sequence.
      {[](probe_view* v) { SET(v, phase, "ph\x1b]0;P\x07\xc2\x9b\x9bZ"); },
       "[ZA1B2C3] ph?]0;P???Z                                 0/0 cells   0.0%"},
  };
  for (const line_case& c : cases) {
    fake_disk d;
    g_fake = &d;
    env.out = d.out;
    env.quit = &d.quit;
    d.quit_at = 0;  // one pass, then the quit flag
    d.steps = {{0, [&c](probe_view* v) {
                  running(100, 50, "verify", 0, 0)(v);
                  c.extra(v);
                }}};
    EXPECT_EQ(0, plain_follow_in(&env, "ZA1B2C3", nullptr));
    EXPECT_EQ(std::string(c.text) + "\n", d.text());
  }
}

// The quit flag leaves a running test alone: nothing more is printed.
TEST_F(PlainFollowTest, QuitWhileRunning) {
  disk.steps = {{0, running(100, 50, "verify", 3)}};
  disk.quit_at = 2000;
  EXPECT_EQ(0, follow("quick"));
  std::vector<std::string> l = lines();
  ASSERT_EQ(2u, l.size());
  EXPECT_EQ(0u, l[0].find("platewick: a test is already running"));
}

// Quitting before the launched test has shown a state: what is on file is
// an older test's (or nothing), never this run's outcome. The lines say what
// was asked and how to follow it; the exit status is 0.
TEST_F(PlainFollowTest, QuitBeforeTheLaunchedTestShowsSaysWhatWasAsked) {
  struct quit_case {
    const char* what;
    std::function<void(probe_view*)> before;  // null: no state file
    double quit_at;
  };
  const quit_case cases[] = {
      {"right after the launch, a bad verdict on file", ended(100, 50, "done", "bad"), 0},
      {"after 10 s, a good verdict on file", ended(100, 50, "done", "good"), 10000},
      {"a stale repair on file", [](probe_view* v) {
         ended(100, 50, "failed", "")(v);
         SET(v, error, "process ended without finishing");
       }, 1000},
      {"no state at all", nullptr, 1000},
  };
  for (const quit_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_disk d;
    g_fake = &d;
    env.out = d.out;
    env.quit = &d.quit;
    d.steps = {{0, c.before}};
    d.quit_at = c.quit_at;
    EXPECT_EQ(0, plain_follow_in(&env, "ZA1B2C3", "full"));
    EXPECT_EQ("platewick: a full test of ZA1B2C3 was asked for.\n"
              "  follow it:  " + hint_cmd() + "--serial ZA1B2C3 --plain\n",
              d.text());
    EXPECT_EQ(std::vector<std::string>{"ZA1B2C3 full"}, d.spawned);
  }
}

// Lines nobody can read any more (a closed pipe, a full disk) end the
// follow at the first failed write, with status 1; the test is left alone.
TEST_F(PlainFollowTest, OutputThatCannotBeWrittenEndsTheFollow) {
  for (const char* mode : {static_cast<const char*>(nullptr), "quick"}) {
    SCOPED_TRACE(mode ? mode : "watch");
    fake_disk d;
    g_fake = &d;
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full);
    env.out = full;
    env.quit = &d.quit;
    d.steps = {{0, running(100, 50, "verify", 3)}, {3600000, ended(100, 50, "done", "good")}};
    EXPECT_EQ(1, plain_follow_in(&env, "ZA1B2C3", mode));
    EXPECT_LT(d.now - d.start, 1000);
    EXPECT_TRUE(d.spawned.empty());
    std::fclose(full);
  }
}

// The log that the "did not start" line names: only a regular file that a
// launch by this user could have written, by its full path.
TEST(PlainLogPath, OnlyALogThisUserCouldWrite) {
  rz_test::temp_dir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  char saved_var[sizeof g_var_dir];
  util_strlcpy(saved_var, sizeof saved_var, g_var_dir);
  util_strlcpy(g_var_dir, sizeof g_var_dir, dir.path().c_str());
  ASSERT_EQ(0, ::mkdir((dir / "probe").c_str(), 0755));
  char buf[PATH_MAX];

  EXPECT_EQ(-1, ui_plain_log_path("S1", buf, sizeof buf));
  EXPECT_STREQ("", buf);
  ASSERT_EQ(0, ::mkdir((dir / "probe/S2.log").c_str(), 0755));
  EXPECT_EQ(-1, ui_plain_log_path("S2", buf, sizeof buf));
  rz_test::write_file(dir / "probe/S1.log", "rezuridovi: cannot run\n", 0644);
  EXPECT_EQ(0, ui_plain_log_path("S1", buf, sizeof buf));
  EXPECT_EQ(dir / "probe/S1.log", buf);

  // A var directory given relative to the working directory.
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  char here[PATH_MAX];
  ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
  util_strlcpy(g_var_dir, sizeof g_var_dir, "probe/..");
  EXPECT_EQ(0, ui_plain_log_path("S1", buf, sizeof buf));
  EXPECT_EQ(std::string(here) + "/probe/../probe/S1.log", buf);
  ASSERT_EQ(0, ::chdir(cwd));
  util_strlcpy(g_var_dir, sizeof g_var_dir, dir.path().c_str());

  // Another user's log (root's, seen by a user who is not root) holds
  // nothing of this user's launch.
  if (::geteuid() == 0) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char b[PATH_MAX];
      int ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && ui_plain_log_path("S1", b, sizeof b) == -1 &&
               b[0] == '\0';
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    ASSERT_EQ(0, ::chmod((dir / "probe/S1.log").c_str(), 0444));
    EXPECT_EQ(-1, ui_plain_log_path("S1", buf, sizeof buf));
  }
  util_strlcpy(g_var_dir, sizeof g_var_dir, saved_var);
}

TEST(PlainTable, RowsAndHint) {
  picker_row rows[4];
  util_strlcpy(rows[0].device, sizeof rows[0].device, "sda");
  util_strlcpy(rows[0].model, sizeof rows[0].model, "WDC WD40EFRX-68N32N0 with a very long model name");
  util_strlcpy(rows[0].serial, sizeof rows[0].serial, "WD-WCC7K0123456");
  util_strlcpy(rows[0].size_text, sizeof rows[0].size_text, "4.0 TB");
  util_strlcpy(rows[1].device, sizeof rows[1].device, "sdb");
  util_strlcpy(rows[1].model, sizeof rows[1].model, "EVIL\x1b]0;owned\x07\xc2\x9bX\x9bY");
  util_strlcpy(rows[1].serial, sizeof rows[1].serial, "AB/CD 12");
  util_strlcpy(rows[2].device, sizeof rows[2].device, "nvme0n1");
  util_strlcpy(rows[2].serial, sizeof rows[2].serial, "S4EWNX0N123456T");
  // Longer than its column: printed whole, the size moves right.
  util_strlcpy(rows[3].device, sizeof rows[3].device, "sdd");
  util_strlcpy(rows[3].serial, sizeof rows[3].serial, "USB-JMICRON_2339-0123456789ABCDEF");
  util_strlcpy(rows[3].size_text, sizeof rows[3].size_text, "1.0 TB");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ui_plain_table(out, rows, 4, "/usr/bin/rz probe-ui ");
  std::fclose(out);
  EXPECT_EQ(
      "DEVICE     MODEL                          SERIAL                       SIZE\n"
      "sda        WDC WD40EFRX-68N32N0 with a ve WD-WCC7K0123456            4.0 TB\n"
      "sdb        EVIL?]0;owned??X?Y             -                                \n"
      "nvme0n1                                   S4EWNX0N123456T                  \n"
      "sdd                                       USB-JMICRON_2339-0123456789ABCDEF     1.0 TB\n"
      "\nwatch or start a test:  /usr/bin/rz probe-ui --serial <SERIAL> [--mode quick|full] --plain\n",
      std::string(buf, len));
  std::free(buf);
}

TEST(PlainTable, HintCommandFollowsTheCliName) {
  const char* old = std::getenv("VEXA_CLI_NAME");
  std::string saved = old ? old : "";
  char exe_saved[sizeof g_ui.exe_path];
  util_strlcpy(exe_saved, sizeof exe_saved, g_ui.exe_path);
  util_strlcpy(g_ui.exe_path, sizeof g_ui.exe_path, "/opt/rz/bin/rezuridovi");

  char hint[256];
  unsetenv("VEXA_CLI_NAME");
  ui_plain_hint_cmd(hint, sizeof hint);
  EXPECT_STREQ("/opt/rz/bin/rezuridovi probe-ui ", hint);
  setenv("VEXA_CLI_NAME", "vexa disk", 1);
  ui_plain_hint_cmd(hint, sizeof hint);
  EXPECT_STREQ("vexa disk ", hint);
  setenv("VEXA_CLI_NAME", "", 1);
  ui_plain_hint_cmd(hint, sizeof hint);
  EXPECT_STREQ("/opt/rz/bin/rezuridovi ", hint);

  if (old) {
    setenv("VEXA_CLI_NAME", saved.c_str(), 1);
  } else {
    unsetenv("VEXA_CLI_NAME");
  }
  util_strlcpy(g_ui.exe_path, sizeof g_ui.exe_path, exe_saved);
}

}  // namespace
