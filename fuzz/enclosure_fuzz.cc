// Fuzzes the enclosure-file parser and the disk identity helpers. The first
// byte picks the room (0..15) and the file index; the rest is the file text.
// Every record handed back must be one the rest of the program can trust.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/enclosure.h"
#include "collector/identity.h"
#include "collector/inventory.h"
#include "core/util.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

void check_record(const disk_info& d, int index) {
  check(terminated(d.dev, sizeof d.dev) && terminated(d.serial, sizeof d.serial) &&
        terminated(d.wwn, sizeof d.wwn) && terminated(d.model, sizeof d.model) &&
        terminated(d.vendor, sizeof d.vendor) && terminated(d.firmware, sizeof d.firmware) &&
        terminated(d.bus, sizeof d.bus));
  // A plain device name: never a path out of /dev or /sys/block.
  check(util_name_ok(d.dev, sizeof d.dev - 1) == 1);
  // A record without serial or WWN is kept only to lend its bay to the
  // /sys/block disk of its device name, which util_name_ok above demands.
  check(d.serial[0] != '\0' || d.wwn[0] != '\0' || d.dev[0] != '\0');
  for (const char* p = d.wwn; *p != '\0'; ++p) check((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'));
  for (const char* p = d.serial; *p != '\0'; ++p) check(!(*p >= 'a' && *p <= 'z'));
  check(std::strcmp(d.bus, "nvme") == 0 || std::strcmp(d.bus, "sata") == 0 || std::strcmp(d.bus, "sas") == 0);
  check(d.capacity_bytes >= 0 && d.enclosure == index && d.farm_support == -1 && d.disk_id == 0);
  check(d.is_seagate == 0 || d.is_seagate == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int room = data[0] & 15;
  int index = (data[0] >> 4) & 3;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;

  disk_info out[16];
  std::memset(out, 0xA5, sizeof out);  // stale bytes must never leak into a record
  int n = inv_enclosure_parse(text, len, index, out, room);
  check(n >= 0 && n <= room);
  for (int i = 0; i < n; ++i) check_record(out[i], index);

  // The same bytes as a sysfs path, a WWN and a log line.
  std::string s(text, len);
  const char* c = s.c_str();
  char pci[16];
  char ata[16];
  int found = inv_path_pci_port(c, pci, sizeof pci, ata, sizeof ata);
  check(terminated(pci, sizeof pci) && terminated(ata, sizeof ata));
  check(found == 0 || std::strlen(pci) == 12);
  char small_pci[4];
  char small_ata[1];
  inv_path_pci_port(c, small_pci, sizeof small_pci, small_ata, sizeof small_ata);

  char wwn[80];
  inv_wwn_normalize(c, wwn);
  check(std::strlen(wwn) <= 79);
  char norm[24];
  util_wwn_normalize(c, norm, sizeof norm);
  check(std::strlen(norm) < sizeof norm);
  char full[128];
  util_wwn_normalize(c, full, sizeof full);
  check(util_wwn_equal(c, c) == (full[0] != '\0' ? 1 : 0));

  std::string word = s.substr(0, std::min<size_t>(s.find(' '), 8));
  util_find_word(c, word.c_str());
  util_is_prefix_digits(c, std::strlen(c), "ata");
  inv_is_system_md(c);
  return 0;
}
