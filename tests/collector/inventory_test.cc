// Disk inventory over a made-up appliance tree (enclosure files and
// /sys/block below a temporary root), and the disks / slot_history rows it
// writes into a temporary database.
#include "collector/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collector/enclosure.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
using rz_test::temp_dir;
using rz_test::write_file;

// An appliance root: /sys/block/<dev> with its attributes, and /etc files.
class ApplianceTree {
 public:
  // The temporary directory stands in for "/" in every *_at call made against this tree.
  const char* root() const { return dir_.path().c_str(); }

  // A disk directory with attributes (relative path -> first line).
  void disk(const std::string& dev, const std::map<std::string, std::string>& attrs = {}) {
    // Creates sys/block/<dev> even with no attributes, so the device exists for lookups. Each
    // attribute is one file holding its value and a newline.
    std::string base = dir_ / ("sys/block/" + dev);
    fs::create_directories(base);
    for (const auto& [attr, value] : attrs) {
      fs::create_directories(fs::path(base + "/" + attr).parent_path());
      write_file(base + "/" + attr, value + "\n");
    }
  }
  // Writes a file under the root, creating any parent directories the path needs.
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    write_file(dir_ / rel, text);
  }

  std::vector<disk_info> scan(int max = INV_MAX_DISKS) const {
    // Keeps at least one element so data() is valid when max is 0.
    std::vector<disk_info> out(static_cast<size_t>(max > 0 ? max : 1));
    int n = inv_scan_at(root(), out.data(), max);
    // A negative count means the scan failed; the vector is emptied, and the raw count stays in
    // last_count.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    last_count = n;
    return out;
  }
  // Mutable so that the const scan can record the count for tests that check failure.
  mutable int last_count = 0;

 private:
  temp_dir dir_;
};

// The index is the enclosure number stamped on every record parsed from the text.
std::vector<disk_info> parse(const std::string& text, int room = 16, int index = 0) {
  std::vector<disk_info> out(static_cast<size_t>(room));
  int n = inv_enclosure_parse(text.data(), text.size(), index, out.data(), room);
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------- scan

TEST(InventoryScan, EnclosureRecordThenSysBlock) {
  // Enclosure records come first, followed by /sys/block disks that no section claimed. The
  // section supplies the bay and its own fields. The serial is trimmed and upper-cased, and the
  // WWN is lower-cased without its 0x prefix.
  ApplianceTree t;
  t.disk("sdc", {{"device/serial", "enc-serial-from-sysfs"}});
  t.disk("sdd", {{"device/serial", " zr5abc "},
                 {"device/model", "ST4000VN008-2DR166"},
                 {"device/wwid", "naa.5000C500A1B2C3D4"},
                 {"device/firmware_rev", "SC60"},
                 {"queue/rotational", "1"},
                 {"size", "7814037168"}});
  t.file("etc/enclosure_0.conf",
         "[Enclosure]\nenc_id = 0\n\n[PhysicalDisk_3]\npd_sys_name = /dev/sdc\nport_id = 3\n"
         "serial_no =  wd-abc \nmodel = WDC WD40EFRX\nvendor = WDC\nrevision = 82.00A82\n"
         "rotation_speed = 5400\ncapacity = 7814037168\nsector_size = 512\nwwn = 0x50014EE2B1C2D3E4\n");

  auto d = t.scan();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_STREQ(d[0].dev, "sdc");
  EXPECT_EQ(d[0].enclosure, 0);
  EXPECT_EQ(d[0].slot, 3);
  EXPECT_STREQ(d[0].serial, "WD-ABC");
  EXPECT_STREQ(d[0].wwn, "50014ee2b1c2d3e4");
  EXPECT_STREQ(d[0].vendor, "WDC");
  EXPECT_STREQ(d[0].bus, "sata");
  EXPECT_EQ(d[0].rpm, 5400);
  // capacity is a count of sectors multiplied by sector_size: 7814037168 × 512.
  EXPECT_EQ(d[0].capacity_bytes, 7814037168LL * 512);
  // -1 means FARM support is not known yet; nothing probes it during a scan.
  EXPECT_EQ(d[0].farm_support, -1);

  EXPECT_STREQ(d[1].dev, "sdd");
  EXPECT_EQ(d[1].enclosure, -1);
  EXPECT_EQ(d[1].slot, -1);
  EXPECT_STREQ(d[1].serial, "ZR5ABC");
  EXPECT_STREQ(d[1].wwn, "5000c500a1b2c3d4");
  EXPECT_STREQ(d[1].firmware, "SC60");
  EXPECT_STREQ(d[1].bus, "sata");
  // A disk with queue/rotational 1 and no speed of its own gets 7200.
  EXPECT_EQ(d[1].rpm, 7200);
  EXPECT_EQ(d[1].is_seagate, 1);
  EXPECT_EQ(d[1].capacity_bytes, 7814037168LL * 512);
  // sysfs gives no vendor here because no device/vendor file was written.
  EXPECT_STREQ(d[1].vendor, "");
}

TEST(InventoryScan, EnclosureFileIndexCountsMissingFiles) {
  // These expectations fix the numbering. etc/enclosure_0 to _2 take indexes 0 to 2 whether or not
  // the files exist. etc/config/enclosure_0.conf comes next with index 3. Because the etc files
  // are read first, sdb is listed before sda.
  ApplianceTree t;
  t.disk("sda");
  t.disk("sdb");
  t.file("etc/config/enclosure_0.conf", "[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\nport_id=1\n");
  t.file("etc/enclosure_2.conf", "[PhysicalDisk_7]\npd_sys_name=/dev/sdb\nserial_no=B\nport_id=7\n");
  auto d = t.scan();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_STREQ(d[0].dev, "sdb");
  EXPECT_EQ(d[0].enclosure, 2);
  EXPECT_STREQ(d[1].dev, "sda");
  EXPECT_EQ(d[1].enclosure, 3);
}

TEST(InventoryScan, DiskDescribedTwiceKeepsItsFirstRecord) {
  // The first record read for a device wins. Later sections naming sda are dropped, whether they
  // sit in another file or in the same file.
  ApplianceTree t;
  t.disk("sda");
  t.file("etc/enclosure_0.conf", "[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\nport_id=1\n");
  t.file("etc/config/enclosure_0.conf",
         "[PhysicalDisk_1]\npd_sys_name=/dev/sda\nserial_no=A\nport_id=1\n"
         "[PhysicalDisk_2]\npd_sys_name=/dev/sda\nserial_no=A\nport_id=2\n");
  auto d = t.scan();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].enclosure, 0);
  EXPECT_EQ(d[0].slot, 1);
}

