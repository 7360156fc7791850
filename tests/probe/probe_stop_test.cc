// The stop handler, the process check, the controller peers and the history
// ticks of the surface test. probe-stop itself runs against real processes in
// the simulated appliance (tests/appliance/test_probe_stop.sh).
#include "probe/probe_stop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/rate_limit.h"

namespace {

namespace fs = std::filesystem;
using rz_test::temp_dir;
using rz_test::write_file;

// Both g_probe and probe_stop_flag are globals shared by every test here, so each test starts from
// a reset state and a stop request or peer list left by one test never reaches the next.
class probe_stop_test : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
  }
  // Resetting again on the way out keeps a test that fails part-way from handing its state to
  // tests in other fixtures of the same binary.
  void TearDown() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
  }
};

// A command line as /proc shows it: each argument followed by a NUL.
std::string cmdline(const std::vector<std::string>& args) {
  std::string s;
  // `a + '\0'` appends the NUL as one char, so {"a","b"} becomes the four bytes "a\0b\0";
  // std::string tracks its size, so the embedded NULs survive.
  for (const std::string& a : args) s += a + '\0';
  return s;
}

TEST_F(probe_stop_test, TermSignalOnlySetsTheFlag) {
  // SIGINT must leave the flag at exactly 1 too, which shows the handler sets the flag rather than
  // counting signals.
  probe_on_term_signal(SIGTERM);
  EXPECT_EQ(probe_stop_flag, 1);
  probe_on_term_signal(SIGINT);
  EXPECT_EQ(probe_stop_flag, 1);
}

TEST_F(probe_stop_test, CommandLineOfATestOfThatSerial) {
  // capped_early has 4 + 40 = 44 arguments with the serial pair at the start, so only the tail
  // falls past the 32-argument cap and it still matches. serial_past_cap has 2 + 29 fillers before
  // "--serial", so counting from zero only indices 0 to 31 are kept and the value is dropped.
  std::vector<std::string> filler(40, "--json");
  std::vector<std::string> capped_early = {"rezuridovi", "probe", "--serial", "WD-1"};
  capped_early.insert(capped_early.end(), filler.begin(), filler.end());
  std::vector<std::string> serial_past_cap = {"rezuridovi", "probe"};
  serial_past_cap.insert(serial_past_cap.end(), filler.begin(), filler.begin() + 29);
  serial_past_cap.push_back("--serial");  // argument 31, its value would be 32
  serial_past_cap.push_back("WD-1");

  struct row {
    const char* name;
    std::string text;
    int want;
  };
  // The rows fix the matching rules. The program's base name, not a directory, must carry the
  // name, and a suffix after it is accepted. The next word must be exactly "probe". The serial
  // must be the exact, case-sensitive value of a separate "--serial" argument after it.
  const row rows[] = {
      {"full path", cmdline({"/usr/app/vexa/bin/rezuridovi", "probe", "--serial", "WD-1"}), 1},
      {"options in between",
       cmdline({"rezuridovi", "probe", "--json", "--mode", "full", "--temp-limit", "off", "--serial", "WD-1",
                "--max-rate", "50"}),
       1},
      {"program name with a suffix", cmdline({"./rezuridovi-armhf", "probe", "--serial", "WD-1"}), 1},
      {"no trailing NUL", std::string("rezuridovi\0probe\0--serial\0WD-1", 30), 1},
      {"--serial last", cmdline({"rezuridovi", "probe", "--json", "--serial"}), 0},
      {"another serial", cmdline({"rezuridovi", "probe", "--serial", "WD-2"}), 0},
      {"serial in other case", cmdline({"rezuridovi", "probe", "--serial", "wd-1"}), 0},
      {"serial as a prefix", cmdline({"rezuridovi", "probe", "--serial", "WD-12"}), 0},
      {"serial glued to the option", cmdline({"rezuridovi", "probe", "--json", "--serial=WD-1"}), 0},
      {"another command", cmdline({"rezuridovi", "probe-ui", "--serial", "WD-1"}), 0},
      {"another program", cmdline({"/usr/bin/sleep", "probe", "--serial", "WD-1"}), 0},
      {"name only in a directory", cmdline({"/opt/rezuridovi/bin/x", "probe", "--serial", "WD-1"}), 0},
      {"serial as the command word's value", cmdline({"rezuridovi", "--serial", "WD-1", "probe"}), 0},
      {"three arguments", cmdline({"rezuridovi", "probe", "--serial"}), 0},
      {"empty", "", 0},
      {"more than 32 arguments", cmdline(capped_early), 1},
      {"serial beyond the 32 kept", cmdline(serial_past_cap), 0},
  };
  for (const row& r : rows) {
    // The length comes from size(), so embedded NULs count and the "no trailing NUL" row (30
    // bytes) ends exactly at the buffer's end.
    EXPECT_EQ(probe_cmdline_is_probe(r.text.data(), r.text.size(), "WD-1"), r.want) << r.name;
  }
  // A null buffer with length zero must give no match rather than be read.
  EXPECT_EQ(probe_cmdline_is_probe(nullptr, 0, "WD-1"), 0);
}

