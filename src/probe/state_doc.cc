// Serialises the test record into its published JSON document.
#include "probe/state_doc.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "collector/smart.h"
#include "core/commands.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/map_geometry.h"
#include "probe/probe_state.h"
#include "probe/snapshot.h"

namespace {

// Only this many bad ranges are published; the record keeps more.
constexpr int k_doc_max_bad = 256;

// Appends into an sbuf and remembers whether any append failed, so that one
// check at the end tells a whole document from a cut one.
class doc_writer {
 public:
  // The writer does not own sb and only appends, so a document continues whatever text sb already
  // holds; ok_ starts true and only ever turns false.
  explicit doc_writer(sbuf* sb) : sb_(sb) {}

  // The flag is sticky: after one failed append, later appends are still attempted but the
  // document stays marked cut, so callers check it once at the end.
  bool ok() const { return ok_; }
  // Lets a nested serialiser such as probe_snapshot_json write into the same buffer; its failures
  // do not reach this writer, so the caller must call fail() on its error.
  sbuf* buffer() const { return sb_; }
  // Marks the document cut (a nested writer failed).
  void fail() { ok_ = false; }

  void byte(char c) {
    if (sb_append_n(sb_, &c, 1) != 0) ok_ = false;
  }

  void raw(const char* text) {
    if (sb_append(sb_, text) != 0) ok_ = false;
  }

  // Arguments 2 and 3 in the format attribute because the implicit this is argument 1. The
  // 256-byte local buffer bounds each single fmt call, key name included, so n >= 256 means the
  // text was truncated and is refused rather than appended cut.
  void fmt(const char* f, ...) __attribute__((format(printf, 2, 3))) {
    char local[256];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(local, sizeof local, f, ap);
    va_end(ap);
    // Every format of the document is short; a longer or failed one is a
    // programming error and counts as a cut document.
    if (n < 0 || n >= static_cast<int>(sizeof local) || sb_append_n(sb_, local, static_cast<size_t>(n)) != 0) {
      ok_ = false;
    }
  }

  // A JSON string of a NUL-terminated text; null for a null pointer.
  void str(const char* text) {
    if (sb_append_json_str(sb_, text) != 0) ok_ = false;
  }

  // A JSON string of a fixed-width text field, never reading past its width.
  template <size_t N>
  void field(const char (&text)[N]) {
    // The copy is sized to the field's own array N, so str always gets a text bounded by the array
    // even when the field fills its whole width.
    char copy[N];
    util_strlcpy(copy, N, text);
    str(copy);
  }

  // Every key_ helper starts with a comma, so it may only follow an earlier member; each object in
  // the document opens with a fixed first member written through raw or fmt.
  void key_str(const char* key, const char* text) {
    fmt(",\"%s\":", key);
    str(text);
  }

  template <size_t N>
  void key_field(const char* key, const char (&text)[N]) {
    fmt(",\"%s\":", key);
    field(text);
  }

  void key_bool(const char* key, bool v) { fmt(",\"%s\":%s", key, v ? "true" : "false"); }
  void key_i64(const char* key, int64_t v) { fmt(",\"%s\":%lld", key, static_cast<long long>(v)); }
  // Reals as %.0f / %.1f; a value that is not finite would not be JSON, so it
  // is written as 0.
  void key_real(const char* key, double v, int decimals) { fmt(",\"%s\":%.*f", key, decimals, finite_or_0(v)); }

  // Static so the section writers can also clean values they pass straight to fmt, such as the
  // current speed and the history entries.
  static double finite_or_0(double v) { return std::isfinite(v) ? v : 0.0; }

