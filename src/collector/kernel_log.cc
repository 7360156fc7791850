/*
 * Scans the kernel ring buffer once per poll and splits it into lines in place. Each line is
 * judged new either by its timestamp against the stored dmesg_last_ts or, before any timestamp was
 * stored, by its position against dmesg_count. New lines are inserted into dmesg_lines with the
 * prefix removed, classified, and counted against each dmesg_entry whose device, ATA port or NVMe
 * controller they name. Afterwards the scan position moves forward and each disk with counted
 * lines gets one event per class. The same line tools and a libata error-ring counter can also be
 * called on their own.
 */
#include "collector/kernel_log.h"

#include <sys/klog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "collector/identity.h"
#include "collector/inventory.h"
#include "core/db.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

// klogctl actions: size of the ring, and read it all without clearing it.
constexpr int kSyslogSizeBuffer = 10;
constexpr int kSyslogReadAll = 3;

// Taken from the field, so both samples are cut to the same length that read_sample holds.
constexpr size_t kSampleSize = sizeof(dmesg_entry{}.read_sample);
// An error-ring line is judged by this many leading bytes.
constexpr size_t kEringLineMax = 511;

// Because the medium list is checked first in dmesg_line_class, a line that matches both lists
// counts as a medium error.
constexpr const char* kMediumMarks[] = {"Medium Error", "MEDIUM ERROR", "Unrecovered read error",
                                        "critical medium error", "MediaError"};
constexpr const char* kLinkMarks[] = {"BadCRC",     "hard resetting link", "limiting SATA link speed",
                                      "SError",     "COMRESET",            "link is slow to respond",
                                      "SATA link down", "ATA bus error",   "interface fatal error"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <size_t N>
bool contains_any(const char* text, const char* const (&marks)[N]) {
  for (const char* m : marks) {
    if (std::strstr(text, m) != nullptr) return true;
  }
  return false;
}

// Reads a plain decimal number (digits with an optional fraction) at *p,
// advancing *p past it. Signs, exponents, hex forms, inf and nan are not
// kernel timestamps and are refused, so a stray line can never move the scan
// position to infinity. false when there is no such number.
bool parse_decimal(const char** p, double* out) {
  // The number may start with digits or with the point: "12.5]" gives 12.5 and leaves *p on ']';
  // ".5" gives 0.5; a bare "." is refused.
  const char* s = *p;
  const char* e = s;
  while (is_digit(*e)) ++e;
  bool int_digits = e > s;
  bool frac_digits = false;
  if (*e == '.') {
    ++e;
    while (is_digit(*e)) {
      ++e;
      frac_digits = true;
    }
  }
  if (!int_digits && !frac_digits) return false;

  char num[48];
  size_t len = static_cast<size_t>(e - s);
  // A digit run of 48 characters or more is refused rather than cut short, so a long run is never
  // read as a smaller number.
  if (len >= sizeof num) return false;
  std::memcpy(num, s, len);
  num[len] = '\0';
  *out = std::strtod(num, nullptr);
  *p = e;
  return true;
}

// The text of a stored line: without its priority mark and its bracketed
// timestamp (and the blanks after it).
char* strip_prefix(char* line) {
  // An unclosed '<' leaves the line as it is, and an unclosed '[' returns the text from the '['.
  char* p = line;
  if (*p == '<') {
    char* gt = std::strchr(p, '>');
    if (gt == nullptr) return p;
    p = gt + 1;
  }
  if (*p == '[') {
    char* rb = std::strchr(p, ']');
    if (rb == nullptr) return p;
    p = rb + 1;
    while (*p == ' ') ++p;
  }
  return p;
}

// A libata line such as "ata3: hard resetting link" names the port, not the disk, so the port and
// the NVMe controller count as the disk's names too.
bool entry_named_by(const dmesg_entry& e, const char* text) {
  if (dmesg_line_mentions_dev(text, e.dev)) return true;
  if (e.ata_port[0] != '\0' && dmesg_line_mentions_dev(text, e.ata_port)) return true;
  return e.nvme_ctrl[0] != '\0' && dmesg_line_mentions_dev(text, e.nvme_ctrl);
}

// Every entry the line names is counted, so one line naming a shared port or controller is counted
// on each disk behind it. Entries without a disks row are skipped. Only the first line of each
// class is kept as the sample.
void count_line(dmesg_entry* entries, int n, const char* text, int cls) {
  for (int k = 0; k < n; ++k) {
    dmesg_entry& e = entries[k];
    if (e.disk_id == 0 || !entry_named_by(e, text)) continue;
    int64_t* lines = cls == DMESG_MEDIUM ? &e.read_lines : &e.link_lines;
    char* sample = cls == DMESG_MEDIUM ? e.read_sample : e.link_sample;
    if (*lines == 0) util_strlcpy(sample, kSampleSize, text);
    ++*lines;
  }
}

// {"lines":N,"dev":D,"sample":S} as an event of the entry's disk.
void add_line_event(const dmesg_entry& e, int64_t poll_id, const char* type, int64_t lines,
                    const char* sample) {
  sbuf detail;
  sb_printf(&detail, "{\"lines\":%lld,\"dev\":", static_cast<long long>(lines));
  sb_append_json_str(&detail, e.dev);
  sb_append(&detail, ",\"sample\":");
  sb_append_json_str(&detail, sample);
  sb_append(&detail, "}");
  db_event_add(e.disk_id, poll_id, type, detail.c_str());
}

}  // namespace

