#include "collector/enclosure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "collector/inventory.h"
#include "core/util.h"

namespace {

// Longest line piece the format allows; a longer line is cut here and its
// rest dropped, so text inside a long value can never pose as a key or a
// section header.
constexpr size_t ENCL_LINE_MAX = 511;

// The section being read.
struct encl_section {
  disk_info rec;
  bool is_disk = false;
  bool has_dev = false;
  bool dev_ok = false;
};

void encl_fresh(encl_section* s, int index) {
  std::memset(&s->rec, 0, sizeof s->rec);
  s->rec.enclosure = index;
  s->rec.slot = -1;
  s->rec.farm_support = -1;
  s->is_disk = false;
  s->has_dev = false;
  s->dev_ok = false;
}

// Base-10 integer with optional sign and surrounding blanks; false when the
// text holds no number or it does not fit.
bool encl_parse_int64(const char* s, int64_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool encl_parse_int32(const char* s, int32_t* out) {
  int64_t v = 0;
  if (!encl_parse_int64(s, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

void encl_key(encl_section* s, const char* key, const char* value) {
  disk_info* d = &s->rec;
  int64_t v = 0;
  if (std::strcmp(key, "pd_sys_name") == 0) {
    const char* name = std::strncmp(value, "/dev/", 5) == 0 ? value + 5 : value;
    s->has_dev = true;
    // A name that does not fit or could leave /dev and /sys/block is no device.
    s->dev_ok = std::strlen(name) < sizeof d->dev && util_name_ok(name, sizeof d->dev - 1);
    util_strlcpy(d->dev, sizeof d->dev, s->dev_ok ? name : "");
  } else if (std::strcmp(key, "port_id") == 0) {
    encl_parse_int32(value, &d->slot);
  } else if (std::strcmp(key, "wwn") == 0) {
    inv_wwn_normalize(value, d->wwn);
  } else if (std::strcmp(key, "serial_no") == 0) {
    util_strlcpy(d->serial, sizeof d->serial, value);
    util_trim(d->serial);
    util_str_upper(d->serial);
  } else if (std::strcmp(key, "model") == 0) {
    util_strlcpy(d->model, sizeof d->model, value);
  } else if (std::strcmp(key, "vendor") == 0) {
    util_strlcpy(d->vendor, sizeof d->vendor, value);
  } else if (std::strcmp(key, "revision") == 0) {
    util_strlcpy(d->firmware, sizeof d->firmware, value);
  } else if (std::strcmp(key, "rotation_speed") == 0) {
    encl_parse_int32(value, &d->rpm);
  } else if (std::strcmp(key, "capacity") == 0) {
    if (encl_parse_int64(value, &v)) d->capacity_bytes = inv_capacity_bytes(v, 512);
  } else if (std::strcmp(key, "sector_size") == 0) {
    // Rescales only a capacity read earlier in the section.
    if (encl_parse_int64(value, &v) && v > 0 && d->capacity_bytes > 0) {
      d->capacity_bytes = inv_capacity_bytes(d->capacity_bytes / 512, v);
    }
  }
}

// Takes the finished section when it describes a disk we can name. One
// without serial or WWN is taken too: it still knows the disk's bay, and the
// inventory learns who the disk is from /sys/block.
void encl_close(const encl_section* s, disk_info* out, int room, int* taken) {
  if (!s->is_disk || !s->has_dev || !s->dev_ok) return;
  if (*taken >= room) return;
  out[(*taken)++] = s->rec;
}

void encl_line(char* line, encl_section* s, int index, disk_info* out, int room, int* taken) {
  util_trim(line);
  if (line[0] == '[') {
    encl_close(s, out, room, taken);
    encl_fresh(s, index);
    s->is_disk = std::strncmp(line, "[PhysicalDisk_", 14) == 0;
    return;
  }
  if (!s->is_disk) return;
  char* eq = std::strchr(line, '=');
  if (eq == nullptr) return;
  *eq = '\0';
  char* key = line;
  char* value = eq + 1;
  util_trim(key);
  util_trim(value);
  encl_key(s, key, value);
}

}  // namespace

int64_t inv_capacity_bytes(int64_t count, int64_t unit_bytes) {
  if (count <= 0 || unit_bytes <= 0 || count > INT64_MAX / unit_bytes) return 0;
  return count * unit_bytes;
}

void inv_enclosure_derive(disk_info* d) {
  const char* bus = "sas";
  if (std::strncmp(d->dev, "nvme", 4) == 0) {
    bus = "nvme";
  } else if (d->rpm > 0 || d->vendor[0] == '\0') {
    bus = "sata";
  }
  util_strlcpy(d->bus, sizeof d->bus, bus);

  char vendor[sizeof d->vendor];
  char model[sizeof d->model];
  util_strlcpy(vendor, sizeof vendor, d->vendor);
  util_strlcpy(model, sizeof model, d->model);
  util_str_upper(vendor);
  util_str_upper(model);
  d->is_seagate = std::strstr(vendor, "SEAGATE") != nullptr || std::strncmp(model, "ST", 2) == 0;
}

int inv_enclosure_parse(const char* text, size_t len, int index, disk_info* out, int room) {
  if (room < 1 || text == nullptr) return 0;
  encl_section s;
  encl_fresh(&s, index);
  int taken = 0;

  char line[ENCL_LINE_MAX + 1];
  size_t pos = 0;
  while (pos < len) {
    const void* nl = std::memchr(text + pos, '\n', len - pos);
    size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : len;
    size_t n = end - pos;
    if (n > ENCL_LINE_MAX) n = ENCL_LINE_MAX;
    std::memcpy(line, text + pos, n);
    line[n] = '\0';  // an embedded NUL ends the line early, as in any C reader
    encl_line(line, &s, index, out, room, &taken);
    pos = end + 1;
  }
  encl_close(&s, out, room, &taken);

  for (int i = 0; i < taken; ++i) inv_enclosure_derive(&out[i]);
  return taken;
}
