// fusedisk: a one-file FUSE file system that plays a misbehaving disk for the
// end-to-end tests. It exposes MOUNTPOINT/disk, whose bytes come from a
// backing file (or are zeros), and answers each read as a rules file says:
//
//   eio   START LEN        every read touching [START, START+LEN) fails (EIO)
//   flaky START LEN N      the first N reads touching the range fail, later ones succeed
//   slow  START LEN MS     reads touching the range take MS milliseconds longer
//   hang  START LEN        reads touching the range wait until the rule is gone
//
// Numbers are decimal or 0x hex, with an optional K, M, G or T (binary) suffix;
// '#' starts a comment. The rules file is read again before every read, so a
// test changes the disk's behaviour while it runs by replacing the file
// (write a temporary file and rename it over, so no read sees half a file).
// A flaky rule keeps its count as long as the same line stays in the file.
//
// The disk is read-only: every attempt to change it (an open for writing, a
// write, a truncate, a create, an allocation) is refused with EROFS and
// counted. Opens are answered with direct I/O so the kernel never caches a
// page: every read of the loop device above reaches this process.
//
// Records, for the test to inspect:
//   --log FILE    one line per event: "read OFFSET LENGTH ok|eio|flaky|hang
//                 DELAY_MS", "write OFFSET LENGTH", "open-write FLAGS",
//                 "truncate SIZE", "create NAME", "fallocate OFFSET LENGTH",
//                 "rules-error LINE"
//   --stats FILE  rewritten after every event: "reads N", "read_errors N",
//                 "write_attempts N"
//
// Usage: fusedisk MOUNTPOINT (--backing FILE | --size BYTES) --rules FILE
//                 [--log FILE] [--stats FILE]
// Runs in the foreground until the mount point is unmounted.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr const char* kDiskName = "disk";
constexpr const char* kDiskPath = "/disk";

enum class RuleKind { eio, flaky, slow, hang };

struct Rule {
  RuleKind kind;
  uint64_t start;
  uint64_t len;
  uint64_t arg;  // flaky: failing reads; slow: milliseconds

  bool touches(uint64_t off, uint64_t n) const {
    return n > 0 && off < start + len && start < off + n;
  }
  auto key() const { return std::tuple(static_cast<int>(kind), start, len, arg); }
};

struct Disk {
  std::string rules_path;
  std::string log_path;
  std::string stats_path;
  int backing_fd = -1;
  uint64_t size = 0;

  std::vector<Rule> rules;
  // Reads seen so far by each flaky rule, by the rule's full text.
  std::map<std::tuple<int, uint64_t, uint64_t, uint64_t>, uint64_t> flaky_seen;
  std::string last_rules_text;

  FILE* log = nullptr;
  uint64_t reads = 0;
  uint64_t read_errors = 0;
  uint64_t write_attempts = 0;
};

Disk g_disk;
std::mutex g_lock;  // guards g_disk's rules, counts and log

// Parses "123", "0x1000", "4K", "1M", "2G", "1T"; false on anything else.
bool fd_parse_number(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t mult = 1;
  std::string digits = text;
  switch (digits.back()) {
    case 'K': case 'k': mult = 1ULL << 10; digits.pop_back(); break;
    case 'M': case 'm': mult = 1ULL << 20; digits.pop_back(); break;
    case 'G': case 'g': mult = 1ULL << 30; digits.pop_back(); break;
    case 'T': case 't': mult = 1ULL << 40; digits.pop_back(); break;
    default: break;
  }
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
  if (errno != 0 || end == digits.c_str() || *end != '\0') return false;
  if (v > UINT64_MAX / mult) return false;
  out = static_cast<uint64_t>(v) * mult;
  return true;
}

// Appends one line to the event log (the caller holds g_lock).
void fd_vlog(const char* fmt, va_list ap) {
  if (!g_disk.log) return;
  std::vfprintf(g_disk.log, fmt, ap);
  std::fputc('\n', g_disk.log);
  std::fflush(g_disk.log);
}

void fd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fd_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fd_vlog(fmt, ap);
  va_end(ap);
}

// Rewrites the stats file in one rename, so a reader never sees half of it.
void fd_write_stats() {
  if (g_disk.stats_path.empty()) return;
  std::string tmp = g_disk.stats_path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "reads %" PRIu64 "\nread_errors %" PRIu64 "\nwrite_attempts %" PRIu64 "\n",
               g_disk.reads, g_disk.read_errors, g_disk.write_attempts);
  if (std::fclose(f) == 0) std::rename(tmp.c_str(), g_disk.stats_path.c_str());
}