// Four sections are rejected: one lacks pd_sys_name, one names a device absent from /sys/block,
// one holds a path instead of a plain name, and one is not a PhysicalDisk_ section. sda then comes
// from /sys/block with its sysfs serial and no bay. sdb has no serial anywhere, so it is absent.
TEST(InventoryScan, DroppedEnclosureRecords) {
  ApplianceTree t;
  t.disk("sda", {{"device/serial", "SYSFS-A"}});
  t.disk("sdb");  // no serial in sysfs either
  fs::create_directories(t.root() + std::string("/etc"));
  t.file("etc/enclosure_0.conf",
         // No pd_sys_name.
         "[PhysicalDisk_1]\nport_id = 1\nserial_no = NODEV\n"
         // Device not under /sys/block.
         "[PhysicalDisk_2]\npd_sys_name = /dev/sdz\nserial_no = GONE\n"
         // A path, not a device name.
         "[PhysicalDisk_4]\npd_sys_name = /dev/../../etc\nserial_no = ESCAPE\n"
         // Not a disk section.
         "[Enclosure_Fan]\npd_sys_name = /dev/sdb\nserial_no = FAN\n");
  auto d = t.scan();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_STREQ(d[0].dev, "sda");
  EXPECT_STREQ(d[0].serial, "SYSFS-A");
  EXPECT_EQ(d[0].slot, -1);
}

