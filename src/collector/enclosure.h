// The appliance's enclosure description files: [PhysicalDisk_N] sections that
// tell which device sits in which bay. A pure function over the file's text,
// so it can be tested and fuzzed without the files.
#pragma once

#include <cstddef>
#include <cstdint>

struct disk_info;

// Parses one enclosure file's text (len bytes, NULs allowed) into out[0..room),
// in file order; index is the file's position in the list, stored as each
// record's enclosure. A section becomes a record only when it is a disk
// section with a pd_sys_name line naming a plain device (no '/', no leading
// '.'), with or without serial and WWN; parsing goes on to the end when room
// runs out. Bus and Seagate flag are derived. Returns the number of records
// written (0 when room < 1).
int inv_enclosure_parse(const char* text, size_t len, int index, disk_info* out, int room);

// Fills the derived fields of an enclosure record: bus ("nvme" by name, else
// "sata" when rotating or without vendor, else "sas") and is_seagate.
void inv_enclosure_derive(disk_info* d);

// capacity_bytes for a count of units of unit_bytes each: 0 (unknown) when the
// count is not positive or the product does not fit in 64 bits.
int64_t inv_capacity_bytes(int64_t count, int64_t unit_bytes);