 private:
  sbuf* sb_;
  bool ok_ = true;
};

// Clamps instead of overflowing: when a - b does not fit, b < 0 means the true result was too
// large (a = INT64_MAX, b = -1 gives INT64_MAX) and b >= 0 means too small (a = INT64_MIN, b = 1
// gives INT64_MIN).
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Non-negative and finite seconds from a difference of monotonic times.
double ms_to_s(double ms) {
  // NaN, infinities and negative differences all give 0, e.g. -5 ms becomes 0 s, so no rate is
  // divided by a negative time.
  if (!std::isfinite(ms) || ms < 0) return 0.0;
  return ms / 1000.0;
}

// Only a may be null (giving false); b must always be a real string.
bool str_is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// The map codes: exactly `cells` characters. A byte outside the code
// alphabet (never written by the map) is shown as untested so that the
// string keeps its length and stays valid JSON.
void write_codes(doc_writer& w, const probe_state* s, uint32_t cells) {
  // The explicit '\0' test below is needed because strchr also finds the alphabet's terminator, so
  // without it a NUL byte would pass as a valid code.
  static constexpr char k_alphabet[] = ".abcdefELB";
  w.raw("\"");
  // Stops at the first failed append instead of pushing up to cells more bytes into a document
  // that is already cut.
  for (uint32_t i = 0; i < cells && w.ok(); ++i) {
    char c = s->codes[i];
    if (c == '\0' || std::strchr(k_alphabet, c) == nullptr) c = '.';
    w.byte(c);
  }
  w.raw("\"");
}

// With a guard limit set, the guard's state picks the word and an unknown state reads "none";
// without a limit the word is "off" only when the limit source is k_therm_src_off.
const char* therm_state_word(const probe_thermal& t) {
  if (t.guard.limit > 0) {
    switch (t.guard.state) {
      case k_therm_ok: return "ok";
      case k_therm_slow: return "slow";
      case k_therm_pause: return "pause";
      default: return "none";
    }
  }
  return t.limit_src == k_therm_src_off ? "off" : "none";
}

const char* therm_src_word(int src) {
  // Maps a source index by position in this table; any index outside 0..5 reads as "default".
  static constexpr const char* k_words[] = {"default", "user", "wctemp", "op_limit", "trip", "off"};
  return src >= 0 && src < 6 ? k_words[src] : "default";
}

// The first error's LBA is written as JSON null unless lba_known is set; remaining_pct is written
// as stored.
void write_selftest(doc_writer& w, const probe_state* s) {
  w.raw(",\"selftest\":{\"type\":\"short\"");
  w.key_field("status", s->selftest.status);
  w.fmt(",\"remaining_pct\":%d", s->selftest.remaining);
  if (s->selftest.lba_known) {
    w.key_i64("lba_first_error", s->selftest.lba);
  } else {
    w.raw(",\"lba_first_error\":null");
  }
  w.raw("}");
}

void write_map(doc_writer& w, const probe_state* s) {
  // Without its code buffer a map is not shown at all, so that the number
  // of cells and the length of "codes" always agree.
  const uint32_t cells = s->codes ? s->cells : 0;
  w.fmt(",\"map\":{\"cells\":%u,\"cell_bytes\":%llu", cells, static_cast<unsigned long long>(s->cell_bytes));
  w.key_field("method", s->method);
  w.fmt(",\"done\":%u,\"codes\":", s->cells_done);
  write_codes(w, s, cells);
  w.raw("}");
}

void write_stats(doc_writer& w, const probe_state* s) {
  w.fmt(",\"stats\":{\"verify_mib\":%.0f", doc_writer::finite_or_0(s->verify_mib));
  w.key_i64("verify_errors", static_cast<int64_t>(s->verify_errors));
  w.key_i64("read_samples", static_cast<int64_t>(s->read_samples));
  w.key_i64("read_errors", static_cast<int64_t>(s->read_errors));
  w.key_i64("slow_cells", static_cast<int64_t>(s->slow_cells));
  w.raw("}");
}

// cur is only asked of the rate window while the status is running and the map has started. avg
// divides verified MiB by the time from map start to map end, or to now while unfinished: 6000 MiB
// over 60 s gives 100.0; under 0.01 s it stays 0. dev divides by I/O busy time instead: 6000 MiB
// in 40 busy seconds gives 150.0.
void write_speed(doc_writer& w, const probe_state* s, double now_ms, double max_rate) {
  const bool running = str_is(s->status, "running");
  const bool map_started = s->map_start_ms > 0;

  double cur = 0;
  if (running && map_started) cur = rate_window_rate(&s->rate, now_ms);

  double avg = 0;
  if (map_started) {
    const double end = s->map_end_ms > 0 ? s->map_end_ms : now_ms;
    const double elapsed_s = ms_to_s(end - s->map_start_ms);
    if (elapsed_s > 0.01) avg = s->verify_mib / elapsed_s;
  }

  double dev = 0;
  const double busy_s = ms_to_s(s->io_busy_ms);
  if (busy_s > 0) dev = s->verify_mib / busy_s;

  w.fmt(",\"speed\":{\"cur_mibs\":%.1f", doc_writer::finite_or_0(cur));
  w.key_real("avg_mibs", avg, 1);
  w.key_real("dev_mibs", dev, 1);
  w.key_real("peak_mibs", s->peak_mibs, 1);
  w.key_real("max_rate_mibs", max_rate, 0);
  w.key_real("idle_s", ms_to_s(s->idle_ms), 0);
  // step_s is a fixed 2; history entries are read from the ring in index order and a negative
  // count gives an empty list.
  w.raw(",\"step_s\":2,\"hist\":[");
  const int n = s->speed_hist.count < 0 ? 0 : s->speed_hist.count;
  for (int i = 0; i < n; ++i) {
    w.fmt("%s%.0f", i ? "," : "", doc_writer::finite_or_0(ring120_get(&s->speed_hist, i)));
  }
  w.raw("]}");
}

// Limit, warm and resume temperatures are written as 0 when no guard limit is set, and the
// temperatures as null before the first sample.
void write_thermal(doc_writer& w, const probe_state* s, double now_ms) {
  const probe_thermal& t = s->thermal;
  const therm_guard& g = t.guard;
  const bool limited = g.limit > 0;

  w.raw(",\"thermal\":{\"sensor\":");
  w.field(t.sensor);
  w.key_str("state", therm_state_word(t));
  if (g.samples > 0) {
    w.fmt(",\"temp_c\":%d,\"max_c\":%d", g.last_temp, g.max_temp);
  } else {
    w.raw(",\"temp_c\":null,\"max_c\":null");
  }
  w.fmt(",\"limit_c\":%d", limited ? g.limit : 0);
  w.fmt(",\"warm_c\":%d,\"resume_c\":%d", limited ? g.slow_from : 0, limited ? g.resume_at : 0);
  w.fmt(",\"limit_src\":\"%s\"", therm_src_word(t.limit_src));
  w.key_real("duty_pct", g.duty * 100.0, 0);
  w.key_i64("pauses", g.pauses);
  w.key_real("paused_s", therm_paused_ms(&g, now_ms) / 1000.0, 0);
  w.key_real("slowed_s", g.slowed_ms / 1000.0, 0);
  if (t.wctemp_c != 0) w.fmt(",\"wctemp_c\":%d", t.wctemp_c);
  if (t.cctemp_c != 0) w.fmt(",\"cctemp_c\":%d", t.cctemp_c);
  if (t.nvme_base_taken && t.nvme_latest_valid) {
    // The drive's counters are 32-bit and may wrap: each growth is taken in
    // 32 bits, their sum in 64.
    const uint32_t d1 = t.nvme_latest.tmt1_time_s - t.nvme_base.tmt1_time_s;
    // Example: base 4294967290 and latest 5 give d1 = 11 in uint32 arithmetic instead of a huge
    // negative difference.
    const uint32_t d2 = t.nvme_latest.tmt2_time_s - t.nvme_base.tmt2_time_s;
    w.key_i64("drive_throttle_s", static_cast<int64_t>(d1) + static_cast<int64_t>(d2));
  }
  w.raw(",\"hist\":[");
  const int n = s->temp_hist.count < 0 ? 0 : s->temp_hist.count;
  for (int i = 0; i < n; ++i) {
    const double v = ring120_get(&s->temp_hist, i);
    // Values at or below -999 and non-finite ones become null, so a missing reading keeps its slot
    // without breaking the JSON.
    if (v <= -999.0 || !std::isfinite(v)) {
      w.fmt("%snull", i ? "," : "");
    } else {
      w.fmt("%s%.0f", i ? "," : "", v);
    }
  }
  w.raw("]}");
}

// A cause that is exactly "media", "link" or "other" wins and is returned as the record's own
// pointer; otherwise class 'B' reads media, 'L' reads link and any other class reads other.
const char* bad_kind_word(const probe_badrange& b) {
  if (str_is(b.cause, "media") || str_is(b.cause, "link") || str_is(b.cause, "other")) return b.cause;
  if (b.cls == 'B') return "media";
  if (b.cls == 'L') return "link";
  return "other";
}

void write_bad(doc_writer& w, const probe_state* s) {
  w.raw(",\"bad\":[");
  // Three limits apply in turn: an unallocated list gives 0, then the record's maximum, then the
  // published maximum of 256.
  int n = s->bad ? s->bad_count : 0;
  if (n < 0) n = 0;
  if (n > k_probe_max_bad) n = k_probe_max_bad;
  if (n > k_doc_max_bad) n = k_doc_max_bad;
  const uint32_t lbs = s->logical_block_size;
  for (int i = 0; i < n; ++i) {
    const probe_badrange& b = s->bad[i];
    const uint64_t lba = probe_blocks_to_sect512(probe_bytes_to_blocks(b.offset, lbs), lbs);
    // A range with verify tries shows its verify failures/tries as "repeat" and adds the read
    // counts as "repeat_read" when it also has read tries; otherwise repeat shows the read counts.
    const bool by_verify = b.v_tries > 0;
    w.fmt("%s{\"lba\":%llu,\"kind\":\"%s\",\"via\":\"%s\",\"repeat\":\"%d/%d\"", i ? "," : "",
          static_cast<unsigned long long>(lba), bad_kind_word(b), b.by_read ? "read" : "verify",
          by_verify ? b.v_fail : b.r_fail, by_verify ? b.v_tries : b.r_tries);
    if (by_verify && b.r_tries > 0) w.fmt(",\"repeat_read\":\"%d/%d\"", b.r_fail, b.r_tries);
    // Any class other than 'B' or 'L' is published as code 'E'.
    const char code = b.cls == 'B' || b.cls == 'L' ? b.cls : 'E';
    w.fmt(",\"code\":\"%c\",\"cell\":%u", code, b.cell);
    w.key_bool("lba_exact", b.lba_exact != 0);
    w.raw("}");
  }
  w.raw("]");
}

// A snapshot not yet taken is written as {}; the nested writer's own failure is carried over
// through fail() so the whole document reports cut.
void write_snap(doc_writer& w, const char* key, const probe_snapshot& snap, int taken, int after) {
  w.fmt(",\"%s\":", key);
  if (!taken) {
    w.raw("{}");
  } else if (probe_snapshot_json(w.buffer(), &snap, after) != 0) {
    w.fail();
  }
}

// The attribute deltas come from probe_attr_delta, which reads g_probe itself; this agrees with s
// because probe_state_json_at always passes &g_probe.
void write_deltas(doc_writer& w, const probe_state* s) {
  const probe_snapshot& a = s->snap0;
  const probe_snapshot& b = s->snap1;
  const bool after = s->snap1_taken != 0;
  const bool both_smart = after && s->snap0_taken && a.smart_ok && b.smart_ok;

  w.raw(",\"deltas\":{");
  for (int i = 0; i < SMART_TRACKED; ++i) {
    w.fmt("%s\"a%d\":%lld", i ? "," : "", smart_tracked_ids[i], static_cast<long long>(probe_attr_delta(i)));
  }

  w.raw(",\"phy\":{");
  if (both_smart) {
    int written = 0;
    // Each PHY counter of the after-reading is matched by id in the before-reading; ids the
    // before-reading lacks are skipped, and the written counter keeps the commas right when some
    // are skipped.
    const int n = b.smart.phy_count < 0 ? 0 : (b.smart.phy_count > SMART_PHY_MAX ? SMART_PHY_MAX : b.smart.phy_count);
    for (int i = 0; i < n; ++i) {
      int found = 0;
      const int64_t before = smart_phy_counter_get(&a.smart, b.smart.phy_id[i], &found);
      if (!found) continue;
      w.fmt("%s\"0x%04x\":%lld", written++ ? "," : "", static_cast<unsigned>(b.smart.phy_id[i]),
            static_cast<long long>(sat_sub(b.smart.phy_value[i], before)));
    }
  }
  w.raw("}");

  const bool smart_after = after && b.smart_ok;
  w.key_i64("xerror_icrc", smart_after ? b.smart.errlog_new_icrc : 0);
  w.key_i64("xerror_unc", smart_after ? b.smart.errlog_new_unc : 0);
  const bool ering = after && b.ering_present;
  w.key_i64("ering_bus", ering ? b.ering_bus : 0);
  w.key_i64("ering_media", ering ? b.ering_media : 0);
  // True only when both link speeds are known (above 0) and the after speed is lower, e.g. 6.0
  // before and 3.0 after.
  w.key_bool("spd_drop", after && s->snap0_taken && a.link_gbps > 0 && b.link_gbps > 0 && a.link_gbps > b.link_gbps);
  const bool klog = after && b.klog_present;
  w.key_i64("dmesg_link", klog ? b.klog_link : 0);
  w.key_i64("dmesg_media", klog ? b.klog_media : 0);
  if (s->is_nvme) {
    const bool both_nvme = both_smart && a.smart.nvme_present && b.smart.nvme_present;
    w.key_i64("nvme_media_errors", both_nvme ? sat_sub(b.smart.nvme_media_errors, a.smart.nvme_media_errors) : 0);
  }

  w.raw(",\"history\":{");
  if (s->snap0_taken && a.smart_ok) {
    static constexpr int k_history_idx[] = {0, 3, 4};  // attributes 5, 197, 198
    int written = 0;
    for (int idx : k_history_idx) {
      // The history lists only counts of at least 1 present before the test, i.e. damage the disk
      // already carried.
      if (a.smart.attr_present[idx] && a.smart.attr_raw[idx] >= 1) {
        w.fmt("%s\"a%d\":%lld", written++ ? "," : "", smart_tracked_ids[idx],
              static_cast<long long>(a.smart.attr_raw[idx]));
      }
    }
    if (a.smart.nvme_present && a.smart.nvme_media_errors >= 1) {
      w.fmt("%s\"media_errors\":%lld", written++ ? "," : "", static_cast<long long>(a.smart.nvme_media_errors));
    }
  }
  w.raw("}}");
}

// A sibling's deltas are null unless both its readings succeeded and the after-snapshot was taken.
void write_siblings(doc_writer& w, const probe_state* s) {
  w.raw(",\"siblings\":[");
  int n = s->peer_count < 0 ? 0 : s->peer_count;
  if (n > k_probe_max_peers) n = k_probe_max_peers;
  for (int i = 0; i < n; ++i) {
    const probe_peer& p = s->peers[i];
    w.raw(i ? ",{\"dev\":" : "{\"dev\":");
    w.field(p.dev);
    w.key_field("serial", p.serial);
    if (p.before_ok && p.after_ok && s->snap1_taken) {
      w.key_i64("crc_delta", sat_sub(p.crc_after, p.crc_before));
      w.key_i64("phy_delta", sat_sub(p.phy_after, p.phy_before));
    } else {
      w.raw(",\"crc_delta\":null,\"phy_delta\":null");
    }
    w.raw("}");
  }
  w.raw("]");
}

// Reasons with a null code are skipped, and a separate written counter keeps the commas between
// the remaining ones right.
void write_verdict(doc_writer& w, const probe_state* s) {
  if (!s->verdict_ready) {
    w.raw(",\"verdict\":null");
    return;
  }
  const verdict_out& v = s->verdict;
  w.raw(",\"verdict\":{\"code\":");
  w.str(v.code);
  w.raw(",\"reasons\":[");
  int n = v.reason_count < 0 ? 0 : v.reason_count;
  if (n > k_verdict_max_reasons) n = k_verdict_max_reasons;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    if (v.reasons[i].code == nullptr) continue;
    w.fmt("%s{\"key\":\"%s\",\"n\":%lld}", written++ ? "," : "", v.reasons[i].code,
          static_cast<long long>(v.reasons[i].n));
  }
  w.raw("]}");
}

}  // namespace

