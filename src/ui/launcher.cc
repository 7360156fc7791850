#include "ui/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/commands.h"
#include "core/paths.h"
#include "ui/term.h"

namespace {

constexpr char k_null_device[] = "/dev/null";
constexpr char k_self_exe[] = "/proc/self/exe";

// Closes every descriptor from 3 up, so the test holds none of the front
// end's files, locks or terminal. Runs in the forked child only.
void spawn_close_from_3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::close(fd);
}

// Opens the test's log for appending: only a regular file, never through a
// symlink, never waiting on a FIFO. -1 when it cannot be used.
int spawn_open_log(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Puts /dev/null on standard input and the log (else /dev/null) on standard
// output and error. When /dev/null cannot be opened the streams stay as they
// were, except that a usable log still takes output and error.
void spawn_redirect(const char* log_path) {
  int null_fd = ::open(k_null_device, O_RDWR | O_NOCTTY);
  int log_fd = spawn_open_log(log_path);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  int out_fd = log_fd >= 0 ? log_fd : null_fd;
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
  }
  if (null_fd > 2) ::close(null_fd);
  if (log_fd > 2) ::close(log_fd);
}

// Appends text to buf[0..size) at *off, cut to the buffer (no NUL).
void spawn_put(char* buf, size_t size, size_t* off, const char* text) {
  for (; *text != '\0' && *off < size; ++text) buf[(*off)++] = *text;
}

// One line into the log on fd 2, from a forked child: "rezuridovi: <what>
// <name>: <error>". Only a stack buffer and write(2), nothing that takes a
// lock the parent may have held at the fork.
void spawn_report(const char* what, const char* name, int err) {
  char line[512];
  size_t off = 0;
  const char* desc = ::strerrordesc_np(err);
  spawn_put(line, sizeof line - 1, &off, "rezuridovi: ");
  spawn_put(line, sizeof line - 1, &off, what);
  spawn_put(line, sizeof line - 1, &off, name);
  spawn_put(line, sizeof line - 1, &off, ": ");
  spawn_put(line, sizeof line - 1, &off, desc != nullptr ? desc : "unknown error");
  line[off++] = '\n';
  ui_write_all(2, line, off);
}

// The grandchild: builds the command line and becomes the test.
[[noreturn]] void spawn_exec(const char* exe, const char* serial, const char* mode) {
  char temp[k_probe_spawn_temp_size];
  char rate[k_probe_spawn_rate_size];
  probe_spawn_temp_text(g_temp_limit, temp, sizeof temp);
  probe_spawn_rate_text(g_max_rate, rate, sizeof rate);
  const char* line[] = {exe,         "probe",  "--serial",     serial, "--mode",     mode, "--json",
                        "--qpkg-root", g_root, "--temp-limit", temp,   "--max-rate", rate, nullptr};

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  spawn_close_from_3();
  ::execv(exe, const_cast<char* const*>(line));
  // The front end only learns that no test started; the log says why.
  spawn_report("cannot run ", exe, errno);
  ::_exit(127);
}

}  // namespace

void probe_spawn_temp_text(int limit, char* buf, size_t size) {
  if (size == 0) return;
  if (limit < 0) {
    std::snprintf(buf, size, "auto");
  } else if (limit == 0) {
    std::snprintf(buf, size, "off");
  } else {
    std::snprintf(buf, size, "%d", limit);
  }
}

void probe_spawn_rate_text(double rate, char* buf, size_t size) {
  if (size == 0) return;
  if (!(rate > 0.0)) {
    std::snprintf(buf, size, "0");
  } else if (rate >= 1.0) {
    std::snprintf(buf, size, "%.0f", rate);
  } else {
    // "%.0f" would print "0" for 0.5 and less (a tie rounds to even), which
    // the test reads as no limit at all; "%.6g" keeps the value above zero.
    std::snprintf(buf, size, "%.6g", rate);
  }
}

int probe_spawn_exe(const char* exe, const char* log_path, const char* serial, const char* mode) {
  pid_t middle = ::fork();
  if (middle < 0) return -1;
  if (middle > 0) {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }

  // The middle process: a new session without a terminal, then a second fork
  // so the test is nobody's child here and never our zombie.
  ::setsid();
  spawn_redirect(log_path);
  pid_t test = ::fork();
  if (test == 0) spawn_exec(exe, serial, mode);
  if (test < 0) spawn_report("cannot start the test of ", serial, errno);
  ::_exit(0);
}

int probe_spawn(const char* serial, const char* mode) {
  char exe[4096];
  ssize_t n = ::readlink(k_self_exe, exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';

  char dir[700];
  std::snprintf(dir, sizeof dir, "%s/probe", g_var_dir);
  ::mkdir(dir, 0755);
  char log_path[800];
  probe_spawn_log_path(serial, log_path, sizeof log_path);
  return probe_spawn_exe(exe, log_path, serial, mode);
}

void probe_spawn_log_path(const char* serial, char* buf, size_t size) {
  if (size == 0) return;
  int len = std::snprintf(buf, size, "%s/probe/%s.log", g_var_dir, serial);
  if (len < 0 || static_cast<size_t>(len) >= size) buf[0] = '\0';
}
