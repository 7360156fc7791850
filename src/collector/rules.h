// Alert rules: the one gate through which alerts are raised, and the rules.
#pragma once

#include <cstdint>

struct dmesg_entry;

// Raises an alert through rule_state's memory (new value, larger value, or a
// day later). 0 or an SQLite result code.
int rule_raise(int64_t disk_id, const char* rule_id, int severity, int64_t value, const char* message);
// Writes the label that starts every per-disk message.
void rule_disk_label(int64_t disk_id, char* out, int size);
// The per-disk rules, run after a successful SMART read of the disk.
void rule_evaluate_disk(int64_t disk_id, int64_t poll_id);
// The shared-controller rule over the poll's disks.
void rule_shared_path_crc(const dmesg_entry* entries, int count);
