// Identification of the disk under test.
#include "probe/probe_identify.h"

#include <dirent.h>
#include <sqlite3.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "collector/identity.h"
#include "collector/inventory.h"
#include "core/db.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/runner.h"
#include "core/sbuf.h"
#include "core/util.h"
#include "flags/conf.h"
#include "probe/probe_state.h"
#include "probe/probe_stop.h"
#include "probe/smartctl_run.h"

namespace {

// The VPD page 0x80 is read up to this size; its serial starts at byte 4.
constexpr size_t k_vpd_max = 4096;
constexpr size_t k_vpd_header = 4;
// The database is asked for a remembered -d type with this busy time-out.
constexpr int k_hint_busy_ms = 5000;

// Lets the unique_ptr in db_type_hint close the handle on every return, including when the open
// failed, since sqlite3_open_v2 can hand back a handle even then and sqlite3_close accepts a null
// one.
struct sqlite_closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// First line of <root>/sys/block/<dev>/<attr>, trimmed; "" when unreadable.
void sysfs_line(const char* root, const char* dev, const char* attr, char* out, size_t size) {
  char path[512];
  std::snprintf(path, sizeof path, "%s%s/%s/%s", root, INV_SYS_BLOCK, dev, attr);
  util_read_first_line(path, out, size);
}

// Forgets the device a failed candidate set.
void clear_device() {
  // Clears the device fields probe_set_device_at fills, plus wwn and model, so a rejected
  // candidate leaves nothing behind; serial and serial_arg are kept.
  g_probe.wwn[0] = g_probe.model[0] = g_probe.smart_path[0] = g_probe.dev_path[0] = '\0';
  g_probe.dev[0] = g_probe.nvme_ctrl[0] = g_probe.ata_port[0] = g_probe.controller[0] = '\0';
  g_probe.is_nvme = 0;
}

// The serial in an sd disk's VPD page 0x80, "" when there is none.
void vpd_serial(const char* root, const char* dev, char* out, size_t size) {
  out[0] = '\0';
  char path[512];
  std::snprintf(path, sizeof path, "%s%s/%s/device/vpd_pg80", root, INV_SYS_BLOCK, dev);
  sbuf page;
  // A missing page, or one no longer than its 4-byte header, leaves the serial empty.
  if (util_read_file(path, &page, k_vpd_max) < 0 || page.len <= k_vpd_header) return;
  size_t n = page.len - k_vpd_header;
  // At most 79 serial bytes are kept, and fewer if out is smaller; for example, a 24-byte page
  // gives n = 20.
  if (n > 79) n = 79;
  if (n >= size) n = size - 1;
  std::memcpy(out, page.buf + k_vpd_header, n);
  out[n] = '\0';
  util_trim(out);
}

// smartctl's answers for an sd disk the inventory does not list: the first
// type whose serial is the one asked for.
bool smartctl_names_serial(const char* serial_arg, char* serial) {
  // The types are tried in this order and the loop stops at the first whose answered serial equals
  // the argument, ignoring case; serial holds the match only when true is returned.
  static const char* const types[] = {"", "sat", "scsi"};
  for (const char* type : types) {
    char protocol[16];
    if (probe_identify_query(type, 0, 1, serial, protocol) && strcasecmp(serial, serial_arg) == 0) return true;
  }
  return false;
}

// Walks /sys/block for an sd disk the inventory missed. true when found.
bool find_outside_inventory(const char* root, const disk_brief* list, int n) {
  char dir_path[512];
  std::snprintf(dir_path, sizeof dir_path, "%s%s", root, INV_SYS_BLOCK);
  unique_dir dir(::opendir(dir_path));
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    if (!starts_with(e->d_name, "sd")) continue;
    bool listed = false;
    for (int i = 0; i < n && !listed; i++) listed = std::strcmp(list[i].dev, e->d_name) == 0;
    if (listed) continue;

    char serial[80];
    vpd_serial(root, e->d_name, serial, sizeof serial);
    // The candidate's device fields are filled before the check; clear_device undoes them when
    // neither test names the wanted serial.
    probe_set_device_at(root, e->d_name);
    // The VPD serial is compared first; smartctl is asked only when that is empty or differs.
    if ((serial[0] != '\0' && strcasecmp(serial, g_probe.serial_arg) == 0) ||
        smartctl_names_serial(g_probe.serial_arg, serial)) {
      // g_probe.serial takes the disk's own spelling, not the argument's.
      util_strlcpy(g_probe.serial, sizeof g_probe.serial, serial);
      return true;
    }
    clear_device();
  }
  return false;
}

