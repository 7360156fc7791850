/*
 * Checks the steps that clear a disk error flag from a conf file: the gate that judges a probe's
 * status, verdict and age, the search for the event tool along a colon-separated directory list,
 * the private backup, the key lookup, and the locked rewrite that drops one key's line. Each test
 * builds its inputs in a scratch directory from temp_dir and reads the outcome back from disk. The
 * FlagRewrite fixture's leftovers() lets the rewrite tests show that no extra name stays beside
 * the conf file once a rewrite returns.
 */
#include "flags/flag_clear.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "core/util.h"
#include "flags/flags_cmd.h"

namespace {

// A fixed clock: each case passes kNow minus its age as the probe time, so the age the gate sees
// is exact, e.g. age FLAG_PROBE_MAX_AGE_S + 1 is one second past the limit.
constexpr int64_t kNow = 1800000000;

// The order of refusals shows in the table: an old probe is refused as probe_old even when its
// verdict is bad. Then a bad verdict wins over a status other than done. Then anything but an
// exact, case-sensitive "good" or "link" with status done is inconclusive, so "GOOD" and "" both
// are.
TEST(FlagGate, RefusesInTheGivenOrder) {
  const struct {
    const char* status;
    const char* verdict;
    int64_t age;
    const char* refusal;
  } cases[] = {
      {"done", "good", 0, nullptr},
      {"done", "link", 3600, nullptr},
      {"done", "good", FLAG_PROBE_MAX_AGE_S, nullptr},  // exactly 7 days still counts
      {"done", "good", FLAG_PROBE_MAX_AGE_S + 1, "probe_old"},
      {"done", "good", 8 * 86400, "probe_old"},
      {"done", "bad", 8 * 86400, "probe_old"},
      {"done", "bad", 0, "verdict_bad"},
      {"stopped", "bad", 0, "verdict_bad"},
      {"stopped", "", 0, "verdict_inconclusive"},
      {"failed", "good", 0, "verdict_inconclusive"},
      {"done", "inconclusive", 0, "verdict_inconclusive"},
      {"done", "", 0, "verdict_inconclusive"},
      {"done", "GOOD", 0, "verdict_inconclusive"},
  };
  for (const auto& c : cases) {
    const char* got = flag_gate_refusal(c.status, c.verdict, kNow - c.age, kNow);
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, nullptr) << c.status << "/" << c.verdict << " age " << c.age;
    } else {
      // ASSERT rather than EXPECT so that EXPECT_STREQ is never handed a null pointer.
      ASSERT_NE(got, nullptr) << c.status << "/" << c.verdict << " age " << c.age;
      EXPECT_STREQ(got, c.refusal);
    }
  }
}

using rz_test::temp_dir;
using rz_test::read_file;
using rz_test::write_file;

