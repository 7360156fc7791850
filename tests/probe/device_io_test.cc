/*
 * Tests the device-level I/O layer: building and allow-listing SCSI VERIFY(16) and NVMe commands,
 * parsing SCSI sense data, classifying outcomes into io_status values, and decoding NVMe identify
 * and health pages. A fake_kernel recorder replaces the ioctl entry point through
 * probe_io_set_ioctl, so tests can inspect the exact records handed over and script the answer.
 * DeviceIo installs that hook in SetUp and removes it in TearDown. Pure helpers such as CDB
 * builders, parsers and classifiers are checked directly from tables. The last tests use the real
 * kernel on a loop device, a plain file and a closed descriptor to check that every call fails
 * cleanly when the descriptor is neither SCSI generic nor NVMe.
 */
#include "probe/device_io.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fd.h"

namespace {

// --- A recorder in place of the ioctl system call ---

struct fake_kernel {
  // Every request number passed in, in call order; tests check that it stays empty to prove a
  // refused command never reached the kernel.
  std::vector<unsigned long> requests;
  // Copies of the last SG header, its CDB bytes and the last NVMe record, taken before the fake
  // writes its answer.
  sg_io_hdr_t last_sg{};
  std::vector<uint8_t> last_cdb;
  nvme_passthru_cmd last_nvme{};
  // What the next call answers.
  int ret = 0;
  // errno is set only when ret is negative; a positive ret stands for an NVMe status returned by
  // the call.
  int err = 0;
  // Written to the caller's int for the SG version query, and only when ret is 0; 30000 is the
  // lowest value probe_sg_is_v3 accepts.
  int version = 30000;
  // sb_len_wr is copied verbatim, so a test can claim more sense bytes than the buffer holds.
  uint8_t status = 0, sb_len_wr = 0;
  uint16_t host = 0, driver = 0;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;  // copied into an NVMe admin buffer
};

// Points at the current fixture's recorder; fake_ioctl has no context argument, so this global is
// its only way to reach it.
fake_kernel* g_fake = nullptr;

int fake_ioctl(int, unsigned long request, void* arg) {
  fake_kernel& k = *g_fake;
  k.requests.push_back(request);
  // A failing version query (ret < 0) leaves the caller's int unwritten, as a failed call would.
  if (request == k_sg_get_version_num && k.ret == 0) *static_cast<int*>(arg) = k.version;
  if (request == k_sg_io) {
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    k.last_sg = *h;
    k.last_cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    h->status = k.status;
    h->host_status = k.host;
    h->driver_status = k.driver;
    h->sb_len_wr = k.sb_len_wr;
    // The copy is capped at mx_sb_len, the size the caller declared, so the fake never writes past
    // the sense buffer whatever sb_len_wr claims.
    if (!k.sense.empty()) std::memcpy(h->sbp, k.sense.data(), std::min<size_t>(k.sense.size(), h->mx_sb_len));
  }
  if (request == k_nvme_ioctl_admin_cmd || request == k_nvme_ioctl_io_cmd) {
    auto* c = static_cast<nvme_passthru_cmd*>(arg);
    k.last_nvme = *c;
    // Only commands carrying a buffer receive data, capped at data_len; a verify carries addr 0
    // and gets nothing.
    if (c->addr && !k.data.empty()) {
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c->addr)), k.data.data(),
                  std::min<size_t>(k.data.size(), c->data_len));
    }
  }
  if (k.ret < 0) errno = k.err;
  return k.ret;
}

class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_fake is set before the hook is installed, and TearDown undoes the two in reverse order, so
    // fake_ioctl never runs with a null recorder.
    g_fake = &kernel;
    probe_io_set_ioctl(fake_ioctl);
  }
  void TearDown() override {
    probe_io_set_ioctl(nullptr);
    g_fake = nullptr;
  }
  fake_kernel kernel;
};

// --- SCSI: command building and the allow-list ---

TEST(Verify16Cdb, BigEndianFieldsAndNoDataCompare) {
  uint8_t cdb[16];
  // Prefilled with 0xFF so the compare proves every byte was written, including byte 1 and the
  // trailing zeros.
  std::memset(cdb, 0xFF, sizeof cdb);
  probe_cdb_verify16(cdb, 0x0102030405060708ULL, 0x0A0B0C0D);
  // Opcode 0x8F, byte 1 zero, the 64-bit LBA big-endian in bytes 2-9, the 32-bit count big-endian
  // in bytes 10-13, bytes 14-15 zero.
  const uint8_t want[16] = {0x8F, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0};
  EXPECT_EQ(std::memcmp(cdb, want, 16), 0);
  EXPECT_EQ(probe_cdb_verify16_ok(cdb, 16), 1);
}

TEST(Verify16Cdb, AllowListTable) {
  struct row {
    uint8_t op, byte1;
    size_t len;
    int ok;
  };
  // Only opcode 0x8F at length 16 passes; within it byte 1 passes unless one of the bits in 0x06
  // is set, so 0x01, 0x10 and 0xE0 are all allowed.
  const row rows[] = {
      {0x8F, 0x00, 16, 1}, {0x8F, 0x10, 16, 1},  // DPO
      {0x8F, 0xE0, 16, 1},                       // VRPROTECT
      {0x8F, 0x01, 16, 1},                       // bit 0 is not BYTCHK
      {0x8F, 0x02, 16, 0}, {0x8F, 0x04, 16, 0}, {0x8F, 0x06, 16, 0},  // BYTCHK 01b, 10b, 11b
      {0x8F, 0x00, 10, 0}, {0x8F, 0x00, 12, 0}, {0x8F, 0x00, 32, 0},
      {0x88, 0x00, 16, 0},  // READ(16)
      {0x8A, 0x00, 16, 0},  // WRITE(16)
      {0x2F, 0x00, 16, 0},  // VERIFY(10)
      {0x93, 0x00, 16, 0},  // WRITE SAME(16)
  };
  for (const auto& r : rows) {
    // Sized 32 so the row that claims length 32 reads initialized bytes.
    uint8_t cdb[32] = {};
    cdb[0] = r.op;
    cdb[1] = r.byte1;
    EXPECT_EQ(probe_cdb_verify16_ok(cdb, r.len), r.ok) << std::hex << int(r.op) << " " << int(r.byte1) << " " << r.len;
  }
  EXPECT_EQ(probe_cdb_verify16_ok(nullptr, 16), 0);
}

