/*
 * Checks smart_parse_json against recorded smartctl JSON fixtures and against small inline
 * documents, and also checks the raw48 and phy-counter helpers. Each case passes text through
 * parse, which fills a smart_snap and hands back the return code. The test then compares identity
 * strings, tracked attribute raws, temperature, hours, error-log and self-test fields. One loop
 * walks the eleven fixture rows. The other tests cover edge cases: wrong JSON types, duplicates,
 * caps on table and string length, and which log or temperature source wins.
 */
#include "collector/smart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads the whole fixture from RZ_FIXTURES/smartctl/; an unreadable file gives no text, which the
// fixture loop stops on before parsing.
std::string smart_fixture(const char* name) {
  std::ifstream in(std::string(RZ_FIXTURES) + "/smartctl/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses no error-log baseline (-1) unless one is given; rc, when passed, receives the parser's
// return, 1 for every fixture and 0 for refused input.
smart_snap parse(const std::string& text, int64_t baseline = -1, int* rc = nullptr) {
  smart_snap s;
  int r = smart_parse_json(text.data(), text.size(), baseline, &s);
  if (rc != nullptr) *rc = r;
  return s;
}

// -1 in a tracked column: the attribute is absent.
struct fixture_case {
  const char* file;
  // The exit status as recorded in the file, e.g. 216 for the failing disk and 2 for the NVMe
  // error capture.
  int exit_status;
  const char* dev_type;
  const char* protocol;
  const char* serial;
  const char* model;
  const char* wwn;
  // Order follows smart_tracked_ids, so index 0 is attribute 5 and index 5 is attribute 199.
  int64_t attrs[SMART_TRACKED];  // 5, 187, 188, 197, 198, 199
  int64_t power_on_hours;
  int temp;  // 0: none
  // Expected temp_op_limit_max and temp_drive_trip, 0 where the file gives none.
  int op_limit_max;
  int drive_trip;
  // Also stands for the expected nvme_present, since every row detected as NVMe carries its health
  // log.
  int is_nvme;
  // Number of SATA phy event counters kept, 0 where the file has no such table.
  int phy_count;
};

// Files without usable device data, the NVMe error capture and the FARM-only file, still parse
// with ok set but leave every string empty and every number 0 or absent.
const fixture_case kFixtures[] = {
    {"scrutiny__smart-ata-full.json", 0, "sat", "ATA", "S3YZNB0KB00864E", "Samsung SSD 860 EVO 500GB",
     "5002538e40a22954", {0, 0, -1, -1, -1, 0}, 14551, 36, 70, 0, 0, 16},
    {"scrutiny__smart-fail2.json", 216, "usbjmicron", "ATA", "MSK423Y20S3HBC", "Hitachi HDS721050DLE630",
     "5000cca37fca81a8", {1975, -1, -1, 8, 0, 0}, 65592, 25, 0, 0, 0, 0},
    {"scrutiny__smart-nvme.json", 0, "nvme", "NVMe", "BTNH93710FS91P0B", "INTEL SSDPEKNW010T8", "",
     {-1, -1, -1, -1, -1, -1}, 2401, 36, 0, 0, 1, 0},
    {"scrutiny__smart-scsi2.json", 0, "scsi", "SCSI", "Z4028VRY0000C810BZXB", "SEAGATE ST1200MM0088", "",
     {-1, -1, -1, -1, -1, -1}, 5675, 31, 0, 60, 0, 0},
    {"smart-prom-next__nvme_xall.json", 0, "nvme", "NVMe", "Y9SF71LHFWZL", "KXG6AZNV512G TOSHIBA", "",
     {-1, -1, -1, -1, -1, -1}, 1767, 35, 0, 0, 1, 0},
    {"smart-prom-next__nvme_xall_error.json", 2, "", "", "", "", "", {-1, -1, -1, -1, -1, -1}, 0, 0, 0, 0, 0, 0},
    {"smart-prom-next__sat_xall.json", 0, "sat", "ATA", "OCZ-7ZV7J142X5Z2VPBY", "OCZ-VERTEX2", "5e83a97fcd61f249",
     {0, 0, -1, -1, -1, -1}, 1335, 30, 0, 0, 0, 2},
    {"smartctl_exporter__HITACHI_H109060SESUN600G_9.json", 0, "scsi", "SCSI", "REDACTED", "HITACHI H109060SESUN600G",
     "", {-1, -1, -1, -1, -1, -1}, 982, 27, 0, 85, 0, 0},
    {"smartctl_exporter__ST3500418AS_12.json", 0, "sat", "ATA", "REDACTED", "ST3500418AS", "5000c500499602d2",
     {304, 0, 0, 0, 0, 0}, 44668, 33, 0, 0, 0, 0},
    {"starosdev-scrutiny__smart-ata-farm.json", 0, "sat", "ATA", "", "", "", {-1, -1, -1, -1, -1, -1}, 0, 0, 0, 0, 0,
     0},
    {"telegraf__smartctl-testcases_device-nvme-response.json", 0, "nvme", "NVMe", "6D1107091C9583054511",
     "Sabrent Rocket 4.0 1TB", "", {-1, -1, -1, -1, -1, -1}, 8733, 48, 0, 0, 1, 0},
};

// Every fixture must parse, strings must match exactly, presence must follow the -1 convention,
// and a raw is compared only for an attribute that is present.
TEST(SmartParseFixtures, IdentityAttributesTemperaturesAndHours) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::string text = smart_fixture(c.file);
    ASSERT_FALSE(text.empty());
    int rc = 0;
    smart_snap s = parse(text, -1, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(s.ok, 1);
    EXPECT_EQ(s.exit_status, c.exit_status);
    EXPECT_STREQ(s.dev_type, c.dev_type);
    EXPECT_STREQ(s.dev_protocol, c.protocol);
    EXPECT_STREQ(s.serial, c.serial);
    EXPECT_STREQ(s.model, c.model);
    EXPECT_STREQ(s.wwn, c.wwn);
    for (int i = 0; i < SMART_TRACKED; ++i) {
      EXPECT_EQ(s.attr_present[i], c.attrs[i] >= 0 ? 1 : 0) << "attribute " << smart_tracked_ids[i];
      if (c.attrs[i] >= 0) {
        EXPECT_EQ(s.attr_raw[i], c.attrs[i]) << "attribute " << smart_tracked_ids[i];
      }
    }
    EXPECT_EQ(s.power_on_hours, c.power_on_hours);
    // A temp of 0 in the row means no reading, so temp_present is expected only for non-zero rows.
    EXPECT_EQ(s.temp_present, c.temp != 0 ? 1 : 0);
    EXPECT_EQ(s.temp_c, c.temp);
    EXPECT_EQ(s.temp_op_limit_max, c.op_limit_max);
    EXPECT_EQ(s.temp_drive_trip, c.drive_trip);
    EXPECT_EQ(s.is_nvme, c.is_nvme);
    EXPECT_EQ(s.nvme_present, c.is_nvme);
    EXPECT_EQ(s.phy_count, c.phy_count);
  }
}

TEST(SmartParseFixtures, PhyCountersInTableOrder) {
  smart_snap s = parse(smart_fixture("scrutiny__smart-ata-full.json"));
  ASSERT_EQ(s.phy_count, 16);
  EXPECT_EQ(s.phy_id[0], 1);
  EXPECT_EQ(s.phy_id[15], 19);
  int found = 0;
  EXPECT_EQ(smart_phy_counter_get(&s, 9, &found), 8);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(smart_phy_counter_get(&s, 10, &found), 8);
  // Counter 11 exists here with value 0, so found stays 1: a zero reading is told apart from a
  // missing counter.
  EXPECT_EQ(smart_phy_counter_get(&s, 11, &found), 0);
  EXPECT_EQ(found, 1);

  s = parse(smart_fixture("smart-prom-next__sat_xall.json"));
  EXPECT_EQ(smart_phy_counter_get(&s, 10, &found), 9);
  // This file has no counter 11: the lookup gives 0 and clears found.
  EXPECT_EQ(smart_phy_counter_get(&s, 11, &found), 0);
  EXPECT_EQ(found, 0);
}

TEST(SmartParseFixtures, ErrorLogs) {
  // The failing Hitachi: 56 errors logged, the five kept are IDNF (register
  // 0x10): neither UNC nor ICRC, but they set the highest number seen.
  smart_snap s = parse(smart_fixture("scrutiny__smart-fail2.json"), 54);
  EXPECT_EQ(s.errlog_present, 1);
  EXPECT_EQ(s.errlog_count, 56);
  EXPECT_EQ(s.errlog_max_number, 56);
  EXPECT_EQ(s.errlog_unc, 0);
  EXPECT_EQ(s.errlog_icrc, 0);
  // Baseline 54 is below the highest number 56, yet no new UNC is counted because none of the kept
  // entries is classed UNC.
  EXPECT_EQ(s.errlog_new_unc, 0);

  s = parse(smart_fixture("scrutiny__smart-ata-full.json"));  // extended log, empty
  EXPECT_EQ(s.errlog_present, 1);
  EXPECT_EQ(s.errlog_count, 0);
  s = parse(smart_fixture("smartctl_exporter__ST3500418AS_12.json"));  // summary log, empty
  EXPECT_EQ(s.errlog_present, 1);
  s = parse(smart_fixture("smart-prom-next__sat_xall.json"));  // no error log at all
  EXPECT_EQ(s.errlog_present, 0);
}

TEST(SmartParseFixtures, NewestSelfTestAndNvmeHealth) {
  smart_snap s = parse(smart_fixture("scrutiny__smart-ata-full.json"));
  EXPECT_EQ(s.selftest_present, 1);
  EXPECT_STREQ(s.selftest_type, "Short offline");
  EXPECT_STREQ(s.selftest_status, "Completed without error");
  EXPECT_EQ(s.selftest_passed, 1);
  EXPECT_EQ(s.selftest_hours, 14417);
  // selftest_lba_valid stays 0 for this passing entry.
  EXPECT_EQ(s.selftest_lba_valid, 0);

  // The failing disk's newest test passed; its read failures are older.
  s = parse(smart_fixture("scrutiny__smart-fail2.json"));
  EXPECT_EQ(s.selftest_present, 1);
  EXPECT_EQ(s.selftest_passed, 1);
  EXPECT_EQ(s.selftest_hours, 42);

  s = parse(smart_fixture("smart-prom-next__sat_xall.json"));
  EXPECT_STREQ(s.selftest_status, "Self-test routine in progress");
  // An in-progress entry still counts as the newest one, and its raw status value is kept as
  // given.
  EXPECT_EQ(s.selftest_value, 249);
  EXPECT_EQ(s.selftest_hours, 1);

  // 7.4 NVMe: a self-test log without entries, error-log entries without media errors.
  s = parse(smart_fixture("telegraf__smartctl-testcases_device-nvme-response.json"));
  EXPECT_EQ(s.selftest_present, 0);
  // With no entry the pass flag stays at its -1 default rather than 0.
  EXPECT_EQ(s.selftest_passed, -1);
  EXPECT_EQ(s.nvme_err_log_entries, 4871);
  EXPECT_EQ(s.nvme_media_errors, 0);
  EXPECT_EQ(s.nvme_critical_warning, 0);
  // NVMe error-log entries feed nvme_err_log_entries and never the ATA errlog fields.
  EXPECT_EQ(s.errlog_present, 0);

  // Neither file carries any of the three logs, so all presence flags stay 0.
  for (const char* f : {"smart-prom-next__nvme_xall_error.json", "starosdev-scrutiny__smart-ata-farm.json"}) {
    s = parse(smart_fixture(f));
    EXPECT_EQ(s.selftest_present, 0) << f;
    EXPECT_EQ(s.errlog_present, 0) << f;
    EXPECT_EQ(s.nvme_present, 0) << f;
  }
}

TEST(SmartParse, RejectsWhatIsNotAnObject) {
  // The 0x5A fill shows the snapshot is reset even on failure; the last text starts well but lacks
  // its closing brace.
  const char* bad[] = {"[1,2]", "", "{\"a\":", "42", "{\"smartctl\":{\"exit_status\":2}"};
  for (const char* t : bad) {
    smart_snap s;
    std::memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(smart_parse_json(t, std::strlen(t), -1, &s), 0) << t;
    EXPECT_EQ(s.ok, 0) << t;
    EXPECT_EQ(s.selftest_passed, -1) << t;
    EXPECT_EQ(s.exit_status, 0) << t;
    EXPECT_STREQ(s.serial, "") << t;
  }
  smart_snap s;
  // A null text pointer is refused whatever length comes with it.
  EXPECT_EQ(smart_parse_json(nullptr, 10, -1, &s), 0);
}

TEST(SmartParse, WwnNeedsAllThreeParts) {
  smart_snap s = parse(R"({"wwn":{"naa":5,"oui":3152,"id":11227819452}})");
  // naa 5, oui 3152 (0xc50) and id 11227819452 (0x29d3aedbc) give one, six and nine hex digits: 5,
  // 000c50, 29d3aedbc.
  EXPECT_STREQ(s.wwn, "5000c5029d3aedbc");
  // Without an id no wwn is written at all.
  s = parse(R"({"wwn":{"naa":5,"oui":3152}})");
  EXPECT_STREQ(s.wwn, "");
  // A naa given as a string counts as missing.
  s = parse(R"({"wwn":{"naa":"5","oui":3152,"id":1}})");
  EXPECT_STREQ(s.wwn, "");
  // Oversized parts are masked to their fields: always 16 digits.
  s = parse(R"({"wwn":{"naa":255,"oui":-1,"id":-1}})");
  EXPECT_STREQ(s.wwn, "ffffffffffffffff");
  EXPECT_EQ(std::strlen(s.wwn), 16u);
}

TEST(SmartParse, TemperatureSources) {
  struct temp_case {
    const char* json;
    int present;
    int temp;
  };
  // Attribute 194 is taken over 190 in either table order, and only its low byte counts. A low
  // byte of 0 (raw 256) or a reading of 128 gives no temperature. A numeric temperature.current
  // replaces the attributes, but 0, 128 or a string there gives none.
  const temp_case cases[] = {
      // 194's low byte 30 with higher bytes set; 190 low byte 35.
      {R"({"ata_smart_attributes":{"table":[{"id":190,"raw":{"value":35}},{"id":194,"raw":{"value":4294967326}}]}})",
       1, 30},
      {R"({"ata_smart_attributes":{"table":[{"id":194,"raw":{"value":4294967326}},{"id":190,"raw":{"value":35}}]}})",
       1, 30},
      {R"({"ata_smart_attributes":{"table":[{"id":190,"raw":{"value":35}}]}})", 1, 35},
      {R"({"ata_smart_attributes":{"table":[{"id":194,"raw":{"value":256}}]}})", 0, 0},
      {R"({"ata_smart_attributes":{"table":[{"id":194,"raw":{"value":128}}]}})", 0, 0},
      {R"({"ata_smart_attributes":{"table":[{"id":194,"raw":{"value":30}}]},"temperature":{"current":41}})", 1, 41},
      {R"({"temperature":{"current":0}})", 0, 0},
      {R"({"temperature":{"current":128}})", 0, 0},
      {R"({"temperature":{"current":"40"}})", 0, 0},
  };
  for (const auto& c : cases) {
    smart_snap s = parse(c.json);
    EXPECT_EQ(s.temp_present, c.present) << c.json;
    EXPECT_EQ(s.temp_c, c.temp) << c.json;
  }
  // Limits outside range, 200 above and -5 below, are stored as 0 rather than kept.
  smart_snap s = parse(R"({"temperature":{"op_limit_max":200,"drive_trip":-5}})");
  EXPECT_EQ(s.temp_op_limit_max, 0);
  EXPECT_EQ(s.temp_drive_trip, 0);
}

TEST(SmartParse, AttributeTableWithOddTypes) {
  // Ids must be numbers and raws numbers or booleans: the string id, the string raw for 197, 198
  // without raw and the entries 7, null and [1] are skipped. 199's 3.9 becomes 3 and 187's true
  // becomes 1.
  smart_snap s = parse(
      R"({"ata_smart_attributes":{"table":[{"id":"5","raw":{"value":7}},{"id":197,"raw":{"value":"9"}},)"
      R"({"id":198},7,null,[1],{"id":199,"raw":{"value":3.9}},{"id":187,"raw":{"value":true}}]}})");
  EXPECT_EQ(s.ok, 1);
  // Index 0 is attribute 5, 1 is 187, 3 is 197, 4 is 198 and 5 is 199.
  EXPECT_EQ(s.attr_present[0], 0);
  EXPECT_EQ(s.attr_present[3], 0);
  EXPECT_EQ(s.attr_present[4], 0);
  EXPECT_EQ(s.attr_present[5], 1);
  EXPECT_EQ(s.attr_raw[5], 3);
  EXPECT_EQ(s.attr_present[1], 1);
  EXPECT_EQ(s.attr_raw[1], 1);

  // A table given as an object or a number is ignored without failing the whole parse.
  s = parse(R"({"ata_smart_attributes":{"table":{"id":5}},"sata_phy_event_counters":{"table":7}})");
  EXPECT_EQ(s.ok, 1);
  EXPECT_EQ(s.attr_present[0], 0);
  EXPECT_EQ(s.phy_count, 0);
}

TEST(SmartParse, PhyTableKeepsTheFirst48) {
  // Sixty entries with ids 1..60 and values 0, 10, ..., 590.
  std::string t = R"({"sata_phy_event_counters":{"table":[)";
  for (int i = 0; i < 60; ++i) t += (i ? "," : "") + ("{\"id\":" + std::to_string(i + 1) + ",\"value\":" +
                                                      std::to_string(i * 10) + "}");
  t += "]}}";
  smart_snap s = parse(t);
  // Only SMART_PHY_MAX entries are kept, in order; the last kept is id 48 with value 47*10 = 470.
  ASSERT_EQ(s.phy_count, SMART_PHY_MAX);
  EXPECT_EQ(s.phy_id[47], 48);
  EXPECT_EQ(s.phy_value[47], 470);

  // A counter held twice: the first wins.
  s = parse(R"({"sata_phy_event_counters":{"table":[{"id":11,"value":4},{"id":11,"value":9},{"id":1}]}})");
  EXPECT_EQ(s.phy_count, 2);
  int found = -1;
  EXPECT_EQ(smart_phy_counter_get(&s, 11, &found), 4);
  EXPECT_EQ(found, 1);
  // found may be passed as null; id 1 carries no value and reads as 0.
  EXPECT_EQ(smart_phy_counter_get(&s, 1, nullptr), 0);
}

TEST(SmartParse, ErrorLogClassification) {
  // Each entry lands in at most one class: 0xC0 and the "UNC, ICRC" text count only as UNC, while
  // 0x04 and plain ABRT count as neither.
  smart_snap s = parse(R"({"ata_smart_error_log":{"summary":{"count":9,"table":[
      {"error_number":9,"completion_registers":{"error":81}},
      {"error_number":8,"completion_registers":{"error":132}},
      {"error_number":7,"completion_registers":{"error":192}},
      {"error_number":20,"error_description":"Error: ABRT"},
      {"error_number":30,"error_description":""},
      {"error_number":31},
      {"error_number":6,"error_description":"Error: ICRC, ABRT at LBA"},
      {"error_number":5,"error_description":"Error: UNC, ICRC at LBA"},
      {"error_number":4,"completion_registers":{"error":4}}]}}})");
  EXPECT_EQ(s.errlog_present, 1);
  EXPECT_EQ(s.errlog_count, 9);
  EXPECT_EQ(s.errlog_unc, 3);   // 0x51, 0xC0, "UNC"
  EXPECT_EQ(s.errlog_icrc, 2);  // 0x84, "ICRC"
  // Entries 30 and 31, with an empty or missing description and no registers, do not raise the
  // maximum; the ABRT entry's 20 does.
  EXPECT_EQ(s.errlog_max_number, 20);
  // With the default baseline of -1 no entry counts as new.
  EXPECT_EQ(s.errlog_new_unc, 0);
  EXPECT_EQ(s.errlog_new_icrc, 0);

  // Extended wins over summary; entries above the baseline are new.
  const char* both = R"({"ata_smart_error_log":{"extended":{"count":13,"table":[
      {"error_number":13,"completion_registers":{"error":64}},
      {"error_number":12,"completion_registers":{"error":64}}]},
      "summary":{"count":99,"table":[{"error_number":99,"completion_registers":{"error":128}}]}}})";
  // With baseline 12 only entry 13 lies above it, so one of the two UNC entries is new; the
  // summary's count 99 is not used.
  s = parse(both, 12);
  EXPECT_EQ(s.errlog_count, 13);
  EXPECT_EQ(s.errlog_unc, 2);
  EXPECT_EQ(s.errlog_new_unc, 1);
  EXPECT_EQ(s.errlog_icrc, 0);
  // Without a baseline even entry 13 is not new.
  s = parse(both, -1);
  EXPECT_EQ(s.errlog_new_unc, 0);
}