int dmesg_read_kernel_log(sbuf* sb) {
  // The first call only asks for the ring size; the read may return fewer bytes, and only those n
  // bytes are appended.
  int size = klogctl(kSyslogSizeBuffer, nullptr, 0);
  if (size < 1) return -1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!buf) return -1;
  int n = klogctl(kSyslogReadAll, buf.get(), size);
  if (n < 0) return -1;
  if (sb_append_n(sb, buf.get(), static_cast<size_t>(n)) != 0) return -1;
  return n;
}

void dmesg_dev_init(dmesg_entry* e, int64_t disk_id, const char* dev) {
  std::memset(e, 0, sizeof *e);
  e->disk_id = disk_id;
  util_strlcpy(e->dev, sizeof e->dev, dev);

  char link[160];
  // A path that would not fit in link is not resolved, so a cut path can never point at another
  // device.
  int len = std::snprintf(link, sizeof link, "%s/%s/device", INV_SYS_BLOCK, e->dev);
  char resolved[PATH_MAX];
  if (e->dev[0] != '\0' && len > 0 && static_cast<size_t>(len) < sizeof link &&
      realpath(link, resolved) != nullptr) {
    inv_path_pci_port(resolved, e->controller, sizeof e->controller, e->ata_port, sizeof e->ata_port);
  }

  // The search starts after "nvme" so that name's own 'n' is skipped: "nvme0n1" is cut to "nvme0".
  if (std::strncmp(e->dev, "nvme", 4) == 0) {
    util_strlcpy(e->nvme_ctrl, sizeof e->nvme_ctrl, e->dev);
    char* cut = std::strchr(e->nvme_ctrl + 4, 'n');
    if (cut != nullptr) *cut = '\0';
  }
}

// "<4>[ 1234.5] x" gives 1234.5; "[abc] x", or any line whose number is not followed directly by
// ']', gives -1.0.
double dmesg_line_ts(const char* line) {
  const char* p = line;
  if (*p == '<') {
    p = std::strchr(p, '>');
    if (p == nullptr) return -1.0;
    ++p;
  }
  if (*p != '[') return -1.0;
  ++p;
  while (is_blank(*p)) ++p;
  double ts = 0.0;
  if (!parse_decimal(&p, &ts) || *p != ']') return -1.0;
  return ts;
}

int dmesg_line_mentions_dev(const char* line, const char* name) {
  size_t len = std::strlen(name);
  if (len == 0) return 0;
  bool ends_in_digit = is_digit(name[len - 1]);
  bool nvme = std::strncmp(name, "nvme", 4) == 0;

  // The search goes on from hit+1, so in "xsda sda:" the glued first hit is rejected and the
  // second one matches.
  for (const char* hit = std::strstr(line, name); hit != nullptr; hit = std::strstr(hit + 1, name)) {
    if (hit > line) {
      char before = hit[-1];
      if (is_letter(before) || is_digit(before) || before == '_') continue;
    }
    char after = hit[len];
    // If a name ends in a digit, a following digit means another device (ata1 against ata10), and
    // so does a letter, except that an NVMe name may go on with n or p. If a name ends in a
    // letter, only a following letter rejects it (sdab), so sda1 still matches.
    if (ends_in_digit) {
      if (is_digit(after)) continue;
      if (is_letter(after) && !(nvme && (after == 'n' || after == 'p'))) continue;
    } else if (is_letter(after)) {
      continue;
    }
    return 1;
  }
  return 0;
}

int dmesg_line_class(const char* text) {
  if (contains_any(text, kMediumMarks) || util_find_word(text, "UNC")) return DMESG_MEDIUM;
  if (contains_any(text, kLinkMarks) || util_find_word(text, "ICRC")) return DMESG_LINK;
  return DMESG_OTHER;
}

