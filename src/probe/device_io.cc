/*
 * Issues the surface test's read-only pass-through commands and turns each outcome into an
 * io_result. Every pass-through command is checked against an allow-list in probe_sg_issue,
 * probe_nvme_admin_issue or probe_nvme_io_issue before it reaches g_ioctl, the ioctl seam that
 * probe_io_set_ioctl can swap. SCSI outcomes go through probe_sg_classify, which weighs the ioctl
 * error first, then host and driver status, and only then the parsed sense data. NVMe completions
 * go through probe_nvme_status_classify. The other helpers build command fields (CDB bytes, dwords
 * 10-12, Get Log Page dword 10) and decode Identify Controller and SMART/health pages into plain
 * values.
 */
#include "probe/device_io.h"

#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/util.h"

// The records handed to the kernel are its own; their layout must match the
// kernel's on the 32-bit appliance as well as on a 64-bit build machine.
static_assert(SG_GET_VERSION_NUM == k_sg_get_version_num);
static_assert(SG_IO == k_sg_io);
static_assert(NVME_IOCTL_ID == k_nvme_ioctl_id);
static_assert(NVME_IOCTL_ADMIN_CMD == k_nvme_ioctl_admin_cmd);
static_assert(NVME_IOCTL_IO_CMD == k_nvme_ioctl_io_cmd);
static_assert(SG_DXFER_NONE == -1);
// nvme_passthru_cmd holds no pointers (addr is a 64-bit integer), so one 72-byte layout serves
// both pointer widths.
static_assert(sizeof(nvme_passthru_cmd) == 72);
static_assert(offsetof(nvme_passthru_cmd, nsid) == 4);
static_assert(offsetof(nvme_passthru_cmd, addr) == 24);
static_assert(offsetof(nvme_passthru_cmd, data_len) == 36);
static_assert(offsetof(nvme_passthru_cmd, cdw10) == 40);
static_assert(offsetof(nvme_passthru_cmd, timeout_ms) == 64);
static_assert(offsetof(nvme_passthru_cmd, result) == 68);
// sg_io_hdr_t holds pointers such as cmdp and sbp, so its size and every offset after them depend
// on pointer width; both widths are pinned, e.g. 64 bytes with 4-byte pointers and 88 with 8-byte
// ones.
static_assert(sizeof(sg_io_hdr_t) == (sizeof(void*) == 4 ? 64 : 88));
static_assert(offsetof(sg_io_hdr_t, cmdp) == (sizeof(void*) == 4 ? 20 : 24));
static_assert(offsetof(sg_io_hdr_t, timeout) == (sizeof(void*) == 4 ? 28 : 40));
static_assert(offsetof(sg_io_hdr_t, status) == (sizeof(void*) == 4 ? 44 : 64));
static_assert(offsetof(sg_io_hdr_t, sb_len_wr) == (sizeof(void*) == 4 ? 47 : 67));
static_assert(offsetof(sg_io_hdr_t, host_status) == (sizeof(void*) == 4 ? 48 : 68));
static_assert(offsetof(sg_io_hdr_t, driver_status) == (sizeof(void*) == 4 ? 50 : 70));

