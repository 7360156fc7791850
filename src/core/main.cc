// Entry point: default command, options, paths, dispatch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/commands.h"
#include "core/db.h"
#include "core/log.h"
#include "core/paths.h"

namespace {

// Program name, "probe-ui", up to 68 of the caller's words, and the null entry.
constexpr int kMaxRewrittenWords = 68;
char* g_argv_buf[kMaxRewrittenWords + 3];

constexpr char kUsage[] =
    "usage: rezuridovi {init|tick|dump|watch|forget|prune|status|probe|probe-ui|probe-stop|flags|flag-clear}\n"
    "  [--qpkg-root P] [--serial S] [--mode quick|full] [--wwn W] [--conf PATH]\n"
    "  probe pace: [--temp-limit auto|off|C] (default auto: the drive's own threshold) [--max-rate MiB/s]\n"
    "  surface test on a terminal (SSH):\n"
    "    rezuridovi probe-ui                         pick a disk, watch or start its test\n"
    "    rezuridovi probe --serial S --mode quick    start a test and watch it (q leaves, the test keeps running)\n"
    "    --ui2 256 colours (default on a 256-colour terminal) \xC2\xB7 --ui 16 colours \xC2\xB7 --plain progress lines\n"
    "    --json  the old foreground run that prints one JSON line (what the web API uses)\n";
static_assert(sizeof kUsage - 1 == 697, "the usage text is 697 bytes");

constexpr char kTempLimitError[] = "rezuridovi: --temp-limit auto, off or 30..95 (degrees C)\n";
constexpr char kMaxRateError[] = "rezuridovi: --max-rate MiB/s (0 = no limit)\n";

// Where closed standard descriptors are pointed.
constexpr char kDevNull[] = "/dev/null";

// Marks a command word that is not in the group a dispatcher handles.
constexpr int kNotThisGroup = -1000;

struct cli_options {
  const char* root = nullptr;
  const char* serial = nullptr;
  const char* mode = nullptr;
  const char* wwn = nullptr;
  const char* conf = nullptr;
  int ui = -1;
  bool json = false;
};

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Supplies "probe-ui" when there is no command word or the first word is an
// option; returns the argument vector in use.
char** main_default_command(int argc, char** argv, int* out_argc) {
  bool rewrite = false;
  if (argc < 2) {
    g_argv_buf[0] = argv[0];
    g_argv_buf[1] = const_cast<char*>("probe-ui");
    g_argv_buf[2] = nullptr;
    *out_argc = 2;
    rewrite = true;
  } else if (argv[1][0] == '-' && std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0 &&
             argc <= kMaxRewrittenWords + 1) {
    g_argv_buf[0] = argv[0];
    g_argv_buf[1] = const_cast<char*>("probe-ui");
    for (int i = 1; i < argc; ++i) g_argv_buf[i + 1] = argv[i];
    g_argv_buf[argc + 1] = nullptr;
    *out_argc = argc + 1;
    rewrite = true;
  }
  if (!rewrite) {
    *out_argc = argc;
    return argv;
  }
  if (std::getenv("VEXA_CLI_NAME") == nullptr) ::setenv("VEXA_CLI_NAME", argv[0], 1);
  return g_argv_buf;
}

// Reads the options after the command word. False after writing an option error.
bool main_parse_options(int argc, char** argv, cli_options* o) {
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    auto value_of = [&](const char** slot) {
      if (has_value) *slot = argv[++i];
    };
    if (std::strcmp(a, "--qpkg-root") == 0) {
      value_of(&o->root);
    } else if (std::strcmp(a, "--serial") == 0) {
      value_of(&o->serial);
    } else if (std::strcmp(a, "--mode") == 0) {
      value_of(&o->mode);
    } else if (std::strcmp(a, "--wwn") == 0) {
      value_of(&o->wwn);
    } else if (std::strcmp(a, "--conf") == 0) {
      value_of(&o->conf);
    } else if (std::strcmp(a, "--ui") == 0) {
      o->ui = 1;
    } else if (std::strcmp(a, "--ui2") == 0) {
      o->ui = 2;
    } else if (std::strcmp(a, "--plain") == 0) {
      o->ui = 3;
    } else if (std::strcmp(a, "--json") == 0) {
      o->json = true;
    } else if (std::strcmp(a, "--temp-limit") == 0) {
      if (!has_value) continue;
      const char* v = argv[++i];
      if (std::strcmp(v, "auto") == 0) {
        g_temp_limit = -1;
      } else if (std::strcmp(v, "off") == 0) {
        g_temp_limit = 0;
      } else {
        char* end = nullptr;
        long long t = std::strtoll(v, &end, 10);
        if (end == v || t < 30 || t > 95) {
          write_all(STDERR_FILENO, kTempLimitError, sizeof kTempLimitError - 1);
          return false;
        }
        g_temp_limit = static_cast<int>(t);
      }
    } else if (std::strcmp(a, "--max-rate") == 0) {
      if (!has_value) continue;
      double r = std::strtod(argv[++i], nullptr);
      // NaN and infinities are no rate at all: refused like any other bad value.
      if (!std::isfinite(r) || r < 0.0 || r > 100000.0) {
        write_all(STDERR_FILENO, kMaxRateError, sizeof kMaxRateError - 1);
        return false;
      }
      g_max_rate = r;
    }
  }
  return true;
}

