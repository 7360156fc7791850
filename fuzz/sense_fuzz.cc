// libFuzzer target for what the surface test reads back from a disk: SCSI
// sense data (probe_sense_parse), the SG_IO outcome classifier, and the NVMe
// Identify Controller and SMART/health-log decoders, both called directly and
// through the issuing points with a stand-in kernel behind the ioctl seam.
// Input: byte 0 picks the ioctl's fate (bit 7: it fails, low bits: errno),
// bytes 1-3 the SCSI, host and driver status, byte 4 the sense byte count the
// driver claims, bytes 5-6 an NVMe completion status (little-endian); the
// rest is the sense data and the Identify / health-log page.
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "probe/device_io.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kErrnos[] = {EIO, ENXIO, ENODEV, EOPNOTSUPP, ENOTTY, ETIMEDOUT, EINTR, EINVAL};

// What the stand-in kernel answers, and what it was asked.
struct fake_kernel {
  int ret = 0;
  int err = 0;
  uint8_t scsi_status = 0, host = 0, driver = 0, sb_len_wr = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  int calls = 0;
  bool saw_allowed = true;
};

fake_kernel g_k;

int fake_ioctl(int, unsigned long request, void* arg) {
  ++g_k.calls;
  if (request == k_sg_io) {
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    // Only an allowed command may ever get here.
    g_k.saw_allowed = g_k.saw_allowed && probe_cdb_verify16_ok(h->cmdp, h->cmd_len) &&
                      h->dxfer_direction == SG_DXFER_NONE && h->mx_sb_len == k_sg_sense_len;
    std::memcpy(h->sbp, g_k.payload, g_k.payload_len < h->mx_sb_len ? g_k.payload_len : h->mx_sb_len);
    h->status = g_k.scsi_status;
    h->host_status = g_k.host;
    h->driver_status = g_k.driver;
    h->sb_len_wr = g_k.sb_len_wr;
  } else if (request == k_nvme_ioctl_admin_cmd || request == k_nvme_ioctl_io_cmd) {
    auto* c = static_cast<nvme_passthru_cmd*>(arg);
    const bool admin = request == k_nvme_ioctl_admin_cmd;
    g_k.saw_allowed = g_k.saw_allowed && (admin ? probe_nvme_admin_ok(c->opcode, c->cdw10) != 0
                                                : probe_nvme_io_opcode_ok(c->opcode) != 0 && c->addr == 0);
    if (c->addr != 0) {
      size_t n = g_k.payload_len < c->data_len ? g_k.payload_len : c->data_len;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c->addr)), g_k.payload, n);
    }
  }
  if (g_k.ret < 0) errno = g_k.err;
  return g_k.ret;
}

void check_sense(const uint8_t* s, size_t len) {
  sense_info si;
  const int parsed = probe_sense_parse(s, len, &si);
  check(parsed == 0 || parsed == 1);
  check(si.valid == parsed);
  check(si.asc >= -1 && si.asc <= 255 && si.ascq >= -1 && si.ascq <= 255);
  if (!parsed) {
    check(si.key == 0 && si.asc == -1 && si.ascq == -1 && si.info_valid == 0 && si.info == 0);
    return;
  }
  check(si.key >= 0 && si.key <= 15);
  check(si.info_valid == 1 || si.info == 0);
  const uint8_t response = s[0] & 0x7F;
  if (response == 0x70 || response == 0x71) {
    check(si.info <= 0xFFFFFFFFu);
    check(!si.info_valid || (len >= 7 && (s[0] & 0x80)));
  } else {
    check(response == 0x72 || response == 0x73);
    // An information descriptor needs the 8-byte header and 12 bytes of its own.
    check(!si.info_valid || len >= 20);
    // Bytes past the length the header announces are never looked at.
    const size_t announced = len >= 8 ? static_cast<size_t>(s[7]) + 8 : len;
    if (announced < len) {
      sense_info cut;
      check(probe_sense_parse(s, announced, &cut) == 1);
      check(cut.key == si.key && cut.asc == si.asc && cut.ascq == si.ascq && cut.info_valid == si.info_valid &&
            cut.info == si.info);
    }
  }
}

void check_classify(int ret, int err, const uint8_t* sense, size_t sense_len) {
  sense_info si;
  int timeout = -1;
  const io_status st =
      probe_sg_classify(ret, err, g_k.scsi_status, g_k.host, g_k.driver, sense, sense_len, &si, &timeout);
  check(st >= k_io_ok && st <= k_io_gone);
  check(timeout == 0 || timeout == 1);
  check(!timeout || st == k_io_other);
  // The reports are optional and change nothing.
  check(probe_sg_classify(ret, err, g_k.scsi_status, g_k.host, g_k.driver, sense, sense_len, nullptr, nullptr) ==
        st);
  if (ret < 0) check(st == k_io_gone || st == k_io_unsupported || st == k_io_other);
  if (st == k_io_medium) check(si.valid && si.key == 3);
  if (st == k_io_link) check(g_k.host == 6 || (si.valid && si.key == 0xB && si.asc == 0x47));
  if (st == k_io_unit_attention) check(si.valid && si.key == 6);
  const char c = probe_status_char(st);
  check(c == 0 || c == 'B' || c == 'L' || c == 'E');
}