namespace {

constexpr uint8_t k_op_verify16 = 0x8F;
constexpr uint8_t k_nvme_op_verify = 0x0C;
constexpr uint8_t k_nvme_op_identify = 0x06;
constexpr uint8_t k_nvme_op_get_log = 0x02;
constexpr uint32_t k_nvme_cns_ctrl = 1;
constexpr uint32_t k_nvme_log_smart = 2;
constexpr uint32_t k_nvme_identify_timeout_ms = 10000;
constexpr uint32_t k_nvme_smart_log_timeout_ms = 5000;

// The default target of the seam; probe_io_set_ioctl puts it back when it is given null.
int system_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

// Every ioctl in this file goes through this pointer, including the version and namespace-id
// queries, which no allow-list checks.
probe_ioctl_fn g_ioctl = system_ioctl;

// One timed call of the ioctl seam: its return value and errno, and the
// milliseconds spent in it.
struct ioctl_outcome {
  int ret;
  int err;
};

ioctl_outcome timed_ioctl(int fd, unsigned long request, void* arg, double* elapsed_ms) {
  const double t0 = util_now_ms();
  const int ret = g_ioctl(fd, request, arg);
  // errno is read right after the call and only on failure, before util_now_ms runs; a successful
  // call always reports err 0.
  const int err = ret < 0 ? errno : 0;
  *elapsed_ms = util_now_ms() - t0;
  return {ret, err};
}

// Big-endian: the first byte is the most significant, e.g. bytes 01 02 give 0x0102; at most 8
// bytes fit the result.
uint64_t be_read(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Little-endian, walking from the last byte down so that p[0] ends up least significant, e.g.
// bytes 2C 01 give 0x012C = 300.
uint32_t le_read(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Writes the low `bytes` bytes of v, last byte first; higher bits are dropped, so a 4-byte field
// keeps only the low 32 bits of v.
void be_write(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// asc and ascq start at -1 because 0 is a real code; every other field starts at 0.
void clear_sense(sense_info* s) {
  *s = sense_info{};
  s->asc = -1;
  s->ascq = -1;
}

// Every command starts from an all-zero result; only the SG_IO classifier
// marks unknown sense codes with -1.
void clear_result(io_result* r) { *r = io_result{}; }

// A command the allow-list refused: an ordinary failure that never reached
// the device.
void refuse(io_result* r) {
  // err 1 is the refusal marker the header documents; status k_io_other makes callers treat the
  // command as a plain failure.
  r->err = 1;
  r->status = k_io_other;
}

// Walks the descriptors of descriptor-format sense for the information
// descriptor; a later one overrides an earlier one.
void sense_walk_descriptors(const uint8_t* s, size_t len, sense_info* out) {
  // Byte 7 is the additional length, so the descriptors end at 8 plus it, clipped to the bytes
  // actually received.
  size_t end = static_cast<size_t>(s[7]) + 8;
  if (end > len) end = len;
  size_t pos = 8;
  // Each descriptor is a type byte, a length byte and that many body bytes; one that runs past the
  // end stops the walk rather than being read.
  while (pos + 2 <= end) {
    const uint8_t type = s[pos];
    const size_t body = s[pos + 1];
    if (pos + 2 + body > end) break;
    // Type 0 with bit 7 of its first body byte set; a body of at least 10 bytes reaches the end of
    // the 8 bytes read at pos + 4.
    if (type == 0x00 && body >= 10 && (s[pos + 2] & 0x80)) {
      out->info = be_read(s + pos + 4, 8);
      out->info_valid = 1;
    }
    pos += 2 + body;
  }
}

// No sense and recovered error count as success only when the host adapter reported nothing
// either. Illegal request is unsupported only for asc 0x20 or 0x24, and aborted command is a link
// fault only for asc 0x47. Every other key not listed is k_io_other.
io_status classify_sense_key(const sense_info& si, int host_status) {
  switch (si.key) {
    case 0x0:  // no sense
    case 0x1:  // recovered error
      return host_status == 0 ? k_io_ok : k_io_other;
    case 0x3:
      return k_io_medium;
    case 0x5:  // illegal request: unsupported opcode or field
      return (si.asc == 0x20 || si.asc == 0x24) ? k_io_unsupported : k_io_other;
    case 0x6:
      return k_io_unit_attention;
    case 0xB:  // aborted command; a SCSI parity error is the link's fault
      return si.asc == 0x47 ? k_io_link : k_io_other;
    default:
      return k_io_other;
  }
}

}  // namespace

// Returns the previous function so that a test can put it back afterwards.
probe_ioctl_fn probe_io_set_ioctl(probe_ioctl_fn fn) {
  probe_ioctl_fn old = g_ioctl;
  g_ioctl = fn ? fn : system_ioctl;
  return old;
}

// --- SCSI ---

int probe_sg_is_v3(int fd) {
  // A negative fd or a failing version query counts as not v3 and is never an error; e.g. a
  // reported version of 30536 passes and 29999 does not.
  if (fd < 0) return 0;
  int version = 0;
  if (g_ioctl(fd, SG_GET_VERSION_NUM, &version) != 0) return 0;
  return version >= 30000 ? 1 : 0;
}

// All 16 bytes are zeroed first, so byte 1 (BYTCHK included) and bytes 14-15 stay 0; the LBA fills
// bytes 2-9 and the block count bytes 10-13, both big-endian.
void probe_cdb_verify16(uint8_t cdb[16], uint64_t lba, uint32_t nblocks) {
  std::memset(cdb, 0, 16);
  cdb[0] = k_op_verify16;
  be_write(cdb + 2, lba, 8);
  be_write(cdb + 10, nblocks, 4);
}

int probe_cdb_verify16_ok(const uint8_t* cdb, size_t len) {
  if (!cdb || len != 16) return 0;
  if (cdb[0] != k_op_verify16) return 0;
  // Only the opcode and the two BYTCHK bits of byte 1 are checked; the LBA, the count and the
  // other bits pass as given.
  return (cdb[1] & 0x06) == 0 ? 1 : 0;  // BYTCHK 00: no data goes to the drive
}

void probe_scsi_verify16(int fd, uint64_t lba, uint32_t nblocks, uint32_t timeout_ms, io_result* r) {
  uint8_t cdb[16];
  probe_cdb_verify16(cdb, lba, nblocks);
  probe_sg_issue(fd, cdb, sizeof cdb, SG_DXFER_NONE, timeout_ms, r);
}

void probe_sg_issue(int fd, const uint8_t* cdb, size_t cdb_len, int dxfer_direction, uint32_t timeout_ms,
                    io_result* r) {
  clear_result(r);
  // The data direction is checked as well as the CDB, so a VERIFY(16) sent with a data transfer is
  // refused too.
  if (!probe_cdb_verify16_ok(cdb, cdb_len) || dxfer_direction != SG_DXFER_NONE) {
    refuse(r);
    return;
  }

  // The allow-list admits only 16-byte commands without data.
  uint8_t cmd[16];
  // The kernel gets a local copy of the bytes the allow-list has just checked, and cmd_len 16
  // matches that copy.
  std::memcpy(cmd, cdb, sizeof cmd);
  uint8_t sense[k_sg_sense_len] = {};
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.dxfer_direction = SG_DXFER_NONE;
  hdr.cmd_len = sizeof cmd;
  hdr.mx_sb_len = sizeof sense;
  hdr.cmdp = cmd;
  hdr.sbp = sense;
  hdr.timeout = timeout_ms;

  // elapsed_ms covers the ioctl alone and is written into r even when the call fails.
  const auto [ret, err] = timed_ioctl(fd, SG_IO, &hdr, &r->elapsed_ms);
  r->err = err;

  // The raw statuses stay in r whatever the outcome, next to the classified status.
  r->dev_status = hdr.status;
  r->host_status = hdr.host_status;
  r->driver_status = hdr.driver_status;
  // The driver never writes more than the buffer holds; do not trust a count
  // that says otherwise.
  size_t sense_len = hdr.sb_len_wr;
  if (sense_len > sizeof sense) sense_len = sizeof sense;
  // probe_sg_classify clears r->sense and r->timeout before it fills them.
  r->status = probe_sg_classify(ret, err, hdr.status, hdr.host_status, hdr.driver_status, sense, sense_len,
                                &r->sense, &r->timeout);
}

int probe_sense_parse(const uint8_t* s, size_t len, sense_info* out) {
  clear_sense(out);
  // Fewer than 2 bytes, or a response code that is neither format, returns 0 with out cleared
  // (valid 0, asc and ascq -1).
  if (!s || len < 2) return 0;
  const uint8_t response = s[0] & 0x7F;

  // Fixed format: key in byte 2; a 4-byte information value in bytes 3-6 only when bit 7 of byte 0
  // is set; asc and ascq in bytes 12-13 when they were received. Three bytes are enough to count
  // as parsed, with asc left unknown.
  if (response == 0x70 || response == 0x71) {
    if (len < 3) return 0;
    out->valid = 1;
    out->key = s[2] & 0x0F;
    if (len >= 7 && (s[0] & 0x80)) {
      out->info = be_read(s + 3, 4);
      out->info_valid = 1;
    }
    if (len >= 13) out->asc = s[12];
    if (len >= 14) out->ascq = s[13];
    return 1;
  }

  // Descriptor format: key, asc and ascq sit in bytes 1-3, and the information value comes only
  // from a descriptor, walked once the 8-byte header is complete.
  if (response == 0x72 || response == 0x73) {
    if (len < 4) return 0;
    out->valid = 1;
    out->key = s[1] & 0x0F;
    out->asc = s[2];
    out->ascq = s[3];
    if (len >= 8) sense_walk_descriptors(s, len, out);
    return 1;
  }
  return 0;
}

// The order decides: a failed ioctl, then host status, then a driver time-out, and only then
// sense. E.g. a host time-out whose sense reports a medium error still gives k_io_other with
// timeout 1.
io_status probe_sg_classify(int ret, int err, int scsi_status, int host_status, int driver_status,
                            const uint8_t* sense, size_t sense_len, sense_info* out, int* timeout) {
  // Local fallbacks let callers pass null for out or timeout while the code below writes through
  // si and to unconditionally.
  sense_info local;
  sense_info* si = out ? out : &local;
  int timeout_local = 0;
  int* to = timeout ? timeout : &timeout_local;
  clear_sense(si);
  *to = 0;

  // With a failed ioctl the header statuses are not looked at; errno alone decides.
  if (ret < 0) {
    switch (err) {
      case ENXIO:
      case ENODEV:
        return k_io_gone;
      case EOPNOTSUPP:
      case ENOTTY:
        return k_io_unsupported;
      case ETIMEDOUT:
        *to = 1;
        return k_io_other;
      default:
        return k_io_other;
    }
  }

  switch (host_status) {
    case 1:  // no connect
    case 4:  // bad target
      return k_io_gone;
    case 3:  // time-out
      *to = 1;
      return k_io_other;
    case 6:  // parity
      return k_io_link;
    default:
      break;
  }
  // Only the low nibble of driver_status is tested; 6 there is a time-out whatever the upper bits
  // hold.
  if ((driver_status & 0x0F) == 6) {  // driver time-out
    *to = 1;
    return k_io_other;
  }

  // Sense decides when the device reported CHECK CONDITION (2) or the sense has a nonzero key;
  // key-0 sense with a good status falls through to the checks below.
  if (sense_len > 0 && probe_sense_parse(sense, sense_len, si) && (scsi_status == 2 || si->key != 0)) {
    return classify_sense_key(*si, host_status);
  }
  if (scsi_status == 2) return k_io_other;  // CHECK CONDITION without usable sense
  // Any leftover nonzero status byte, host status or low 3 driver-status bits is an unexplained
  // failure.
  if ((driver_status & 0x07) || host_status || scsi_status) return k_io_other;
  return k_io_ok;
}

// k_io_ok, k_io_unsupported and k_io_unit_attention have no letter and give 0; gone shares 'E'
// with other.
char probe_status_char(int status) {
  switch (status) {
    case k_io_medium: return 'B';
    case k_io_link: return 'L';
    case k_io_other:
    case k_io_gone: return 'E';
    default: return 0;
  }
}

// --- NVMe ---

int probe_nvme_nsid(int fd) {
  // A result below 1, whether a failed call or 0, is no usable namespace id and becomes -1.
  const int id = g_ioctl(fd, NVME_IOCTL_ID, nullptr);
  return id < 1 ? -1 : id;
}

int probe_nvme_identify_ctrl(int fd, uint8_t buf[4096]) {
  return probe_nvme_admin_issue(fd, k_nvme_op_identify, 0, k_nvme_cns_ctrl, buf, k_nvme_identify_len,
                    k_nvme_identify_timeout_ms);
}

int probe_nvme_verify_supported(const uint8_t* id, size_t len) {
  // Bit 7 of byte 520 is read; null or shorter data (under 522 bytes) reports no support.
  if (!id || len <= 521) return 0;
  return (id[520] & 0x80) ? 1 : 0;
}

void probe_nvme_id_ctrl_temps(const uint8_t* id, size_t len, int* wctemp_c, int* cctemp_c) {
  *wctemp_c = 0;
  *cctemp_c = 0;
  if (!id || len <= 269) return;
  // The values are in kelvin; only 274-399 K (1-126 C) are taken, and anything else, 0 included,
  // gives 0. E.g. 343 K gives 70 C.
  auto celsius = [](uint32_t kelvin) { return (kelvin >= 274 && kelvin <= 399) ? static_cast<int>(kelvin) - 273 : 0; };
  *wctemp_c = celsius(le_read(id + 266, 2));
  *cctemp_c = celsius(le_read(id + 268, 2));
}

int probe_nvme_smart_log(int fd, uint8_t buf[512]) {
  // The length in dword 10 is derived from the 512-byte page size, so the log read exactly fills
  // buf.
  return probe_nvme_admin_issue(fd, k_nvme_op_get_log, 0xFFFFFFFFu, probe_nvme_getlog_cdw10(k_nvme_log_smart, k_nvme_smart_log_len),
                    buf, k_nvme_smart_log_len, k_nvme_smart_log_timeout_ms);
}

uint32_t probe_nvme_getlog_cdw10(uint32_t log_id, uint32_t bytes) {
  // The upper half holds a zero-based dword count: 512 bytes are 128 dwords, stored as 127 above
  // log id 2, giving 0x007F0002. Under 4 bytes there is no whole dword, and only log_id is
  // returned.
  if (bytes < 4) return log_id;
  return log_id | ((bytes / 4 - 1) << 16);
}

int probe_nvme_smart_log_decode(const uint8_t* page, size_t len, nvme_health_sample* out) {
  *out = nvme_health_sample{};
  // The page must reach byte 231, where the last 4-byte counter ends. The counters are filled
  // before the temperature check, so a 0 return can still leave them set.
  if (!page || len <= 231) return 0;
  out->critical_warning = page[0];
  out->tmt1_count = le_read(page + 216, 4);
  out->tmt2_count = le_read(page + 220, 4);
  out->tmt1_time_s = le_read(page + 224, 4);
  out->tmt2_time_s = le_read(page + 228, 4);
  const uint32_t kelvin = le_read(page + 1, 2);
  // The temperature is 2 little-endian bytes at offset 1, in kelvin; 233-400 K (-40 to 127 C)
  // counts as plausible, e.g. 318 K gives 45 C.
  if (kelvin < 233 || kelvin > 400) return 0;
  out->temp_c = static_cast<int32_t>(kelvin) - 273;
  return 1;
}

// The LBA is split into its low and high dwords. The count is zero-based in 16 bits, so 65536
// blocks encode as 0xFFFF and 1 as 0; nblocks 0 also gives 0, and 65537 would wrap to 0.
void probe_nvme_lba_cdws(uint64_t lba, uint32_t nblocks, uint32_t* cdw10, uint32_t* cdw11, uint32_t* cdw12) {
  *cdw10 = static_cast<uint32_t>(lba);
  *cdw11 = static_cast<uint32_t>(lba >> 32);
  *cdw12 = nblocks == 0 ? 0 : (nblocks - 1) & 0xFFFF;
}

void probe_nvme_verify(int fd, uint32_t nsid, uint64_t lba, uint32_t nblocks, uint32_t timeout_ms, io_result* r) {
  // A count the 16-bit field cannot hold would verify fewer blocks than asked
  // and still report success for all of them.
  if (nblocks > k_nvme_verify_max_blocks) {
    clear_result(r);
    r->err = EINVAL;
    r->status = k_io_other;
    return;
  }
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0;
  probe_nvme_lba_cdws(lba, nblocks, &cdw10, &cdw11, &cdw12);
  probe_nvme_io_issue(fd, k_nvme_op_verify, nsid, cdw10, cdw11, cdw12, timeout_ms, r);
}

int probe_nvme_admin_issue(int fd, uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint8_t* buf, uint32_t len,
                           uint32_t timeout_ms) {
  // buf is zeroed before the allow-list check, so a refused or failed command still leaves a
  // defined buffer.
  if (buf) std::memset(buf, 0, len);
  // A refusal returns -1 like any other failure; the admin path has no io_result in which to mark
  // it.
  if (!probe_nvme_admin_ok(opcode, cdw10)) return -1;
  nvme_passthru_cmd cmd{};
  cmd.opcode = opcode;
  cmd.nsid = nsid;
  cmd.cdw10 = cdw10;
  cmd.addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf));
  cmd.data_len = len;
  cmd.timeout_ms = timeout_ms;
  // Only a 0 return is success; a positive completion status counts as failure as well.
  return g_ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd) == 0 ? 0 : -1;
}

