#include "collector/push.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "core/db.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

constexpr int kLoggerTimeoutS = 10;
// Source address and host the event log shows for our messages.
constexpr const char* kSourceAddr = "-p127.0.0.1";
constexpr const char* kSourceHost = "-mlocalhost";

// Runs the logger for one alert; 0 when it took the message.
int push_one(const char* tool, int severity, const char* message) {
  char sev[4];
  std::snprintf(sev, sizeof sev, "-t%d", severity);
  char tool_arg[512];
  util_strlcpy(tool_arg, sizeof tool_arg, tool);
  char user[] = "-uvexa";
  char addr[16];
  util_strlcpy(addr, sizeof addr, kSourceAddr);
  char host[16];
  util_strlcpy(host, sizeof host, kSourceHost);
  char alert_flag[] = "-a";
  sbuf text;
  sb_append(&text, message != nullptr ? message : "Platewick alert");
  char* argv[] = {tool_arg, sev, user, addr, host, alert_flag, text.buf, nullptr};
  if (argv[6] == nullptr) return -1;

  sbuf out;  // the logger's chatter is not ours to keep
  return util_run_capture(argv, &out, kLoggerTimeoutS);
}

}  // namespace

int push_alerts_via(const char* tool) {
  // The batch is read first and the query finished before any logger runs:
  // a pending read would keep every stamp below uncommitted (and the write
  // lock held) until the whole batch had been through the logger.
  struct waiting {
    int64_t alert_id;
    int severity;
    bool has_message;
    sbuf message;
  };
  waiting batch[PUSH_BATCH];
  int n = 0;
  {
    db_stmt q("SELECT alert_id,severity,message FROM alerts WHERE pushed_ts IS NULL ORDER BY alert_id LIMIT 20");
    if (!q.ok()) return q.rc();
    while (n < PUSH_BATCH && q.row()) {
      waiting& w = batch[n++];
      w.alert_id = q.col_int64(0);
      w.severity = q.col_int(1);
      w.has_message = !q.col_null(2);
      if (w.has_message) sb_append(&w.message, q.col_text(2));
    }
    if (q.rc() != 0) return q.rc();
  }

  for (int i = 0; i < n; i++) {
    if (::access(tool, X_OK) != 0) continue;
    const waiting& w = batch[i];
    if (push_one(tool, w.severity, w.has_message ? w.message.c_str() : nullptr) != 0) continue;

    db_stmt up("UPDATE alerts SET pushed_ts=?,push_rc=? WHERE alert_id=?");
    if (!up.ok()) continue;
    up.bind(1, util_now_s()).bind_int(2, 0).bind(3, w.alert_id).run();
  }
  return SQLITE_OK;
}

int push_alerts() { return push_alerts_via(PUSH_LOG_TOOL); }