// Builds the whole document from g_probe with the time, pid and rate limit passed in, so it can be
// produced with fixed values. Returns 0 only when every append succeeded; on -1 sb holds a cut
// document.
int probe_state_json_at(double now_ms, int pid, double max_rate, sbuf* sb) {
  const probe_state* s = &g_probe;
  doc_writer w(sb);

  w.raw("{\"v\":1,\"serial\":");
  // Falls back to the serial given as an argument when none has been learned from the disk.
  if (s->serial[0] != '\0') {
    w.field(s->serial);
  } else {
    w.field(s->serial_arg);
  }
  w.key_field("wwn", s->wwn);
  w.key_field("model", s->model);
  if (s->dev[0] != '\0') {
    char dev[sizeof s->dev + 8];
    // %.*s reads at most the dev field's width minus one, and the 8 extra bytes hold the "/dev/"
    // prefix and the terminator.
    std::snprintf(dev, sizeof dev, "/dev/%.*s", static_cast<int>(sizeof s->dev - 1), s->dev);
    w.key_str("dev", dev);
  } else {
    w.raw(",\"dev\":\"\"");
  }
  w.key_field("kind", s->kind);
  w.key_field("mode", s->mode);
  w.fmt(",\"pid\":%d", pid);
  w.key_field("status", s->status);
  w.key_field("error", s->error);
  w.key_str("phase", s->phase);
  w.key_i64("started_ts", s->started_ts);
  w.key_i64("updated_ts", s->updated_ts);
  w.key_i64("finished_ts", s->finished_ts);
  // The estimate is published only while the test is running and as 0 otherwise.
  w.key_i64("eta_s", str_is(s->status, "running") ? s->eta_s : 0);
  w.fmt(",\"capacity_bytes\":%llu,\"logical_block_size\":%u", static_cast<unsigned long long>(s->capacity_bytes),
        s->logical_block_size);
  w.key_field("md_member", s->md_member);
  w.key_field("md_all", s->md_all);
  w.key_field("controller", s->controller);
  w.key_field("ata_port", s->ata_port);
  write_selftest(w, s);
  write_map(w, s);
  w.raw(",\"buckets_ms\":[10,25,50,150,500]");
  write_stats(w, s);
  write_speed(w, s, now_ms, max_rate);
  write_thermal(w, s, now_ms);
  write_bad(w, s);
  write_snap(w, "snap0", s->snap0, s->snap0_taken, 0);
  write_snap(w, "snap1", s->snap1, s->snap1_taken, 1);
  write_deltas(w, s);
  write_siblings(w, s);
  write_verdict(w, s);
  w.raw("}");
  return w.ok() ? 0 : -1;
}

