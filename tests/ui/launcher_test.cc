/*
 * Tests how the launcher starts a probe process: the text forms of the temperature and rate
 * options, and probe_spawn_exe, which builds the command line from g_root, g_temp_limit and
 * g_max_rate, detaches the child from the caller's process and session, points stdin at /dev/null
 * and appends its output to a log. A fixture writes a shell script that records what it received
 * into a report file, and wait_report reads it back. An exec failure still returns 0 and is
 * written to the log.
 */
#include "ui/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

// A negative limit, however low, is auto, zero is off and a positive one is written as the number.
TEST(ProbeSpawnText, TemperatureLimit) {
  struct temp_case {
    int limit;
    const char* text;
  };
  for (const temp_case& c : {temp_case{-1, "auto"}, {-40, "auto"}, {0, "off"}, {55, "55"}, {95, "95"}}) {
    char buf[k_probe_spawn_temp_size];
    probe_spawn_temp_text(c.limit, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf) << c.limit;
  }
}

// Rates of 1 and up are rounded to whole numbers, as 49.6 gives 50 and 1.5 gives 2, while
// fractions below 1 keep their significant digits down to 1e-09; zero and negative rates give 0.
TEST(ProbeSpawnText, RateNeverTurnsALimitIntoNoLimit) {
  struct rate_case {
    double rate;
    const char* text;
  };
  const rate_case cases[] = {{0, "0"},       {-3, "0"},     {50, "50"},         {500, "500"},
                             {100000, "100000"}, {49.6, "50"}, {1.5, "2"},       {0.5, "0.5"}, {0.7, "0.7"},
                             {0.3, "0.3"},   {0.25, "0.25"}, {0.0001, "0.0001"}, {1e-9, "1e-09"}};
  for (const rate_case& c : cases) {
    char buf[k_probe_spawn_rate_size];
    probe_spawn_rate_text(c.rate, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf) << c.rate;
    // Parsed back, every positive rate stays above zero, so no small limit is written as 0.
    if (c.rate > 0) {
      EXPECT_GT(std::strtod(buf, nullptr), 0.0) << buf;
    }
  }
}

// A stand-in for the executable: a shell script that reports its arguments,
// its process identity and descriptors into `report`, and writes one line to
// each of its output streams.
class ProbeSpawnTest : public ::testing::Test {
 protected:
  // tmp is declared before dir and members are initialised in declaration order, so tmp.path() is
  // ready when dir is set.
  rz_test::temp_dir tmp;
  std::string dir = tmp.path();
  std::string exe;
  std::string report;
  char saved_root[sizeof g_root] = {};
  int saved_temp = 0;
  double saved_rate = 0;

  void SetUp() override {
    exe = dir + "/fake probe";
    report = dir + "/report";
    // The name contains a space, so arg0 shows whether the path reaches exec as one argument.
    // After ') ' in /proc/$$/stat the fields are state, ppid, pgrp and session, so $2 and $4 are
    // the parent and session ids. The report is written to a .tmp file and renamed last, so a
    // reader sees no report or a whole one.
    rz_test::write_file(exe,
                        "#!/bin/sh\n"
                        "r=\"$(dirname \"$0\")/report\"\n"
                        "{\n"
                        "  printf 'arg0=%s\\n' \"$0\"\n"
                        "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                        "  s=$(cat /proc/$$/stat)\n"
                        "  set -- ${s##*) }\n"
                        "  echo \"pid=$$ ppid=$2 sid=$4\"\n"
                        "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                        "  if [ -e /proc/$$/fd/200 ]; then echo fd200=open; else echo fd200=closed; fi\n"
                        "} >\"$r.tmp\"\n"
                        "echo to-stdout\n"
                        "echo to-stderr >&2\n"
                        "mv \"$r.tmp\" \"$r\"\n",
                        0755);
    // The tests overwrite these three globals; TearDown puts the saved values back.
    util_strlcpy(saved_root, sizeof saved_root, g_root);
    saved_temp = g_temp_limit;
    saved_rate = g_max_rate;
  }

  void TearDown() override {
    util_strlcpy(g_root, sizeof g_root, saved_root);
    g_temp_limit = saved_temp;
    g_max_rate = saved_rate;
  }