TEST_F(probe_stop_test, PidCheckReadsTheLiveCommandLine) {
  // A process whose command line looks like a test of WD-1: a shell named
  // rezuridovi running a script named "probe" from its working directory.
  temp_dir dir;
  // The child runs /bin/sh with argv[0] "rezuridovi" and the relative script "probe". Its /proc
  // command line then reads as a test of WD-1 for as long as the script's sleep lasts, far longer
  // than the poll loop below.
  write_file(dir / "probe", "sleep 30\n:\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips the parent's atexit handlers and stdio flush in the forked copy. If chdir or
    // execv fails, the child dies with 127 and seen stays 0.
    if (::chdir(dir.path().c_str()) != 0) _exit(127);
    const char* argv[] = {"rezuridovi", "probe", "--serial", "WD-1", nullptr};
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  // Polls up to 250 × 20 ms = 5 s, because until execv has run the child still shows the test
  // binary's command line.
  int seen = 0;
  for (int i = 0; i < 250 && !seen; i++) {
    seen = probe_pid_is_probe(child, "WD-1");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(probe_pid_is_probe(child, "WD-2"), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After waitpid has reaped the child its pid has no /proc entry, so the check reads nothing and
  // answers 0.
  EXPECT_EQ(probe_pid_is_probe(child, "WD-1"), 0);  // gone

  // The test binary's own command line is not a probe of WD-1.
  EXPECT_EQ(probe_pid_is_probe(::getpid(), "WD-1"), 0);
  // Never a single process: such values must not reach kill().
  for (int64_t pid : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{4294967295}, int64_t{2147483648},
                      INT64_MIN}) {
    // With kill(), -1 addresses every process and 0 the caller's process group. 4294967295 and
    // 2147483648 would wrap to -1 and INT32_MIN if narrowed to a 32-bit pid_t.
    EXPECT_EQ(probe_pid_is_probe(pid, "WD-1"), 0) << pid;
  }
}

TEST_F(probe_stop_test, HistoryPushesEveryTwoSecondsAndPeakFollowsEveryTick) {
  // Seeds the rate window with 100 MiB at 1000 ms so the first tick sees a nonzero rate.
  rate_window_reset(&g_probe.rate, 1000.0);
  rate_window_add(&g_probe.rate, 1000.0, 100.0);

  probe_history_tick_at(1000.0);  // the first tick pushes at once
  EXPECT_EQ(g_probe.speed_hist.count, 1);
  EXPECT_EQ(g_probe.temp_hist.count, 1);
  EXPECT_FLOAT_EQ(ring120_get(&g_probe.temp_hist, 0), -1000.0f);  // no reading yet
  double first_peak = g_probe.peak_mibs;
  EXPECT_GT(first_peak, 0.0);
  EXPECT_FLOAT_EQ(ring120_get(&g_probe.speed_hist, 0), static_cast<float>(first_peak));

  rate_window_add(&g_probe.rate, 1500.0, 900.0);
  // Only 1999 ms since the push at 1000, one short of the 2000 ms spacing, so only the peak
  // follows the new rate.
  probe_history_tick_at(2999.0);  // peak moves, no push
  EXPECT_EQ(g_probe.speed_hist.count, 1);
  EXPECT_GT(g_probe.peak_mibs, first_peak);

  // samples = 1 marks the guard as holding a reading, so the next push records last_temp 41
  // instead of the -1000 that stands for no reading.
  g_probe.thermal.guard.samples = 1;
  g_probe.thermal.guard.last_temp = 41;
  probe_history_tick_at(3000.0);
  EXPECT_EQ(g_probe.speed_hist.count, 2);
  EXPECT_FLOAT_EQ(ring120_get(&g_probe.temp_hist, 1), 41.0f);
  EXPECT_DOUBLE_EQ(g_probe.last_hist_ms, 3000.0);

  // The rate falls; the peak stays.
  double peak = g_probe.peak_mibs;
  // The window's last add was at 1500 ms, more than 5 s ago, so its rate is 0 and the peak keeps
  // its maximum. A 17 s gap still adds one entry, not eight: missed slots are not filled in.
  probe_history_tick_at(20000.0);
  EXPECT_DOUBLE_EQ(g_probe.peak_mibs, peak);
  EXPECT_EQ(g_probe.speed_hist.count, 3);
}

// A made-up /sys: sd disks on PCI controllers, each through libata or SAS.
class sys_tree {
 public:
  const char* root() const { return dir_.path().c_str(); }
  // dev on controller pci; ata port N when ata > 0, else a SAS host.
  void disk(const std::string& dev, const std::string& pci, int ata, const std::string& serial = "") {
    int n = next_++;
    // For example, disk("sda", "0000:00:17.0", 1) with n = 0 gives
    // sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0. With ata = 0 the middle
    // is host0/port-0:0 instead, a path without an ataN component.
    std::string rel = "sys/devices/pci0000:00/" + pci + "/" +
                      (ata > 0 ? "ata" + std::to_string(ata) + "/host" + std::to_string(n)
                               : "host" + std::to_string(n) + "/port-" + std::to_string(n) + ":0") +
                      "/target" + std::to_string(n) + ":0:0/" + std::to_string(n) + ":0:0:0";
    fs::create_directories(dir_ / rel);
    fs::create_directories(dir_ / ("sys/block/" + dev));
    // The serial file is written only when a serial is given, which is why sdc shows an empty
    // serial below.
    if (!serial.empty()) write_file(dir_ / (rel + "/serial"), serial + "\n");
    fs::create_symlink(dir_ / rel, dir_ / ("sys/block/" + dev + "/device"));
  }
  // A block device with no device link, like md0 or nvme0n1, must never become a peer.
  void other(const std::string& dev) { fs::create_directories(dir_ / ("sys/block/" + dev)); }

 private:
  temp_dir dir_;
  int next_ = 0;
};

TEST_F(probe_stop_test, PeersAreTheOtherSdDisksOnTheSameController) {
  sys_tree t;
  t.disk("sda", "0000:00:17.0", 1, "TESTED");
  t.disk("sdb", "0000:00:17.0", 2, "PEER-B");
  t.disk("sdc", "0000:00:17.0", 3);             // not in the inventory's serials
  t.disk("sdd", "0000:03:00.0", 4, "ELSEWHERE");  // another controller
  t.disk("sde", "0000:00:17.00", 0, "LONGER");    // address not equal
  t.disk("sdf", "0000:00:17.0", 0, "SAS-PEER");   // same controller, no libata port
  t.other("md0");
  t.other("nvme0n1");
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "sda");
  util_strlcpy(g_probe.controller, sizeof g_probe.controller, "0000:00:17.0");

  // sda, the disk under test, is left out. sdd sits on another controller, and sde's
  // "0000:00:17.00" only begins with the controller address, so the comparison is exact. A path
  // through an ataN directory gives dtype "sat", a SAS host gives "".
  probe_find_peers_at(t.root());
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (int i = 0; i < g_probe.peer_count; i++) {
    const probe_peer& p = g_probe.peers[i];
    got[p.dev] = {p.serial, p.dtype};
    // A freshly found peer has no before or after reading yet.
    EXPECT_EQ(p.before_ok + p.after_ok, 0);
  }
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"sdb", {"PEER-B", "sat"}}, {"sdc", {"", "sat"}}, {"sdf", {"SAS-PEER", ""}}};
  EXPECT_EQ(got, want);

  // NVMe or an unknown controller: no peers.
  g_probe.is_nvme = 1;
  // The list from the previous call (3 peers) is replaced, not added to, and an NVMe drive gets
  // none.
  probe_find_peers_at(t.root());
  EXPECT_EQ(g_probe.peer_count, 0);
  g_probe.is_nvme = 0;
  g_probe.controller[0] = '\0';
  probe_find_peers_at(t.root());
  EXPECT_EQ(g_probe.peer_count, 0);
}

TEST_F(probe_stop_test, AtMost64PeersAreKept) {
  sys_tree t;
  for (int i = 0; i < 71; i++) {
    // Names run "sdaa" (i = 0), "sdba" (i = 26) up to "sdcs" (i = 70). Leaving out the tested
    // "sdaa" gives 70 candidates for a cap of 64.
    std::string dev = "sd" + std::string(1, static_cast<char>('a' + i / 26)) +
                      std::string(1, static_cast<char>('a' + i % 26));
    t.disk(dev, "0000:00:17.0", i + 1);
  }
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, "sdaa");
  util_strlcpy(g_probe.controller, sizeof g_probe.controller, "0000:00:17.0");
  probe_find_peers_at(t.root());
  EXPECT_EQ(g_probe.peer_count, 64);

  // An unreadable /sys/block leaves the list empty.
  probe_find_peers_at("/nonexistent-root");
  EXPECT_EQ(g_probe.peer_count, 0);
}

}  // namespace
