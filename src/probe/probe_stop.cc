// Stopping a surface test, the controller peers and the history ticks.
#include "probe/probe_stop.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "collector/identity.h"
#include "collector/inventory.h"
#include "core/commands.h"
#include "core/fd.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/rate_limit.h"
#include "probe/state_file.h"

namespace {

// A process's command line as the kernel shows it; a longer one is no test
// of ours.
constexpr char kProcCmdline[] = "/proc/%lld/cmdline";
constexpr size_t kCmdlineMax = 65536;
constexpr int kCmdlineMaxArgs = 32;
// The program name a test's argument 0 begins with, and its command word.
constexpr char kProgramName[] = "rezuridovi";
constexpr char kProbeWord[] = "probe";
constexpr char kSerialOption[] = "--serial";

// History pushes are at least this far apart.
constexpr double kHistoryGapMs = 2000.0;
// Temperature pushed before the guard has any reading.
constexpr float kNoTemp = -1000.0f;

// The inventory's serial of dev: the last record naming it, "" when none.
const char* peer_serial(const disk_brief* list, int n, const char* dev) {
  const char* serial = "";
  for (int i = 0; i < n; i++) {
    if (std::strcmp(list[i].dev, dev) == 0) serial = list[i].serial;
  }
  return serial;
}

}  // namespace

void probe_on_term_signal(int) { probe_stop_flag = 1; }

void probe_find_peers_at(const char* root) {
  g_probe.peer_count = 0;
  if (g_probe.is_nvme || g_probe.controller[0] == '\0') return;

  std::unique_ptr<disk_brief[]> list(new (std::nothrow) disk_brief[INV_MAX_DISKS]);
  int n = list ? inv_list_brief_at(root, list.get(), INV_MAX_DISKS) : 0;

  char block[640];
  std::snprintf(block, sizeof block, "%s%s", root, INV_SYS_BLOCK);
  DIR* dir = ::opendir(block);
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (g_probe.peer_count >= k_probe_max_peers) break;
    const char* name = e->d_name;
    if (std::strncmp(name, "sd", 2) != 0 || std::strcmp(name, g_probe.dev) == 0) continue;

    char link[1024];
    std::snprintf(link, sizeof link, "%s/%s/device", block, name);
    char resolved[PATH_MAX];
    if (::realpath(link, resolved) == nullptr) continue;
    char pci[16];
    char ata[16];
    if (!inv_path_pci_port(resolved, pci, sizeof pci, ata, sizeof ata)) continue;
    if (std::strcmp(pci, g_probe.controller) != 0) continue;

    probe_peer& p = g_probe.peers[g_probe.peer_count++];
    p = probe_peer{};
    util_strlcpy(p.dev, sizeof p.dev, name);
    util_strlcpy(p.dtype, sizeof p.dtype, ata[0] != '\0' ? "sat" : "");
    util_strlcpy(p.serial, sizeof p.serial, list ? peer_serial(list.get(), n, name) : "");
  }
  ::closedir(dir);
}

void probe_find_peers() { probe_find_peers_at(""); }

void probe_history_tick_at(double now_ms) {
  double cur = rate_window_rate(&g_probe.rate, now_ms);
  if (g_probe.peak_mibs < cur) g_probe.peak_mibs = cur;
  if (g_probe.last_hist_ms > 0 && now_ms - g_probe.last_hist_ms < kHistoryGapMs) return;

  g_probe.last_hist_ms = now_ms;
  ring120_push(&g_probe.speed_hist, static_cast<float>(cur));
  const therm_guard& g = g_probe.thermal.guard;
  ring120_push(&g_probe.temp_hist, g.samples > 0 ? static_cast<float>(g.last_temp) : kNoTemp);
}

void probe_history_tick() { probe_history_tick_at(util_now_ms()); }

int probe_cmdline_is_probe(const char* text, size_t len, const char* serial) {
  if (text == nullptr || serial == nullptr) return 0;
  std::string_view args[kCmdlineMaxArgs];
  int n = 0;
  bool capped = false;
  size_t pos = 0;
  while (pos < len) {
    if (n == kCmdlineMaxArgs) {
      capped = true;
      break;
    }
    const void* nul = std::memchr(text + pos, '\0', len - pos);
    size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : len;
    args[n++] = std::string_view(text + pos, end - pos);
    pos = end + 1;
  }
  if (n < 4 && !capped) return 0;

  std::string_view prog = args[0];
  size_t slash = prog.rfind('/');
  if (slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (prog.substr(0, sizeof kProgramName - 1) != kProgramName) return 0;
  if (args[1] != kProbeWord) return 0;
  for (int j = 2; j + 1 < n; j++) {
    if (args[j] == kSerialOption && args[j + 1] == serial) return 1;
  }
  return 0;
}

int probe_pid_is_probe(int64_t pid, const char* serial) {
  // Anything else is no single process (0, -1 and below address groups).
  if (pid < 2 || pid > INT32_MAX || serial == nullptr) return 0;
  char path[64];
  std::snprintf(path, sizeof path, kProcCmdline, static_cast<long long>(pid));
  sbuf text;
  if (util_read_file(path, &text, kCmdlineMax) <= 0) return 0;
  return probe_cmdline_is_probe(text.buf, text.len, serial);
}

int cmd_probe_stop(const char* serial) {
  if (serial == nullptr || !util_name_ok(serial, 79)) {
    std::puts("{\"ok\":false,\"error\":\"bad_serial\"}");
    return 2;
  }
  probe_state_reset(&g_probe);
  probe_paths_init(serial);

  unique_fd lock;
  if (probe_lock_open(g_probe.lock_path, &lock) != 0) {
    std::puts("{\"ok\":false,\"error\":\"lock\"}");
    return 1;
  }
  int held = probe_lock_try(g_probe.lock_path, &lock);
  if (held < 0) {
    std::puts("{\"ok\":false,\"error\":\"lock\"}");
    return 1;
  }

  // A test whose lock file was deleted under it still runs: the lock just
  // taken is a new file's, and the state file is that test's.
  if (held == 0 && probe_state_live_writer(serial) == 0) {
    // No test runs: repair a file a dead test left "running" while the lock
    // keeps a new test out, but record its row only after letting go, since
    // that may wait minutes for the database. The pending copy of the dead
    // test survives a kill at any point; the stop signals still wait, so
    // that a polite stop does not leave the repair for the next one.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &before);
    const int repaired = probe_stale_repair_file(serial, 1);
    lock.reset();
    const int finished = probe_stale_record(serial);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    std::printf("{\"ok\":false,\"error\":\"not_running\",\"stale_state_fixed\":%s}\n",
                repaired || finished > 0 ? "true" : "false");
    return 1;
  }

  // A test holds the lock: its state file names its process.
  lock.reset();
  sbuf text;
  int64_t raw = 0;
  int pid = 0;
  if (probe_state_file_read(g_probe.json_path, k_probe_state_max, &text) > 0) {
    pid = probe_state_text_pid(text.c_str(), &raw);
  }
  if (pid >= 2 && probe_pid_is_probe(pid, serial)) {
    if (::kill(pid, SIGTERM) == 0) {
      std::printf("{\"ok\":true,\"pid\":%d}\n", pid);
      return 0;
    }
    std::printf("{\"ok\":false,\"error\":\"kill\",\"pid\":%d}\n", pid);
    return 1;
  }
  std::printf("{\"ok\":false,\"error\":\"pid_mismatch\",\"pid\":%lld}\n", static_cast<long long>(raw));
  return 1;
}