void dmesg_ering_count(const char* text, double since, int64_t* bus, int64_t* media, int64_t* other,
                       double* newest) {
  *bus = 0;
  *media = 0;
  *other = 0;
  *newest = since;
  if (text == nullptr) return;

  for (const char* p = text; *p != '\0';) {
    const char* nl = std::strchr(p, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : std::strlen(p);
    char line[kEringLineMax + 1];
    size_t keep = len < kEringLineMax ? len : kEringLineMax;
    std::memcpy(line, p, keep);
    line[keep] = '\0';
    p = nl != nullptr ? nl + 1 : p + len;

    // Only the first 511 bytes of each line are searched. Lines that do not open with '[' are
    // skipped, and a missing number reads as 0, which counts only when since is negative.
    if (line[0] != '[') continue;
    const char* q = line + 1;
    while (is_blank(*q)) ++q;
    double ts = 0.0;
    parse_decimal(&q, &ts);  // no number reads as 0, as an empty stamp would
    // With since 100 and stamps 99, 150 and 160, two entries are counted and newest becomes 160.
    if (!(ts > since)) continue;
    if (ts > *newest) *newest = ts;
    if (std::strstr(line, "BusError") != nullptr) {
      ++*bus;
    } else if (std::strstr(line, "MediaError") != nullptr) {
      ++*media;
    } else {
      ++*other;
    }
  }
}

void dmesg_scan(int64_t poll_id, dmesg_entry* entries, int n) {
  sbuf log;
  if (dmesg_read_kernel_log(&log) <= 0) return;
  dmesg_scan_text(poll_id, entries, n, &log);
}

void dmesg_scan_text(int64_t poll_id, dmesg_entry* entries, int n, sbuf* log) {
  if (log->len == 0 || log->buf == nullptr) return;

  char boot[80];
  db_meta_get_text("boot_id", boot, sizeof boot);
  int64_t wall = util_now_s();
  char last[40];
  db_meta_get_text("dmesg_last_ts", last, sizeof last);
  bool by_time = last[0] != '\0';
  double last_ts = by_time ? std::strtod(last, nullptr) : -1.0;
  int64_t count = db_meta_get_int64("dmesg_count", 0);

  db_stmt ins("INSERT INTO dmesg_lines(boot_id,mono_ts,wall_ts,poll_id,line) VALUES(?,?,?,?,?)");

  int64_t i = 0;
  double max_ts = last_ts;
  // A line without a timestamp, such as a continuation line, takes the newness of the line before
  // it.
  bool prev_new = false;  // an untimed first line is old
  char* end = log->buf + log->len;
  for (char* line = log->buf; line < end;) {
    char* nl = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    char* next = nl != nullptr ? nl + 1 : end;
    // Newlines are overwritten with NUL here, which is why the log text is changed in place. Empty
    // lines are not counted in i.
    if (nl != nullptr) *nl = '\0';
    if (*line == '\0') {
      line = next;
      continue;
    }
    ++i;

    double ts = dmesg_line_ts(line);
    bool is_new;
    if (!by_time) {
      is_new = i > count;
    } else if (ts >= 0) {
      is_new = ts > last_ts;
    } else {
      is_new = prev_new;
    }
    prev_new = is_new;
    if (ts > max_ts) max_ts = ts;

    if (is_new) {
      char* text = strip_prefix(line);
      if (ins.ok()) {
        ins.reset();
        ins.bind(1, boot);
        // A stamp of 0 is stored as NULL, just like a missing one.
        if (ts > 0) {
          ins.bind(2, ts);
        } else {
          ins.bind_null(2);
        }
        ins.bind(3, wall);
        if (poll_id >= 1) {
          ins.bind(4, poll_id);
        } else {
          ins.bind_null(4);
        }
        ins.bind(5, text);
        ins.run();
      }
      // Counting does not depend on the insert: a line whose row could not be written is still
      // counted for its disks.
      int cls = dmesg_line_class(text);
      if (cls != DMESG_OTHER) count_line(entries, n, text, cls);
    }
    line = next;
  }

  // Every pass counts all lines of this read, and the count only decides newness while no
  // timestamp has been stored.
  db_meta_set_int64("dmesg_count", i);
  // This stays unwritten until some line carries a stamp. After it is written, later scans judge
  // newness by time. Six decimals keep the kernel's microseconds, so the last line does not come
  // back as newer.
  if (max_ts >= 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", max_ts);
    db_meta_set("dmesg_last_ts", buf);
  }

  // Entries without a disks row have no counts, so they never get an event.
  for (int k = 0; k < n; ++k) {
    const dmesg_entry& e = entries[k];
    if (e.read_lines > 0) add_line_event(e, poll_id, "read_error", e.read_lines, e.read_sample);
    if (e.link_lines > 0) add_line_event(e, poll_id, "link_error", e.link_lines, e.link_sample);
  }
}