// Commands that open what they need themselves; kNotThisGroup for other words.
int main_run_without_db(const char* cmd, const cli_options& o) {
  int ui = o.ui > 0 ? o.ui : 0;
  if (std::strcmp(cmd, "watch") == 0) return cmd_watch();
  if (std::strcmp(cmd, "probe") == 0) {
    if (!o.json && (o.ui > 0 || (::isatty(1) && ::isatty(0)))) {
      const char* mode = o.serial == nullptr ? nullptr : (o.mode != nullptr ? o.mode : "quick");
      return cmd_probe_ui(o.serial, mode, ui);
    }
    return cmd_probe(o.serial, o.mode);
  }
  if (std::strcmp(cmd, "probe-ui") == 0) return cmd_probe_ui(o.serial, o.mode, ui);
  if (std::strcmp(cmd, "probe-stop") == 0) return cmd_probe_stop(o.serial);
  if (std::strcmp(cmd, "flags") == 0) return cmd_flags(o.conf);
  if (std::strcmp(cmd, "flag-clear") == 0) return cmd_flag_clear(o.wwn, o.conf);
  return kNotThisGroup;
}

int main_dispatch_with_db(const char* cmd, const cli_options& o) {
  if (std::strcmp(cmd, "init") == 0) {
    log_msg("schema ready at %s", g_db_path);
    return 0;
  }
  if (std::strcmp(cmd, "tick") == 0) return cmd_tick();
  if (std::strcmp(cmd, "dump") == 0) return cmd_dump(o.serial);
  if (std::strcmp(cmd, "forget") == 0) return cmd_forget(o.serial);
  if (std::strcmp(cmd, "prune") == 0) return cmd_prune();
  if (std::strcmp(cmd, "status") == 0) return cmd_status();
  write_all(STDERR_FILENO, kUsage, sizeof kUsage - 1);
  return 2;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Left
// closed, the next file we open would take its number, and the result and
// log lines would land in it (a lock file, the state file). False when
// /dev/null cannot be opened.
bool main_fill_std_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the lower ones are open by now.
    const int null_fd = ::open(kDevNull, O_RDWR);
    if (null_fd != fd) {
      if (null_fd >= 0) ::close(null_fd);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!main_fill_std_fds()) return 1;
  // Children must always be reapable, whatever disposition we inherited.
  ::signal(SIGCHLD, SIG_DFL);

  int vargc = 0;
  char** vargv = main_default_command(argc, argv, &vargc);
  g_argv = vargv;
  const char* cmd = vargv[1];

  cli_options opts;
  if (!main_parse_options(vargc, vargv, &opts)) return 2;

  path_init(opts.root);
  path_ensure_dirs();

  int rc = main_run_without_db(cmd, opts);
  if (rc != kNotThisGroup) return rc;

  if (db_open(1) != 0) return 1;
  rc = main_dispatch_with_db(cmd, opts);

  if (g_tick_lock_fd >= 0) {
    ::close(g_tick_lock_fd);
    g_tick_lock_fd = -1;
  }
  db_close();
  return rc;
}
