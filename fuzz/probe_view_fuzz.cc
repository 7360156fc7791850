// Fuzz target: the state-file reader on arbitrary bytes, and the formatters
// and labels fed from the view it builds. The view must keep its limits
// (cells, done, lists, histories, pid range, terminated texts) whatever the
// file said, and nothing may read or write outside its buffers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ui/format.h"
#include "ui/probe_view.h"

namespace {

void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

template <size_t N>
void fuzz_text(const char (&s)[N]) {
  fuzz_check(std::memchr(s, '\0', N) != nullptr);
}

void fuzz_view_limits(const probe_view& v) {
  fuzz_text(v.status);
  fuzz_text(v.phase);
  fuzz_text(v.mode);
  fuzz_text(v.method);
  fuzz_text(v.serial);
  fuzz_text(v.model);
  fuzz_text(v.dev);
  fuzz_text(v.kind);
  fuzz_text(v.error);
  fuzz_text(v.verdict);
  fuzz_text(v.therm_state);
  fuzz_check(v.cells >= 0 && v.cells <= 4096);
  fuzz_check(v.done >= 0 && v.done <= v.cells);
  fuzz_check(v.pid == 0 || (v.pid >= 2 && v.pid <= INT32_MAX));
  fuzz_check(v.codes_len >= 0 && v.codes_len <= 4096);
  fuzz_check(v.codes == nullptr ? v.codes_len == 0 : std::strlen(v.codes) == static_cast<size_t>(v.codes_len));
  fuzz_check(v.n_bad >= 0 && v.n_bad <= 64);
  fuzz_check(v.n_reasons >= 0 && v.n_reasons <= 16);
  fuzz_check(v.n_speed_hist >= 0 && v.n_speed_hist <= 120);
  fuzz_check(v.n_therm_hist >= 0 && v.n_therm_hist <= 120);
  fuzz_check(v.n_siblings_grew >= 0 && v.n_siblings_grew <= v.n_siblings);
  for (int i = 0; i < v.n_speed_hist; ++i) fuzz_check(std::isfinite(v.speed_hist[i]));
  for (int i = 0; i < v.n_therm_hist; ++i) fuzz_check(std::isfinite(v.therm_hist[i]));
  for (int i = 0; i < v.n_bad; ++i) {
    char c = v.bad[i].code;
    fuzz_check(c == 'B' || c == 'L' || c == 'E');
    fuzz_text(v.bad[i].repeat);
  }
  double pct = probe_view_percent(&v);
  fuzz_check(pct >= 0.0 && pct <= 100.0);
}

void fuzz_format(const probe_view& v) {
  char buf[64];
  ui_fmt_size(static_cast<uint64_t>(v.capacity_bytes), buf, sizeof buf);
  ui_fmt_thousands(v.done, buf, sizeof buf);
  ui_fmt_thousands(v.bad[0].lba, buf, sizeof buf);
  ui_fmt_duration(v.eta_s, buf, sizeof buf);
  ui_fmt_duration(v.finished_ts - (v.started_ts > 0 && v.finished_ts > 0 ? v.started_ts : 0), buf, sizeof buf);
  ui_fmt_rate(v.speed_cur, buf, sizeof buf);
  ui_fmt_rate(v.speed_peak, buf, 5);
  ui_phase_label(v.phase, v.method);
  ui_status_label(v.status);
  ui_verdict_label(v.verdict);
  char sentence[k_ui_reason_text_size];
  for (int i = 0; i < v.n_reasons; ++i) {
    verdict_reason_text(v.reasons[i].key, v.reasons[i].n, v.reasons[i].has_n, sentence);
    fuzz_check(std::strlen(sentence) < sizeof sentence);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static probe_view view;  // read into again and again, as the front end does
  int rc = probe_view_parse(reinterpret_cast<const char*>(data), size, "ZL2ABC01", 1765500600, &view);
  fuzz_check(rc == 0 ? view.valid == 1 : (view.valid == 0 && view.codes == nullptr));
  fuzz_view_limits(view);
  fuzz_format(view);
  return 0;
}