// The -d type the collector remembered for this serial, "" when none.
void db_type_hint(char* out, size_t size) {
  out[0] = '\0';
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(g_db_path, &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, sqlite_closer> db(raw);
  if (rc != SQLITE_OK) return;
  sqlite3_busy_timeout(db.get(), k_hint_busy_ms);
  // The serial matches ignoring case, and when the collector saw it more than once the newest
  // last_seen_ts wins; a failed open, a bad statement, no row or a NULL column all leave "".
  db_stmt st("SELECT smart_dtype FROM disks WHERE upper(serial)=upper(?) ORDER BY last_seen_ts DESC LIMIT 1",
             db.get());
  if (!st.ok()) return;
  st.bind(1, g_probe.serial);
  // At most 15 characters are copied, so the hint fits the 16-byte buffer smart_identity passes.
  if (st.row() && !st.col_null(0)) util_strlcpy(out, size < 16 ? size : 16, st.col_text(0));
}

// Finds the smartctl -d type that answers for the disk; sets smart_ok, dtype
// and kind.
void smart_identity() {
  g_probe.smart_ok = 0;
  char protocol[16] = "";
  if (smartctl_find() != nullptr) {
    char serial[80];
    if (g_probe.is_nvme) {
      // An NVMe disk gets one query without a -d type, and dtype stays empty.
      g_probe.smart_ok = probe_identify_query("", 0, 0, serial, protocol);
      g_probe.dtype[0] = '\0';
    } else {
      char hint[16];
      db_type_hint(hint, sizeof hint);
      const bool ata = g_probe.ata_port[0] != '\0';
      // With an ATA port, "sat" comes first, then the hint, then no type; the last requires an ATA
      // answer.
      const char* with_port[] = {"sat", hint, ""};
      const char* without_port[] = {hint, "", "sat", "scsi"};
      const char* const* types = ata ? with_port : without_port;
      int count = ata ? 3 : 4;
      for (int i = 0; i < count && !g_probe.smart_ok; i++) {
        // Only the previous entry is compared. Hint "sat" with a port tries sat, then "" (the
        // repeat is skipped); with no port and hint "" it tries "", sat, scsi.
        if (i > 0 && std::strcmp(types[i], types[i - 1]) == 0) continue;
        int require_ata = ata && types[i][0] == '\0';
        if (probe_identify_query(types[i], require_ata, 1, serial, protocol)) {
          g_probe.smart_ok = 1;
          util_strlcpy(g_probe.dtype, sizeof g_probe.dtype, types[i]);
        }
      }
    }
  }
  // protocol is what the last query reported, so with smartctl absent, a disk with no ATA port
  // falls to "scsi".
  const char* kind = g_probe.is_nvme                    ? "nvme"
                     : g_probe.ata_port[0] != '\0'      ? "ata"
                     : strcasecmp(protocol, "ATA") == 0 ? "sat"
                                                        : "scsi";
  util_strlcpy(g_probe.kind, sizeof g_probe.kind, kind);
}

// The md arrays holding a partition of the disk.
void md_arrays(const char* root) {
  char path[600];
  std::snprintf(path, sizeof path, "%s%s/%s", root, INV_SYS_BLOCK, g_probe.dev);
  unique_dir dir(::opendir(path));
  if (!dir) return;
  size_t dev_len = std::strlen(g_probe.dev);
  while (dirent* part = ::readdir(dir.get())) {
    // Only entries that extend the disk's name are partitions, for example sda1 under sda; the
    // disk's name alone is skipped.
    if (std::strncmp(part->d_name, g_probe.dev, dev_len) != 0 || std::strlen(part->d_name) <= dev_len) continue;
    char holders[900];
    std::snprintf(holders, sizeof holders, "%s/%s/holders", path, part->d_name);
    unique_dir hdir(::opendir(holders));
    if (!hdir) continue;
    while (dirent* h = ::readdir(hdir.get())) {
      if (!starts_with(h->d_name, "md")) continue;
      size_t used = std::strlen(g_probe.md_all);
      // need counts the separating comma; a name that does not fit is dropped, but later, shorter
      // ones may still be added.
      size_t need = used + (used ? 1 : 0) + std::strlen(h->d_name);
      if (need < sizeof g_probe.md_all) {
        if (used) std::strcat(g_probe.md_all, ",");
        std::strcat(g_probe.md_all, h->d_name);
      }
      // md_member is the first holder that inv_is_system_md rejects, while md_all lists every md
      // holder.
      if (g_probe.md_member[0] == '\0' && !inv_is_system_md(h->d_name)) {
        util_strlcpy(g_probe.md_member, sizeof g_probe.md_member, h->d_name);
      }
    }
  }
}

}  // namespace

