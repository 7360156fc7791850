// Fuzz target: the SMART output reader and the JSON-to-readings walk on
// arbitrary bytes. The record must stay within its stated ranges, every text
// field NUL-terminated, and the walk must neither crash nor recurse without
// bound, whatever the document looks like.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "collector/smart.h"
#include "collector/smart_collect.h"
#include "core/db.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "core/util.h"

namespace {

// Aborting turns any broken invariant into a crash that the fuzzer records together with the
// input.
void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

template <size_t N>
void fuzz_text_ok(const char (&field)[N]) {
  // A NUL within the field's N bytes keeps strlen and copies of it inside the array.
  fuzz_check(std::memchr(field, '\0', N) != nullptr);
}

// rc must be 0 or 1 and equal s.ok. A failed parse must leave the self-test result unknown (-1),
// exit status 0 and serial empty.
void fuzz_snap_ok(const smart_snap& s, int rc) {
  fuzz_check(rc == 0 || rc == 1);
  fuzz_check(s.ok == rc);
  fuzz_text_ok(s.dev_type);
  fuzz_text_ok(s.dev_protocol);
  fuzz_text_ok(s.serial);
  fuzz_text_ok(s.model);
  fuzz_text_ok(s.wwn);
  fuzz_text_ok(s.selftest_type);
  fuzz_text_ok(s.selftest_status);
  size_t wl = std::strlen(s.wwn);
  fuzz_check(wl == 0 || wl == 16);
  fuzz_check(s.phy_count >= 0 && s.phy_count <= SMART_PHY_MAX);
  fuzz_check(s.temp_c >= 0 && s.temp_c <= 127);
  // temp_present is set exactly when the temperature is nonzero.
  fuzz_check(s.temp_present == (s.temp_c != 0 ? 1 : 0));
  fuzz_check(s.temp_op_limit_max >= 0 && s.temp_op_limit_max <= 127);
  fuzz_check(s.temp_drive_trip >= 0 && s.temp_drive_trip <= 127);
  fuzz_check(s.selftest_passed >= -1 && s.selftest_passed <= 1);
  fuzz_check(s.errlog_new_unc <= s.errlog_unc && s.errlog_new_icrc <= s.errlog_icrc);
  if (rc == 0) fuzz_check(s.selftest_passed == -1 && s.exit_status == 0 && s.serial[0] == '\0');
}

bool fuzz_db_ready() {
  // The lambda runs on the first call only, and later inputs reuse its result; g_db_path must be
  // set before db_open.
  static bool ready = [] {
    util_strlcpy(g_db_path, sizeof g_db_path, ":memory:");
    return db_open(1) == 0;
  }();
  return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  smart_snap s;
  // The third argument varies with the input: size 9 gives -1 and size 10 gives 10.
  int rc = smart_parse_json(text, size, size % 3 == 0 ? -1 : static_cast<int64_t>(size % 64), &s);
  fuzz_snap_ok(s, rc);
  if (s.phy_count > 0) {
    int found = 0;
    // Any phy id the reader stored must be found again.
    smart_phy_counter_get(&s, s.phy_id[s.phy_count - 1], &found);
    fuzz_check(found == 1);
  }
  for (int i = 0; i < SMART_TRACKED; ++i) {
    fuzz_check(smart_raw48_max16(s.attr_raw[i]) >= 0 && smart_raw48_max16(s.attr_raw[i]) <= 0xFFFF);
  }

  json_doc d;
  // Short-circuiting keeps failed parses away from the database, and readings are deleted after
  // each input so the tables do not grow across runs.
  if (rc == 1 && fuzz_db_ready() && d.parse(text, size)) {
    smart_walk_json(d, d.root(), "", 1, 1, 1, "fuzz");
    smartctl_exit_status(d);
    db_exec("DELETE FROM readings; DELETE FROM readings_latest;");
  }
  return 0;
}