TEST(SmartParse, SelfTestLogs) {
  // An extended log that exists but holds nothing hides the standard one.
  smart_snap s = parse(R"({"ata_smart_self_test_log":{"extended":{"table":[]},
      "standard":{"table":[{"type":{"string":"Short offline"},"status":{"passed":false}}]}}})");
  EXPECT_EQ(s.selftest_present, 0);
  EXPECT_EQ(s.selftest_passed, -1);

  // The first entry is the newest: its read failure sets passed 0, value 121 and the LBA, and the
  // passing entry after it is not used.
  s = parse(R"({"ata_smart_self_test_log":{"standard":{"table":[{"type":{"string":"Extended offline"},
      "status":{"value":121,"string":"Completed: read failure","passed":false},"lifetime_hours":4,"lba":104870168},
      {"status":{"passed":true}}]}}})");
  EXPECT_EQ(s.selftest_present, 1);
  EXPECT_EQ(s.selftest_passed, 0);
  EXPECT_EQ(s.selftest_value, 121);
  EXPECT_STREQ(s.selftest_status, "Completed: read failure");
  EXPECT_EQ(s.selftest_lba_valid, 1);
  EXPECT_EQ(s.selftest_lba, 104870168);
  EXPECT_EQ(s.selftest_hours, 4);

  struct nvme_case {
    int result;
    int passed;
  };
  // NVMe result 0 passes, 5 and 7 fail, and 15 leaves passed at -1; hours come from
  // power_on_hours.
  for (auto c : {nvme_case{0, 1}, nvme_case{5, 0}, nvme_case{7, 0}, nvme_case{15, -1}}) {
    std::string t = R"({"nvme_self_test_log":{"table":[{"self_test_code":{"string":"Short"},"self_test_result":)"
                    R"({"value":)" +
                    std::to_string(c.result) + R"(,"string":"x"},"power_on_hours":77}]}})";
    s = parse(t);
    EXPECT_EQ(s.selftest_present, 1) << c.result;
    EXPECT_EQ(s.selftest_passed, c.passed) << c.result;
    EXPECT_EQ(s.selftest_hours, 77);
    EXPECT_STREQ(s.selftest_type, "Short");
  }
}