  // The report's lines once the script has written it (empty after 10 s).
  std::vector<std::string> wait_report() {
    // Polls every 10 ms up to 1000 times, about 10 s.
    for (int i = 0; i < 1000 && ::access(report.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    std::vector<std::string> lines;
    std::stringstream ss(rz_test::read_file(report));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(ProbeSpawnTest, DetachedWithTheWholeCommandLine) {
  util_strlcpy(g_root, sizeof g_root, "/usr/app/vexa");
  g_temp_limit = -1;
  g_max_rate = 0.3;
  std::string log = dir + "/ZA1B2C3.log";
  { std::ofstream(log) << "earlier run\n"; }
  // A descriptor without close-on-exec that the test must not inherit.
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  // dup2 leaves the new fd 200 without close-on-exec, so the report's fd200 line shows whether the
  // launcher closes it before exec.
  ASSERT_EQ(200, ::dup2(held, 200));

  ASSERT_EQ(0, probe_spawn_exe(exe.c_str(), log.c_str(), "ZA1B2C3", "quick"));
  std::vector<std::string> r = wait_report();
  ::close(200);
  ::close(held);

  // Thirteen argument lines (arg0 and twelve arguments), then the pid line, stdin and fd200.
  ASSERT_EQ(16u, r.size());
  const std::vector<std::string> args = {"arg0=" + exe, "probe",         "--serial", "ZA1B2C3", "--mode",
                                         "quick",       "--json",        "--qpkg-root", "/usr/app/vexa",
                                         "--temp-limit", "auto",         "--max-rate", "0.3"};
  EXPECT_EQ(args, std::vector<std::string>(r.begin(), r.begin() + 13));

  long pid = 0, ppid = 0, sid = 0;
  ASSERT_EQ(3, std::sscanf(r[13].c_str(), "pid=%ld ppid=%ld sid=%ld", &pid, &ppid, &sid)) << r[13];
  EXPECT_NE(static_cast<long>(::getpid()), ppid) << "still our child";
  EXPECT_NE(static_cast<long>(::getsid(0)), sid) << "still in our session";
  EXPECT_NE(pid, sid) << "a session leader could take a terminal";
  EXPECT_EQ("stdin=/dev/null", r[14]);
  EXPECT_EQ("fd200=closed", r[15]);

  // Output and error land in the log after what was there.
  std::string text;
  // Polls up to about 5 s for the stderr line; both streams land after the existing text in the
  // order written.
  for (int i = 0; i < 500; ++i) {
    text = rz_test::read_file(log);
    if (text.find("to-stderr") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_EQ("earlier run\nto-stdout\nto-stderr\n", text);
}

// Each call reads the globals as they are then: limit 0 becomes off, 49.6 becomes 50, a root
// containing a space stays one argument, and an empty log path still starts the run. Indices 3, 5,
// 8, 10 and 12 are the values after each option.
TEST_F(ProbeSpawnTest, OptionsFollowTheGlobalsOfTheMoment) {
  util_strlcpy(g_root, sizeof g_root, "/share/x root");
  g_temp_limit = 0;
  g_max_rate = 49.6;
  ASSERT_EQ(0, probe_spawn_exe(exe.c_str(), "", "S-1.x", "full"));
  std::vector<std::string> r = wait_report();
  ASSERT_GE(r.size(), 13u);
  EXPECT_EQ("S-1.x full /share/x root off 50",
            r[3] + " " + r[5] + " " + r[8] + " " + r[10] + " " + r[12]);
}

// A log path that is a link or a directory is not used: the test still runs
// and the link's target stays untouched.
TEST_F(ProbeSpawnTest, LogThatIsNoPlainFileIsNotUsed) {
  std::string target = dir + "/target";
  { std::ofstream(target) << "keep\n"; }
  std::string link = dir + "/link.log";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  ASSERT_EQ(0, probe_spawn_exe(exe.c_str(), link.c_str(), "A", "quick"));
  EXPECT_EQ(16u, wait_report().size());
  ::usleep(100000);
  // The pause before this read gives the child time to write through the link had it opened it.
  EXPECT_EQ("keep\n", rz_test::read_file(target));

  ::unlink(report.c_str());
  // The old report is removed first so wait_report waits for this run's file; here the log path is
  // a directory.
  ASSERT_EQ(0, probe_spawn_exe(exe.c_str(), dir.c_str(), "A", "quick"));
  EXPECT_EQ(16u, wait_report().size());
}

// A program that cannot be run is not reported to the caller (its watch on
// the state file tells), but the log the user is pointed to says why.
TEST_F(ProbeSpawnTest, FailedExecIsNotReportedButLogged) {
  EXPECT_EQ(0, probe_spawn_exe((dir + "/missing").c_str(), "", "A", "quick"));

  const std::string log = dir + "/A.log";
  { std::ofstream(log) << "earlier run\n"; }
  ASSERT_EQ(0, probe_spawn_exe((dir + "/missing").c_str(), log.c_str(), "A", "quick"));
  // The log keeps its earlier text and gains one line with the program path and the system's error
  // text for a missing file.
  const std::string want = "earlier run\nrezuridovi: cannot run " + dir + "/missing: No such file or directory\n";
  std::string text;
  for (int i = 0; i < 500 && text != want; ++i) {
    ::usleep(10000);
    text = rz_test::read_file(log);
  }
  EXPECT_EQ(want, text);
}

}  // namespace