TEST_F(DeviceIo, RefusedScsiCommandsNeverReachTheKernel) {
  uint8_t write16[16] = {0x8A};
  uint8_t bytchk[16] = {0x8F, 0x02};
  uint8_t verify[16] = {0x8F};
  io_result r;
  // Descriptor 3 is never opened; each refusal sets err 1 before any ioctl, which the empty
  // request list at the end confirms.
  probe_sg_issue(3, write16, 16, SG_DXFER_NONE, 1000, &r);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(r.err, 1);
  probe_sg_issue(3, bytchk, 16, SG_DXFER_NONE, 1000, &r);
  EXPECT_EQ(r.err, 1);
  // VERIFY with any data direction other than none is refused, in either direction.
  probe_sg_issue(3, verify, 16, SG_DXFER_TO_DEV, 1000, &r);  // data toward the disk
  EXPECT_EQ(r.err, 1);
  probe_sg_issue(3, verify, 16, SG_DXFER_FROM_DEV, 1000, &r);
  EXPECT_EQ(r.err, 1);
  probe_sg_issue(3, verify, 10, SG_DXFER_NONE, 1000, &r);
  EXPECT_EQ(r.err, 1);
  probe_sg_issue(3, nullptr, 16, SG_DXFER_NONE, 1000, &r);
  EXPECT_EQ(r.err, 1);
  EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(DeviceIo, Verify16FillsTheSgHeader) {
  io_result r;
  // Count 2048 is 0x800, so bytes 12-13 are 0x08 0x00; the LBA 0x123456789 fills bytes 5-9 as 01
  // 23 45 67 89.
  probe_scsi_verify16(7, 0x123456789ULL, 2048, 30000, &r);
  ASSERT_EQ(kernel.requests.size(), 1u);
  EXPECT_EQ(kernel.requests[0], k_sg_io);
  const sg_io_hdr_t& h = kernel.last_sg;
  EXPECT_EQ(h.interface_id, 'S');
  EXPECT_EQ(h.dxfer_direction, SG_DXFER_NONE);
  EXPECT_EQ(h.cmd_len, 16);
  // The sense buffer capacity handed to the kernel; sense walks must stay within these 64 bytes.
  EXPECT_EQ(h.mx_sb_len, 64);
  EXPECT_EQ(h.iovec_count, 0);
  EXPECT_EQ(h.dxfer_len, 0u);
  EXPECT_EQ(h.dxferp, nullptr);
  EXPECT_EQ(h.timeout, 30000u);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.pack_id, 0);
  EXPECT_EQ(h.usr_ptr, nullptr);
  const std::vector<uint8_t> want = {0x8F, 0, 0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89, 0, 0, 8, 0, 0, 0};
  EXPECT_EQ(kernel.last_cdb, want);
  EXPECT_EQ(r.status, k_io_ok);
  EXPECT_EQ(r.err, 0);
  EXPECT_GE(r.elapsed_ms, 0);
}

TEST_F(DeviceIo, Verify16ReportsMediumErrorWithItsBlock) {
  // Status 2 with driver 0x08 and fixed sense 0xF0: key 3 in byte 2, VALID set in the top bit of
  // byte 0, information 0x123456 in bytes 3-6, ASC/ASCQ in bytes 12-13.
  kernel.status = 2;
  kernel.driver = 0x08;
  kernel.sense = {0xF0, 0, 0x03, 0x00, 0x12, 0x34, 0x56, 10, 0, 0, 0, 0, 0x11, 0x04};
  kernel.sb_len_wr = 14;
  io_result r;
  probe_scsi_verify16(7, 0, 8, 30000, &r);
  EXPECT_EQ(r.status, k_io_medium);
  EXPECT_EQ(r.dev_status, 2);
  EXPECT_EQ(r.driver_status, 8);
  EXPECT_EQ(r.sense.valid, 1);
  EXPECT_EQ(r.sense.key, 3);
  EXPECT_EQ(r.sense.asc, 0x11);
  EXPECT_EQ(r.sense.ascq, 0x04);
  EXPECT_EQ(r.sense.info_valid, 1);
  EXPECT_EQ(r.sense.info, 0x123456u);
}

TEST_F(DeviceIo, Verify16DistrustsAnOversizedSenseCount) {
  // Descriptor sense claiming 255 bytes written into a 64-byte buffer: the
  // walk must stay inside the buffer (ASan watches this).
  kernel.status = 2;
  kernel.sense.assign(64, 0);
  kernel.sense[0] = 0x72;
  kernel.sense[1] = 0x03;
  kernel.sense[7] = 0xF4;  // additional length 244
  // Each descriptor is two bytes, type 0x80 with length 0, so the walk steps two bytes at a time
  // toward the end of the buffer.
  for (size_t i = 8; i + 1 < 64; i += 2) kernel.sense[i + 1] = 0;  // empty descriptors of other types
  for (size_t i = 8; i < 64; i += 2) kernel.sense[i] = 0x80;
  // Both sb_len_wr 255 and the additional length 244 exceed the 64 bytes the fake copied; the
  // parser must clamp to mx_sb_len.
  kernel.sb_len_wr = 255;
  io_result r;
  probe_scsi_verify16(7, 0, 8, 30000, &r);
  EXPECT_EQ(r.status, k_io_medium);
  EXPECT_EQ(r.sense.info_valid, 0);
}