TEST(InventoryScan, SectionWithoutIdentityKeepsItsBay) {
  // A section without serial_no or wwn takes its identity from sysfs. Fields the section sets,
  // such as model, win over sysfs. Fields it leaves out, such as firmware, size and rotation, come
  // from sysfs.
  ApplianceTree t;
  t.disk("sda", {{"device/serial", " sysfs-a "},
                 {"device/wwid", "naa.5000C500A1B2C3D4"},
                 {"device/model", "ST4000VN008"},
                 {"device/firmware_rev", "SC60"},
                 {"queue/rotational", "1"},
                 {"size", "1000"}});
  t.disk("sdb", {{"device/model", "NoSerial SSD"}});  // nothing to know it by anywhere
  t.disk("sdc", {{"device/serial", "SYSFS-C"}});
  t.file("etc/enclosure_1.conf",
         "[PhysicalDisk_3]\npd_sys_name = /dev/sda\nport_id = 3\nmodel = Enclosure Model\n"
         "[PhysicalDisk_4]\npd_sys_name = /dev/sdb\nport_id = 4\n"
         // A section's own serial is never replaced by sysfs.
         "[PhysicalDisk_5]\npd_sys_name = /dev/sdc\nport_id = 5\nserial_no = ENC-C\n");
  auto d = t.scan();
  ASSERT_EQ(d.size(), 3u);  // /sys/block adds no second record for any of them

  // Identity and what the section leaves out from sysfs; bay and the
  // section's own fields from the section.
  EXPECT_STREQ(d[0].dev, "sda");
  EXPECT_EQ(d[0].enclosure, 1);
  EXPECT_EQ(d[0].slot, 3);
  EXPECT_STREQ(d[0].serial, "SYSFS-A");
  EXPECT_STREQ(d[0].wwn, "5000c500a1b2c3d4");
  EXPECT_STREQ(d[0].model, "Enclosure Model");
  EXPECT_STREQ(d[0].firmware, "SC60");
  // The sysfs size of 1000 sectors is multiplied by 512.
  EXPECT_EQ(d[0].capacity_bytes, 1000 * 512);
  EXPECT_EQ(d[0].rpm, 7200);
  EXPECT_STREQ(d[0].bus, "sata");
  // The Seagate flag follows the model that is kept, here the section's model, not the sysfs model
  // that starts with ST.
  EXPECT_EQ(d[0].is_seagate, 0);

  // sdb is kept with an empty serial and an empty WWN because its section gives it a bay.
  EXPECT_STREQ(d[1].dev, "sdb");
  EXPECT_EQ(d[1].slot, 4);
  EXPECT_STREQ(d[1].serial, "");
  EXPECT_STREQ(d[1].wwn, "");
  EXPECT_STREQ(d[1].model, "NoSerial SSD");

  EXPECT_STREQ(d[2].serial, "ENC-C");

  // The disk without any identity is still listed for picking by device.
  disk_brief b[8];
  ASSERT_EQ(inv_list_brief_at(t.root(), b, 8), 3);
  EXPECT_STREQ(b[1].dev, "sdb");
  EXPECT_STREQ(b[1].serial, "");
  EXPECT_STREQ(b[1].wwid, "");
}

TEST(InventoryScan, SysBlockEntries) {
  // Of these devices only sdq and nvme1n1 are listed. Partitions, md, loop, dm and sr devices,
  // nvme0n2, and sdr (no serial) are all dropped.
  ApplianceTree t;
  for (const char* dev : {"nvme0n1p1", "nvme0n2", "md9", "loop0", "dm-0", "sr0"}) t.disk(dev, {{"device/serial", "X"}});
  t.disk("sdq", {{"device/serial", "Q1"}});
  t.disk("sdr");  // no serial: dropped
  t.disk("nvme1n1", {{"device/serial", "n1"}, {"device/model", "Seagate FireCuda"}});
  auto d = t.scan();
  ASSERT_EQ(d.size(), 2u);
  // The order of /sys/block entries is not fixed, so the records are put in a known order before
  // checking.
  if (std::strcmp(d[0].dev, "sdq") != 0) std::swap(d[0], d[1]);
  EXPECT_STREQ(d[0].dev, "sdq");
  EXPECT_STREQ(d[1].dev, "nvme1n1");
  EXPECT_STREQ(d[1].bus, "nvme");
  // The sysfs serial "n1" is upper-cased, and a model containing Seagate sets the flag.
  EXPECT_STREQ(d[1].serial, "N1");
  EXPECT_EQ(d[1].is_seagate, 1);
}

TEST(InventoryScan, CapacityFromSysfsNeverWraps) {
  ApplianceTree t;
  // 2^55 sectors × 512 is 2^64, which overflows int64, so the capacity becomes 0 instead of
  // wrapping. A negative size also gives 0.
  t.disk("sda", {{"device/serial", "A"}, {"size", "36028797018963968"}});  // 2^55 sectors
  t.disk("sdb", {{"device/serial", "B"}, {"size", "-8"}});
  // (2^63−1)/512 rounded down is the largest sector count whose product with 512 still fits in
  // int64.
  t.disk("sdc", {{"device/serial", "C"}, {"size", "18014398509481983"}});  // (2^63-1)/512
  auto d = t.scan();
  ASSERT_EQ(d.size(), 3u);
  for (const auto& r : d) {
    int64_t want = std::strcmp(r.dev, "sdc") == 0 ? 18014398509481983LL * 512 : 0;
    EXPECT_EQ(r.capacity_bytes, want) << r.dev;
  }
}