TEST(FlagHalFind, SearchesOnlyAbsolutePathDirectories) {
  // The expectations below assume the tool is found only in the listed directories, so the test
  // skips when FLAG_HAL_EVENT_PATH is executable on this machine.
  if (::access(FLAG_HAL_EVENT_PATH, X_OK) == 0) GTEST_SKIP() << "this machine has " << FLAG_HAL_EVENT_PATH;
  temp_dir dir;
  ::mkdir((dir / "plain").c_str(), 0755);
  ::mkdir((dir / "tool").c_str(), 0755);
  ::mkdir((dir / "here").c_str(), 0755);
  // The same name in three directories: one without execute permission, one that should be found,
  // and one reachable only through a relative entry.
  write_file(dir / "plain/hal_event", "#!/bin/sh\n", 0644);  // not executable
  write_file(dir / "tool/hal_event", "#!/bin/sh\n", 0755);
  write_file(dir / "here/hal_event", "#!/bin/sh\n", 0755);

  char out[4096];
  // A missing directory, a non-executable match and an empty entry between "::" are all passed
  // over before the tool directory; the call returns 1 and writes the full path to out.
  std::string path = dir / "missing" + ":" + dir / "plain" + "::" + dir / "tool";
  EXPECT_EQ(flag_hal_find(path.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir / "tool/hal_event");

  // "." and relative names would run whatever the caller's working directory holds.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Relative and "." entries are ignored even though here/hal_event is executable in the working
  // directory; on no match the result is 0 and out is left empty.
  EXPECT_EQ(flag_hal_find(".:here:", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Restores the working directory so later tests resolve relative names as before.
  ASSERT_EQ(::chdir(cwd), 0);

  // A name that does not fit the caller's buffer is not reported half.
  EXPECT_EQ(flag_hal_find((dir / "tool").c_str(), out, 8), 0);
}

// The backup is written with mode 0600 exactly and is created only if its name is free.
TEST(FlagBackupWrite, CreatesOnlyANewPrivateFile) {
  temp_dir dir;
  const std::string path = dir / "conf-1-X.bak";
  ASSERT_EQ(flag_backup_write(path.c_str(), "a = 1\n", 6), 0);
  EXPECT_EQ(read_file(path), "a = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masks off the file type bits, keeping permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Same second, same disk: the earlier backup is never overwritten.
  EXPECT_EQ(flag_backup_write(path.c_str(), "b = 2\n", 6), -1);
  // The second write fails with EEXIST and leaves the first backup's bytes untouched.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(path), "a = 1\n");
}

TEST(FlagWriteAll, ReportsAFullDevice) {
  // Every write to /dev/full fails with ENOSPC, so util_write_all must report -1 and keep that
  // errno.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(util_write_all(fd, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

TEST(FlagKeyPresent, TellsAbsentFromUnreadable) {
  temp_dir dir;
  const std::string conf = dir / "conf";
  // CRLF line ends, a section header and a ';' comment line: the match is case-sensitive and
  // commented lines do not count.
  write_file(conf, "[x]\r\npd_err_wwn_ABC = 1\r\n; pd_err_wwn_DEF = 1\r\n");
  EXPECT_EQ(flag_key_present(conf.c_str(), "pd_err_wwn_ABC"), 1);
  EXPECT_EQ(flag_key_present(conf.c_str(), "pd_err_wwn_abc"), 0);
  EXPECT_EQ(flag_key_present(conf.c_str(), "pd_err_wwn_DEF"), 0);

  // -1 with errno set means the file could not be judged, unlike 0, which means the key is absent.
  EXPECT_EQ(flag_key_present((dir / "missing").c_str(), "pd_err_wwn_ABC"), -1);
  EXPECT_EQ(errno, ENOENT);
  // The key sits on the first line, so the EFBIG refusal comes from the file's size
  // (CONF_READ_LIMIT plus the 19-byte first line), not from the search.
  std::string big(CONF_READ_LIMIT, '#');
  write_file(conf, "pd_err_wwn_ABC = 1\n" + big);
  EXPECT_EQ(flag_key_present(conf.c_str(), "pd_err_wwn_ABC"), -1);
  EXPECT_EQ(errno, EFBIG);
}

TEST(FlagKeyPresent, SeesFlagsPastTheTable) {
  // A flag line after 128 others is still in the file, so not cleared.
  temp_dir dir;
  std::string text;
  // Keys F0 to F199, one per line, so the checked key is the last line of the file.
  for (int i = 0; i < 200; ++i) text += "pd_err_wwn_F" + std::to_string(i) + " = 1\n";
  write_file(dir / "conf", text);
  EXPECT_EQ(flag_key_present((dir / "conf").c_str(), "pd_err_wwn_F199"), 1);
}

class FlagRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither file exists yet; each test creates what it needs under these names.
    conf_ = dir_ / "conf";
    lock_ = dir_ / "INI_test.lck";
  }
  // The names in the scratch directory apart from the conf file and the lock.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& n : rz_test::dir_names(dir_.path())) {
      // "target" and "link" are excluded too, for the test that makes conf a symbolic link.
      if (n != "conf" && n != "INI_test.lck" && n != "target" && n != "link") out.push_back(n);
    }
    return out;
  }

  temp_dir dir_;
  std::string conf_;
  std::string lock_;
};

TEST_F(FlagRewrite, RemovesTheLineAloneKeepingModeOwnerAndGroup) {
  // CRLF ends, a key line with leading and trailing spaces, and a last line without an end: only
  // the key line and its CRLF may go, every other byte stays.
  const std::string text = "[Storage]\r\npd_dev_wwn_5000C5 = 3\r\n  pd_err_wwn_5000C5 = 1 \r\nzz = 1";
  write_file(conf_, text);
  // Changing ownership needs root, so owner and group are set and checked only then.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(conf_.c_str(), 1234, 5678), 0);
  }
  // Set-user-id and set-group-id bits survive the change of owner.
  ASSERT_EQ(::chmod(conf_.c_str(), 06750), 0);

  flag_rewrite_result r;
  // locked, dropped and renamed each read 1 on success, and conf_retries 0 means the first attempt
  // went through.
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_5000C5", &r);
  EXPECT_STREQ(r.detail, "");
  EXPECT_EQ(r.locked, 1);
  EXPECT_EQ(r.dropped, 1);
  EXPECT_EQ(r.renamed, 1);
  EXPECT_EQ(r.conf_retries, 0);
  EXPECT_EQ(read_file(conf_), "[Storage]\r\npd_dev_wwn_5000C5 = 3\r\nzz = 1");

  struct stat st {};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(::access(lock_.c_str(), F_OK), 0);  // the lock file stays, as the platform expects
}

