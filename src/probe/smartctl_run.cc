// The surface test's smartctl calls and its bad-range list.
#include "probe/smartctl_run.h"

#include <strings.h>

#include "collector/smart.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "probe/probe_state.h"
#include "probe/state_file.h"

namespace {

void smartctl_out_clear(sbuf* out) {
  out->len = 0;
  if (out->buf != nullptr) out->buf[0] = '\0';
}

}  // namespace

int smartctl_run_with(const char* smartctl, const char* const* args, const char* dtype,
                      const char* dev_path, sbuf* out, int timeout_s) {
  smartctl_out_clear(out);
  if (smartctl == nullptr) return 0;

  // Path, the list, "-d TYPE", the device, the terminating null.
  const char* argv[1 + smartctl_max_list_args + 2 + 1 + 1];
  int n = 0;
  argv[n++] = smartctl;
  for (int i = 0; args != nullptr && args[i] != nullptr && i < smartctl_max_list_args; i++) {
    argv[n++] = args[i];
  }
  if (dtype != nullptr && dtype[0] != '\0') {
    argv[n++] = "-d";
    argv[n++] = dtype;
  }
  argv[n++] = dev_path;
  argv[n] = nullptr;
  // The child only reads its arguments; exec's signature merely lacks const.
  int status = util_run_capture(const_cast<char* const*>(argv), out, timeout_s);
  // A run may take up to its whole time limit, and a test makes many in a
  // row (peers, identification types): each one keeps the state file fresh,
  // or a live test would look stale to its followers.
  probe_state_save(0);
  return status;
}

int smartctl_run_dev(const char* const* args, const char* dtype, const char* dev_path, sbuf* out,
                     int timeout_s) {
  return smartctl_run_with(smartctl_find(), args, dtype, dev_path, out, timeout_s);
}

int probe_identify_parse(const char* text, size_t len, int require_ata, char* serial,
                         char* protocol) {
  if (text == nullptr || len == 0) return 0;
  smart_snap snap{};
  if (!smart_parse_json(text, len, -1, &snap)) return 0;
  if ((snap.exit_status & smartctl_exit_unusable) != 0) return 0;
  if (snap.serial[0] == '\0') return 0;
  if (require_ata && strcasecmp(snap.dev_protocol, "ATA") != 0) return 0;

  util_strlcpy(serial, 80, snap.serial);
  util_strlcpy(protocol, 16, snap.dev_protocol);
  // What an earlier step already learned about the disk wins.
  if (g_probe.model[0] == '\0') util_strlcpy(g_probe.model, sizeof g_probe.model, snap.model);
  if (g_probe.wwn[0] == '\0' && snap.wwn[0] != '\0') {
    util_strlcpy(g_probe.wwn, sizeof g_probe.wwn, snap.wwn);
  }
  return 1;
}

int probe_identify_query(const char* dtype, int require_ata, int standby, char* serial,
                         char* protocol) {
  sbuf out;
  smartctl_run_dev(standby ? smartctl_args_identify_standby : smartctl_args_identify, dtype,
                   g_probe.smart_path, &out, smartctl_limit_identify_s);
  return probe_identify_parse(out.buf, out.len, require_ata, serial, protocol);
}

void probe_bad_add(uint64_t offset, uint64_t len, uint32_t cell, char cls, int by_read,
                   int lba_exact) {
  if (!g_probe.bad || g_probe.bad_count < 0 || g_probe.bad_count >= k_probe_max_bad) return;
  probe_badrange& b = g_probe.bad[g_probe.bad_count++];
  b = probe_badrange{};
  b.offset = offset;
  b.len = len;
  b.cell = cell;
  b.cls = cls;
  b.by_read = by_read;
  b.lba_exact = lba_exact;
}