void probe_nvme_io_issue(int fd, uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11, uint32_t cdw12,
                         uint32_t timeout_ms, io_result* r) {
  clear_result(r);
  if (!probe_nvme_io_opcode_ok(opcode)) {
    refuse(r);
    return;
  }
  // Verify moves no data: no buffer, no length.
  nvme_passthru_cmd cmd{};
  cmd.opcode = opcode;
  cmd.nsid = nsid;
  cmd.cdw10 = cdw10;
  cmd.cdw11 = cdw11;
  cmd.cdw12 = cdw12;
  cmd.timeout_ms = timeout_ms;

  const auto [ret, err] = timed_ioctl(fd, NVME_IOCTL_IO_CMD, &cmd, &r->elapsed_ms);

  if (ret < 0) {
    r->err = err;
    if (err == ENXIO || err == ENODEV) {
      r->status = k_io_gone;
    } else {
      r->status = k_io_other;
      // EINTR is reported as a time-out alongside ETIMEDOUT; other errno values leave timeout 0.
      r->timeout = (err == EINTR || err == ETIMEDOUT) ? 1 : 0;
    }
    return;
  }
  // A non-negative return is the completion status itself, kept raw in dev_status before it is
  // classified.
  r->dev_status = ret;
  r->status = probe_nvme_status_classify(ret);
}

