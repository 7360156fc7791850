// Child-program runner: output capture, exit statuses, the silence time-out,
// the overall budget for children that never go quiet or never end, the
// output cap; and the architecture word of the smartctl locator.
#include "core/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sbuf.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::temp_dir;

struct run_result {
  int rc;
  double seconds;
};

run_result run(std::vector<std::string> args, sbuf* out, int timeout_s) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double t0 = util_now_ms();
  int rc = util_run_capture(argv.data(), out, timeout_s);
  return {rc, (util_now_ms() - t0) / 1000.0};
}

run_result sh(const std::string& script, sbuf* out, int timeout_s) {
  return run({"/bin/sh", "-c", script}, out, timeout_s);
}

TEST(RunCapture, HundredKilobytesAllCaptured) {
  sbuf out;
  // 1600 lines of 64 bytes.
  run_result r = sh("i=0; while [ $i -lt 1600 ]; do printf '%063d\\n' $i; i=$((i+1)); done", &out, 10);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(out.len, 102400u);
  std::string want;
  for (int i = 0; i < 1600; ++i) {
    std::string n = std::to_string(i);
    want += std::string(63 - n.size(), '0') + n + "\n";
  }
  EXPECT_EQ(std::string(out.buf, out.len), want);
}

TEST(RunCapture, ExitStatusesAndStreams) {
  struct row { const char* script; int rc; const char* out; };
  const row rows[] = {
      {"exit 3", 3, ""},
      {"exit 0", 0, ""},
      {"exit 255", 255, ""},
      {"echo out; echo err >&2; exit 1", 1, "out\n"},
      {"kill -TERM $$", -1, ""},
      {"printf 'part'; kill -KILL $$", -1, "part"},
  };
  for (const row& r : rows) {
    sbuf out;
    ASSERT_EQ(sb_append(&out, "pre:"), 0);  // the runner appends, never clears
    EXPECT_EQ(sh(r.script, &out, 10).rc, r.rc) << r.script;
    EXPECT_EQ(std::string(out.buf, out.len), std::string("pre:") + r.out) << r.script;
  }
}

TEST(RunCapture, ProgramThatCannotStartGives127) {
  temp_dir dir;
  rz_test::write_file(dir / "not-exec", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "not-exec").c_str(), 0644);
  for (const std::string& path : {dir / "missing", dir / "not-exec", dir.path(), std::string("sh")}) {
    sbuf out;
    EXPECT_EQ(run({path}, &out, 5).rc, 127) << path;
    EXPECT_EQ(out.len, 0u) << path;
  }
}

TEST(RunCapture, ChildSeesItsArguments) {
  sbuf out;
  EXPECT_EQ(run({"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "--x"}, &out, 5).rc, 0);
  EXPECT_STREQ(out.buf, "zero|a b||--x|");
}

// Children the runner has to kill (result -1), with the time that takes and
// the output read before. The silence time-out counts from the start, so a
// child that writes now and then is cut at its first quiet moment after it.
// A child that closes its output and keeps running used to be waited for
// without any limit; it is now killed after about four times the time-out.
TEST(RunCapture, KilledChildrenTable) {
  struct row { const char* script; double min_s, max_s; const char* out_prefix; };
  const double slack = 0.3;  // a loaded machine or an emulator
  const row rows[] = {
      {"exec /bin/sleep 30", 1.0, 2.02 + slack, ""},
      {"echo early; exec /bin/sleep 30", 1.0, 2.02 + slack, "early\n"},
      {"while :; do echo tick; sleep 0.1; done", 1.0, 2.02 + slack, "tick\ntick\n"},
      {"echo bye; exec >&-; exec /bin/sleep 60", 3.0, 5.0 + 1.5, "bye\n"},
  };
  for (const row& r : rows) {
    sbuf out;
    run_result res = sh(r.script, &out, 1);
    EXPECT_EQ(res.rc, -1) << r.script;
    EXPECT_GE(res.seconds, r.min_s) << r.script;
    EXPECT_LE(res.seconds, r.max_s) << r.script;
    EXPECT_EQ(std::string(out.c_str(), out.len).rfind(r.out_prefix, 0), 0u) << r.script << ": " << out.c_str();
  }
}

TEST(RunCapture, WriterThatFinishesInTimeIsNotCut) {
  sbuf out;
  run_result r = sh("for i in 1 2 3; do echo $i; sleep 0.2; done", &out, 2);
  EXPECT_EQ(r.rc, 0);
  EXPECT_STREQ(out.buf, "1\n2\n3\n");
}

// A child that never goes quiet used to be read for ever, its output growing
// until memory ran out. It is now stopped once its output passes 64 MiB, and
// in any case within about four times its time-out.
TEST(RunCapture, EndlessWriterStoppedAtSixtyFourMebibytes) {
  if (::access("/usr/bin/yes", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/yes";
  sbuf out;
  run_result r = run({"/usr/bin/yes", "0123456789abcdef0123456789abcdef"}, &out, 3);
  EXPECT_EQ(r.rc, -1);
  EXPECT_GE(out.len, 64u * 1024 * 1024);
  EXPECT_LE(out.len, 64u * 1024 * 1024 + 64 * 1024);
  EXPECT_LE(r.seconds, 4 * 3 + 1.5);
  EXPECT_EQ(std::string(out.buf, 33), "0123456789abcdef0123456789abcdef\n");
}

// A caller started with its standard streams closed gets the pipe on the
// low descriptors; the child must still write into it.
TEST(RunCapture, CallerWithClosedStandardStreams) {
  for (int closed : {1, 2}) {  // fd 0 and 1, or fd 0 to 2
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 0; fd <= closed; ++fd) ::close(fd);
      sbuf out;
      char sh_path[] = "/bin/sh";
      char dash_c[] = "-c";
      char script[] = "echo hi; echo err >&2";
      char* argv[] = {sh_path, dash_c, script, nullptr};
      int rc = util_run_capture(argv, &out, 5);
      const bool got_output = out.len == 3 && std::memcmp(out.buf, "hi\n", 3) == 0;
      ::_exit(rc != 0 ? 1 : got_output ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "standard streams closed up to fd " << closed
                                  << (WEXITSTATUS(st) == 2 ? ": the child's output was lost" : ": bad status");
  }
}

TEST(SmartctlArch, WordTable) {
  struct row { const char* machine; const char* word; };
  const row rows[] = {
      {"x86_64", "x86_64"}, {"amd64", "x86_64"},   {"aarch64", "aarch64"}, {"arm64", "aarch64"},
      {"armv5tel", "armel"}, {"armv6l", "armel"},  {"armel", "armel"},     {"armv7l", "armhf"},
      {"armhf", "armhf"},   {"armv8l", "armhf"},   {"arm", "armhf"},       {"i686", "i686"},
      {"", "x86_64"},       {"mips", "mips"},      {"x86_64 ", "x86_64 "},
      {"averyveryverylongmachine", "averyveryverylo"},
  };
  for (const row& r : rows) {
    char out[16];
    std::memset(out, '#', sizeof out);
    smartctl_arch_word(r.machine, out, sizeof out);
    EXPECT_STREQ(out, r.word) << "[" << r.machine << "]";
  }
}

TEST(SmartctlFind, CachedAndExecutable) {
  const char* a = smartctl_find();
  const char* b = smartctl_find();
  if (a == nullptr) {
    EXPECT_EQ(b, nullptr);
    return;
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(::access(a, X_OK), 0) << a;
}

}  // namespace