// An empty root means paths are used as they are on the running system.
int probe_set_device(const char* name) { return probe_set_device_at("", name); }

int probe_set_device_at(const char* root, const char* name) {
  util_strlcpy(g_probe.dev, sizeof g_probe.dev, name);
  std::snprintf(g_probe.dev_path, sizeof g_probe.dev_path, "/dev/%s", name);
  g_probe.is_nvme = std::strncmp(name, "nvme", 4) == 0 ? 1 : 0;
  g_probe.nvme_ctrl[0] = '\0';
  if (g_probe.is_nvme) {
    // nvme0n1 -> nvme0: the namespace's 'n' follows the controller number.
    const char* n = std::strchr(name + 4, 'n');
    size_t len = n ? static_cast<size_t>(n - name) : std::strlen(name);
    if (len >= sizeof g_probe.nvme_ctrl) len = sizeof g_probe.nvme_ctrl - 1;
    std::memcpy(g_probe.nvme_ctrl, name, len);
    g_probe.nvme_ctrl[len] = '\0';
    // For NVMe, smartctl is pointed at the controller device rather than the namespace.
    std::snprintf(g_probe.smart_path, sizeof g_probe.smart_path, "/dev/%s", g_probe.nvme_ctrl);
  } else {
    util_strlcpy(g_probe.smart_path, sizeof g_probe.smart_path, g_probe.dev_path);
  }

  // Controller and port are cleared first, so an unresolvable device link returns 0 with both
  // empty.
  g_probe.controller[0] = g_probe.ata_port[0] = '\0';
  char link[512];
  std::snprintf(link, sizeof link, "%s%s/%s/device", root, INV_SYS_BLOCK, name);
  char resolved[PATH_MAX];
  if (::realpath(link, resolved) == nullptr) return 0;
  return inv_path_pci_port(resolved, g_probe.controller, sizeof g_probe.controller, g_probe.ata_port,
                           sizeof g_probe.ata_port);
}

// Only a non-empty string of ASCII digits is accepted; a sign, space or trailing text gives -1.
int probe_parse_sectors(const char* text, uint64_t* bytes) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return -1;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
  }
  errno = 0;
  unsigned long long sectors = std::strtoull(text, nullptr, 10);
  // The second test keeps the multiplication in 64 bits; for example, 3907029168 sectors gives
  // 2000398934016 bytes.
  if (errno == ERANGE || sectors > UINT64_MAX / 512) return -1;
  *bytes = static_cast<uint64_t>(sectors) * 512;
  return 0;
}

uint32_t probe_lbs_from_text(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // A value below 512, not a multiple of 512, above 32 bits or not a number falls back to 512;
  // text after the digits is ignored, so "4096\n" gives 4096 and "520" gives 512.
  if (end == text || errno == ERANGE || v < 512 || v % 512 != 0 || v > UINT32_MAX) return 512;
  return static_cast<uint32_t>(v);
}