TEST_F(DeviceIo, Verify16IoctlFailures) {
  struct row {
    int err;
    io_status status;
    int timeout;
  };
  // ENXIO and ENODEV mean the device is gone, ENOTTY and EOPNOTSUPP mean unsupported, and only
  // ETIMEDOUT sets timeout; err always keeps the errno.
  const row rows[] = {{ENXIO, k_io_gone, 0},          {ENODEV, k_io_gone, 0}, {ENOTTY, k_io_unsupported, 0},
                      {EOPNOTSUPP, k_io_unsupported, 0}, {ETIMEDOUT, k_io_other, 1}, {EIO, k_io_other, 0}};
  for (const auto& w : rows) {
    kernel.ret = -1;
    kernel.err = w.err;
    io_result r;
    probe_scsi_verify16(7, 0, 8, 30000, &r);
    EXPECT_EQ(r.status, w.status) << w.err;
    EXPECT_EQ(r.timeout, w.timeout) << w.err;
    EXPECT_EQ(r.err, w.err);
  }
}

TEST_F(DeviceIo, SgVersionThreshold) {
  // 30000 is inclusive: 29999 fails, 30000 and above pass.
  kernel.version = 29999;
  EXPECT_EQ(probe_sg_is_v3(5), 0);
  kernel.version = 30000;
  EXPECT_EQ(probe_sg_is_v3(5), 1);
  kernel.version = 30536;
  EXPECT_EQ(probe_sg_is_v3(5), 1);
  kernel.ret = -1;
  kernel.err = ENOTTY;
  EXPECT_EQ(probe_sg_is_v3(5), 0);
  const size_t calls = kernel.requests.size();
  // A negative descriptor returns 0 without any ioctl, which the unchanged request count shows.
  EXPECT_EQ(probe_sg_is_v3(-1), 0);
  EXPECT_EQ(kernel.requests.size(), calls);  // no ioctl on a closed descriptor
}

// --- SCSI: sense data and classification ---

TEST(SenseParse, FixedAndDescriptorFormats) {
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    int parsed, key, asc, ascq, info_valid;
    uint64_t info;
  };
  // Eight header bytes with additional length 12 at byte 7, then an information descriptor: type
  // 0, length 0x0A, VALID bit 0x80, a reserved byte, and an 8-byte big-endian value ending 0x12
  // 0x34 0x56.
  std::vector<uint8_t> desc_info = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 12,
                                    0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56};
  std::vector<uint8_t> desc_two = desc_info;  // a second information descriptor overrides the first
  // Additional length 24 now covers a second information descriptor whose value 0x99 must win.
  desc_two[7] = 24;
  desc_two.insert(desc_two.end(), {0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x99});
  // A type 2 descriptor with a two-byte body comes first, so the walk must step over it by its own
  // length to reach the information descriptor.
  std::vector<uint8_t> desc_after_other = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 16, 0x02, 0x02, 0, 0,
                                           0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  std::vector<uint8_t> desc_cut = desc_info;  // additional length shorter than the descriptor
  // 11 is one byte short of the 12-byte information descriptor, so its value must not be read.
  desc_cut[7] = 11;
  std::vector<uint8_t> desc_invalid = desc_info;  // VALID bit clear
  // Byte 10 holds the VALID bit of the information descriptor.
  desc_invalid[10] = 0;
  std::vector<uint8_t> desc_short_body = desc_info;  // additional length 9 < 10
  // Byte 9 is the descriptor's own length; a body under 10 bytes carries no value.
  desc_short_body[9] = 9;
  // ASC and ASCQ read -1 when the sense is too short: fixed format needs 13 bytes for ASC and 14
  // for ASCQ, and information needs VALID plus 7 bytes; descriptor format needs at least 4 bytes
  // to parse at all.
  const row rows[] = {
      {"fixed medium with LBA", {0xF0, 0, 0x03, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 0, 0, 0x11, 0x00}, 1, 3, 0x11, 0, 1,
       0x01020304},
      {"fixed medium without LBA", {0x70, 0, 0x03, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 0, 0, 0x11, 0x00}, 1, 3, 0x11, 0,
       0, 0},
      {"fixed deferred, 3 bytes", {0x71, 0, 0x06}, 1, 6, -1, -1, 0, 0},
      {"fixed, 13 bytes: ASC only", {0x70, 0, 0x05, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x24}, 1, 5, 0x24, -1, 0, 0},
      {"fixed with VALID but 6 bytes", {0xF0, 0, 0x03, 1, 2, 3}, 1, 3, -1, -1, 0, 0},
      {"fixed, 2 bytes", {0x70, 0}, 0, 0, -1, -1, 0, 0},
      {"descriptor header only", {0x72, 0x05, 0x24, 0x00}, 1, 5, 0x24, 0, 0, 0},
      {"descriptor, 3 bytes", {0x72, 0x05, 0x24}, 0, 0, -1, -1, 0, 0},
      {"descriptor deferred, key masked", {0x73, 0xFB, 0x47, 0x01}, 1, 0x0B, 0x47, 1, 0, 0},
      {"descriptor with information", desc_info, 1, 3, 0x11, 0, 1, 0x123456},
      {"later information overrides", desc_two, 1, 3, 0x11, 0, 1, 0x99},
      {"information after another descriptor", desc_after_other, 1, 3, 0x11, 0, 1, 0x42},
      {"descriptor cut by additional length", desc_cut, 1, 3, 0x11, 0, 0, 0},
      {"information not valid", desc_invalid, 1, 3, 0x11, 0, 0, 0},
      {"information body too short", desc_short_body, 1, 3, 0x11, 0, 0, 0},
      {"unknown response code", {0x7F, 0, 3, 0}, 0, 0, -1, -1, 0, 0},
      {"one byte", {0x70}, 0, 0, -1, -1, 0, 0},
  };
  for (const auto& r : rows) {
    sense_info si;
    // The 0x5A fill proves every field is written on every path, failures included.
    std::memset(&si, 0x5A, sizeof si);
    EXPECT_EQ(probe_sense_parse(r.bytes.data(), r.bytes.size(), &si), r.parsed) << r.name;
    EXPECT_EQ(si.valid, r.parsed) << r.name;
    EXPECT_EQ(si.key, r.key) << r.name;
    EXPECT_EQ(si.asc, r.asc) << r.name;
    EXPECT_EQ(si.ascq, r.ascq) << r.name;
    EXPECT_EQ(si.info_valid, r.info_valid) << r.name;
    EXPECT_EQ(si.info, r.info) << r.name;
  }
  sense_info si;
  EXPECT_EQ(probe_sense_parse(nullptr, 18, &si), 0);
}

