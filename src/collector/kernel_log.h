// The kernel-log scan: new lines of the kernel ring buffer are stored, sorted
// into medium errors, link errors and the rest, and counted per disk. The line
// tools (timestamp, device token, class) and the libata error-ring counter
// also serve the surface test's before/after snapshots.
#pragma once

#include <cstdint>

struct sbuf;

// Class results of dmesg_line_class.
inline constexpr int DMESG_OTHER = 0;
inline constexpr int DMESG_LINK = 1;
inline constexpr int DMESG_MEDIUM = 2;

// One inventory disk of a poll with what the scan found about it.
struct dmesg_entry {
  int64_t disk_id;       // 0: the disk has no row and the entry is ignored
  char dev[32];          // block device name (sda, nvme0n1)
  char ata_port[16];     // libata port (ata3) from the sysfs path, or ""
  char nvme_ctrl[16];    // NVMe controller (nvme0) of an NVMe device, or ""
  char controller[16];   // PCI address dddd:bb:dd.f of the controller, or ""
  int64_t read_lines;    // new medium-error lines of this poll naming the disk
  int64_t link_lines;    // new link-error lines naming the disk
  char read_sample[160]; // the first such medium-error line
  char link_sample[160]; // the first such link-error line
};

// Appends the whole kernel ring buffer (klogctl read-all, which leaves the
// ring as it is) to sb. The byte count, or -1 when it cannot be read.
int dmesg_read_kernel_log(sbuf* sb);

// Zeroes e and fills it for one disk: device name, and the controller address,
// ATA port and NVMe controller found from /sys/block/<dev>/device.
void dmesg_dev_init(dmesg_entry* e, int64_t disk_id, const char* dev);

// The scan of one poll over the live kernel log: stores the new lines in
// dmesg_lines, counts them into the entries, writes one read_error and one
// link_error event per disk that had such lines and moves the scan position
// (meta dmesg_count, dmesg_last_ts). Runs inside the caller's transaction; an
// unreadable log changes nothing.
void dmesg_scan(int64_t poll_id, dmesg_entry* entries, int n);

// dmesg_scan over a given log text instead of the live ring (the text is split
// in place). Empty text changes nothing.
void dmesg_scan_text(int64_t poll_id, dmesg_entry* entries, int n, sbuf* log);

// The kernel timestamp of a line ("<4>[ 1234.567890] ..." or "[ 1.5] ...") in
// seconds, or -1.0 when the line has none. Only a plain decimal number counts.
double dmesg_line_ts(const char* line);

// 1 when name occurs in line as a device token: sda in "sda:" and "sda1" but
// not in "sdab"; ata1 in "ata1.00" but not in "ata10"; nvme0 in "nvme0n1".
int dmesg_line_mentions_dev(const char* line, const char* name);

// DMESG_MEDIUM, DMESG_LINK or DMESG_OTHER for a line's text; a line that
// matches both lists is a medium error.
int dmesg_line_class(const char* text);

// Counts the libata error-ring entries (sysfs ering text) stamped after since:
// by kind into bus, media and other; newest gets the largest stamp seen, or
// since when none is newer.
void dmesg_ering_count(const char* text, double since, int64_t* bus, int64_t* media, int64_t* other,
                       double* newest);
