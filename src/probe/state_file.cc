// The per-disk state file, its lock files and the repair of a stale file.
#include "probe/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/json_reader.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/probe_stop.h"
#include "probe/result_row.h"
#include "probe/state_doc.h"

namespace {

// A lock file that keeps being replaced under us is given up after this many
// rounds.
constexpr int k_lock_rounds = 16;

// snprintf that reports a cut: 0, or -1 with errno ENAMETOOLONG.
int path_format(char* out, size_t size, const char* fmt, const char* a, const char* b) {
  int n = std::snprintf(out, size, fmt, a, b);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Syncs the directory holding path, so that a rename in it is on disk.
void sync_parent_dir(const char* path) {
  char dir[PATH_MAX];
  util_strlcpy(dir, sizeof dir, path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    util_strlcpy(dir, sizeof dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Byte span [from, to) of token i as it stands in the text, quotes included.
void tok_span(const json_doc& d, int i, int32_t* from, int32_t* to) {
  const json_tok& t = d.toks[i];
  if (t.type == JSON_STRING) {
    *from = t.start - 1;
    *to = t.end + 1;
  } else {
    *from = t.start;
    *to = t.end;
  }
}

// The pid the state text names when that process is a live test of serial
// other than this one, else 0.
int live_writer_in(const char* text, const char* serial) {
  const int writer = probe_state_text_pid(text, nullptr);
  return writer != 0 && writer != ::getpid() && probe_pid_is_probe(writer, serial) ? writer : 0;
}

// A pending file's path: the state file's and ".<started_ts>".
constexpr size_t k_pending_path_max = 760;

int pending_path(int64_t started, char* out, size_t size) {
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%lld", static_cast<long long>(started));
  return path_format(out, size, "%s.%s", g_probe.json_path, stamp);
}

// The start time a pending file's name ends in: a whole decimal number.
bool pending_started(const char* text, int64_t* started) {
  if (text[0] == '\0' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *started = v;
  return true;
}

// The `probes` row of a dead test: what its "failed" document says.
struct stale_row {
  char doc_serial[80] = "";
  char wwn[128] = "";
  char mode[8] = "";
  int64_t started_ts = 0;
  int64_t finished_ts = 0;
  sbuf doc;
};

// Fills row from row->doc: mode "full" or "quick", wwn, the serial it names,
// started_ts (finished when the document has none) and finished.
void stale_row_read(stale_row* row, int64_t finished) {
  json_doc d;
  int64_t started = 0;
  char mode[16] = "";
  if (d.parse(row->doc.c_str(), row->doc.len) && d.root() == 0 && d.toks[0].type == JSON_OBJECT) {
    json_get_str(d, 0, "mode", mode, sizeof mode);
    json_get_int64(d, 0, "started_ts", &started);
    json_get_str(d, 0, "wwn", row->wwn, sizeof row->wwn);
    json_get_str(d, 0, "serial", row->doc_serial, sizeof row->doc_serial);
  }
  util_strlcpy(row->mode, sizeof row->mode, std::strcmp(mode, "full") == 0 ? "full" : "quick");
  row->finished_ts = finished;
  row->started_ts = started != 0 ? started : finished;
}

// The dead test's "failed" row, unless the database holds one of it already.
// The row's id (new or found), 0 when none could be written.
int64_t stale_row_record(const char* serial, const stale_row& row) {
  return probe_db_record_once(serial, row.doc_serial[0] != '\0' ? row.doc_serial : nullptr, row.wwn, row.mode,
                              "failed", nullptr, row.started_ts, row.finished_ts, row.doc.c_str());
}

}  // namespace

void probe_paths_init(const char* serial) {
  probe_state& s = g_probe;
  s.probe_dir[0] = s.json_path[0] = s.lock_path[0] = '\0';
  // The serial becomes a file name: one that could leave the directory
  // leaves every path empty, so that nothing is opened at all.
  if (serial == nullptr || !util_name_ok(serial, 79)) return;
  if (path_format(s.probe_dir, sizeof s.probe_dir, "%s/%s", g_var_dir, "probe") != 0 ||
      path_format(s.json_path, sizeof s.json_path, "%s/%s.json", s.probe_dir, serial) != 0 ||
      path_format(s.lock_path, sizeof s.lock_path, "%s/%s.lock", s.probe_dir, serial) != 0) {
    s.probe_dir[0] = s.json_path[0] = s.lock_path[0] = '\0';
    return;
  }
  ::mkdir(s.probe_dir, 0755);
}

int probe_state_file_write_at(const char* path, const char* text, size_t len, int force) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  char tmp[760];
  if (path_format(tmp, sizeof tmp, "%s%s", path, ".tmp") != 0) return -1;

  // A temporary file left by a crash, or anything planted under its name
  // (such as a symlink to a file elsewhere), is removed; the new one is
  // created afresh and never through a link.
  ::unlink(tmp);
  unique_fd fd(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return -1;

  if (util_write_all(fd.get(), text, len) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp);
    errno = e;
    return -1;
  }
  if (force) ::fsync(fd.get());
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(tmp);
    errno = e;
    return -1;
  }
  if (::rename(tmp, path) != 0) {
    int e = errno;
    ::unlink(tmp);
    errno = e;
    return -1;
  }
  // The final write must survive a power loss: without the directory entry
  // on disk a finished test could come back as "running".
  if (force) sync_parent_dir(path);
  return 0;
}

int probe_state_file_write(const char* text, size_t len, int force) {
  return probe_state_file_write_at(g_probe.json_path, text, len, force);
}

int64_t probe_state_file_read(const char* path, size_t max, sbuf* out) {
  unique_fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) return -1;
  char chunk[8192];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max) return -1;
    if (sb_append_n(out, chunk, static_cast<size_t>(n)) != 0) return -1;
  }
  return static_cast<int64_t>(total);
}