TEST(SgClassify, OutcomeTable) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> fixed_medium = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0};
  const std::vector<uint8_t> desc_illegal_24 = {0x72, 0x05, 0x24, 0x00};
  const std::vector<uint8_t> desc_illegal_20 = {0x72, 0x05, 0x20, 0x00};
  const std::vector<uint8_t> desc_illegal_21 = {0x72, 0x05, 0x21, 0x00};
  const std::vector<uint8_t> desc_aborted_47 = {0x72, 0x0B, 0x47, 0x00};
  const std::vector<uint8_t> desc_aborted_other = {0x72, 0x0B, 0x00, 0x00};
  const std::vector<uint8_t> desc_recovered = {0x72, 0x01, 0x18, 0x00};
  const std::vector<uint8_t> desc_no_sense = {0x72, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> desc_ua = {0x72, 0x06, 0x29, 0x00};
  const std::vector<uint8_t> desc_hw = {0x72, 0x04, 0x44, 0x00};
  const std::vector<uint8_t> garbage = {0x10, 0x03, 0x11, 0x00};
  struct row {
    const char* name;
    int ret, err, scsi, host, driver;
    const std::vector<uint8_t>* sense;
    io_status want;
    int timeout;
  };
  // The rows fix the precedence: host 1 with medium sense is gone, yet a medium key beats host 7;
  // recovered with a host error is other; driver 0x26 times out like 0x06, while 0x08 alone is ok.
  const row rows[] = {
      {"all zero", 0, 0, 0, 0, 0, &none, k_io_ok, 0},
      {"ENXIO", -1, ENXIO, 0, 0, 0, &none, k_io_gone, 0},
      {"ENOTTY", -1, ENOTTY, 0, 0, 0, &none, k_io_unsupported, 0},
      {"ETIMEDOUT", -1, ETIMEDOUT, 0, 0, 0, &none, k_io_other, 1},
      {"EINVAL", -1, EINVAL, 0, 0, 0, &none, k_io_other, 0},
      {"host no connect", 0, 0, 0, 1, 0, &fixed_medium, k_io_gone, 0},
      {"host bad target", 0, 0, 0, 4, 0, &none, k_io_gone, 0},
      {"host time-out", 0, 0, 0, 3, 0, &none, k_io_other, 1},
      {"host parity", 0, 0, 0, 6, 0, &none, k_io_link, 0},
      {"driver time-out", 0, 0, 0, 0, 0x06, &none, k_io_other, 1},
      {"driver time-out with suggestion bits", 0, 0, 0, 0, 0x26, &none, k_io_other, 1},
      {"medium error", 0, 0, 2, 0, 8, &fixed_medium, k_io_medium, 0},
      {"medium error, host error", 0, 0, 2, 7, 8, &fixed_medium, k_io_medium, 0},
      {"medium key with good status", 0, 0, 0, 0, 0, &fixed_medium, k_io_medium, 0},
      {"illegal request 0x24", 0, 0, 2, 0, 8, &desc_illegal_24, k_io_unsupported, 0},
      {"illegal request 0x20", 0, 0, 2, 0, 8, &desc_illegal_20, k_io_unsupported, 0},
      {"illegal request 0x21", 0, 0, 2, 0, 8, &desc_illegal_21, k_io_other, 0},
      {"aborted, SCSI parity", 0, 0, 2, 0, 8, &desc_aborted_47, k_io_link, 0},
      {"aborted, other", 0, 0, 2, 0, 8, &desc_aborted_other, k_io_other, 0},
      {"recovered, host 0", 0, 0, 2, 0, 8, &desc_recovered, k_io_ok, 0},
      {"recovered, host error", 0, 0, 2, 7, 8, &desc_recovered, k_io_other, 0},
      {"check condition, no sense key", 0, 0, 2, 0, 8, &desc_no_sense, k_io_ok, 0},
      {"unit attention", 0, 0, 2, 0, 8, &desc_ua, k_io_unit_attention, 0},
      {"hardware error", 0, 0, 2, 0, 8, &desc_hw, k_io_other, 0},
      {"check condition without sense", 0, 0, 2, 0, 0, &none, k_io_other, 0},
      {"check condition, unparsable sense", 0, 0, 2, 0, 0, &garbage, k_io_other, 0},
      {"host error without sense", 0, 0, 0, 7, 0, &none, k_io_other, 0},
      {"driver error bits", 0, 0, 0, 0, 0x04, &none, k_io_other, 0},
      {"driver sense bit only", 0, 0, 0, 0, 0x08, &none, k_io_ok, 0},
      {"busy status", 0, 0, 8, 0, 0, &none, k_io_other, 0},
      {"good status, zero key sense", 0, 0, 0, 0, 0, &desc_no_sense, k_io_ok, 0},
  };
  for (const auto& r : rows) {
    sense_info si;
    // Starts at 9 so rows expecting 0 prove the flag is always written.
    int timeout = 9;
    EXPECT_EQ(probe_sg_classify(r.ret, r.err, r.scsi, r.host, r.driver, r.sense->data(), r.sense->size(), &si,
                                &timeout),
              r.want)
        << r.name;
    EXPECT_EQ(timeout, r.timeout) << r.name;
    // Also without the optional outputs.
    EXPECT_EQ(probe_sg_classify(r.ret, r.err, r.scsi, r.host, r.driver, r.sense->data(), r.sense->size(), nullptr,
                                nullptr),
              r.want)
        << r.name;
  }
  sense_info si;
  // No sense at all leaves valid 0 and ASC/ASCQ at -1, the same markers as a short fixed sense.
  probe_sg_classify(0, 0, 0, 0, 0, nullptr, 0, &si, nullptr);
  EXPECT_EQ(si.valid, 0);
  EXPECT_EQ(si.asc, -1);
  EXPECT_EQ(si.ascq, -1);
}

