// The surface test's lowest layer: single read-only commands to the disk
// under test, each turned into an io_result. SCSI VERIFY(16) goes through the
// SCSI generic driver (SG_IO, interface version 3); NVMe Verify, Identify
// Controller and the SMART/health log go through the NVMe pass-through
// ioctls of the namespace's block device. Every pass-through command is
// checked against a fixed allow-list just before it is issued; a refused
// command fails as an ordinary error without reaching the device.
#pragma once

#include <cstddef>
#include <cstdint>

// Outcome class of one command.
enum io_status : int32_t {
  k_io_ok = 0,
  k_io_medium = 1,       // 'B'
  k_io_link = 2,         // 'L'
  k_io_other = 3,        // 'E': time-out, refused, unexplained
  k_io_unsupported = 4,
  k_io_unit_attention = 5,
  k_io_gone = 6,         // 'E'
};

// Parsed SCSI sense data.
struct sense_info {
  int valid;       // 1 when sense data was parsed
  int key;         // sense key 0..15
  int asc;         // additional sense code; -1 when unknown
  int ascq;        // qualifier; -1 when unknown
  int info_valid;  // 1 when `info` holds the first failing block
  uint64_t info;
};

struct io_result {
  io_status status;
  int timeout;        // 1 when the failure was a time-out
  int err;            // errno of a failed call; 1 = refused by the allow-list; 5 = read returned nothing
  int dev_status;     // SCSI status byte, or the NVMe completion status
  int host_status;    // SG_IO host status
  int driver_status;  // SG_IO driver status
  sense_info sense;   // SG_IO only
  double elapsed_ms;  // time spent in the call
};

// The part of the NVMe SMART/health log page the test keeps.
struct nvme_health_sample {
  int32_t temp_c;  // composite temperature
  uint32_t critical_warning;
  uint32_t tmt1_count, tmt2_count;    // thermal management transitions
  uint32_t tmt1_time_s, tmt2_time_s;  // time spent in thermal management
};

// Request numbers and sizes used by this layer (the kernel's values).
inline constexpr unsigned long k_sg_get_version_num = 0x2282;
inline constexpr unsigned long k_sg_io = 0x2285;
inline constexpr unsigned long k_nvme_ioctl_id = 0x4E40;
inline constexpr unsigned long k_nvme_ioctl_admin_cmd = 0xC0484E41;
inline constexpr unsigned long k_nvme_ioctl_io_cmd = 0xC0484E43;
inline constexpr size_t k_sg_sense_len = 64;
inline constexpr size_t k_nvme_identify_len = 4096;
inline constexpr size_t k_nvme_smart_log_len = 512;
// The most blocks one NVMe Verify can cover (a 16-bit count minus one).
inline constexpr uint32_t k_nvme_verify_max_blocks = 65536;

// --- SCSI ---

// 1 when fd is a SCSI generic device speaking interface version 3 or later.
int probe_sg_is_v3(int fd);
// Fills a VERIFY(16) without data comparison for nblocks blocks at lba.
void probe_cdb_verify16(uint8_t cdb[16], uint64_t lba, uint32_t nblocks);
// The SCSI allow-list: 1 only for a 16-byte VERIFY(16) whose BYTCHK is 0.
int probe_cdb_verify16_ok(const uint8_t* cdb, size_t len);
// One VERIFY(16) through SG_IO; the outcome in *r.
void probe_scsi_verify16(int fd, uint64_t lba, uint32_t nblocks, uint32_t timeout_ms, io_result* r);
// Parses fixed (0x70/0x71) or descriptor (0x72/0x73) sense data; 1 when parsed.
int probe_sense_parse(const uint8_t* sense, size_t len, sense_info* out);
// Classifies an SG_IO outcome (ioctl return, its errno, the three statuses
// and the sense bytes written). out and timeout may be null.
io_status probe_sg_classify(int ret, int err, int scsi_status, int host_status, int driver_status,
                            const uint8_t* sense, size_t sense_len, sense_info* out, int* timeout);
// Map letter of an outcome: 'B', 'L', 'E', or 0 for none.
char probe_status_char(int status);

// --- NVMe ---

// Namespace id of an NVMe namespace's open block device; -1 when not one.
int probe_nvme_nsid(int fd);
// Identify Controller into buf (zeroed first); 0 on success, -1 otherwise
// (an NVMe error status counts as failure).
int probe_nvme_identify_ctrl(int fd, uint8_t buf[4096]);
// The Verify bit of ONCS in Identify Controller data.
int probe_nvme_verify_supported(const uint8_t* id, size_t len);
// Warning and critical composite temperatures in degrees C (0 = not reported).
void probe_nvme_id_ctrl_temps(const uint8_t* id, size_t len, int* wctemp_c, int* cctemp_c);
// SMART/health log page into buf (zeroed first); 0 / -1 like Identify.
int probe_nvme_smart_log(int fd, uint8_t buf[512]);
// Get Log Page dword 10 for a log of `bytes`.
uint32_t probe_nvme_getlog_cdw10(uint32_t log_id, uint32_t bytes);
// Decodes a SMART/health page; 1 when its temperature is plausible.
int probe_nvme_smart_log_decode(const uint8_t* page, size_t len, nvme_health_sample* out);
// Dwords 10-12 of an I/O command for nblocks blocks at lba (count cut to 16 bits).
void probe_nvme_lba_cdws(uint64_t lba, uint32_t nblocks, uint32_t* cdw10, uint32_t* cdw11, uint32_t* cdw12);
// One NVMe Verify of nblocks (1 to 65536) blocks at lba; the outcome in *r.
void probe_nvme_verify(int fd, uint32_t nsid, uint64_t lba, uint32_t nblocks, uint32_t timeout_ms, io_result* r);
// Classifies a non-negative NVMe completion status.
io_status probe_nvme_status_classify(int status);
// The NVMe allow-lists: Verify on the I/O queue; Identify Controller and the
// SMART/health log on the admin queue.
int probe_nvme_io_opcode_ok(uint8_t opcode);
int probe_nvme_admin_ok(uint8_t opcode, uint32_t cdw10);

// The issuing points: every pass-through command of the test reaches the
// kernel through one of these three, which check the allow-lists first. A
// refused command sets err 1 and status 3 (admin: returns -1) and never
// reaches the device.
void probe_sg_issue(int fd, const uint8_t* cdb, size_t cdb_len, int dxfer_direction, uint32_t timeout_ms,
                    io_result* r);
int probe_nvme_admin_issue(int fd, uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint8_t* buf, uint32_t len,
                           uint32_t timeout_ms);
void probe_nvme_io_issue(int fd, uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11, uint32_t cdw12,
                         uint32_t timeout_ms, io_result* r);

// The ioctl every command of this layer goes through; tests put a recorder
// here to see what would reach the kernel. Returns the previous one; null
// restores the system call.
using probe_ioctl_fn = int (*)(int fd, unsigned long request, void* arg);
probe_ioctl_fn probe_io_set_ioctl(probe_ioctl_fn fn);
