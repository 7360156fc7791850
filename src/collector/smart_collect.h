// SMART collection: runs smartctl on one disk per poll, stores every value
// that changed as a reading (readings + readings_latest), remembers the
// smartctl device type and FARM support that work, reports failed reads and
// failed self-tests, and ends with the disk's alert rules.
#pragma once

#include <cstdint>
#include <optional>

struct disk_info;
struct json_doc;
struct sbuf;

// Readings written by the current poll (the poll zeroes it and stores it).
extern int64_t g_delta_rows;

// One reading. Absent values are stored as NULL; an empty text counts as NULL.
struct smart_reading {
  const char* ns = "";         // "ata", "nvme", "scsi", "devstat", "sataphy", "health", "farm"
  const char* attr_name = "";  // unique within (disk, ns)
  std::optional<int> attr_id;
  std::optional<int> norm;
  std::optional<int> worst;
  std::optional<int> thresh;
  std::optional<int64_t> raw;
  const char* value_text = nullptr;
  const char* flags = nullptr;  // ATA "when_failed"
};

// Stores r when it differs from the disk's newest stored reading of that name
// (attr_id is not compared). 1 when written, 0 when unchanged.
int smart_write_reading(int64_t disk_id, int64_t poll_id, int64_t ts, const smart_reading& r);

// One reading per numeric or true/false leaf of the subtree at token index,
// named by prefix and the path below it ("a.b", "t[0]").
void smart_walk_json(const json_doc& d, int index, const char* prefix, int64_t disk_id, int64_t poll_id, int64_t ts,
                     const char* ns);

// The root's smartctl.exit_status, 0 when missing.
int smartctl_exit_status(const json_doc& d);

// Runs smartctl -x -j [-d dtype] dev_path into out (emptied first) with a
// 30-second silence limit. The exit status; 0 with out untouched when there
// is no smartctl.
int smartctl_run_x(const char* dev_path, const char* dtype, sbuf* out);

// The whole collection for one upserted disk (disk_id, smart_dtype and
// farm_support filled). Updates d's smart_dtype and farm_support as learnt.
void smart_collect_disk(disk_info* d, int64_t poll_id);

// How smart_collect_disk_with runs smartctl: the program (null: none found)
// and the silence limit of each run in seconds.
struct smart_runner {
  const char* smartctl;
  int timeout_s;
};
// smart_collect_disk with a given smartctl; smart_collect_disk passes the
// located one and 30 seconds.
void smart_collect_disk_with(disk_info* d, int64_t poll_id, const smart_runner& runner);
