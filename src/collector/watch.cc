#include "collector/watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collector/push.h"
#include "collector/tick.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/util.h"

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";
constexpr const char* kDeletedSuffix = " (deleted)";

// Replaces the process with the new program file when the running one was
// replaced (a package update). Returns only when there is nothing to do or
// the exec failed (logged).
void watch_reexec_if_replaced() {
  char link[4096];
  ssize_t n = ::readlink(kSelfExe, link, sizeof link - 1);
  if (n <= 0) return;
  link[n] = '\0';
  char path[4096];
  if (!watch_replaced_path(link, path, sizeof path)) return;
  if (g_argv == nullptr || ::access(path, X_OK) != 0) return;

  log_msg("watch: %s was replaced, executing the new binary", path);
  ::execv(path, g_argv);
  log_msg("watch: exec failed: %s", std::strerror(errno));
}

// One hotswap poll with the alert push, holding the database and the tick
// lock only for its own time. A busy lock skips the poll: the poll that holds
// it, or the next tick, sees the change.
void watch_poll() {
  if (db_open(1) == 0) {
    if (tick_lock() == 0 && tick_run_poll("hotswap", tick_slot(util_now_s()), 1, nullptr) >= 0) push_alerts();
  }
  tick_unlock();
  db_close();
}

// Waits for the next message into buf (NUL-terminated). Its length; 0 to go
// round again (time-out, interruption); -1 when events were lost and a
// catch-up poll is due; -2 when the socket no longer works.
ssize_t watch_receive(int fd, char* buf) {
  ssize_t n = ::recv(fd, buf, WATCH_MSG_MAX, 0);
  if (n > 0) {
    buf[n] = '\0';
    return n;
  }
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  if (errno == ENOBUFS) {
    // The kernel dropped events while we were busy (a poll, the settle
    // pause); we cannot know which, so look at everything once.
    log_msg("watch: uevents lost (%s), polling to catch up", std::strerror(errno));
    return -1;
  }
  if (errno == ENOMEM) {
    log_msg("netlink recv: %s", std::strerror(errno));
    ::sleep(1);
    return 0;
  }
  log_msg("netlink recv: %s", std::strerror(errno));
  return -2;
}

}  // namespace

watch_action watch_classify(const char* msg, size_t len) {
  bool block = false, add = false, remove = false;
  size_t i = 0;
  while (i < len) {
    const char* field = msg + i;
    const void* nul = std::memchr(field, '\0', len - i);
    size_t flen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : len - i;
    if (flen == 15 && std::memcmp(field, "SUBSYSTEM=block", 15) == 0) {
      block = true;
    } else if (flen >= 10 && std::memcmp(field, "ACTION=add", 10) == 0) {
      add = true;
    } else if (flen >= 13 && std::memcmp(field, "ACTION=remove", 13) == 0) {
      remove = true;
    }
    i += flen + 1;
  }
  if (!block) return watch_action::none;
  if (add) return watch_action::add;
  if (remove) return watch_action::remove;
  return watch_action::none;
}

int watch_replaced_path(const char* link, char* out, size_t size) {
  size_t n = std::strlen(link);
  size_t suffix = std::strlen(kDeletedSuffix);
  if (n <= 10 || std::strcmp(link + n - suffix, kDeletedSuffix) != 0) return 0;
  if (n - suffix + 1 > size) return 0;
  std::memcpy(out, link, n - suffix);
  out[n - suffix] = '\0';
  return 1;
}

int cmd_watch() {
  unique_fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!sock.valid()) {
    log_msg("netlink socket: %s", std::strerror(errno));
    return 1;
  }
  sockaddr_nl addr;
  std::memset(&addr, 0, sizeof addr);
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = 1;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_msg("netlink bind: %s", std::strerror(errno));
    return 1;
  }
  timeval tv{WATCH_RECV_TIMEOUT_S, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  log_msg("rezuridovi watch started (netlink uevent)");

  static char msg[WATCH_MSG_MAX + 1];
  for (;;) {
    watch_reexec_if_replaced();

    ssize_t n = watch_receive(sock.get(), msg);
    if (n == -2) return 1;
    if (n == 0) continue;
    if (n == -1) {
      watch_poll();
      continue;
    }

    watch_action what = watch_classify(msg, static_cast<size_t>(n));
    if (what == watch_action::none) continue;
    if (what == watch_action::add) {
      log_msg("uevent: block add — settling %ds", static_cast<int>(WATCH_SETTLE_S));
      ::sleep(WATCH_SETTLE_S);
    } else {
      log_msg("uevent: block remove");
    }
    watch_poll();
  }
}
