// Reading SMART values back from the store.
#pragma once

#include <cstdint>

// The newest stored raw value of one reading (readings_latest): 1 with *out
// set when the row exists and its value_raw is not NULL, else 0.
int smart_latest_raw(int64_t disk_id, const char* ns, const char* attr_name, int64_t* out);
// The same for an ATA attribute found by its id instead of its name (drives
// name one attribute differently); the most recently changed one when several
// names carry the id. 1 with *out set, else 0.
int smart_latest_ata_raw_by_id(int64_t disk_id, int attr_id, int64_t* out);