// VERIFY(16) through the issuing point: the result is the classification of
// what the kernel reported, with the sense count held to the buffer.
void check_scsi_issue(const uint8_t* payload, size_t len) {
  g_k.calls = 0;
  io_result r;
  probe_scsi_verify16(3, 0x0123456789ABCDEFull, 8, 30000, &r);
  check(g_k.calls == 1);

  uint8_t sense[k_sg_sense_len] = {};
  std::memcpy(sense, payload, len < sizeof sense ? len : sizeof sense);
  const size_t sense_len = g_k.sb_len_wr < sizeof sense ? g_k.sb_len_wr : sizeof sense;
  sense_info si;
  int timeout = 0;
  const io_status want =
      probe_sg_classify(g_k.ret, g_k.ret < 0 ? g_k.err : 0, g_k.scsi_status, g_k.host, g_k.driver, sense, sense_len,
                        &si, &timeout);
  check(r.status == want && r.timeout == timeout);
  check(r.err == (g_k.ret < 0 ? g_k.err : 0));
  check(r.dev_status == g_k.scsi_status && r.host_status == g_k.host && r.driver_status == g_k.driver);
  check(r.sense.valid == si.valid && r.sense.key == si.key && r.sense.asc == si.asc && r.sense.ascq == si.ascq &&
        r.sense.info_valid == si.info_valid && r.sense.info == si.info);
  check(r.elapsed_ms >= 0);
}

void check_health_page(const uint8_t* page, size_t len) {
  nvme_health_sample h;
  const int ok = probe_nvme_smart_log_decode(page, len, &h);
  check(ok == 0 || ok == 1);
  if (ok) {
    check(h.temp_c >= -40 && h.temp_c <= 127);
  } else {
    check(h.temp_c == 0);
  }
  if (len <= 231) {
    check(h.critical_warning == 0 && h.tmt1_count == 0 && h.tmt2_count == 0 && h.tmt1_time_s == 0 &&
          h.tmt2_time_s == 0);
  } else {
    check(h.critical_warning == page[0]);
  }
}

void check_identify(const uint8_t* id, size_t len) {
  const int v = probe_nvme_verify_supported(id, len);
  check(v == 0 || v == 1);
  check(len > 521 || v == 0);
  int wc = -1;
  int cc = -1;
  probe_nvme_id_ctrl_temps(id, len, &wc, &cc);
  check(wc == 0 || (wc >= 1 && wc <= 126));
  check(cc == 0 || (cc >= 1 && cc <= 126));
}

// The admin commands fill a zeroed buffer with what the device returned and
// succeed only on a zero answer; the decoders then read that buffer.
void check_nvme_admin(const uint8_t* payload, size_t len) {
  std::vector<uint8_t> want;

  std::vector<uint8_t> log(k_nvme_smart_log_len, 0xA5);
  const int lr = probe_nvme_smart_log(3, log.data());
  check(lr == (g_k.ret == 0 ? 0 : -1));
  want.assign(k_nvme_smart_log_len, 0);
  std::memcpy(want.data(), payload, len < want.size() ? len : want.size());
  check(log == want);
  check_health_page(log.data(), log.size());

  std::vector<uint8_t> id(k_nvme_identify_len, 0xA5);
  const int ir = probe_nvme_identify_ctrl(3, id.data());
  check(ir == lr);
  want.assign(k_nvme_identify_len, 0);
  std::memcpy(want.data(), payload, len < want.size() ? len : want.size());
  check(id == want);
  check_identify(id.data(), id.size());
}

void check_nvme_status(int status) {
  const io_status st = probe_nvme_status_classify(status);
  check(st == k_io_ok || st == k_io_medium || st == k_io_other || st == k_io_unsupported);
  check((st == k_io_ok) == (status == 0));

  io_result r;
  probe_nvme_verify(3, 1, 0xFFFFFFFF00000000ull, 65536, 30000, &r);
  if (g_k.ret < 0) {
    check(r.err == g_k.err);
    check(r.status == ((g_k.err == ENXIO || g_k.err == ENODEV) ? k_io_gone : k_io_other));
    check(r.timeout == (g_k.err == EINTR || g_k.err == ETIMEDOUT ? 1 : 0));
  } else {
    check(r.err == 0 && r.timeout == 0 && r.dev_status == g_k.ret);
    check(r.status == probe_nvme_status_classify(g_k.ret));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const bool fails = (data[0] & 0x80) != 0;
  const int err = kErrnos[data[0] & 0x07];
  const int nvme_status = data[5] | (data[6] << 8);
  const uint8_t* payload = data + 7;
  const size_t len = size - 7;

  g_k = fake_kernel{};
  g_k.err = err;
  g_k.scsi_status = data[1];
  g_k.host = data[2];
  g_k.driver = data[3];
  g_k.sb_len_wr = data[4];
  g_k.payload = payload;
  g_k.payload_len = len;

  // Copies of exactly the bytes given, so any read past them is caught.
  std::vector<uint8_t> exact(payload, payload + len);
  const uint8_t* p = exact.empty() ? nullptr : exact.data();
  check_sense(p, len);
  check_classify(fails ? -1 : 0, fails ? err : 0, p, len);
  check_health_page(p, len);
  check_identify(p, len);

  probe_io_set_ioctl(fake_ioctl);
  g_k.ret = fails ? -1 : 0;
  check_scsi_issue(payload, len);
  g_k.ret = fails ? -1 : (nvme_status & 1);  // admin: a zero or an error status
  check_nvme_admin(payload, len);
  g_k.ret = fails ? -1 : nvme_status;
  check_nvme_status(nvme_status);
  check(g_k.saw_allowed);
  probe_io_set_ioctl(nullptr);
  return 0;
}
