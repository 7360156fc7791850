// A disk that exists only behind the I/O layer's ioctl seam: it answers
// SCSI VERIFY(16), NVMe Verify, Identify Controller and the SMART/health log
// the way a drive would, with failures placed at chosen blocks, and records
// every VERIFY it was sent. Plus a fixture that prepares g_probe for it.
#pragma once

#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/util.h"
#include "probe/device_io.h"
#include "probe/map_geometry.h"
#include "probe/probe_state.h"
#include "probe/thermal_guard.h"
#include "core/test_support.h"

namespace rz_fake {

// What a span of bad blocks answers.
enum class fault {
  medium,          // SCSI sense key 3 with the first bad block; NVMe media error
  link,            // SCSI parity error in the transport
  timeout,         // the command times out
  unsupported,     // the drive does not know VERIFY
  unit_attention,  // a unit attention, every time
  gone,            // the device node has vanished (ENODEV)
  stop_eintr,      // a stop request interrupts the command (sets the stop flag, EINTR)
  einval,          // the kernel rejects the request itself
};

struct bad_span {
  uint64_t first, last;  // blocks [first, last)
  fault kind;
  int times = -1;        // how many more commands fail; -1 every one
};

struct verify_cmd {
  uint64_t lba;
  uint32_t count;
};

struct disk {
  bool nvme = false;
  uint32_t nsid = 1;
  int sg_version = 30527;
  bool nvme_verify_bit = true;  // ONCS Verify in Identify Controller
  int temp_kelvin = 313;        // SMART/health composite temperature
  bool smart_log_fails = false;
  int unit_attentions = 0;      // the next commands answer a unit attention
  std::vector<bad_span> bad;
  std::vector<verify_cmd> verifies;
  int smart_log_reads = 0;
  std::function<void(const verify_cmd&)> on_verify;  // runs before the answer
};

inline disk* g_disk = nullptr;

inline void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Descriptor-format sense with a key, an ASC and (when info_valid) the
// information descriptor holding lba.
inline std::vector<uint8_t> sense_desc(int key, int asc, bool info_valid, uint64_t lba) {
  std::vector<uint8_t> s(info_valid ? 20 : 8, 0);
  s[0] = 0x72;
  s[1] = static_cast<uint8_t>(key);
  s[2] = static_cast<uint8_t>(asc);
  s[7] = static_cast<uint8_t>(s.size() - 8);
  if (info_valid) {
    s[8] = 0x00;   // information descriptor
    s[9] = 0x0A;   // its additional length
    s[10] = 0x80;  // VALID
    put_be(&s[12], lba, 8);
  }
  return s;
}

// The first span the command touches that still fails, or null.
inline bad_span* hit(disk& k, const verify_cmd& c) {
  const uint64_t end = c.lba + (c.count == 0 ? 1 : c.count);
  for (bad_span& b : k.bad) {
    if (b.times == 0 || b.last <= c.lba || b.first >= end) continue;
    if (b.times > 0) b.times -= 1;
    return &b;
  }
  return nullptr;
}

inline int fail_errno(int e) {
  errno = e;
  return -1;
}

// The faults the kernel reports through errno alike for SCSI and NVMe.
inline int errno_of(fault kind) {
  switch (kind) {
    case fault::gone:
      return ENODEV;
    case fault::stop_eintr:
      probe_stop_flag = 1;
      return EINTR;
    default:
      return EINVAL;
  }
}

inline uint64_t be_lba(const uint8_t* cdb) {
  uint64_t v = 0;
  for (int i = 2; i < 10; ++i) v = v << 8 | cdb[i];
  return v;
}

inline int answer_sg(disk& k, sg_io_hdr_t* h) {
  verify_cmd cmd{be_lba(h->cmdp), 0};
  cmd.count = static_cast<uint32_t>(h->cmdp[10]) << 24 | static_cast<uint32_t>(h->cmdp[11]) << 16 |
              static_cast<uint32_t>(h->cmdp[12]) << 8 | h->cmdp[13];
  k.verifies.push_back(cmd);
  if (k.on_verify) k.on_verify(cmd);
  h->status = 0;
  h->host_status = 0;
  h->driver_status = 0;
  h->sb_len_wr = 0;
  auto set_sense = [&](const std::vector<uint8_t>& s) {
    h->status = 2;
    std::memcpy(h->sbp, s.data(), std::min<size_t>(s.size(), h->mx_sb_len));
    h->sb_len_wr = static_cast<unsigned char>(s.size());
  };
  if (k.unit_attentions > 0) {
    k.unit_attentions -= 1;
    set_sense(sense_desc(6, 0x29, false, 0));
    return 0;
  }
  bad_span* b = hit(k, cmd);
  if (b == nullptr) return 0;
  switch (b->kind) {
    case fault::medium:
      set_sense(sense_desc(3, 0x11, true, std::max(b->first, cmd.lba)));
      return 0;
    case fault::link:
      h->host_status = 6;
      return 0;
    case fault::timeout:
      h->host_status = 3;
      return 0;
    case fault::unsupported:
      set_sense(sense_desc(5, 0x20, false, 0));
      return 0;
    case fault::unit_attention:
      set_sense(sense_desc(6, 0x29, false, 0));
      return 0;
    default:
      return fail_errno(errno_of(b->kind));
  }
}

inline int answer_nvme_io(disk& k, nvme_passthru_cmd* c) {
  const verify_cmd cmd{static_cast<uint64_t>(c->cdw11) << 32 | c->cdw10, (c->cdw12 & 0xFFFF) + 1};
  k.verifies.push_back(cmd);
  if (k.on_verify) k.on_verify(cmd);
  bad_span* b = hit(k, cmd);
  if (b == nullptr) return 0;
  switch (b->kind) {
    case fault::medium:
      return 0x281;  // media and data integrity: unrecovered read error
    case fault::unsupported:
      return 0x001;  // invalid command opcode
    case fault::link:
    case fault::unit_attention:
      return 0x006;  // internal error
    case fault::timeout:
      return fail_errno(ETIMEDOUT);
    default:
      return fail_errno(errno_of(b->kind));
  }
}

inline int answer_nvme_admin(disk& k, nvme_passthru_cmd* c) {
  auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c->addr));
  if (c->opcode == 0x06) {
    if (k.nvme_verify_bit) buf[520] = 0x80;
    return 0;
  }
  if (c->opcode == 0x02) {
    k.smart_log_reads += 1;
    if (k.smart_log_fails) return fail_errno(EIO);
    buf[1] = static_cast<uint8_t>(k.temp_kelvin & 0xFF);
    buf[2] = static_cast<uint8_t>(k.temp_kelvin >> 8);
    return 0;
  }
  return fail_errno(EINVAL);
}