// Parses one rules line; false (and the line is logged) when it is malformed.
bool fd_parse_rule(const std::string& line, Rule& rule) {
  std::istringstream in(line);
  std::string kind, a, b, c, extra;
  in >> kind >> a >> b;
  bool needs_arg = kind == "flaky" || kind == "slow";
  if (needs_arg) in >> c;
  if (in.fail() || (in >> extra)) return false;
  if (kind == "eio") rule.kind = RuleKind::eio;
  else if (kind == "flaky") rule.kind = RuleKind::flaky;
  else if (kind == "slow") rule.kind = RuleKind::slow;
  else if (kind == "hang") rule.kind = RuleKind::hang;
  else return false;
  rule.arg = 0;
  if (!fd_parse_number(a, rule.start) || !fd_parse_number(b, rule.len)) return false;
  if (needs_arg && !fd_parse_number(c, rule.arg)) return false;
  return rule.start + rule.len >= rule.start;  // no wrap-around
}

// Reads the rules file again (a missing file means no rules). Flaky counts
// carry over for rules that are still there; malformed lines are logged once
// per change of the file and otherwise ignored.
void fd_load_rules() {
  std::string text;
  if (!g_disk.rules_path.empty()) {
    std::ifstream in(g_disk.rules_path);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (text == g_disk.last_rules_text) return;
  g_disk.last_rules_text = text;

  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Rule r{};
    if (fd_parse_rule(line, r)) {
      rules.push_back(r);
    } else {
      fd_log("rules-error %s", line.c_str());
    }
  }

  decltype(g_disk.flaky_seen) seen;
  for (const Rule& r : rules) {
    if (r.kind != RuleKind::flaky) continue;
    auto old = g_disk.flaky_seen.find(r.key());
    seen[r.key()] = old == g_disk.flaky_seen.end() ? 0 : old->second;
  }
  g_disk.flaky_seen = std::move(seen);
  g_disk.rules = std::move(rules);
}

// Decides how one read is answered, under the lock: the rules are read
// again, flaky counts advance and the read is logged.
struct ReadAnswer {
  bool failed = false;
  uint64_t delay_ms = 0;
};

ReadAnswer fd_answer_read(uint64_t off, uint64_t len, size_t asked, bool hung) {
  std::lock_guard<std::mutex> hold(g_lock);
  fd_load_rules();
  g_disk.reads++;

  ReadAnswer ans;
  const char* result = hung ? "hang" : "ok";
  for (const Rule& r : g_disk.rules) {
    if (!r.touches(off, len)) continue;
    switch (r.kind) {
      case RuleKind::eio:
        ans.failed = true;
        result = "eio";
        break;
      case RuleKind::flaky: {
        uint64_t& seen = g_disk.flaky_seen[r.key()];
        if (seen < r.arg) {
          ans.failed = true;
          if (std::strcmp(result, "eio") != 0) result = "flaky";
        }
        seen++;
        break;
      }
      case RuleKind::slow:
        ans.delay_ms = std::max(ans.delay_ms, r.arg);
        break;
      case RuleKind::hang:
        break;
    }
  }
  if (ans.failed) g_disk.read_errors++;
  fd_log("read %" PRIu64 " %zu %s %" PRIu64, off, asked, result, ans.delay_ms);
  fd_write_stats();
  return ans;
}

// True while a hang rule covers the range (the rules are read again).
bool fd_hang_touches(uint64_t off, uint64_t n) {
  std::lock_guard<std::mutex> hold(g_lock);
  fd_load_rules();
  return std::any_of(g_disk.rules.begin(), g_disk.rules.end(), [&](const Rule& r) {
    return r.kind == RuleKind::hang && r.touches(off, n);
  });
}

// Logs and counts an attempt to change the disk; the answer is always EROFS.
int fd_refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fd_refuse(const char* fmt, ...) {
  std::lock_guard<std::mutex> hold(g_lock);
  va_list ap;
  va_start(ap, fmt);
  fd_vlog(fmt, ap);
  va_end(ap);
  g_disk.write_attempts++;
  fd_write_stats();
  return -EROFS;
}

// ---------------------------------------------------------------- callbacks

void* fd_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Several reads of one large request may be in flight; an error in any of
  // them must fail the whole request, not shorten it.
  if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
  // An 8 MiB read arrives as about sixteen requests: let them all in at once.
  conn->max_background = 64;
  conn->congestion_threshold = 64;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  return nullptr;
}

int fd_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kDiskPath) == 0) {
    st->st_ino = 2;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_disk.size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>(g_disk.size / 512);
    return 0;
  }
  return -ENOENT;
}

