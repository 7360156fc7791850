#include "core/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

// Output beyond this is not a smartctl answer: the child is stopped.
constexpr size_t kMaxCapture = 64u * 1024 * 1024;
// A child may run this many times its silence time-out in all, whatever it does.
constexpr int kTotalBudgetFactor = 4;

char g_smartctl_path[600];
char g_smartctl_arch[16];

const char* const kPackageToolDirs[] = {"/usr/app/vexa/bin", "/usr/app/vexa/dist/smartmontools/bin"};
const char* const kSystemSmartctl[] = {"/usr/local/sbin/smartctl", "/usr/sbin/smartctl", "/sbin/smartctl",
                                       "/usr/bin/smartctl", "/bin/smartctl"};

// Owns a forked child until it has been reaped; kills and reaps it otherwise.
class child_process {
 public:
  explicit child_process(pid_t pid) : pid_(pid) {}
  ~child_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  void kill_now() { ::kill(pid_, SIGKILL); }
  // Non-blocking (block=false) or blocking wait. 1 reaped with *status set,
  // 0 still running, -1 wait failed.
  int wait(bool block, int* status) {
    for (;;) {
      pid_t r = ::waitpid(pid_, status, block ? 0 : WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return 1;
      }
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      pid_ = -1;  // nothing left to reap
      return -1;
    }
  }

 private:
  pid_t pid_;
};

[[noreturn]] void runner_exec_child(char* const argv[], int out_fd) {
  if (out_fd == STDOUT_FILENO) {
    // The pipe already sits on fd 1 (our caller had it closed): keep it
    // across exec.
    ::fcntl(out_fd, F_SETFD, 0);
  } else {
    ::dup2(out_fd, STDOUT_FILENO);
    ::close(out_fd);
  }
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    ::dup2(devnull, STDERR_FILENO);
    if (devnull != STDERR_FILENO) ::close(devnull);
  }
  // A child should not inherit our ignored SIGPIPE.
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

int util_run_capture(char* const argv[], sbuf* out, int timeout_s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  unique_fd rd(fds[0]);
  unique_fd wr(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rd.release();
    runner_exec_child(argv, wr.release());
  }
  child_process child(pid);
  wr.reset();

  const double start = util_now_ms();
  const double silence_ms = static_cast<double>(timeout_s) * 1000.0;
  const double budget_ms = silence_ms * kTotalBudgetFactor + 1000.0;
  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);

  bool killed = false;
  char chunk[8192];
  for (;;) {
    double elapsed = util_now_ms() - start;
    if (elapsed > budget_ms || out->len > kMaxCapture) {
      child.kill_now();
      killed = true;
      break;
    }
    ssize_t n = ::read(rd.get(), chunk, sizeof chunk);
    if (n > 0) {
      if (sb_append_n(out, chunk, static_cast<size_t>(n)) != 0) {
        child.kill_now();
        killed = true;
        break;
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (elapsed > silence_ms) {
      child.kill_now();
      killed = true;
      break;
    }
    struct pollfd pfd = {rd.get(), POLLIN, 0};
    ::poll(&pfd, 1, 20);
  }
  rd.reset();

  // The child closed its output; it must still end within the overall budget.
  int status = 0;
  int r = 0;
  while (!killed && (r = child.wait(false, &status)) == 0) {
    if (util_now_ms() - start > budget_ms) {
      child.kill_now();
      killed = true;
      break;
    }
    ::usleep(20000);
  }
  if (killed || r == 0) r = child.wait(true, &status);
  if (r != 1) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void smartctl_arch_word(const char* machine, char* out, unsigned size) {
  auto is = [&](const char* w) { return std::strcmp(machine, w) == 0; };
  auto starts = [&](const char* w) { return std::strncmp(machine, w, std::strlen(w)) == 0; };
  const char* word = machine;
  if (machine[0] == '\0' || is("x86_64") || is("amd64")) {
    word = "x86_64";
  } else if (is("aarch64") || is("arm64")) {
    word = "aarch64";
  } else if (starts("armv5") || starts("armv6") || is("armel")) {
    word = "armel";
  } else if (starts("arm")) {
    word = "armhf";
  }
  util_strlcpy(out, size, word);
}

const char* smartctl_find() {
  if (g_smartctl_path[0] != '\0') return g_smartctl_path;

  if (g_smartctl_arch[0] == '\0') {
    char machine[64] = "";
    if (FILE* p = ::popen("uname -m 2>/dev/null", "r")) {
      if (std::fgets(machine, sizeof machine, p) == nullptr) machine[0] = '\0';
      ::pclose(p);
    }
    machine[std::strcspn(machine, "\n")] = '\0';
    smartctl_arch_word(machine, g_smartctl_arch, sizeof g_smartctl_arch);
  }

  char cand[600];
  auto accept = [&]() {
    // Execute permission alone would also take a directory, which can never
    // run, and no later candidate would be tried for the rest of the process.
    struct stat st;
    if (::stat(cand, &st) != 0 || !S_ISREG(st.st_mode) || ::access(cand, X_OK) != 0) return false;
    util_strlcpy(g_smartctl_path, sizeof g_smartctl_path, cand);
    return true;
  };
  for (const char* dir : kPackageToolDirs) {
    std::snprintf(cand, sizeof cand, "%s/smartctl-%s", dir, g_smartctl_arch);
    if (accept()) return g_smartctl_path;
    std::snprintf(cand, sizeof cand, "%s/smartctl", dir);
    if (accept()) return g_smartctl_path;
  }
  for (const char* path : kSystemSmartctl) {
    util_strlcpy(cand, sizeof cand, path);
    if (accept()) return g_smartctl_path;
  }
  return nullptr;
}