TEST_F(FlagRewrite, RewritesTheFileALinkPointsTo) {
  write_file(dir_ / "target", "a = 1\npd_err_wwn_X = 1\n", 0600);
  // conf is a relative link to target in the same directory.
  ASSERT_EQ(::symlink("target", conf_.c_str()), 0);
  flag_rewrite_result r;
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_X", &r);
  EXPECT_STREQ(r.detail, "");
  EXPECT_EQ(r.renamed, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(conf_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link itself stays a link while the file it names loses the key line.
  EXPECT_EQ(read_file(dir_ / "target"), "a = 1\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FlagRewrite, NeverRewritesWithoutTheLock) {
  const std::string text = "pd_err_wwn_X = 1\n";
  write_file(conf_, text);
  flag_rewrite_result r;
  // An empty lock name is refused before any lock is opened, and nothing is renamed.
  flag_conf_rewrite(conf_.c_str(), "", "pd_err_wwn_X", &r);
  EXPECT_EQ(std::string(r.detail), "conf_lock: no lock name can be formed for " + conf_);
  EXPECT_EQ(r.renamed, 0);

  const std::string unopenable = dir_ / "no-such-dir/INI_x.lck";
  // A lock that cannot be opened sets lock_unusable, clears locked and leaves the conf file as it
  // was.
  flag_conf_rewrite(conf_.c_str(), unopenable.c_str(), "pd_err_wwn_X", &r);
  EXPECT_EQ(std::string(r.detail),
            "conf_lock: cannot open " + unopenable + ": No such file or directory");
  EXPECT_EQ(r.lock_unusable, 1);
  EXPECT_EQ(r.locked, 0);
  EXPECT_EQ(read_file(conf_), text);

  // A lock name that is a symbolic link creates nothing where it points.
  const std::string planted = dir_ / "planted";
  // The lock name is a link to a file that does not exist; the open refuses to follow it (ELOOP)
  // rather than create that file.
  ASSERT_EQ(::symlink(planted.c_str(), lock_.c_str()), 0);
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_X", &r);
  EXPECT_EQ(std::string(r.detail), "conf_lock: cannot open " + lock_ + ": Too many levels of symbolic links");
  EXPECT_EQ(::access(planted.c_str(), F_OK), -1);
  EXPECT_EQ(read_file(conf_), text);
}

TEST_F(FlagRewrite, LeavesAFileWithoutTheKeyAlone) {
  write_file(conf_, "pd_err_wwn_Y = 1\n");
  struct stat before {}, after {};
  ASSERT_EQ(::stat(conf_.c_str(), &before), 0);
  flag_rewrite_result r;
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_X", &r);
  EXPECT_STREQ(r.detail, "");
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(r.renamed, 0);
  ASSERT_EQ(::stat(conf_.c_str(), &after), 0);
  // The same inode shows the file was not replaced when the key is absent.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(FlagRewrite, ReportsAMissingFile) {
  flag_rewrite_result r;
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_X", &r);
  EXPECT_STREQ(r.detail, "stat: No such file or directory");
  // The lock is taken before the stat fails, and a failure at this point leaves nothing behind.
  EXPECT_EQ(r.locked, 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FlagRewrite, ReportsAnUnreadableFile) {
  std::string big(CONF_READ_LIMIT + 1, '#');
  // CONF_READ_LIMIT + 1 bytes follow the key line, and the read refuses the file with EFBIG's
  // text, so nothing is renamed.
  write_file(conf_, "pd_err_wwn_X = 1\n" + big);
  flag_rewrite_result r;
  flag_conf_rewrite(conf_.c_str(), lock_.c_str(), "pd_err_wwn_X", &r);
  EXPECT_STREQ(r.detail, "read: File too large");
  EXPECT_EQ(r.renamed, 0);
}

}  // namespace
