// rezuridovi flag-clear --wwn W [--conf PATH]: clears the platform's error
// flag of one disk after a recent surface test that found the disk sound.
// A backup of the conf file comes first; then the platform is asked to clear
// the flag through hal_event, and only when the line stays is the file
// rewritten here, atomically and under the platform's INI lock.
#include "flags/flag_clear.h"

#include <fcntl.h>
#include <libgen.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "collector/inventory.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "flags/conf.h"
#include "flags/flags_cmd.h"

namespace {

constexpr int kHalTimeoutS = 15;
constexpr int kHalChecks = 41;
constexpr int kHalCheckGapMs = 250;
constexpr int kLockTries = 101;
constexpr int kLockGapMs = 100;
constexpr int kRewriteAttempts = 4;
constexpr size_t kHalOutputMax = 400;
constexpr int kGateBusyMs = 60000;
constexpr size_t kPathListMax = 1023;

constexpr const char* kNewestProbeSql =
    "SELECT probe_id,status,verdict,COALESCE(finished_ts,started_ts) FROM probes "
    "WHERE (lower(wwn)=lower(?1) OR upper(serial)=upper(?1) OR (?2<>'' AND upper(serial)=upper(?2))) "
    "AND COALESCE(finished_ts,started_ts)<=?3 "
    "ORDER BY COALESCE(finished_ts,started_ts) DESC, probe_id DESC LIMIT 1";

void flag_sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Records why the rewrite stopped short.
__attribute__((format(printf, 2, 3))) void flag_fail(flag_rewrite_result* r, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(r->detail, sizeof r->detail, fmt, ap);
  va_end(ap);
}

// util_read_file, with errno telling why it failed (EFBIG when too large).
int64_t flag_read_conf(const char* path, sbuf* out) {
  errno = 0;
  int64_t n = util_read_file(path, out, CONF_READ_LIMIT);
  if (n < 0 && errno == 0) errno = EFBIG;
  return n;
}

void flag_swap(sbuf* a, sbuf* b) {
  std::swap(a->buf, b->buf);
  std::swap(a->len, b->len);
  std::swap(a->cap, b->cap);
}

std::string flag_dirname(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return std::string(::dirname(copy.data()));
}

// Makes a directory entry change durable; errors are of no consequence here.
void flag_sync_dir(const char* dir) {
  unique_fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
}

// A temporary file beside the conf file, removed again unless it was renamed
// into place.
class flag_temp_file {
 public:
  explicit flag_temp_file(const std::string& dir) : path_(dir + "/.conf.platewick.XXXXXX") {
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    done_ = !fd_.valid();  // nothing was created: nothing to remove
  }
  ~flag_temp_file() {
    fd_.reset();
    if (!done_) ::unlink(path_.c_str());
  }
  flag_temp_file(const flag_temp_file&) = delete;
  flag_temp_file& operator=(const flag_temp_file&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const char* path() const { return path_.c_str(); }
  // Closes the descriptor, reporting a failed close (a lost write).
  int close() { return ::close(fd_.release()); }
  // The file now lives under another name: nothing to remove.
  void keep() { done_ = true; }

 private:
  std::string path_;
  unique_fd fd_;
  bool done_ = false;
};

// Takes the platform's fcntl write lock on lock_path into *fd: 0 locked,
// 1 another process kept it through every try, -1 the file cannot be opened.
int flag_lock_take(const char* lock_path, unique_fd* fd, flag_rewrite_result* r) {
  for (int i = 0; i < kLockTries; ++i) {
    if (i > 0) flag_sleep_ms(kLockGapMs);
    // Never through a symbolic link: a planted link would have a root
    // process create files wherever it points.
    unique_fd f(::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f.valid()) {
      flag_fail(r, "conf_lock: cannot open %s: %s", lock_path, std::strerror(errno));
      return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(f.get(), F_SETLK, &fl) != 0) continue;
    // A lock on a file that was replaced meanwhile serialises nothing.
    struct stat held {}, named {};
    if (::fstat(f.get(), &held) == 0 && ::stat(lock_path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      *fd = std::move(f);
      return 0;
    }
  }
  flag_fail(r, "conf_locked: %s stayed locked for 10 s", lock_path);
  return 1;
}

void flag_lock_release(unique_fd* fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd->get(), F_SETLK, &fl);
  fd->reset();
}

// The rewrite proper, with the lock held.
void flag_rewrite_locked(const char* conf_path, const char* key, flag_rewrite_result* r) {
  // Renaming over a symbolic link would replace the link with a plain file:
  // the file it points to is the one to rewrite.
  std::string target = conf_path;
  struct stat st {};
  if (::lstat(conf_path, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(conf_path, nullptr), &std::free);
    if (real == nullptr) {
      flag_fail(r, "stat: %s", std::strerror(errno));
      return;
    }
    target = real.get();
  }
  if (::stat(target.c_str(), &st) != 0) {
    flag_fail(r, "stat: %s", std::strerror(errno));
    return;
  }
  const std::string dir = flag_dirname(target);
  sbuf base;
  if (flag_read_conf(target.c_str(), &base) < 0) {
    flag_fail(r, "read: %s", std::strerror(errno));
    return;
  }

  for (;;) {
    sbuf next;
    int dropped = conf_remove_key_lines(base.buf, base.len, key, &next);
    if (dropped < 0) {
      flag_fail(r, "write: %s", std::strerror(ENOMEM));
      return;
    }
    if (dropped == 0) return;

    flag_temp_file tmp(dir);
    if (!tmp.valid()) {
      flag_fail(r, "mkstemp: %s", std::strerror(errno));
      return;
    }
    // The owner first: changing it clears set-user-id and set-group-id bits,
    // which the mode then puts back.
    if (util_write_all(tmp.fd(), next.buf, next.len) != 0 || ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(tmp.fd(), st.st_mode & 07777) != 0 || ::fsync(tmp.fd()) != 0 || tmp.close() != 0) {
      flag_fail(r, "write: %s", std::strerror(errno));
      return;
    }

    sbuf again;
    if (flag_read_conf(target.c_str(), &again) < 0) {
      flag_fail(r, "re-read: %s", std::strerror(errno));
      return;
    }
    if (again.len == base.len && std::memcmp(again.buf, base.buf, base.len) == 0) {
      if (::rename(tmp.path(), target.c_str()) != 0) {
        flag_fail(r, "rename: %s", std::strerror(errno));
        return;
      }
      tmp.keep();
      flag_sync_dir(dir.c_str());
      r->dropped = dropped;
      r->renamed = 1;
      return;
    }

    // Another writer changed the file after we read it: start over from its
    // new text, a bounded number of times.
    if (r->conf_retries == kRewriteAttempts - 1) {
      flag_fail(r, "conf_changing: the file changed during %d rewrite attempts", kRewriteAttempts);
      return;
    }
    ++r->conf_retries;
    flag_swap(&base, &again);
    if (::stat(target.c_str(), &st) != 0) {
      flag_fail(r, "stat: %s", std::strerror(errno));
      return;
    }
  }
}

// The newest surface test of the disk, read with g_db left open.
struct flag_probe_row {
  int64_t probe_id = 0;
  char status[16] = "";
  char verdict[16] = "";
  int64_t ts = 0;
};

// 0 with the row; -1 when there is no database, no probes table or no test.
// A test stamped later than now (beyond a little clock slack) was recorded
// under a wrong clock and cannot be placed in time: it would otherwise stay
// "newest" and hide every later test, so it does not count.
int flag_newest_probe(const char* wwn, const char* serial, int64_t now, flag_probe_row* row) {
  struct stat st {};
  if (::stat(g_db_path, &st) != 0) return -1;
  if (db_open(0) != 0) {
    db_close();
    return -1;
  }
  sqlite3_busy_timeout(g_db, kGateBusyMs);
  db_stmt q(kNewestProbeSql);
  if (!q.ok()) return -1;
  q.bind(1, wwn).bind(2, serial).bind(3, now + FLAG_PROBE_CLOCK_SLACK_S);
  if (!q.row() || q.col_int64(0) < 1) return -1;
  row->probe_id = q.col_int64(0);
  util_strlcpy(row->status, sizeof row->status, q.col_text(1));
  util_strlcpy(row->verdict, sizeof row->verdict, q.col_text(2));
  row->ts = q.col_int64(3);
  return 0;
}

void flag_print_refusal(const char* code, int64_t probe_id) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "{\"ok\":false,\"refused\":\"%s\"", code);
  if (probe_id >= 1 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ",\"probe_id\":%lld",
                  static_cast<long long>(probe_id));
  }
  std::strncat(line, "}", sizeof line - std::strlen(line) - 1);
  std::puts(line);
}