// Limit 2: the two slots are used up by enclosure_0 in section order, before enclosure_1 or
// /sys/block are reached. A limit of 0 yields no records.
TEST(InventoryScan, MaxLimitsEveryStage) {
  ApplianceTree t;
  t.disk("sda");
  t.disk("sdb");
  t.disk("sdc");
  t.disk("sdd", {{"device/serial", "D"}});
  t.file("etc/enclosure_0.conf",
         "[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\n[PhysicalDisk_2]\npd_sys_name=sdb\nserial_no=B\n"
         "[PhysicalDisk_3]\npd_sys_name=sdc\nserial_no=C\n");
  t.file("etc/enclosure_1.conf", "[PhysicalDisk_1]\npd_sys_name=sdd\nserial_no=D\n");
  auto d = t.scan(2);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_STREQ(d[0].dev, "sda");
  EXPECT_STREQ(d[1].dev, "sdb");
  EXPECT_EQ(t.scan(0).size(), 0u);
  EXPECT_EQ(t.last_count, 0);
}

// A missing /sys/block gives -1 even though an enclosure file exists. The brief list returns 0 for
// the same tree.
TEST(InventoryScan, NoSysBlockIsAFailureNotAnEmptyMachine) {
  ApplianceTree t;
  t.file("etc/enclosure_0.conf", "[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\n");
  t.scan();
  EXPECT_EQ(t.last_count, -1);
  disk_brief b[4];
  EXPECT_EQ(inv_list_brief_at(t.root(), b, 4), 0);
}

