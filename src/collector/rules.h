// Alert rules: the one gate through which alerts are raised, and the rules.
// Everything here runs inside the poll's write transaction.
#pragma once

#include <cstdint>

struct dmesg_entry;

// Raises an alert through rule_state's memory (new value, larger value, or a
// day later). 0 or an SQLite result code.
int rule_raise(int64_t disk_id, const char* rule_id, int severity, int64_t value, const char* message);
// Writes the label that starts every per-disk message.
void rule_disk_label(int64_t disk_id, char* out, int size);
// 1 with the two newest stored raw values of ATA attribute attr_id when the
// newest was written by poll_id (the value changed in this poll), else 0 and
// the outputs untouched.
int rule_ata_last_two(int64_t disk_id, int64_t poll_id, int attr_id, int64_t* newest, int64_t* previous);
// 1 when the disk's UDMA CRC count (ATA 199) rose at or after since.
int rule_crc_rose_since(int64_t disk_id, int64_t since);
// The per-disk rules, run after a successful SMART read of the disk.
void rule_evaluate_disk(int64_t disk_id, int64_t poll_id);
// The shared-controller rule over the poll's disks.
void rule_shared_path_crc(const dmesg_entry* entries, int count);
