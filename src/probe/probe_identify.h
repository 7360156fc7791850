// Finding the disk a surface test was asked for and learning what the test
// needs of it: its block device, size and block size, the smartctl -d type
// that answers for it, its WWN in the platform's spelling, the md arrays
// that use it and the other disks on its controller. Fills g_probe.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets g_probe's dev ("sda"), dev_path ("/dev/sda"), is_nvme, nvme_ctrl and
// smart_path (the NVMe controller's node for NVMe) from a block device name,
// and the controller's PCI address and ATA port from its sysfs device path.
// 1 when the PCI address was found, else 0.
int probe_set_device(const char* name);
// The same with /sys taken below root ("" for the live system).
int probe_set_device_at(const char* root, const char* name);

// A sysfs "size" text (512-byte sectors, decimal) as bytes. 0, or -1 when
// the text is not a plain decimal number or the size does not fit 64 bits.
int probe_parse_sectors(const char* text, uint64_t* bytes);

// A sysfs logical_block_size text as the block size the test uses: below
// 512, not a multiple of 512 or unreadable counts as 512.
uint32_t probe_lbs_from_text(const char* text);

// Sets g_probe.wwn from the platform's device map (conf text, may be null):
// the first entry naming this disk by its kernel WWID, its serial or the WWN
// already known gives its spelling; else the WWID normalised to lower case;
// else the WWN stays as it is.
void probe_wwn_choose(const char* conf_text, size_t conf_len, const char* wwid);

// Whole identification of g_probe.serial_arg: finds the disk (inventory,
// then VPD page 0x80 or smartctl for sd disks the inventory lacks), reads its
// sysfs attributes, asks smartctl for a working type, settles the WWN, the md
// arrays and the controller peers. 0, or -1 with g_probe.error set
// ("serial_not_found", or the size that could not be read).
int probe_identify();
// The same with /sys and the platform's conf file taken below root.
int probe_identify_at(const char* root);