int fd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kDiskName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fd_open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kDiskPath) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
    return fd_refuse("open-write 0%o", static_cast<unsigned>(fi->flags));
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int fd_read(const char* path, char* buf, size_t n, off_t off_signed, fuse_file_info*) {
  if (std::strcmp(path, kDiskPath) != 0) return -ENOENT;
  if (off_signed < 0) return -EINVAL;
  const uint64_t off = static_cast<uint64_t>(off_signed);
  // Beyond the end: nothing to read, nothing to fail.
  const uint64_t len = off >= g_disk.size ? 0 : std::min<uint64_t>(n, g_disk.size - off);

  // The waits happen outside the lock: the kernel splits one large read of
  // the loop device into several requests sent at once, and they are served
  // side by side, so the caller sees the rule's delay once, not once a part.
  bool hung = false;
  while (fd_hang_touches(off, len)) {
    hung = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReadAnswer ans = fd_answer_read(off, len, n, hung);
  if (ans.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ans.delay_ms));
  if (ans.failed) return -EIO;

  if (g_disk.backing_fd < 0) {
    std::memset(buf, 0, len);
    return static_cast<int>(len);
  }
  size_t done = 0;
  while (done < len) {
    ssize_t r = pread(g_disk.backing_fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  std::memset(buf + done, 0, len - done);  // a backing file that shrank reads as zeros
  return static_cast<int>(len);
}

int fd_write(const char*, const char*, size_t n, off_t off, fuse_file_info*) {
  return fd_refuse("write %lld %zu", static_cast<long long>(off), n);
}

int fd_truncate(const char*, off_t size, fuse_file_info*) {
  return fd_refuse("truncate %lld", static_cast<long long>(size));
}

int fd_create(const char* path, mode_t, fuse_file_info*) {
  return fd_refuse("create %s", path);
}

int fd_fallocate(const char*, int, off_t off, off_t n, fuse_file_info*) {
  return fd_refuse("fallocate %lld %lld", static_cast<long long>(off), static_cast<long long>(n));
}

int fd_flush(const char*, fuse_file_info*) { return 0; }
int fd_fsync(const char*, int, fuse_file_info*) { return 0; }

// The library changes to "/" once mounted: file names given relative to the
// starting directory are made absolute first.
std::string fd_absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

[[noreturn]] void fd_usage(const char* msg) {
  std::fprintf(stderr,
               "fusedisk: %s\nusage: fusedisk MOUNTPOINT (--backing FILE | --size BYTES) "
               "--rules FILE [--log FILE] [--stats FILE]\n",
               msg);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint, backing, size_text;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fd_usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--backing") backing = value();
    else if (a == "--size") size_text = value();
    else if (a == "--rules") g_disk.rules_path = fd_absolute(value());
    else if (a == "--log") g_disk.log_path = fd_absolute(value());
    else if (a == "--stats") g_disk.stats_path = fd_absolute(value());
    else if (!a.empty() && a[0] != '-' && mountpoint.empty()) mountpoint = a;
    else fd_usage(("unknown argument " + a).c_str());
  }
  if (mountpoint.empty()) fd_usage("no mount point");
  if (backing.empty() == size_text.empty()) fd_usage("give exactly one of --backing and --size");

  if (!backing.empty()) {
    g_disk.backing_fd = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_disk.backing_fd < 0) fd_usage(("cannot open " + backing + ": " + std::strerror(errno)).c_str());
    struct stat st;
    if (fstat(g_disk.backing_fd, &st) != 0) fd_usage("cannot stat the backing file");
    g_disk.size = static_cast<uint64_t>(st.st_size);
  } else if (!fd_parse_number(size_text, g_disk.size)) {
    fd_usage(("bad size " + size_text).c_str());
  }
  if (!g_disk.log_path.empty()) {
    g_disk.log = std::fopen(g_disk.log_path.c_str(), "a");
    if (!g_disk.log) fd_usage(("cannot open " + g_disk.log_path).c_str());
  }
  fd_write_stats();

  fuse_operations ops{};
  ops.init = fd_init;
  ops.getattr = fd_getattr;
  ops.readdir = fd_readdir;
  ops.open = fd_open;
  ops.read = fd_read;
  ops.write = fd_write;
  ops.truncate = fd_truncate;
  ops.create = fd_create;
  ops.fallocate = fd_fallocate;
  ops.flush = fd_flush;
  ops.fsync = fd_fsync;

  // Foreground, several threads (see fd_read).
  std::vector<std::string> args = {argv[0], mountpoint, "-f", "-o",
                                   "fsname=fusedisk,subtype=fusedisk,max_threads=64,max_idle_threads=64"};
  std::vector<char*> fargv;
  for (auto& s : args) fargv.push_back(s.data());
  fargv.push_back(nullptr);
  int rc = fuse_main(static_cast<int>(fargv.size() - 1), fargv.data(), &ops, nullptr);

  if (g_disk.log) std::fclose(g_disk.log);
  if (g_disk.backing_fd >= 0) close(g_disk.backing_fd);
  return rc;
}