TEST(StatusChar, MapLetters) {
  // Only failures that mark a cell get a letter; ok, unsupported, unit attention and an unknown
  // value such as 42 give 0.
  EXPECT_EQ(probe_status_char(k_io_ok), 0);
  EXPECT_EQ(probe_status_char(k_io_medium), 'B');
  EXPECT_EQ(probe_status_char(k_io_link), 'L');
  EXPECT_EQ(probe_status_char(k_io_other), 'E');
  EXPECT_EQ(probe_status_char(k_io_unsupported), 0);
  EXPECT_EQ(probe_status_char(k_io_unit_attention), 0);
  EXPECT_EQ(probe_status_char(k_io_gone), 'E');
  EXPECT_EQ(probe_status_char(42), 0);
}

// --- NVMe ---

TEST(NvmeAllowList, OnlyVerifyIdentifyControllerAndHealthLog) {
  // Among I/O opcodes only 0x0C, the verify, is allowed.
  EXPECT_EQ(probe_nvme_io_opcode_ok(0x0C), 1);
  for (uint8_t op : {0x00, 0x01, 0x02, 0x04, 0x05, 0x08, 0x09, 0x0D, 0x0E}) EXPECT_EQ(probe_nvme_io_opcode_ok(op), 0) << int(op);
  EXPECT_EQ(probe_nvme_admin_ok(0x06, 1), 1);
  // 0xFF01 passes like 1, so the bits of cdw10 above its low byte are not checked for Identify; 0
  // and 2 are refused.
  EXPECT_EQ(probe_nvme_admin_ok(0x06, 0xFF01), 1);
  // Get Log Page passes for log id 2 with a length in the upper half; log ids 1 and 3 are refused.
  EXPECT_EQ(probe_nvme_admin_ok(0x02, 0x007F0002), 1);
  EXPECT_EQ(probe_nvme_admin_ok(0x06, 0), 0);  // Identify Namespace
  EXPECT_EQ(probe_nvme_admin_ok(0x06, 2), 0);
  EXPECT_EQ(probe_nvme_admin_ok(0x02, 1), 0);  // error log
  EXPECT_EQ(probe_nvme_admin_ok(0x02, 3), 0);  // firmware slot log
  for (uint8_t op : {0x00, 0x01, 0x04, 0x05, 0x09, 0x0A, 0x10, 0x11, 0x14, 0x80, 0x81, 0x84}) {
    EXPECT_EQ(probe_nvme_admin_ok(op, 1), 0) << int(op);
    EXPECT_EQ(probe_nvme_admin_ok(op, 2), 0) << int(op);
  }
}

