#include "ui/probe_view.h"

#include <cstdlib>
#include <cstring>

void probe_view_release(probe_view* view) {
  std::free(view->codes);
  std::memset(view, 0, sizeof *view);
}

int probe_view_parse(const char*, size_t, const char*, int64_t, probe_view* view) {
  probe_view_release(view);
  return -1;
}

int probe_state_read(const char*, probe_view* view) {
  probe_view_release(view);
  return -1;
}

double probe_view_percent(const probe_view*) { return 0.0; }
