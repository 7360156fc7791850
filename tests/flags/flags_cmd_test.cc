/*
 * Tests how flag names are matched to disks in an inventory and how the JSON answer lists parsed
 * flags and the device map together with their disks. brief() builds inventory entries, and
 * conf_parse_flags turns conf text into the conf_flags that flag_answer_json reports.
 */
#include "flags/flags_cmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/sbuf.h"

namespace {

// Zero-initialised; snprintf with "%s" copies each name cut to its field's size and always
// NUL-terminated.
disk_brief brief(const char* dev, const char* serial, const char* wwid) {
  disk_brief d{};
  std::snprintf(d.dev, sizeof d.dev, "%s", dev);
  std::snprintf(d.serial, sizeof d.serial, "%s", serial);
  std::snprintf(d.wwid, sizeof d.wwid, "%s", wwid);
  return d;
}

// Names compare ignoring case and a leading "0x", "naa." or "eui." on either side. sdc's serial is
// the same digits as sdb's wwid, but sdb comes first and matches by wwid. A serial given where a
// WWN is expected still matches, while a one-digit difference or an empty name matches nothing.
TEST(FlagFindDisk, MatchesByWwidThenSerialPerDisk) {
  const disk_brief inv[] = {
      brief("sda", "ZA1", ""),
      brief("sdb", "WD-XYZ", "naa.5000C500A1B2C3D4"),
      brief("sdc", "5000C500A1B2C3D4", ""),
      brief("nvme0n1", "S4EW", "eui.0025385b71b04c1e"),
  };
  const struct {
    const char* wwn;
    const char* dev;
  } cases[] = {
      {"5000c500a1b2c3d4", "sdb"},       // no prefix, other case: normalised compare
      {"0x5000C500A1B2C3D4", "sdb"},
      {"wd-xyz", "sdb"},                 // a serial where the WWN should be
      {"EUI.0025385B71B04C1E", "nvme0n1"},
      {"za1", "sda"},
      {"5000C500A1B2C3D5", nullptr},
      {"", nullptr},                     // empty names never match
  };
  for (const auto& c : cases) {
    const disk_brief* d = flag_find_disk(inv, 4, c.wwn);
    if (c.dev == nullptr) {
      EXPECT_EQ(d, nullptr) << c.wwn;
    } else {
      ASSERT_NE(d, nullptr) << c.wwn;
      EXPECT_STREQ(d->dev, c.dev) << c.wwn;
    }
  }
  // A null inventory with count 0 finds nothing.
  EXPECT_EQ(flag_find_disk(nullptr, 0, "x"), nullptr);
}

// Flags come out in file order with JSON-escaped quotes and backslashes. dev_id comes from the
// matching pd_dev_wwn line, even one that appears later, such as GONE's. Serial and dev come from
// the inventory, or null when no disk matches, and devmap lists each pd_dev_wwn line with its disk
// the same way.
TEST(FlagAnswer, ListsFlagsAndDeviceMapWithTheirDisks) {
  const std::string text =
      "[Storage]\r\n"
      "pd_dev_wwn_5000C500A1B2C3D4 = 3\r\n"
      "pd_err_wwn_5000C500A1B2C3D4 = 1\r\n"
      "pd_err_wwn_WD-XYZ = 2\n"
      "pd_err_wwn_GONE = 1\n"
      "pd_err_wwn_Q\"uo\\te = v\"al\n"
      "pd_dev_wwn_GONE = 9\n";
  auto cf = std::make_unique<conf_flags>();
  conf_parse_flags(text.data(), text.size(), cf.get());
  const disk_brief inv[] = {
      brief("sdb", "WD-XYZ", "naa.5000c500a1b2c3d4"),
  };
  sbuf out;
  ASSERT_EQ(flag_answer_json(&out, "/mnt/HDA_ROOT/.conf", cf.get(), inv, 1), 0);
  EXPECT_STREQ(out.buf,
               "{\"conf\":\"/mnt/HDA_ROOT/.conf\",\"readable\":true,\"flags\":["
               "{\"wwn\":\"5000C500A1B2C3D4\",\"key\":\"pd_err_wwn_5000C500A1B2C3D4\",\"value\":\"1\","
               "\"dev_id\":\"3\",\"serial\":\"WD-XYZ\",\"dev\":\"sdb\"},"
               "{\"wwn\":\"WD-XYZ\",\"key\":\"pd_err_wwn_WD-XYZ\",\"value\":\"2\","
               "\"dev_id\":null,\"serial\":\"WD-XYZ\",\"dev\":\"sdb\"},"
               "{\"wwn\":\"GONE\",\"key\":\"pd_err_wwn_GONE\",\"value\":\"1\","
               "\"dev_id\":\"9\",\"serial\":null,\"dev\":null},"
               "{\"wwn\":\"Q\\\"uo\\\\te\",\"key\":\"pd_err_wwn_Q\\\"uo\\\\te\",\"value\":\"v\\\"al\","
               "\"dev_id\":null,\"serial\":null,\"dev\":null}"
               "],\"devmap\":["
               "{\"wwn\":\"5000C500A1B2C3D4\",\"dev_id\":\"3\",\"serial\":\"WD-XYZ\",\"dev\":\"sdb\"},"
               "{\"wwn\":\"GONE\",\"dev_id\":\"9\",\"serial\":null,\"dev\":null}"
               "]}\n");
}

// A file without flag lines gives empty arrays; a null conf_flags marks the file unreadable with
// the same empty arrays. Both answers end with a newline.
TEST(FlagAnswer, EmptyAndUnreadableFiles) {
  auto cf = std::make_unique<conf_flags>();
  conf_parse_flags("a = 1\n", 6, cf.get());
  sbuf out;
  ASSERT_EQ(flag_answer_json(&out, "/c", cf.get(), nullptr, 0), 0);
  EXPECT_STREQ(out.buf, "{\"conf\":\"/c\",\"readable\":true,\"flags\":[],\"devmap\":[]}\n");
  sbuf bad;
  ASSERT_EQ(flag_answer_json(&bad, "/c", nullptr, nullptr, 0), 0);
  EXPECT_STREQ(bad.buf, "{\"conf\":\"/c\",\"readable\":false,\"flags\":[],\"devmap\":[]}\n");
}

}  // namespace
