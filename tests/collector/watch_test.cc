// What the watcher makes of a uevent message and of its own /proc/self/exe.
#include "collector/watch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fields joined with the NULs the kernel puts between them.
std::string msg(std::initializer_list<const char*> fields) {
  std::string m;
  for (const char* f : fields) {
    m += f;
    m.push_back('\0');
  }
  return m;
}

TEST(WatchClassify, BlockAddsAndRemovalsOnly) {
  struct {
    std::string m;
    watch_action want;
  } cases[] = {
      {msg({"add@/devices/virtual/block/loop7", "ACTION=add", "DEVPATH=/devices/virtual/block/loop7",
            "SUBSYSTEM=block", "DEVNAME=loop7", "DEVTYPE=disk"}),
       watch_action::add},
      {msg({"remove@/block/sdb", "ACTION=remove", "SUBSYSTEM=block"}), watch_action::remove},
      {msg({"SUBSYSTEM=block", "ACTION=remove", "ACTION=add"}), watch_action::add},  // an add wins
      {msg({"change@/block/sda", "ACTION=change", "SUBSYSTEM=block"}), watch_action::none},
      {msg({"ACTION=add", "SUBSYSTEM=net"}), watch_action::none},
      {msg({"ACTION=add", "SUBSYSTEM=blockx"}), watch_action::none},
      {msg({"add@/block/sda"}), watch_action::none},  // the header alone names nothing
      {"", watch_action::none},
      // The last field may come without its NUL.
      {std::string("ACTION=remove") + '\0' + "SUBSYSTEM=block", watch_action::remove},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_classify(c.m.data(), c.m.size()), c.want) << c.m;
  }
}

TEST(WatchClassify, StaysInsideTheReceivedLength) {
  std::string m = msg({"ACTION=add", "SUBSYSTEM=block"});
  EXPECT_EQ(watch_classify(m.data(), 11), watch_action::none);
  EXPECT_EQ(watch_classify(m.data(), m.size() - 2), watch_action::none);  // "SUBSYSTEM=bloc"
}

TEST(WatchReplaced, OnlyADeletedExecutable) {
  char out[64];
  EXPECT_EQ(watch_replaced_path("/usr/app/vexa/bin/rezuridovi (deleted)", out, sizeof out), 1);
  EXPECT_STREQ(out, "/usr/app/vexa/bin/rezuridovi");
  EXPECT_EQ(watch_replaced_path("/usr/app/vexa/bin/rezuridovi", out, sizeof out), 0);
  EXPECT_EQ(watch_replaced_path(" (deleted)", out, sizeof out), 0);
  EXPECT_EQ(watch_replaced_path("/a (deleted)", out, sizeof out), 1);
  EXPECT_STREQ(out, "/a");
  std::string longer = std::string(80, 'x') + " (deleted)";
  EXPECT_EQ(watch_replaced_path(longer.c_str(), out, sizeof out), 0);  // does not fit: not run
}

}  // namespace