int probe_state_json(sbuf* sb) {
  return probe_state_json_at(util_now_ms(), static_cast<int>(::getpid()), g_max_rate, sb);
}

int probe_snapshot_json(sbuf* sb, const probe_snapshot* snap, int after) {
  doc_writer w(sb);
  // snapshot_take always stamps ts with the current time, so 0 marks a snapshot never taken.
  if (snap->ts == 0) {
    w.raw("{}");
    return w.ok() ? 0 : -1;
  }
  w.fmt("{\"ts\":%lld,\"smart\":%s", static_cast<long long>(snap->ts), snap->smart_ok ? "true" : "false");

  if (snap->smart_ok) {
    const smart_snap& m = snap->smart;
    for (int i = 0; i < SMART_TRACKED; ++i) {
      if (m.attr_present[i]) w.fmt(",\"a%d\":%lld", smart_tracked_ids[i], static_cast<long long>(m.attr_raw[i]));
    }
    const int phy = m.phy_count < 0 ? 0 : (m.phy_count > SMART_PHY_MAX ? SMART_PHY_MAX : m.phy_count);
    if (phy > 0) {
      w.raw(",\"phy\":{");
      for (int i = 0; i < phy; ++i) {
        w.fmt("%s\"0x%04x\":%lld", i ? "," : "", static_cast<unsigned>(m.phy_id[i]),
              static_cast<long long>(m.phy_value[i]));
      }
      w.raw("}");
    }
    if (m.errlog_present) {
      w.key_i64("xerror_count", m.errlog_count);
      w.key_i64("xerror_icrc", m.errlog_icrc);
      w.key_i64("xerror_unc", m.errlog_unc);
      w.key_i64("xerror_newest", m.errlog_max_number);
    }
    if (m.selftest_present) {
      w.raw(",\"selftest_newest\":{\"type\":");
      w.field(m.selftest_type);
      w.key_field("status", m.selftest_status);
      // A passed value below 0 is unknown and is written as null.
      w.fmt(",\"passed\":%s", m.selftest_passed < 0 ? "null" : (m.selftest_passed ? "true" : "false"));
      w.key_i64("hours", m.selftest_hours);
      if (m.selftest_lba_valid) w.key_i64("lba", m.selftest_lba);
      w.raw("}");
    }
    if (m.nvme_present) {
      w.fmt(",\"nvme\":{\"media_errors\":%lld,\"err_log_entries\":%lld,\"critical_warning\":%lld}",
            static_cast<long long>(m.nvme_media_errors), static_cast<long long>(m.nvme_err_log_entries),
            static_cast<long long>(m.nvme_critical_warning));
    }
    if (m.power_on_hours != 0) w.key_i64("power_on_hours", m.power_on_hours);
  }

  if (snap->sata_spd[0] != '\0') w.key_field("sata_spd", snap->sata_spd);
  if (snap->ering_present) {
    w.fmt(",\"ering\":{\"bus\":%lld,\"media\":%lld,\"other\":%lld}", static_cast<long long>(snap->ering_bus),
          static_cast<long long>(snap->ering_media), static_cast<long long>(snap->ering_other));
  }
  if (snap->klog_present) {
    // Counts are written only for the after-snapshot, since snap_klog counts lines only when
    // taking it; the before-snapshot carries just its mark.
    w.key_real("dmesg_mark", snap->klog_mark, 6);
    if (after) {
      w.fmt(",\"dmesg\":{\"link\":%lld,\"media\":%lld}", static_cast<long long>(snap->klog_link),
            static_cast<long long>(snap->klog_media));
    }
  }
  w.raw("}");
  return w.ok() ? 0 : -1;
}

