// rezuridovi flags [--conf PATH]: the appliance's disk error flags and device
// ids, each matched to a disk present now, as one JSON line.
#include "flags/flags_cmd.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "collector/identity.h"
#include "core/commands.h"
#include "core/sbuf.h"
#include "core/util.h"

// A null inv or wwn, or n of zero or less, finds nothing. Because both tests run on one disk
// before moving on, an earlier disk whose serial matches wins over a later one whose WWID matches.
const disk_brief* flag_find_disk(const disk_brief* inv, int n, const char* wwn) {
  if (inv == nullptr || wwn == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    const disk_brief* d = &inv[i];
    if (d->wwid[0] != '\0' && util_wwn_equal(d->wwid, wwn)) return d;
    if (d->serial[0] != '\0' && strcasecmp(d->serial, wwn) == 0) return d;
  }
  return nullptr;
}

int flag_key_present(const char* conf_path, const char* key) {
  sbuf text;
  // Cleared first so that the check below can tell a failed read that never set errno.
  errno = 0;
  if (util_read_file(conf_path, &text, CONF_READ_LIMIT) < 0) {
    // Over the limit is the one failure that leaves errno alone.
    if (errno == 0) errno = EFBIG;
    return -1;
  }
  // Several lines with the key still give 1; only whether any exists is reported.
  return conf_count_key_lines(text.buf, text.len, key) > 0 ? 1 : 0;
}

// code goes in raw through %s, so it must be text that needs no JSON escaping; only detail is
// escaped.
void flag_print_error(const char* code, const char* detail) {
  sbuf sb;
  sb_printf(&sb, "{\"ok\":false,\"error\":\"%s\"", code);
  if (detail != nullptr) {
    sb_append(&sb, ",\"detail\":");
    sb_append_json_str(&sb, detail);
  }
  sb_append(&sb, "}\n");
  std::fputs(sb.c_str(), stdout);
}

// Returns what sb_append_json_str returns.
int flag_json_str_or_null(sbuf* sb, const char* s) {
  return sb_append_json_str(sb, (s != nullptr && s[0] != '\0') ? s : nullptr);
}

namespace {

// ,"serial":..,"dev":.. of the disk that wwn names, null for both when none.
int flag_append_disk(sbuf* out, const disk_brief* inv, int n, const char* wwn) {
  const disk_brief* d = flag_find_disk(inv, n, wwn);
  // Each append gives 0 or -1, so or-ing them leaves -1 once any append failed, while the later
  // appends still run.
  int rc = sb_append(out, ",\"serial\":");
  rc |= sb_append_json_str(out, d != nullptr ? d->serial : nullptr);
  rc |= sb_append(out, ",\"dev\":");
  rc |= sb_append_json_str(out, d != nullptr ? d->dev : nullptr);
  return rc;
}

}  // namespace

int flag_answer_json(sbuf* out, const char* conf_path, const conf_flags* cf, const disk_brief* inv,
                     int n) {
  int rc = sb_append(out, "{\"conf\":");
  rc |= sb_append_json_str(out, conf_path);
  rc |= sb_printf(out, ",\"readable\":%s,\"flags\":[", cf != nullptr ? "true" : "false");
  // An unreadable file still gives a whole line, with both arrays empty.
  if (cf == nullptr) return rc | sb_append(out, "],\"devmap\":[]}\n");

  for (int i = 0; i < cf->n_flags; ++i) {
    const conf_flag_entry* e = &cf->flags[i];
    // Only the first element goes without a leading comma.
    rc |= sb_append(out, i == 0 ? "{\"wwn\":" : ",{\"wwn\":");
    rc |= sb_append_json_str(out, e->wwn);
    rc |= sb_append(out, ",\"key\":");
    rc |= sb_append_json_str(out, e->key);
    rc |= sb_append(out, ",\"value\":");
    rc |= sb_append_json_str(out, e->value);
    rc |= sb_append(out, ",\"dev_id\":");
    // The flag's device id comes from the devmap entry with the same WWN, if there is one.
    rc |= sb_append_json_str(out, conf_find_devmap(cf, e->wwn));
    rc |= flag_append_disk(out, inv, n, e->wwn);
    rc |= sb_append(out, "}");
  }
  rc |= sb_append(out, "],\"devmap\":[");
  for (int i = 0; i < cf->n_devmap; ++i) {
    const conf_flag_entry* e = &cf->devmap[i];
    rc |= sb_append(out, i == 0 ? "{\"wwn\":" : ",{\"wwn\":");
    rc |= sb_append_json_str(out, e->wwn);
    rc |= sb_append(out, ",\"dev_id\":");
    rc |= sb_append_json_str(out, e->value);
    rc |= flag_append_disk(out, inv, n, e->wwn);
    rc |= sb_append(out, "}");
  }
  return rc | sb_append(out, "]}\n");
}

int cmd_flags(const char* conf) {
  const char* path = conf != nullptr ? conf : CONF_DEFAULT_PATH;
  // nothrow: when this allocation fails, cf is null and the file is reported as unreadable without
  // being read.
  std::unique_ptr<conf_flags> cf(new (std::nothrow) conf_flags());
  sbuf text;
  bool readable = cf != nullptr && util_read_file(path, &text, CONF_READ_LIMIT) >= 0;

  int n = 0;
  std::unique_ptr<disk_brief[]> inv;
  if (readable) {
    conf_parse_flags(text.buf, text.len, cf.get());
    // Disks are listed only for a file that was read. If this allocation fails, n stays 0 and
    // every serial and dev is null.
    inv.reset(new (std::nothrow) disk_brief[INV_MAX_DISKS]());
    if (inv != nullptr) n = inv_list_brief(inv.get(), INV_MAX_DISKS);
  }

  sbuf answer;
  if (flag_answer_json(&answer, path, readable ? cf.get() : nullptr, inv.get(), n) != 0) {
    // Out of memory part-way: a line that says less beats a torn one.
    sb_free(&answer);
    // The retry passes cf null, so it says "readable":false even when the file was read.
    flag_answer_json(&answer, path, nullptr, nullptr, 0);
  }
  std::fputs(answer.c_str(), stdout);
  // Always 0: an unreadable file is reported in the JSON, not in the exit code.
  return 0;
}
