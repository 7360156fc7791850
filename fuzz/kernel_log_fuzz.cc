// Fuzzes the kernel-log line tools, the error-ring counter and the scan over
// arbitrary ring text (into an in-memory database).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "collector/kernel_log.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

bool open_db() {
  util_strlcpy(g_db_path, sizeof g_db_path, ":memory:");
  return db_open(1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool db_ok = open_db();
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();

  dmesg_line_ts(s);
  dmesg_line_class(s);
  // The first bytes up to a blank as a device name.
  std::string name = text.substr(0, std::min<size_t>(text.find(' '), 31));
  dmesg_line_mentions_dev(s, name.c_str());
  dmesg_line_mentions_dev(s, "sda");
  dmesg_line_mentions_dev(s, "nvme0");

  int64_t bus, media, other;
  double newest;
  dmesg_ering_count(s, -1.0, &bus, &media, &other, &newest);

  if (db_ok) {
    dmesg_entry es[3];
    dmesg_dev_init(&es[0], 1, name.c_str());
    dmesg_dev_init(&es[1], 2, "sda");
    dmesg_dev_init(&es[2], 3, "nvme0n1");
    util_strlcpy(es[1].ata_port, sizeof es[1].ata_port, "ata1");
    sbuf sb;
    sb_append_n(&sb, data, size);
    dmesg_scan_text(1, es, 3, &sb);
    db_exec("DELETE FROM dmesg_lines; DELETE FROM events");
  }
  return 0;
}