// Bits 8-10 give the status code type and bits 0-7 the code. Type 2 is medium, any other nonzero
// type is other, and within type 0 only codes 1 and 2 are unsupported. E.g. 0x0281 gives
// k_io_medium and 0x0002 gives k_io_unsupported.
io_status probe_nvme_status_classify(int status) {
  if (status == 0) return k_io_ok;
  const int type = (status >> 8) & 0x7;
  if (type == 2) return k_io_medium;  // media and data integrity errors
  if (type != 0) return k_io_other;
  const int code = status & 0xFF;
  return (code == 1 || code == 2) ? k_io_unsupported : k_io_other;
}

// Only Verify may go to the I/O queue; any other opcode, reads and writes included, is refused.
int probe_nvme_io_opcode_ok(uint8_t opcode) { return opcode == k_nvme_op_verify ? 1 : 0; }

// Only the low byte of cdw10 is checked, so the length that probe_nvme_getlog_cdw10 puts in the
// upper bits does not affect admission.
int probe_nvme_admin_ok(uint8_t opcode, uint32_t cdw10) {
  const uint32_t low = cdw10 & 0xFF;
  if (opcode == k_nvme_op_identify && low == k_nvme_cns_ctrl) return 1;
  if (opcode == k_nvme_op_get_log && low == k_nvme_log_smart) return 1;
  return 0;
}