// Only the first line is read, and it is trimmed on both sides. A missing file leaves an empty
// string.
TEST(InventoryScan, SysfsRead) {
  ApplianceTree t;
  t.disk("sda", {{"device/model", "  Samsung SSD 860  "}});
  t.file("sys/block/sda/device/vendor", "ATA     \nsecond line\n");
  char buf[80];
  inv_sysfs_read_at(t.root(), "sda", "device/model", buf, sizeof buf);
  EXPECT_STREQ(buf, "Samsung SSD 860");
  inv_sysfs_read_at(t.root(), "sda", "device/vendor", buf, sizeof buf);
  EXPECT_STREQ(buf, "ATA");
  inv_sysfs_read_at(t.root(), "sda", "device/missing", buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  char small[4];
  inv_sysfs_read_at(t.root(), "sda", "device/model", small, sizeof small);
  // A 4-byte buffer holds 3 bytes: "  S" is read and then trimmed to "S".
  EXPECT_STREQ(small, "S");  // "  S" read, then trimmed
}

// sysfs WWIDs are passed through raw, from device/wwid for sd disks and from wwid for NVMe. A disk
// described by an enclosure section gets the section's normalized WWN. Enclosure disks are listed
// first, and their serials are upper-cased.
TEST(InventoryScan, ListBriefWwid) {
  ApplianceTree t;
  t.disk("sda", {{"device/serial", "a1"}, {"device/wwid", "naa.5000C500A1B2C3D4"}});
  t.disk("nvme0n1", {{"device/serial", "n1"}, {"wwid", "eui.0025388b91b1c2d3"}});
  t.disk("sdb", {{"device/serial", "b1"}});
  t.file("etc/enclosure_0.conf", "[PhysicalDisk_2]\npd_sys_name=sdb\nserial_no=b1\nwwn=0x5000CCA2\n");
  disk_brief b[8];
  int n = inv_list_brief_at(t.root(), b, 8);
  ASSERT_EQ(n, 3);
  std::map<std::string, std::string> wwid;
  for (int i = 0; i < n; ++i) wwid[b[i].dev] = b[i].wwid;
  EXPECT_EQ(wwid["sda"], "naa.5000C500A1B2C3D4");
  EXPECT_EQ(wwid["nvme0n1"], "eui.0025388b91b1c2d3");
  EXPECT_EQ(wwid["sdb"], "5000cca2");
  EXPECT_STREQ(b[0].dev, "sdb");
  EXPECT_STREQ(b[0].serial, "B1");
  // The max argument caps how many entries are filled.
  EXPECT_EQ(inv_list_brief_at(t.root(), b, 1), 1);
  EXPECT_EQ(inv_list_brief_at(t.root(), b, 0), 0);
}

// ---------------------------------------------------------------- enclosure text

TEST(EnclosureParse, CapacityAndSectorSizeOrder) {
  // sector_size counts only when it follows the latest capacity line. Case 3 falls back to 512
  // because a later capacity line comes after the sector_size. A zero size is ignored. Any product
  // that overflows int64, or any capacity that is not a number, gives 0. For example,
  // 18014398509481983 fits when multiplied by 512 but not by 4096.
  const char* head = "[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\n";
  struct {
    const char* lines;
    int64_t want;
  } cases[] = {
      {"capacity=1000\nsector_size=4096\n", 1000LL * 4096},
      {"sector_size=4096\ncapacity=1000\n", 1000LL * 512},
      {"capacity=1000\nsector_size=4096\ncapacity=10\n", 10LL * 512},
      {"capacity=1000\nsector_size=0\n", 1000LL * 512},
      {"capacity=36028797018963968\n", 0},                  // 2^55 sectors: would wrap
      {"capacity=99999999999999999999999\n", 0},            // not even a 64-bit number
      {"capacity=-4\n", 0},
      {"capacity=18014398509481983\nsector_size=4096\n", 0},  // fits at 512, not at 4096
      {"capacity=abc\n", 0},
  };
  for (const auto& c : cases) {
    auto d = parse(std::string(head) + c.lines);
    ASSERT_EQ(d.size(), 1u) << c.lines;
    EXPECT_EQ(d[0].capacity_bytes, c.want) << c.lines;
  }
}

// The bus follows the device name for NVMe. Otherwise the table fixes the bus picked for each mix
// of rotation_speed and vendor. Seagate is detected from the vendor in any case, or from a model
// starting with "st". "WDC ST-like" does not start with it, so it is not Seagate.
TEST(EnclosureParse, BusAndSeagate) {
  struct {
    const char* dev;
    const char* fields;
    const char* bus;
    int seagate;
  } cases[] = {
      {"sda", "rotation_speed=0\nvendor=HGST\n", "sas", 0},
      {"sda", "rotation_speed=0\n", "sata", 0},
      {"sda", "rotation_speed=7200\nvendor=SEAGATE\n", "sata", 1},
      {"sda", "vendor=seagate inc\n", "sas", 1},
      {"sda", "model=st4000nm0035\n", "sata", 1},
      {"sda", "model=WDC ST-like\n", "sata", 0},
      {"nvme0n1", "vendor=Samsung\nrotation_speed=0\n", "nvme", 0},
  };
  for (const auto& c : cases) {
    auto d = parse(std::string("[PhysicalDisk_1]\nserial_no=S\npd_sys_name=") + c.dev + "\n" + c.fields);
    ASSERT_EQ(d.size(), 1u) << c.fields;
    EXPECT_STREQ(d[0].bus, c.bus) << c.fields;
    EXPECT_EQ(d[0].is_seagate, c.seagate) << c.fields;
  }
}

TEST(EnclosureParse, KeysAndLines) {
  // Keys are case-sensitive and trimmed; a line without '=' is ignored;
  // a value may contain '='; lines before any section are ignored.
  auto d = parse(
      "pd_sys_name = /dev/sdx\n"
      "  [PhysicalDisk_9] trailing words\r\n"
      "Serial_No = lower\n"
      "serial_no\t=\t ab=cd \r\n"
      "no equals here\n"
      "port_id = 12abc\n"
      "model = \n"
      "pd_sys_name = /dev/sdy\n");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_STREQ(d[0].dev, "sdy");
  EXPECT_STREQ(d[0].serial, "AB=CD");
  EXPECT_EQ(d[0].slot, 12);
  EXPECT_STREQ(d[0].model, "");

  // port_id without a number leaves the bay unknown.
  d = parse("[PhysicalDisk_1]\npd_sys_name=sda\nserial_no=A\nport_id=\n");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].slot, -1);
}

TEST(EnclosureParse, LongLinesAreCutNotSplit) {
  // A line is read in pieces of 511 bytes. The tail of an over-long line
  // starts right at a piece boundary with a key: read as a line of its own it
  // would rename the disk or move it to another bay.
  const std::string head = "model=";
  // head plus filler is exactly 511 bytes, so each tail begins at the second piece and must be
  // discarded.
  const std::string filler(511 - head.size(), 'M');
  for (const char* tail : {"pd_sys_name=sdz", "port_id=7", "serial_no=OTHER"}) {
    auto d = parse("[PhysicalDisk_1]\npd_sys_name=sda\nport_id=3\nserial_no=A\n" + head + filler + tail + "\n");
    ASSERT_EQ(d.size(), 1u) << tail;
    EXPECT_STREQ(d[0].dev, "sda") << tail;
    EXPECT_EQ(d[0].slot, 3) << tail;
    EXPECT_STREQ(d[0].serial, "A") << tail;
    // The model is cut to its field size, and none of the tail ends up in it.
    EXPECT_EQ(std::string(d[0].model), std::string(sizeof d[0].model - 1, 'M')) << tail;
  }
}