TEST_F(DeviceIo, RefusedNvmeCommandsNeverReachTheKernel) {
  uint8_t buf[4096];
  // Refused admin commands return -1 without any ioctl, even with a valid buffer.
  EXPECT_EQ(probe_nvme_admin_issue(3, 0x06, 1, 0, buf, sizeof buf, 1000), -1);  // Identify Namespace
  EXPECT_EQ(probe_nvme_admin_issue(3, 0x80, 1, 1, buf, sizeof buf, 1000), -1);  // Format NVM
  EXPECT_EQ(probe_nvme_admin_issue(3, 0x02, 0, 1, buf, 512, 1000), -1);         // error log
  io_result r;
  for (uint8_t op : {0x01, 0x02, 0x08, 0x09}) {  // Write, Read, Write Zeroes, Dataset Management
    probe_nvme_io_issue(3, op, 1, 0, 0, 0, 1000, &r);
    EXPECT_EQ(r.status, k_io_other);
    EXPECT_EQ(r.err, 1);
  }
  // A count the command cannot hold is refused too, rather than cut short.
  probe_nvme_verify(3, 1, 0, 65537, 1000, &r);
  EXPECT_EQ(r.status, k_io_other);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(DeviceIo, NvmeVerifyCommand) {
  io_result r;
  // LBA 0x1122334455 splits into cdw10 0x22334455 and cdw11 0x11; a count of 65536 goes out as
  // 0xFFFF, the count minus one.
  probe_nvme_verify(3, 2, 0x1122334455ULL, 65536, 30000, &r);
  ASSERT_EQ(kernel.requests.size(), 1u);
  EXPECT_EQ(kernel.requests[0], k_nvme_ioctl_io_cmd);
  const nvme_passthru_cmd& c = kernel.last_nvme;
  EXPECT_EQ(c.opcode, 0x0C);
  EXPECT_EQ(c.nsid, 2u);
  EXPECT_EQ(c.cdw10, 0x22334455u);
  EXPECT_EQ(c.cdw11, 0x11u);
  EXPECT_EQ(c.cdw12, 0xFFFFu);
  EXPECT_EQ(c.addr, 0u);
  EXPECT_EQ(c.data_len, 0u);
  EXPECT_EQ(c.timeout_ms, 30000u);
  EXPECT_EQ(r.status, k_io_ok);

  // A count of 0 stays 0 instead of wrapping to 0xFFFF.
  probe_nvme_verify(3, 2, 0, 0, 30000, &r);  // a count of 0 goes out as 0
  EXPECT_EQ(kernel.last_nvme.cdw12, 0u);
}

TEST_F(DeviceIo, NvmeVerifyOutcomes) {
  struct row {
    int ret, err;
    io_status status;
    int timeout, dev_status;
  };
  // A positive return is the NVMe status: it lands in dev_status with err 0; 0x4281 classifies
  // like 0x0281, and EINTR counts as a timeout.
  const row rows[] = {
      {0, 0, k_io_ok, 0, 0},
      {0x0281, 0, k_io_medium, 0, 0x0281},      // unrecovered read error
      {0x4281, 0, k_io_medium, 0, 0x4281},      // with Do Not Retry
      {0x0002, 0, k_io_unsupported, 0, 0x0002},
      {0x0004, 0, k_io_other, 0, 0x0004},
      {-1, ENODEV, k_io_gone, 0, 0},
      {-1, ENXIO, k_io_gone, 0, 0},
      {-1, EINTR, k_io_other, 1, 0},
      {-1, ETIMEDOUT, k_io_other, 1, 0},
      {-1, EIO, k_io_other, 0, 0},
  };
  for (const auto& w : rows) {
    kernel.ret = w.ret;
    kernel.err = w.err;
    io_result r;
    probe_nvme_verify(3, 1, 0, 8, 30000, &r);
    EXPECT_EQ(r.status, w.status) << w.ret << " " << w.err;
    EXPECT_EQ(r.timeout, w.timeout) << w.ret << " " << w.err;
    EXPECT_EQ(r.dev_status, w.dev_status);
    EXPECT_EQ(r.err, w.ret < 0 ? w.err : 0);
    EXPECT_EQ(r.sense.valid, 0);
    // The NVMe path zeroes the sense fields, so asc reads 0 here rather than the -1 the SCSI
    // parser uses.
    EXPECT_EQ(r.sense.asc, 0);
  }
}

TEST(NvmeStatusClassify, Table) {
  struct row {
    int status;
    io_status want;
  };
  // Statuses 0x280-0x286 are medium errors; 0x001 and 0x002 are unsupported; 0x4002 classifies
  // like 0x002.
  const row rows[] = {
      {0x000, k_io_ok},     {0x001, k_io_unsupported}, {0x002, k_io_unsupported}, {0x004, k_io_other},
      {0x080, k_io_other},  {0x280, k_io_medium},      {0x281, k_io_medium},      {0x286, k_io_medium},
      {0x100, k_io_other},  {0x101, k_io_other},       {0x302, k_io_other},       {0x702, k_io_other},
      {0x4002, k_io_unsupported},
  };
  for (const auto& r : rows) EXPECT_EQ(probe_nvme_status_classify(r.status), r.want) << std::hex << r.status;
}

TEST_F(DeviceIo, AdminCommandsAndTheirAnswers) {
  std::vector<uint8_t> buf(4096, 0xEE);
  // The fake copies byte 520 = 0x80 into buf through addr, which then makes
  // probe_nvme_verify_supported report 1.
  kernel.data.assign(4096, 0);
  kernel.data[520] = 0x80;
  EXPECT_EQ(probe_nvme_identify_ctrl(3, buf.data()), 0);
  EXPECT_EQ(kernel.requests.back(), k_nvme_ioctl_admin_cmd);
  EXPECT_EQ(kernel.last_nvme.opcode, 0x06);
  EXPECT_EQ(kernel.last_nvme.nsid, 0u);
  EXPECT_EQ(kernel.last_nvme.cdw10, 1u);
  EXPECT_EQ(kernel.last_nvme.data_len, 4096u);
  // addr carries the caller's buffer as an integer so the kernel can fill it.
  EXPECT_EQ(kernel.last_nvme.addr, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf.data())));
  EXPECT_EQ(kernel.last_nvme.timeout_ms, 10000u);
  EXPECT_EQ(probe_nvme_verify_supported(buf.data(), buf.size()), 1);

  std::vector<uint8_t> log(512, 0xEE);
  kernel.data.assign(512, 0);
  EXPECT_EQ(probe_nvme_smart_log(3, log.data()), 0);
  EXPECT_EQ(kernel.last_nvme.opcode, 0x02);
  // nsid all ones with cdw10 from probe_nvme_getlog_cdw10(2, 512), a 512-byte page.
  EXPECT_EQ(kernel.last_nvme.nsid, 0xFFFFFFFFu);
  EXPECT_EQ(kernel.last_nvme.cdw10, 0x007F0002u);
  EXPECT_EQ(kernel.last_nvme.data_len, 512u);
  EXPECT_EQ(kernel.last_nvme.timeout_ms, 5000u);
  EXPECT_EQ(log[0], 0);

  // A positive NVMe status or a failed call is a failure; the buffer is zeroed.
  kernel.data.clear();
  // A positive NVMe status counts as failure; buf[100] reads 0 although the fake copied nothing,
  // showing the buffer is zeroed on failure.
  kernel.ret = 0x0002;
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(probe_nvme_identify_ctrl(3, buf.data()), -1);
  EXPECT_EQ(buf[100], 0);
  kernel.ret = -1;
  kernel.err = ENOTTY;
  EXPECT_EQ(probe_nvme_smart_log(3, log.data()), -1);
}

