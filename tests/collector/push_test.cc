// Alert push through a stand-in logger that records its arguments and fails
// for messages that ask it to.
#include "collector/push.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/db.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::count;
using rz_test::temp_dir;

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str());
    ASSERT_EQ(db_open(1), 0);
    tool_ = dir_ / "log_tool";
    // One line per call: the arguments joined by '|'. "FAIL" in the message
    // makes the logger refuse it.
    rz_test::write_file(tool_,
                        "#!/bin/sh\n"
                        "log=\"$(dirname \"$0\")/calls\"\n"
                        "old_ifs=$IFS; IFS='|'; echo \"$0|$*\" >>\"$log\"; IFS=$old_ifs\n"
                        "case \"$6\" in *FAIL*) exit 1 ;; esac\n"
                        "exit 0\n");
    ::chmod(tool_.c_str(), 0755);
  }
  void TearDown() override { db_close(); }

  void add_alerts(int n, const char* fail_at = nullptr) {
    for (int i = 1; i <= n; i++) {
      std::string msg = "[Platewick] alert " + std::to_string(i);
      if (fail_at != nullptr && std::to_string(i) == fail_at) msg += " FAIL";
      db_alert_add(0, "R-A1", 1 + i % 2, msg.c_str());
    }
  }
  std::string calls() { return rz_test::read_file(dir_ / "calls"); }

  temp_dir dir_;
  std::string tool_;
};

TEST_F(PushTest, SendsTwentyOldestPerCallWithTheLoggersArguments) {
  add_alerts(25);
  EXPECT_EQ(push_alerts_via(tool_.c_str()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NOT NULL AND push_rc=0"), 20);
  EXPECT_EQ(count("SELECT MAX(alert_id) FROM alerts WHERE pushed_ts IS NOT NULL"), 20);
  std::string first = calls().substr(0, calls().find('\n'));
  EXPECT_EQ(first, tool_ + "|-t2|-uvexa|-p127.0.0.1|-mlocalhost|-a|[Platewick] alert 1");

  push_alerts_via(tool_.c_str());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL"), 0);
  std::string all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 25);
}

TEST_F(PushTest, RefusedAlertWaitsWhileLaterOnesGo) {
  add_alerts(4, "2");
  push_alerts_via(tool_.c_str());
  EXPECT_EQ(count("SELECT group_concat(alert_id) FROM alerts WHERE pushed_ts IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE push_rc IS NULL"), 1);

  push_alerts_via(tool_.c_str());  // tried again, refused again
  std::string all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);
}

TEST_F(PushTest, MissingOrHangingLoggerChangesNothing) {
  add_alerts(3);
  EXPECT_EQ(push_alerts_via((dir_ / "no_such_tool").c_str()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL"), 3);

  ::chmod(tool_.c_str(), 0644);  // present but not executable
  push_alerts_via(tool_.c_str());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL"), 3);
  EXPECT_EQ(calls(), "");
}

TEST_F(PushTest, StampsAreCommittedAsEachAlertIsTaken) {
  // A second connection must see the first stamp while the logger is busy
  // with the next alert: the batch holds no read or write lock meanwhile.
  rz_test::write_file(tool_,
                      "#!/bin/sh\n"
                      "case \"$6\" in *2) sqlite3 \"$DBPATH\" "
                      "'SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NOT NULL' >\"$(dirname \"$0\")/seen\" ;; esac\n"
                      "exit 0\n");
  ::chmod(tool_.c_str(), 0755);
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  ::setenv("DBPATH", g_db_path, 1);
  add_alerts(2);
  push_alerts_via(tool_.c_str());
  ::unsetenv("DBPATH");
  EXPECT_EQ(rz_test::read_file(dir_ / "seen"), "1\n");
}

}  // namespace