TEST(EnclosureParse, IdentityAndRoom) {
  // A section is taken with a WWN alone, or with neither (it still knows the bay).
  auto d = parse("[PhysicalDisk_1]\npd_sys_name=sda\nwwn=naa.5000\n[PhysicalDisk_2]\npd_sys_name=sdb\nport_id=2\n");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_STREQ(d[0].dev, "sda");
  EXPECT_STREQ(d[0].serial, "");
  EXPECT_STREQ(d[1].dev, "sdb");
  EXPECT_EQ(d[1].slot, 2);
  EXPECT_STREQ(d[1].wwn, "");

  std::string three;
  for (const char* dev : {"sda", "sdb", "sdc"}) three += std::string("[PhysicalDisk_x]\nserial_no=S\npd_sys_name=") + dev + "\n";
  // room caps the number of records, and room 0 returns 0. The index argument 2 becomes the
  // enclosure of each record.
  EXPECT_EQ(parse(three, 2).size(), 2u);
  EXPECT_EQ(parse(three, 16, 2)[2].enclosure, 2);
  disk_info one;
  EXPECT_EQ(inv_enclosure_parse(three.data(), three.size(), 0, &one, 0), 0);

  // Embedded NULs end a line like any C reader would.
  static const char nul_text[] = "[PhysicalDisk_1]\npd_sys_name=sda\0junk\nserial_no=A\n";
  std::string nul(nul_text, sizeof nul_text - 1);
  d = parse(nul);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_STREQ(d[0].dev, "sda");
}

// This normalizer lower-cases the text, skips leading spaces, and drops a 0x and then a naa.
// prefix. It keeps only hex digits after that, which is why "t10.ATA foo" becomes "10aaf". A tab
// is not skipped, so in "\t0x50" only the x is dropped, giving "050". Output is limited to 79
// characters.
TEST(EnclosureParse, WwnNormalize) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  0x5000C500A1B2C3D4", "5000c500a1b2c3d4"},
      {"NAA.5000c500a1b2c3d4", "5000c500a1b2c3d4"},
      {"0xnaa.5000C500", "5000c500"},
      {"t10.ATA foo", "10aaf"},
      {"\t0x50", "050"},  // only spaces are skipped before the prefix
      {"", ""},
      {"0x", ""},
  };
  for (const auto& c : cases) {
    char out[80];
    inv_wwn_normalize(c.in, out);
    EXPECT_STREQ(out, c.want) << c.in;
  }
  std::string many(100, 'A');
  char out[80];
  inv_wwn_normalize(many.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(79, 'a'));
}

// ---------------------------------------------------------------- database

class InventoryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the global database path at a fresh file inside the temporary directory before
    // opening it.
    util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str());
    ASSERT_EQ(db_open(1), 0);
  }
  void TearDown() override { db_close(); }

  // Builds a zeroed record on the sata bus. It gets enclosure 0 only when a slot is given, and
  // FARM support is left unknown.
  static disk_info rec(const char* dev, const char* serial, const char* wwn, const char* fw = "FW1", int slot = -1) {
    disk_info d;
    std::memset(&d, 0, sizeof d);
    util_strlcpy(d.dev, sizeof d.dev, dev);
    util_strlcpy(d.serial, sizeof d.serial, serial);
    util_strlcpy(d.wwn, sizeof d.wwn, wwn);
    util_strlcpy(d.firmware, sizeof d.firmware, fw);
    util_strlcpy(d.bus, sizeof d.bus, "sata");
    d.enclosure = slot >= 0 ? 0 : -1;
    d.slot = slot;
    d.farm_support = -1;
    return d;
  }
  static std::string text(const std::string& sql) {
    db_stmt st(sql.c_str());
    EXPECT_TRUE(st.ok()) << sql;
    return st.row() ? st.col_text(0) : "<none>";
  }
  // Returns -1 when the query yields no row, which is distinct from a count of 0.
  static int64_t num(const std::string& sql) {
    db_stmt st(sql.c_str());
    EXPECT_TRUE(st.ok()) << sql;
    return st.row() ? st.col_int64(0) : -1;
  }
  // Event types of a disk, in order, joined by spaces.
  static std::string events(int64_t id) {
    db_stmt st("SELECT type FROM events WHERE disk_id=? ORDER BY event_id");
    st.bind(1, id);
    std::string s;
    while (st.row()) s += (s.empty() ? "" : " ") + std::string(st.col_text(0));
    return s;
  }

  temp_dir dir_;
};