TEST_F(DeviceIo, NamespaceId) {
  // A positive return is the namespace id; 0 and a failed call both give -1.
  kernel.ret = 1;
  EXPECT_EQ(probe_nvme_nsid(3), 1);
  EXPECT_EQ(kernel.requests.back(), k_nvme_ioctl_id);
  kernel.ret = 0;
  EXPECT_EQ(probe_nvme_nsid(3), -1);
  kernel.ret = -1;
  kernel.err = ENOTTY;
  EXPECT_EQ(probe_nvme_nsid(3), -1);
}

TEST(NvmeIdentify, VerifyBitAndTemperatures) {
  std::vector<uint8_t> id(4096, 0);
  // The top bit of byte 520 is the one tested; 0x7F, every other bit set, still reads as
  // unsupported.
  id[520] = 0x80;
  EXPECT_EQ(probe_nvme_verify_supported(id.data(), id.size()), 1);
  // 521 bytes hold index 520 yet are refused, so a longer buffer is required.
  EXPECT_EQ(probe_nvme_verify_supported(id.data(), 521), 0);
  EXPECT_EQ(probe_nvme_verify_supported(nullptr, 4096), 0);
  id[520] = 0x7F;
  EXPECT_EQ(probe_nvme_verify_supported(id.data(), id.size()), 0);

  struct row {
    uint16_t wctemp_k, cctemp_k;
    int wctemp_c, cctemp_c;
  };
  // Kelvin minus 273: 357 gives 84 and 399 gives 126; 400 and above, 65535 and 0 all read 0.
  const row rows[] = {{357, 358, 84, 85}, {273, 400, 0, 0}, {274, 399, 1, 126}, {0, 0, 0, 0}, {65535, 343, 0, 70}};
  for (const auto& r : rows) {
    // Two 16-bit little-endian fields at bytes 266-267 and 268-269.
    id[266] = r.wctemp_k & 0xFF;
    id[267] = r.wctemp_k >> 8;
    id[268] = r.cctemp_k & 0xFF;
    id[269] = r.cctemp_k >> 8;
    int w = -1, c = -1;
    probe_nvme_id_ctrl_temps(id.data(), id.size(), &w, &c);
    EXPECT_EQ(w, r.wctemp_c) << r.wctemp_k;
    EXPECT_EQ(c, r.cctemp_c) << r.cctemp_k;
  }
  int w = -1, c = -1;
  // With 269 bytes the second field is cut, and both outputs read 0.
  probe_nvme_id_ctrl_temps(id.data(), 269, &w, &c);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(c, 0);
  probe_nvme_id_ctrl_temps(nullptr, 4096, &w, &c);
  EXPECT_EQ(w, 0);
}

TEST(NvmeHealthLog, DecodeTemperaturesAndThermalCounters) {
  std::vector<uint8_t> page(512, 0);
  // Critical warning in byte 0, temperature in bytes 1-2 little-endian, and four 32-bit
  // little-endian counters from byte 216 to 231.
  page[0] = 0x02;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) page[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(216, 7);
  put32(220, 0x01020304);
  put32(224, 3600);
  put32(228, 12);
  struct row {
    uint16_t kelvin;
    int ok, temp_c;
  };
  // 233 to 400 K (-40 to 127 °C) decode; outside that the result is 0 and temp 0, but the other
  // fields are still filled in.
  const row rows[] = {{318, 1, 45}, {233, 1, -40}, {400, 1, 127}, {232, 0, 0}, {401, 0, 0}, {0, 0, 0}};
  for (const auto& r : rows) {
    page[1] = r.kelvin & 0xFF;
    page[2] = r.kelvin >> 8;
    nvme_health_sample s;
    std::memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(probe_nvme_smart_log_decode(page.data(), page.size(), &s), r.ok) << r.kelvin;
    EXPECT_EQ(s.temp_c, r.temp_c) << r.kelvin;
    EXPECT_EQ(s.critical_warning, 2u);
    EXPECT_EQ(s.tmt1_count, 7u);
    EXPECT_EQ(s.tmt2_count, 0x01020304u);
    EXPECT_EQ(s.tmt1_time_s, 3600u);
    EXPECT_EQ(s.tmt2_time_s, 12u);
  }
  nvme_health_sample s;
  std::memset(&s, 0x5A, sizeof s);
  // 231 bytes cannot hold the last counter, so every field is zeroed and 0 returned.
  EXPECT_EQ(probe_nvme_smart_log_decode(page.data(), 231, &s), 0);
  EXPECT_EQ(s.critical_warning, 0u);
  EXPECT_EQ(s.tmt1_count, 0u);
  EXPECT_EQ(probe_nvme_smart_log_decode(nullptr, 512, &s), 0);
  page[1] = 318 & 0xFF;
  page[2] = 318 >> 8;
  EXPECT_EQ(probe_nvme_smart_log_decode(page.data(), 232, &s), 1);  // the shortest page that decodes
}

