// A stand-in smartctl for in-process tests of the surface test's smartctl
// calls: it logs each call's arguments and prints the answer set for the
// device named by its last argument.
#pragma once

#include <string>

#include "core/test_support.h"

namespace rz_test {

class fake_smartctl {
 public:
  // Every call: its arguments joined by spaces, one line in calls.log, and one
  // argument a line in args.log (the last call only). The answer is
  // <dev>.json with exit status <dev>.exit (dev: last argument's base name);
  // a device without an answer gets nothing and status 2.
  fake_smartctl() {
    write_file(path(),
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               ": > \"$d/args.log\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.log\"; done\n"
               "echo \"$*\" >> \"$d/calls.log\"\n"
               "for last in \"$@\"; do :; done\n"
               "dev=$(basename \"$last\")\n"
               "[ -f \"$d/$dev.json\" ] || exit 2\n"
               "cat \"$d/$dev.json\"\n"
               "exit $(cat \"$d/$dev.exit\")\n",
               0755);
  }
  std::string path() const { return dir_ / "smartctl"; }
  void answer(const std::string& dev, const std::string& json, int status = 0) {
    write_file(dir_ / (dev + ".json"), json);
    write_file(dir_ / (dev + ".exit"), std::to_string(status));
  }
  std::string args() const { return read_file(dir_ / "args.log"); }
  std::string calls() const { return read_file(dir_ / "calls.log"); }

 private:
  temp_dir dir_;
};

}  // namespace rz_test