// The first upsert inserts the row, sets disk_id and logs an appear event with {"new":1} under
// poll 7. Seeing the same identity under another device reuses the id and logs nothing.
TEST_F(InventoryDb, AppearOnceThenRefresh) {
  disk_info d = rec("sda", "S1", "5000c500a1b2c3d4");
  d.capacity_bytes = 4000787030016;
  int64_t id = inv_upsert_disk(&d, 7);
  ASSERT_GT(id, 0);
  EXPECT_EQ(d.disk_id, id);
  EXPECT_EQ(d.farm_support, -1);
  EXPECT_STREQ(d.smart_dtype, "");
  EXPECT_EQ(text("SELECT detail FROM events WHERE type='appear'"), "{\"new\":1}");
  EXPECT_EQ(num("SELECT poll_id FROM events"), 7);
  EXPECT_EQ(num("SELECT capacity_bytes FROM disks"), 4000787030016);

  disk_info again = rec("sdb", "S1", "5000c500a1b2c3d4");
  EXPECT_EQ(inv_upsert_disk(&again, 8), id);
  EXPECT_EQ(events(id), "appear");

  // Marked gone by a poll, then seen again: appear without detail.
  db_exec("UPDATE disks SET present=0");
  inv_set_smart_dtype(id, "sat");
  inv_set_farm_support(id, 1);
  // Once a row is marked not present, the next upsert logs an appear event with an empty detail
  // and sets present back to 1. It also loads the stored SMART type and FARM support into the
  // record.
  EXPECT_EQ(inv_upsert_disk(&again, 9), id);
  EXPECT_EQ(events(id), "appear appear");
  EXPECT_EQ(text("SELECT detail FROM events ORDER BY event_id DESC LIMIT 1"), "");
  EXPECT_EQ(num("SELECT present FROM disks"), 1);
  EXPECT_STREQ(again.smart_dtype, "sat");
  EXPECT_EQ(again.farm_support, 1);
}

TEST_F(InventoryDb, FirmwareChange) {
  disk_info d = rec("sda", "S1", "", "SN03");
  int64_t id = inv_upsert_disk(&d, 1);
  inv_set_farm_support(id, 1);
  d = rec("sda", "S1", "", "SN04");
  inv_upsert_disk(&d, 2);
  // A firmware change logs fw_change with from/to JSON. It resets FARM support to -1 in both the
  // row and the record, since it must be probed again.
  EXPECT_EQ(events(id), "appear fw_change");
  EXPECT_EQ(text("SELECT detail FROM events WHERE type='fw_change'"), "{\"from\":\"SN03\",\"to\":\"SN04\"}");
  EXPECT_EQ(num("SELECT farm_support FROM disks"), -1);
  EXPECT_EQ(d.farm_support, -1);
  EXPECT_EQ(text("SELECT firmware FROM disks"), "SN04");

  // An unknown firmware on either side is no change.
  d = rec("sda", "S1", "", "");
  inv_upsert_disk(&d, 3);
  d = rec("sda", "S1", "", "SN05");
  inv_upsert_disk(&d, 4);
  EXPECT_EQ(events(id), "appear fw_change");

  // Firmware text is escaped into the JSON detail.
  d = rec("sda", "S1", "", "A\"B\\C");
  inv_upsert_disk(&d, 5);
  EXPECT_EQ(text("SELECT detail FROM events WHERE type='fw_change' ORDER BY event_id DESC LIMIT 1"),
            "{\"from\":\"SN05\",\"to\":\"A\\\"B\\\\C\"}");
}