inline int fake_ioctl(int, unsigned long request, void* arg) {
  disk& k = *g_disk;
  if (request == k_sg_get_version_num) {
    *static_cast<int*>(arg) = k.sg_version;
    return 0;
  }
  if (request == k_sg_io) return answer_sg(k, static_cast<sg_io_hdr_t*>(arg));
  if (request == k_nvme_ioctl_id) return k.nvme ? static_cast<int>(k.nsid) : fail_errno(ENOTTY);
  if (request == k_nvme_ioctl_io_cmd) return answer_nvme_io(k, static_cast<nvme_passthru_cmd*>(arg));
  if (request == k_nvme_ioctl_admin_cmd) return answer_nvme_admin(k, static_cast<nvme_passthru_cmd*>(arg));
  return fail_errno(ENOTTY);
}

// Sets probe_stop_flag from a timer signal `ms` after construction, the way
// a SIGTERM would reach a running test; undone on destruction.
class stop_after {
 public:
  explicit stop_after(int ms) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { probe_stop_flag = 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    itimerval it{};
    it.it_value.tv_sec = ms / 1000;
    it.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~stop_after() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  stop_after(const stop_after&) = delete;
  stop_after& operator=(const stop_after&) = delete;

 private:
  struct sigaction old_ {};
};

// A name under /sys/block that exists on this machine (the disk is
// "present"), or "" when there is none.
inline std::string present_dev() {
  std::vector<std::string> names = rz_test::dir_names("/sys/block");
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// g_probe as the command leaves it before the map: buffers allocated,
// descriptors open on /dev/null (the fake disk takes the commands), the
// thermal guard off and never polled, the state file in a private directory.
class probe_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
    g_max_rate = 0;
    g_disk = &fake;
    probe_io_set_ioctl(fake_ioctl);
    ASSERT_TRUE(probe_state_alloc_bad(&g_probe));
    ASSERT_TRUE(probe_state_alloc_io_buf(&g_probe));
    g_probe.sg_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    g_probe.block_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    util_strlcpy(g_probe.dev, sizeof g_probe.dev, present_dev().c_str());
    util_strlcpy(g_probe.dev_path, sizeof g_probe.dev_path, "/dev/sdz");
    util_strlcpy(g_probe.status, sizeof g_probe.status, "running");
    util_strlcpy(g_probe.mode, sizeof g_probe.mode, "quick");
    util_strlcpy(g_probe.json_path, sizeof g_probe.json_path, (dir / "SER.json").c_str());
    g_probe.logical_block_size = 512;
    therm_init(&g_probe.thermal.guard, 0, 1, 2, 0.15);
    g_probe.thermal.poll_ms = 30000;
    g_probe.thermal.next_poll_ms = 1e300;
  }
  void TearDown() override {
    probe_io_set_ioctl(nullptr);
    g_disk = nullptr;
    probe_state_reset(&g_probe);
    probe_stop_flag = 0;
    g_max_rate = 0;
  }

  // False when no block device is listed to stand for a present disk.
  bool have_present_dev() const { return g_probe.dev[0] != '\0'; }

  // A disk of `capacity` bytes with its map geometry and codes.
  void disk_of(uint64_t capacity, const char* mode, const char* method) {
    g_probe.capacity_bytes = capacity;
    util_strlcpy(g_probe.mode, sizeof g_probe.mode, mode);
    util_strlcpy(g_probe.method, sizeof g_probe.method, method);
    ASSERT_TRUE(probe_map_geometry(capacity, &g_probe.cells, &g_probe.cell_bytes));
    ASSERT_TRUE(probe_state_alloc_codes(&g_probe));
  }

  std::string codes() const { return g_probe.codes ? std::string(g_probe.codes.get()) : std::string(); }

  rz_test::temp_dir dir;
  disk fake;
};

}  // namespace rz_fake
