#include "ui/format.h"

#include <cstring>

void ui_fmt_size(uint64_t, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}
void ui_fmt_thousands(int64_t, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}
void ui_fmt_rate(double, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}
void ui_fmt_duration(int64_t, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}
const char* ui_phase_label(const char* phase, const char*) { return phase; }
const char* ui_status_label(const char*) { return "No test recorded"; }
const char* ui_verdict_label(const char* code) { return code; }
int ui_verdict_color(const char*) { return -1; }
void verdict_reason_text(const char* key, int64_t, int, char* out) {
  std::strncpy(out, key, k_ui_reason_text_size - 1);
  out[k_ui_reason_text_size - 1] = '\0';
}