TEST_F(InventoryDb, MatchingBySerialAndWwn) {
  disk_info a = rec("sda", "S1", "5000aaaa");
  int64_t id_a = inv_upsert_disk(&a, 1);

  // Same serial, other non-empty WWN: another disk.
  disk_info b = rec("sdb", "S1", "5000bbbb");
  int64_t id_b = inv_upsert_disk(&b, 1);
  EXPECT_NE(id_b, id_a);
  EXPECT_EQ(text("SELECT detail FROM events WHERE disk_id=" + std::to_string(id_b)), "{\"new\":1}");

  // Same serial without a WWN: the first row that fits.
  disk_info c = rec("sdc", "S1", "");
  EXPECT_EQ(inv_find_disk_id(&c), id_a);
  // Same WWN, other serial: the WWN wins.
  disk_info w = rec("sdd", "OTHER", "5000bbbb");
  EXPECT_EQ(inv_find_disk_id(&w), id_b);

  // A row known only by WWN gets its WWN kept and its serial filled in later.
  disk_info wwn_only = rec("sde", "", "5000eeee");
  // A disk with only a WWN still gets a row.
  int64_t id_e = inv_upsert_disk(&wwn_only, 2);
  ASSERT_GT(id_e, 0);
  disk_info full = rec("sde", "S5", "5000ffff");
  full.wwn[0] = '\0';
  // The WWN is set back to 5000eeee so the record matches the WWN-only row. The serial S5 is then
  // filled into that row.
  util_strlcpy(full.wwn, sizeof full.wwn, "5000eeee");
  EXPECT_EQ(inv_upsert_disk(&full, 3), id_e);
  EXPECT_EQ(text("SELECT serial FROM disks WHERE disk_id=" + std::to_string(id_e)), "S5");

  // Neither serial nor WWN: nothing written, ever.
  disk_info none = rec("sdf", "", "");
  // With neither a serial nor a WWN, lookup returns 0 and upsert writes no row, so the count stays
  // at 3.
  EXPECT_EQ(inv_find_disk_id(&none), 0);
  EXPECT_EQ(inv_upsert_disk(&none, 4), 0);
  EXPECT_EQ(inv_upsert_disk(&none, 5), 0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM disks"), 3);
}

TEST_F(InventoryDb, StoredWwnNeverReplaced) {
  disk_info d = rec("sda", "S1", "");
  int64_t id = inv_upsert_disk(&d, 1);
  // An empty WWN is stored as NULL, and a later non-empty WWN fills it in.
  EXPECT_EQ(num("SELECT wwn IS NULL FROM disks"), 1);
  d = rec("sda", "S1", "5000aaaa");
  EXPECT_EQ(inv_upsert_disk(&d, 2), id);
  EXPECT_EQ(text("SELECT wwn FROM disks"), "5000aaaa");
}

TEST_F(InventoryDb, SlotHistory) {
  // Each upsert with a bay different from the newest history row adds a slot_history row and a
  // slot_change event. Repeating the same bay adds neither.
  disk_info d = rec("sda", "S1", "", "FW", 2);
  int64_t id = inv_upsert_disk(&d, 1);
  EXPECT_EQ(num("SELECT COUNT(*) FROM slot_history"), 1);
  EXPECT_EQ(text("SELECT enclosure FROM slot_history"), "0");
  EXPECT_EQ(events(id), "appear");

  // Within the same second: the newest row is still the one just written.
  d.slot = 5;
  inv_upsert_disk(&d, 2);
  inv_upsert_disk(&d, 3);
  EXPECT_EQ(num("SELECT COUNT(*) FROM slot_history"), 2);
  EXPECT_EQ(events(id), "appear slot_change");

  // A change of device name alone counts as a move, and so does a change of enclosure alone.
  util_strlcpy(d.dev, sizeof d.dev, "sdb");
  inv_upsert_disk(&d, 4);
  d.enclosure = 3;
  inv_upsert_disk(&d, 5);
  EXPECT_EQ(num("SELECT COUNT(*) FROM slot_history"), 4);
  EXPECT_EQ(events(id), "appear slot_change slot_change slot_change");
  EXPECT_EQ(text("SELECT enclosure||'/'||slot||'/'||dev_name FROM slot_history ORDER BY id DESC LIMIT 1"), "3/5/sdb");

  // Without a bay the history is left alone.
  d.slot = -1;
  inv_upsert_disk(&d, 6);
  EXPECT_EQ(num("SELECT COUNT(*) FROM slot_history"), 4);
}

TEST_F(InventoryDb, FailedInsertBorrowsNoRowId) {
  // Something else was inserted last on this connection.
  db_exec("INSERT INTO meta(key,value) VALUES('x','y')");
  // The trigger aborts every insert into disks. The row inserted into meta beforehand leaves a
  // last rowid on the connection.
  db_exec("CREATE TRIGGER no_disks BEFORE INSERT ON disks BEGIN SELECT RAISE(ABORT,'full'); END");
  disk_info d = rec("sda", "S1", "");
  // The failed insert returns 0, and disk_id stays 0 instead of taking the meta rowid. No event is
  // written.
  EXPECT_EQ(inv_upsert_disk(&d, 1), 0);
  EXPECT_EQ(d.disk_id, 0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM events"), 0);
}

}  // namespace