TEST(NvmeDwords, GetLogAndLbaFields) {
  // The upper 16 bits hold the length in dwords minus one: 512/4-1 = 127 = 0x7F and 4096/4-1 =
  // 1023 = 0x3FF; lengths under 4 leave them 0.
  EXPECT_EQ(probe_nvme_getlog_cdw10(2, 512), 0x007F0002u);
  EXPECT_EQ(probe_nvme_getlog_cdw10(2, 4), 0x00000002u);
  EXPECT_EQ(probe_nvme_getlog_cdw10(2, 3), 2u);
  EXPECT_EQ(probe_nvme_getlog_cdw10(2, 0), 2u);
  EXPECT_EQ(probe_nvme_getlog_cdw10(2, 4096), 0x03FF0002u);

  struct row {
    uint64_t lba;
    uint32_t n, cdw10, cdw11, cdw12;
  };
  // cdw10 and cdw11 are the low and high 32 bits of the LBA; cdw12 is the count minus one in 16
  // bits, with 0 and 1 both giving 0, 0x12345 giving 0x2344.
  const row rows[] = {
      {0, 0, 0, 0, 0},
      {0, 1, 0, 0, 0},
      {0xFFFFFFFFFFFFFFFFULL, 8, 0xFFFFFFFF, 0xFFFFFFFF, 7},
      {0x100000000ULL, 65536, 0, 1, 0xFFFF},
      {5, 65537, 5, 0, 0},  // cut to 16 bits: why the Verify itself refuses such counts
      {5, 0x12345, 5, 0, 0x2344},
  };
  for (const auto& r : rows) {
    uint32_t a = 9, b = 9, c = 9;
    probe_nvme_lba_cdws(r.lba, r.n, &a, &b, &c);
    EXPECT_EQ(a, r.cdw10);
    EXPECT_EQ(b, r.cdw11);
    EXPECT_EQ(c, r.cdw12) << r.n;
  }
}

// --- The records handed to the kernel, as the kernel lays them out on the
// build's architecture (the unit tests also run as a 32-bit ARM build). ---

TEST(KernelRecords, LayoutMatchesTheIoctlNumbers) {
  // The size is encoded in the NVMe request numbers (bits 29:16).
  EXPECT_EQ((k_nvme_ioctl_admin_cmd >> 16) & 0x3FFF, sizeof(nvme_passthru_cmd));
  EXPECT_EQ((k_nvme_ioctl_io_cmd >> 16) & 0x3FFF, sizeof(nvme_passthru_cmd));
  // cdw12 at offset 48 and 8-byte alignment must hold on 32-bit builds too, or the record would
  // not match the size encoded in the request numbers.
  EXPECT_EQ(offsetof(nvme_passthru_cmd, cdw12), 48u);
  EXPECT_EQ(alignof(nvme_passthru_cmd), 8u);
  // sg_io_hdr_t holds pointers, so its size and the sbp offset depend on pointer width: 64 and 24
  // for 4-byte pointers, 88 and 32 for 8-byte.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(sizeof(sg_io_hdr_t), 64u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, sbp), 24u);
  } else {
    EXPECT_EQ(sizeof(sg_io_hdr_t), 88u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, sbp), 32u);
  }
}

// --- The real kernel, on devices that are not SCSI generic or NVMe ---

std::string temp_file(size_t bytes) {
  char path[] = "/tmp/rz-probe-io-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so path names the created file afterward.
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // ftruncate extends the file to the size without writing data.
  const bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  // On failure the file is removed and an empty string returned, which callers check.
  if (!ok) {
    unlink(path);
    return {};
  }
  return path;
}

// A loop device over a temporary file for the life of the test.
class LoopDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Attaching a loop device needs root, so the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    backing_ = temp_file(8 << 20);
    ASSERT_FALSE(backing_.empty());
    unique_fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl.valid()) GTEST_SKIP() << "no /dev/loop-control";
    // LOOP_CTL_GET_FREE returns the number of a free loop device, or a negative value.
    const int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
    if (n < 0) GTEST_SKIP() << "no free loop device";
    const std::string dev = "/dev/loop" + std::to_string(n);
    loop_.reset(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loop_.valid()) GTEST_SKIP() << "cannot open " << dev;
    unique_fd file(open(backing_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // LOOP_SET_FD binds the backing file to the loop device; the file descriptor may close
    // afterwards.
    if (ioctl(loop_.get(), LOOP_SET_FD, file.get()) != 0) GTEST_SKIP() << "cannot attach " << dev;
    // Set only after a successful attach, so TearDown detaches only what SetUp attached.
    attached_ = true;
  }
  void TearDown() override {
    if (attached_) ioctl(loop_.get(), LOOP_CLR_FD, 0);
    loop_.reset();
    if (!backing_.empty()) unlink(backing_.c_str());
  }
  std::string backing_;
  unique_fd loop_;
  bool attached_ = false;
};

// Every call must fail on a descriptor that is neither SCSI generic nor NVMe, and the verify paths
// must report a nonzero errno rather than ok.
void expect_clean_refusals(int fd) {
  EXPECT_EQ(probe_sg_is_v3(fd), 0);
  EXPECT_EQ(probe_nvme_nsid(fd), -1);
  uint8_t id[4096];
  EXPECT_EQ(probe_nvme_identify_ctrl(fd, id), -1);
  uint8_t log[512];
  EXPECT_EQ(probe_nvme_smart_log(fd, log), -1);
  io_result r;
  probe_nvme_verify(fd, 1, 0, 8, 1000, &r);
  EXPECT_NE(r.status, k_io_ok);
  EXPECT_NE(r.err, 0);
  probe_scsi_verify16(fd, 0, 8, 1000, &r);
  EXPECT_NE(r.status, k_io_ok);
  EXPECT_NE(r.err, 0);
}

TEST_F(LoopDevice, IsNotScsiGenericNorNvme) { expect_clean_refusals(loop_.get()); }

TEST(RealKernel, PlainFileAndClosedDescriptorFailCleanly) {
  const std::string path = temp_file(1 << 20);
  ASSERT_FALSE(path.empty());
  {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    expect_clean_refusals(fd.get());
  }
  unlink(path.c_str());
  // A closed descriptor must fail the same way as a plain file.
  expect_clean_refusals(-1);
}

}  // namespace