TEST(SmartParse, NvmeDetection) {
  // The health-log key alone marks NVMe even with a null value, while the device type must be
  // exactly nvme and does not set nvme_present.
  EXPECT_EQ(parse(R"({"nvme_smart_health_information_log":null})").is_nvme, 1);
  EXPECT_EQ(parse(R"({"device":{"type":"nvme"}})").is_nvme, 1);
  EXPECT_EQ(parse(R"({"device":{"type":"nvme"}})").nvme_present, 0);
  EXPECT_EQ(parse(R"({"device":{"type":"sntasmedia/nvme"}})").is_nvme, 0);
}

TEST(SmartParse, LongTextsAreCut) {
  std::string serial(200, 'S');
  smart_snap s = parse("{\"serial_number\":\"" + serial + "\",\"device\":{\"type\":\"" + serial + "\"}}");
  // The serial is cut to 79 characters and the device type to 15.
  EXPECT_EQ(std::string(s.serial), std::string(79, 'S'));
  EXPECT_EQ(std::string(s.dev_type), std::string(15, 'S'));
}

TEST(SmartRaw48, LargestWordOfTheLow48Bits) {
  // (3<<32)|7 has words 7, 0 and 3, so the largest is 7; bits above 48, as in 0xFFFF000000000001,
  // are ignored, and -1 gives 0xFFFF.
  EXPECT_EQ(smart_raw48_max16((int64_t{3} << 32) | 7), 7);
  EXPECT_EQ(smart_raw48_max16((int64_t{9} << 32) | 7), 9);
  EXPECT_EQ(smart_raw48_max16(static_cast<int64_t>(0xFFFF000000000001ull)), 1);
  EXPECT_EQ(smart_raw48_max16(-1), 0xFFFF);
  // grew is 1 only when the new value's largest word exceeds the old one's; (5<<16)|1 to (5<<16)|2
  // keeps the largest word at 5, so 0.
  EXPECT_EQ(smart_raw48_max16_grew(7, 7), 0);
  EXPECT_EQ(smart_raw48_max16_grew((int64_t{5} << 16) | 1, (int64_t{5} << 16) | 2), 0);
  EXPECT_EQ(smart_raw48_max16_grew(5, 6), 1);
  EXPECT_EQ(smart_raw48_max16_grew(6, 5), 0);
}

TEST(SmartPhy, CounterKinds) {
  for (int id = 0; id <= 20; ++id) {
    // Over ids 0..20 only 1 and 11 are CRC counters and 2..7, 9 and 10 are other; 0, 8 and 12..20
    // are neither.
    EXPECT_EQ(smart_phy_is_crc(id), id == 1 || id == 11 ? 1 : 0) << id;
    EXPECT_EQ(smart_phy_is_other(id), (id >= 2 && id <= 7) || id == 9 || id == 10 ? 1 : 0) << id;
  }
}

}  // namespace