void probe_state_save(int force) { probe_state_save_using(force, probe_state_json); }

void probe_state_save_using(int force, int (*build)(sbuf* out)) {
  probe_state& s = g_probe;
  const double now = util_now_ms();
  if (!force && s.last_save_ms > 0 && now - s.last_save_ms < k_probe_save_gap_ms) return;
  s.last_save_ms = now;

  s.updated_ts = util_now_s();
  s.eta_s = std::strcmp(s.status, "running") == 0 ? probe_state_eta(&s, now) : 0;

  sbuf doc;
  if (build(&doc) != 0) {
    // A cut document would replace the last good one: keep that instead.
    log_msg("probe: cannot write %s: %s", s.json_path, std::strerror(ENOMEM));
    return;
  }
  if (probe_state_file_write(doc.c_str(), doc.len, force) != 0) {
    log_msg("probe: cannot write %s: %s", s.json_path, std::strerror(errno));
  }
}

int probe_state_mark_failed(const char* text, size_t len, const char* error, sbuf* out) {
  json_doc d;
  if (text == nullptr || !d.parse(text, len) || d.root() < 0 || d.toks[0].type != JSON_OBJECT) return 0;
  const int status = json_obj_get(d, 0, "status");
  if (status < 0 || !json_tok_streq(d, status, "running")) return 0;
  const int err = json_obj_get(d, 0, "error");

  // The two replacements in the order they stand in the text.
  struct repl {
    int32_t from, to;
    bool is_status;
  } r[2];
  int n = 0;
  r[n].is_status = true;
  tok_span(d, status, &r[n].from, &r[n].to);
  ++n;
  if (err >= 0) {
    r[n].is_status = false;
    tok_span(d, err, &r[n].from, &r[n].to);
    ++n;
  }
  if (n == 2 && r[1].from < r[0].from) std::swap(r[0], r[1]);

  sb_free(out);
  int rc = 0;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    rc |= sb_append_n(out, text + pos, static_cast<size_t>(r[i].from) - pos);
    rc |= r[i].is_status ? sb_append(out, "\"failed\"") : sb_append_json_str(out, error != nullptr ? error : "");
    pos = static_cast<size_t>(r[i].to);
  }
  rc |= sb_append_n(out, text + pos, len - pos);
  if (rc != 0) {
    sb_free(out);
    return 0;
  }
  return 1;
}

