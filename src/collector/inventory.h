// Which disks are attached and where they sit: the enclosure files first, then
// /sys/block. Also the disks and slot_history rows a poll writes for them.
#pragma once

#include <cstdint>

// Inventories hold at most this many disks.
inline constexpr int INV_MAX_DISKS = 128;

// What the inventory reads of the appliance. The enclosure files' index in
// this list is the records' enclosure number.
inline constexpr char INV_SYS_BLOCK[] = "/sys/block";
inline constexpr int INV_ENCLOSURE_FILE_COUNT = 4;
inline constexpr const char* INV_ENCLOSURE_FILES[INV_ENCLOSURE_FILE_COUNT] = {
    "/etc/enclosure_0.conf",
    "/etc/enclosure_1.conf",
    "/etc/enclosure_2.conf",
    "/etc/config/enclosure_0.conf",
};
// An enclosure file larger than this is not the platform's and is skipped.
inline constexpr int64_t INV_ENCLOSURE_FILE_MAX = 4 << 20;

// One inventory record. Text fields are NUL-terminated bounded copies.
struct disk_info {
  char dev[32];           // block device name without /dev/ (sda, nvme0n1)
  char serial[80];        // trimmed, upper case; "" only for enclosure records
  char wwn[80];           // normalised: lower-case hex digits only; "" unknown
  char model[80];
  char vendor[48];        // only the enclosure files provide it
  char firmware[40];
  char bus[8];            // "nvme", "sata" or "sas"
  int64_t capacity_bytes; // 0 unknown
  int32_t rpm;            // 0 non-rotating or unknown
  int32_t is_seagate;
  int32_t enclosure;      // enclosure file index 0..3, -1 for /sys/block disks
  int32_t slot;           // bay ("port_id"), -1 unknown
  int64_t disk_id;        // disks.disk_id once upserted, else 0
  char smart_dtype[16];   // remembered smartctl -d type ("" none)
  int32_t farm_support;   // -1 unknown, 0 no, 1 yes
};

// The short record other subsystems pick and match disks with.
struct disk_brief {
  char dev[32];
  char serial[80];  // upper case
  char wwid[96];    // the kernel's WWID text as is, else the normalised wwn
};

// First line of /sys/block/<dev>/<attr>, trimmed; "" when unreadable.
void inv_sysfs_read(const char* dev, const char* attr, char* out, int size);
// Normalised WWN (lower-case hex digits only, at most 79) into out[80].
void inv_wwn_normalize(const char* in, char* out);
// Scans the disks into out[0..max); returns the count. -1 when /sys/block
// cannot be read at all (an inventory that failed, not one that found nothing).
// Enclosure records come first; one whose section names no serial or WWN
// takes them from its /sys/block device. A disk known only from /sys/block
// is listed only with a serial.
int inv_scan(disk_info* out, int max);
// disk_brief records of a fresh inventory; the count (0 on failure).
int inv_list_brief(disk_brief* out, int max);

// The same three with every fixed path above taken below root: the program
// passes "", unit tests a directory holding a made-up appliance.
void inv_sysfs_read_at(const char* root, const char* dev, const char* attr, char* out, int size);
int inv_scan_at(const char* root, disk_info* out, int max);
int inv_list_brief_at(const char* root, disk_brief* out, int max);

// The disks row that stands for d (by WWN, else by serial unless the row
// holds another WWN), 0 when none.
int64_t inv_find_disk_id(const disk_info* d);
// Inserts or refreshes d's row with its events and slot history; fills
// d->disk_id, d->smart_dtype and d->farm_support. The disk id; 0 when the
// row could not be written or d has neither serial nor WWN (nothing written).
int64_t inv_upsert_disk(disk_info* d, int64_t poll_id);
void inv_set_smart_dtype(int64_t disk_id, const char* dtype);
void inv_set_farm_support(int64_t disk_id, int value);