void probe_wwn_choose(const char* conf_text, size_t conf_len, const char* wwid) {
  if (conf_text != nullptr && conf_len > 0) {
    // If this allocation fails, the conf file is skipped and only the sysfs wwid is used.
    std::unique_ptr<conf_flags> cf(new (std::nothrow) conf_flags());
    if (cf) {
      conf_parse_flags(conf_text, conf_len, cf.get());
      for (int i = 0; i < cf->n_devmap; i++) {
        const char* w = cf->devmap[i].wwn;
        // A devmap entry wins when it matches the platform's wwid, the serial or a wwn already
        // set, and its own spelling is kept.
        if ((wwid[0] != '\0' && util_wwn_equal(w, wwid)) || strcasecmp(w, g_probe.serial) == 0 ||
            (g_probe.wwn[0] != '\0' && util_wwn_equal(w, g_probe.wwn))) {
          util_strlcpy(g_probe.wwn, sizeof g_probe.wwn, w);
          return;
        }
      }
    }
  }
  // With no matching entry and no wwid, g_probe.wwn stays as it was.
  if (wwid[0] != '\0') {
    util_wwn_copy(wwid, g_probe.wwn, sizeof g_probe.wwn);
    util_str_lower(g_probe.wwn);
  }
}

int probe_identify() { return probe_identify_at(""); }

int probe_identify_at(const char* root) {
  // The disk: the inventory first, then sd disks it does not list.
  std::unique_ptr<disk_brief[]> list(new (std::nothrow) disk_brief[INV_MAX_DISKS]);
  int n = list ? inv_list_brief_at(root, list.get(), INV_MAX_DISKS) : 0;
  bool found = false;
  for (int i = 0; i < n && !found; i++) {
    if (strcasecmp(list[i].serial, g_probe.serial_arg) != 0) continue;
    probe_set_device_at(root, list[i].dev);
    util_strlcpy(g_probe.serial, sizeof g_probe.serial, list[i].serial);
    found = true;
  }
  if (!found && !find_outside_inventory(root, list.get(), n)) {
    util_strlcpy(g_probe.error, sizeof g_probe.error, "serial_not_found");
    return -1;
  }

  // Size, block size, rotation and model. The size is read in 64 bits: a
  // disk over 2 TiB must not be mapped as a smaller one.
  char line[128];
  sysfs_line(root, g_probe.dev, "size", line, sizeof line);
  // The size is the one required reading: an unparsable value ends identification, and the error
  // quotes up to 64 characters of it.
  if (probe_parse_sectors(line, &g_probe.capacity_bytes) != 0) {
    std::snprintf(g_probe.error, sizeof g_probe.error, "size of %s unreadable: '%.64s'", g_probe.dev_path, line);
    return -1;
  }
  sysfs_line(root, g_probe.dev, "queue/logical_block_size", line, sizeof line);
  g_probe.logical_block_size = probe_lbs_from_text(line);
  sysfs_line(root, g_probe.dev, "queue/rotational", line, sizeof line);
  // Anything but a leading '1', including an unreadable file, counts as non-rotational.
  g_probe.rotational = line[0] == '1' ? 1 : 0;
  char model[96];
  sysfs_line(root, g_probe.dev, "device/model", model, sizeof model);
  // An empty sysfs model leaves g_probe.model untouched.
  if (model[0] != '\0') util_strlcpy(g_probe.model, sizeof g_probe.model, model);

  smart_identity();
  // Trimming waits until smart_identity has run.
  util_trim(g_probe.model);
  util_trim(g_probe.serial);

  // The WWN as the platform spells it.
  char wwid[128];
  sysfs_line(root, g_probe.dev, "device/wwid", wwid, sizeof wwid);
  // When the device has no wwid, the block device's own one is tried.
  if (wwid[0] == '\0') sysfs_line(root, g_probe.dev, "wwid", wwid, sizeof wwid);
  char conf_path[600];
  std::snprintf(conf_path, sizeof conf_path, "%s%s", root, CONF_DEFAULT_PATH);
  sbuf conf;
  // A failed read frees the buffer before its fields are handed to probe_wwn_choose.
  if (util_read_file(conf_path, &conf, CONF_READ_LIMIT) < 0) sb_free(&conf);
  probe_wwn_choose(conf.buf, conf.len, wwid);

  // md arrays and peers are looked up last, once dev and the identity fields are final.
  md_arrays(root);
  probe_find_peers_at(root);
  return 0;
}