int probe_stale_repair_file(const char* serial, int rewrite) {
  const probe_state& s = g_probe;
  sbuf text;
  if (probe_state_file_read(s.json_path, k_probe_state_max, &text) <= 0) return 0;
  // A free lock is no proof that the writer is gone (its lock file may have
  // been deleted under it): a file whose writer still runs as a test of this
  // disk is not stale.
  const int writer = live_writer_in(text.c_str(), serial);
  if (writer != 0) {
    log_msg("probe: %s: the test in process %d still runs", serial, writer);
    return 0;
  }
  stale_row row;
  if (!probe_state_mark_failed(text.c_str(), text.len, k_probe_stale_error, &row.doc)) return 0;
  stale_row_read(&row, util_now_s());

  // The "running" file is the only trace of the dead test until its row is
  // in: it is replaced only once the pending copy, or the row, is safe.
  char pending[k_pending_path_max];
  const bool named = pending_path(row.started_ts, pending, sizeof pending) == 0;
  if (!named || probe_state_file_write_at(pending, row.doc.c_str(), row.doc.len, 1) != 0) {
    log_msg("probe: cannot write %s: %s", named ? pending : s.json_path, std::strerror(errno));
    if (stale_row_record(serial, row) == 0) return 0;
  }
  if (rewrite && probe_state_file_write(row.doc.c_str(), row.doc.len, 1) != 0) {
    log_msg("probe: cannot write %s: %s", s.json_path, std::strerror(errno));
  }
  return 1;
}

int probe_state_live_writer(const char* serial) {
  sbuf text;
  if (probe_state_file_read(g_probe.json_path, k_probe_state_max, &text) <= 0) return 0;
  return live_writer_in(text.c_str(), serial);
}

int probe_stale_record(const char* serial) {
  if (g_probe.json_path[0] == '\0') return 0;
  unique_dir dir(::opendir(g_probe.probe_dir));
  if (!dir) return 0;
  // The state file's own name and the dot before the start time.
  const char* base = std::strrchr(g_probe.json_path, '/');
  base = base != nullptr ? base + 1 : g_probe.json_path;
  const size_t base_len = std::strlen(base);

  int finished = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    int64_t started = 0;
    if (std::strncmp(e->d_name, base, base_len) != 0 || e->d_name[base_len] != '.' ||
        !pending_started(e->d_name + base_len + 1, &started)) {
      continue;
    }
    char path[k_pending_path_max];
    if (pending_path(started, path, sizeof path) != 0) continue;
    struct stat st {};
    stale_row row;
    if (::stat(path, &st) != 0 || probe_state_file_read(path, k_probe_state_max, &row.doc) <= 0) continue;
    // The test ended (at the latest) when its repair began.
    stale_row_read(&row, static_cast<int64_t>(st.st_mtime));
    row.started_ts = started;
    if (stale_row_record(serial, row) == 0) continue;
    ::unlink(path);
    ++finished;
  }
  return finished;
}

int probe_lock_open(const char* path, unique_fd* fd) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  unique_fd f(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!f.valid()) return -1;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  *fd = std::move(f);
  return 0;
}

int probe_lock_try(const char* path, unique_fd* fd) {
  for (int round = 0; round < k_lock_rounds; ++round) {
    if (!fd->valid() && probe_lock_open(path, fd) != 0) return -1;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? 1 : -1;
    }
    // The lock counts only when the path still leads to the locked file: a
    // lock file deleted (or replaced) while its holder ran would otherwise
    // let two holders of "the" lock run side by side.
    struct stat held {}, named {};
    if (::fstat(fd->get(), &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return 0;
    }
    fd->reset();
  }
  errno = EAGAIN;
  return -1;
}

int probe_lock_open_and_flock(const char* path, unique_fd* fd) {
  if (probe_lock_open(path, fd) != 0) return -1;
  return probe_lock_try(path, fd);
}

int probe_state_text_pid(const char* text, int64_t* raw) {
  if (raw != nullptr) *raw = 0;
  const char* p = text != nullptr ? std::strstr(text, "\"pid\":") : nullptr;
  if (p == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(p + 6, &end, 10);
  if (end == p + 6) return 0;
  if (raw != nullptr) *raw = v;
  // Only a real process id: 0 and -1 address process groups or every
  // process, and a value cut to 32 bits could become one of them.
  return v >= 2 && v <= INT32_MAX ? static_cast<int>(v) : 0;
}