// Seconds left, as a fixed base plus a map estimate. With SMART the base is 150 outside the
// self-test phase, and inside it 30 plus the remaining share of 120 while running (50 % left gives
// 90); otherwise it is 30. During verify with progress the map part extrapolates: 100 s for 250 of
// 1000 cells gives 0.4 s × 750 = 300 s. Before that, quick mode uses 90 or 20 s and other modes
// capacity over 150 or 800 MB/s (4 TB rotational ≈ 26667 s).
int64_t probe_state_eta(const probe_state* s, double now_ms) {
  const char* phase = s->phase;
  double base = 30;
  if (s->smart_ok) {
    if (str_is(phase, "selftest")) {
      if (str_is(s->selftest.status, "running")) base = 30 + s->selftest.remaining / 100.0 * 120;
    } else {
      base = 150;
    }
  }

  double map = 0;
  const bool verify = str_is(phase, "verify");
  if (verify && s->cells > 0 && s->cells_done > 0) {
    const uint32_t left = s->cells_done < s->cells ? s->cells - s->cells_done : 0;
    map = ms_to_s(now_ms - s->map_start_ms) / s->cells_done * left;
  } else if (verify || str_is(phase, "identify") || str_is(phase, "snapshot0")) {
    const double capacity = static_cast<double>(s->capacity_bytes);
    if (str_is(s->mode, "quick")) {
      map = s->rotational ? 90 : 20;
    } else {
      map = capacity / (s->rotational ? 150000000.0 : 800000000.0);
    }
  }

  const double eta = base + map;
  if (!std::isfinite(eta) || eta < 0) return 0;
  // Values this close to the int64 limit would overflow the cast, so they are clamped to
  // INT64_MAX.
  if (eta >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(eta);
}