// Cuts the text to at most max bytes without splitting a UTF-8 sequence, so
// the answer stays valid JSON text for strict readers.
void flag_cut_utf8(sbuf* sb, size_t max) {
  if (sb->len <= max) return;
  size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(sb->buf[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(sb->buf[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 anyway
  sb->buf[cut] = '\0';
  sb->len = static_cast<uint32_t>(cut);
}

// Everything one run of flag-clear learns, in the order it learns it.
struct flag_job {
  const char* conf_path = nullptr;
  char key[160] = "";
  char wwn[128] = "";
  char dev_id[128] = "";
  char serial[80] = "";
  flag_probe_row probe;
  char backup[900] = "";
  char hal[4096] = "";
  int rc = -2;
  sbuf output;
  bool file_tried = false;
  char lock[700] = "";
  int conf_retries = 0;
  char detail[300] = "";
};

// What both final answers carry after their first keys: the backup, the key,
// the dev_id, the file route's lock and retries (when with_file), hal_event's
// path, status and output, and the test, then "}" and the newline.
void flag_append_outcome(sbuf* sb, const flag_job& job, bool with_file) {
  sb_append(sb, ",\"backup\":");
  sb_append_json_str(sb, job.backup);
  sb_append(sb, ",\"key\":");
  sb_append_json_str(sb, job.key);
  sb_append(sb, ",\"dev_id\":");
  flag_json_str_or_null(sb, job.dev_id);
  if (with_file) {
    sb_append(sb, ",\"conf_lock\":");
    flag_json_str_or_null(sb, job.lock);
    sb_printf(sb, ",\"conf_retries\":%d", job.conf_retries);
  }
  sb_append(sb, ",\"hal_event\":{\"path\":");
  flag_json_str_or_null(sb, job.hal);
  sb_printf(sb, ",\"rc\":%d,\"output\":", job.rc);
  sb_append_json_str(sb, job.output.c_str());
  sb_printf(sb, "},\"probe_id\":%lld}\n", static_cast<long long>(job.probe.probe_id));
}

void flag_print_still_flagged(const flag_job& job) {
  sbuf sb;
  sb_append(&sb, "{\"ok\":false,\"error\":\"still_flagged\",\"detail\":");
  sb_append_json_str(&sb, job.detail[0] != '\0' ? job.detail : "the line is still in the file");
  flag_append_outcome(&sb, job, true);
  std::fputs(sb.c_str(), stdout);
}

// The conf_lock and conf_retries keys appear only when the file route ran.
void flag_print_cleared(const flag_job& job, const char* method) {
  sbuf sb;
  sb_printf(&sb, "{\"ok\":true,\"method\":\"%s\"", method);
  flag_append_outcome(&sb, job, job.file_tried);
  std::fputs(sb.c_str(), stdout);
}

void flag_record_event(const flag_job& job, const char* method) {
  sbuf d;
  sb_append(&d, "{\"wwn\":");
  sb_append_json_str(&d, job.wwn);
  sb_append(&d, ",\"key\":");
  sb_append_json_str(&d, job.key);
  sb_append(&d, ",\"dev_id\":");
  flag_json_str_or_null(&d, job.dev_id);
  sb_append(&d, ",\"method\":");
  sb_append_json_str(&d, method);
  sb_append(&d, ",\"backup\":");
  sb_append_json_str(&d, job.backup);
  sb_printf(&d, ",\"hal_rc\":%d,\"conf_retries\":%d,\"probe_id\":%lld}", job.rc, job.conf_retries,
            static_cast<long long>(job.probe.probe_id));
  db_event_add(db_find_disk_id(job.serial, job.wwn), 0, "flag_cleared", d.c_str());
}

// Asks the platform to clear the flag and waits up to about 10 s for the line
// to go. True when it went. A file that cannot be read meanwhile proves
// nothing either way, so the checks go on.
bool flag_try_hal_event(flag_job* job) {
  if (job->hal[0] == '\0' || job->dev_id[0] == '\0') return false;
  char dev_arg[160];
  std::snprintf(dev_arg, sizeof dev_arg, "dev_id=%s", job->dev_id);
  char opt[] = "--pd_clear_error";
  char* argv[] = {job->hal, opt, dev_arg, nullptr};
  job->rc = util_run_capture(argv, &job->output, kHalTimeoutS);
  for (int i = 0; i < kHalChecks; ++i) {
    if (i > 0) flag_sleep_ms(kHalCheckGapMs);
    if (flag_key_present(job->conf_path, job->key) == 0) return true;
  }
  return false;
}

// The file method; returns the method name when the flag is gone, else null
// with job->detail saying why when there is more to say than that the line
// is still there.
const char* flag_try_file(flag_job* job) {
  job->file_tried = true;
  if (!conf_ini_lock_path(job->conf_path, job->lock, sizeof job->lock)) job->lock[0] = '\0';
  flag_rewrite_result r;
  flag_conf_rewrite(job->conf_path, job->lock, job->key, &r);
  if (r.lock_unusable) job->lock[0] = '\0';
  job->conf_retries = r.conf_retries;
  util_strlcpy(job->detail, sizeof job->detail, r.detail);
  if (r.detail[0] != '\0') return nullptr;

  int present = flag_key_present(job->conf_path, job->key);
  if (present < 0) {
    std::snprintf(job->detail, sizeof job->detail, "verify: cannot read the conf file: %s", std::strerror(errno));
    return nullptr;
  }
  if (present > 0) return nullptr;
  return r.renamed ? "file" : "hal_event";
}

}  // namespace

const char* flag_gate_refusal(const char* status, const char* verdict, int64_t ts, int64_t now) {
  if (ts < now - FLAG_PROBE_MAX_AGE_S) return "probe_old";
  if (std::strcmp(verdict, "bad") == 0) return "verdict_bad";
  if (std::strcmp(status, "done") != 0 || (std::strcmp(verdict, "good") != 0 && std::strcmp(verdict, "link") != 0)) {
    return "verdict_inconclusive";
  }
  return nullptr;
}

int flag_hal_find(const char* path_env, char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (::access(FLAG_HAL_EVENT_PATH, X_OK) == 0) {
    util_strlcpy(out, size, FLAG_HAL_EVENT_PATH);
    return 1;
  }
  char list[kPathListMax + 1];
  util_strlcpy(list, sizeof list, (path_env != nullptr && path_env[0] != '\0') ? path_env : FLAG_DEFAULT_PATH);
  for (char* dir = list; dir != nullptr;) {
    char* colon = std::strchr(dir, ':');
    if (colon != nullptr) *colon = '\0';
    char candidate[kPathListMax + 16];
    if (dir[0] == '/') {
      std::snprintf(candidate, sizeof candidate, "%s/hal_event", dir);
      if (::access(candidate, X_OK) == 0 && std::strlen(candidate) < size) {
        util_strlcpy(out, size, candidate);
        return 1;
      }
    }
    dir = colon != nullptr ? colon + 1 : nullptr;
  }
  return 0;
}

int flag_backup_write(const char* path, const char* text, size_t len) {
  unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return -1;
  if (util_write_all(fd.get(), text, len) != 0 || ::fsync(fd.get()) != 0) return -1;
  if (::close(fd.release()) != 0) return -1;
  // The backup must outlive a crash right after the conf file changes.
  flag_sync_dir(flag_dirname(path).c_str());
  return 0;
}

void flag_conf_rewrite(const char* conf_path, const char* lock_path, const char* key, flag_rewrite_result* out) {
  *out = flag_rewrite_result{};
  if (lock_path == nullptr || lock_path[0] == '\0') {
    flag_fail(out, "conf_lock: no lock name can be formed for %s", conf_path);
    return;
  }
  unique_fd lock;
  int taken = flag_lock_take(lock_path, &lock, out);
  if (taken != 0) {
    out->lock_unusable = taken < 0;
    return;
  }
  out->locked = 1;
  flag_rewrite_locked(conf_path, key, out);
  flag_lock_release(&lock);
}

int cmd_flag_clear(const char* wwn_arg, const char* conf_arg) {
  if (wwn_arg == nullptr || !util_name_ok(wwn_arg, 64)) {
    flag_print_error("bad_wwn", nullptr);
    return 1;
  }
  flag_job job;
  job.conf_path = conf_arg != nullptr ? conf_arg : CONF_DEFAULT_PATH;

  std::unique_ptr<conf_flags> cf(new (std::nothrow) conf_flags());
  sbuf text;
  if (cf == nullptr || util_read_file(job.conf_path, &text, CONF_READ_LIMIT) < 0) {
    flag_print_error("conf_unreadable", job.conf_path);
    return 1;
  }
  conf_parse_flags(text.buf, text.len, cf.get());
  const conf_flag_entry* flag = conf_find_flag(cf.get(), wwn_arg);
  if (flag == nullptr) {
    flag_print_refusal("not_flagged", 0);
    return 3;
  }

  util_strlcpy(job.key, sizeof job.key, flag->key);
  util_strlcpy(job.wwn, sizeof job.wwn, flag->wwn);
  util_strlcpy(job.dev_id, sizeof job.dev_id, conf_find_devmap(cf.get(), job.wwn));
  {
    std::unique_ptr<disk_brief[]> inv(new (std::nothrow) disk_brief[INV_MAX_DISKS]());
    int n = inv != nullptr ? inv_list_brief(inv.get(), INV_MAX_DISKS) : 0;
    const disk_brief* d = flag_find_disk(inv.get(), n, job.wwn);
    if (d != nullptr) util_strlcpy(job.serial, sizeof job.serial, d->serial);
  }

  const int64_t now = util_now_s();
  if (flag_newest_probe(job.wwn, job.serial, now, &job.probe) != 0) {
    db_close();
    flag_print_refusal("no_probe", 0);
    return 3;
  }
  const char* refusal = flag_gate_refusal(job.probe.status, job.probe.verdict, job.probe.ts, now);
  if (refusal != nullptr) {
    db_close();
    flag_print_refusal(refusal, job.probe.probe_id);
    return 3;
  }

  char backup_dir[700];
  std::snprintf(backup_dir, sizeof backup_dir, "%s/flag-backups", g_var_dir);
  ::mkdir(backup_dir, 0700);
  std::snprintf(job.backup, sizeof job.backup, "%s/conf-%lld-%s.bak", backup_dir,
                static_cast<long long>(util_now_s()), job.wwn);
  if (flag_backup_write(job.backup, text.buf, text.len) != 0) {
    db_close();
    flag_print_error("backup_failed", job.backup);
    return 1;
  }

  flag_hal_find(std::getenv("PATH"), job.hal, sizeof job.hal);
  const char* method = flag_try_hal_event(&job) ? "hal_event" : flag_try_file(&job);
  flag_cut_utf8(&job.output, kHalOutputMax);

  if (method == nullptr) {
    db_close();
    flag_print_still_flagged(job);
    return 1;
  }
  flag_record_event(job, method);
  db_close();
  flag_print_cleared(job, method);
  return 0;
}
