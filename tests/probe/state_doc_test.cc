/*
 * Checks the JSON state document rendered from the global g_probe. The rz_test fixture functions
 * fill g_probe with a whole scenario, and doc_text renders it. Tests then compare the text with
 * golden files, or change single fields and search for exact fragments. expect_sound parses each
 * document back with the project's own JSON reader and checks the root size, the map's code length
 * and that the document is a single line, while member_count and member_text reach into a parsed
 * document by path.
 */
#include "probe/state_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/json_reader.h"
#include "core/test_support.h"
#include "probe/state_fixtures.h"

namespace {

using rz_test::doc_text;

// Golden files may end with newlines, which the rendered document never has, so these are stripped
// before comparing.
std::string golden(const std::string& name) {
  std::string text = rz_test::read_file(std::string(RZ_TEST_DATA) + "/probe/" + name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Gives the member or element count of the token at the path, or -1 when the path is absent.
int member_count(const json_doc& d, const char* path) {
  int i = json_path(d, 0, path);
  return i < 0 ? -1 : d.toks[i].size;
}

// Gives the token's raw text from its start to its end offset, or "<missing>" when the path is
// absent.
std::string member_text(const json_doc& d, const char* path) {
  int i = json_path(d, 0, path);
  if (i < 0) return "<missing>";
  const json_tok& t = d.toks[i];
  return std::string(d.text + t.start, static_cast<size_t>(t.end - t.start));
}

// Every document the program writes must be JSON its own reader takes, and
// its map must hold one code per cell.
void expect_sound(const std::string& doc) {
  json_doc d;
  ASSERT_TRUE(d.parse(doc.data(), doc.size())) << doc;
  ASSERT_EQ(d.toks[0].type, JSON_OBJECT);
  // 33 root members, the same as the key list in RootKeysInOrder.
  EXPECT_EQ(d.toks[0].size, 33);
  int64_t cells = -1;
  ASSERT_TRUE(json_get_int64(d, 0, "map.cells", &cells));
  // map.codes holds exactly one character per cell.
  EXPECT_EQ(member_text(d, "map.codes").size(), static_cast<size_t>(cells));
  // The document is one line, which is why golden files are compared without their trailing
  // newlines.
  EXPECT_EQ(doc.find('\n'), std::string::npos);
}

// Pairs a golden file name with the fixture function that fills g_probe for it.
struct golden_case {
  const char* file;
  std::function<void()> fill;
};

const golden_case k_goldens[] = {
    {"failed.json", rz_test::fixture_failed},
    {"done.json", rz_test::fixture_done},
    {"stopped.json", rz_test::fixture_stopped},
    {"running.json", rz_test::fixture_running},
};

// Each fixture must reproduce its golden file byte for byte and also pass expect_sound.
TEST(state_doc, GoldenDocuments) {
  for (const auto& c : k_goldens) {
    c.fill();
    const std::string doc = doc_text();
    EXPECT_EQ(doc, golden(c.file)) << c.file;
    expect_sound(doc);
  }
}

TEST(state_doc, RootKeysInOrder) {
  rz_test::fixture_done();
  const std::string doc = doc_text();
  json_doc d;
  ASSERT_TRUE(d.parse(doc.data(), doc.size()));
  static const char* const k_keys[] = {
      "v", "serial", "wwn", "model", "dev", "kind", "mode", "pid", "status", "error", "phase",
      "started_ts", "updated_ts", "finished_ts", "eta_s", "capacity_bytes", "logical_block_size",
      "md_member", "md_all", "controller", "ata_port", "selftest", "map", "buckets_ms", "stats",
      "speed", "thermal", "bad", "snap0", "snap1", "deltas", "siblings", "verdict"};
  // Token 0 is the root object and token 1 its first key. json_tok_skip, called on a key's value,
  // gives the index of the next key.
  int i = 1;
  for (const char* key : k_keys) {
    ASSERT_LT(i, d.count);
    EXPECT_TRUE(json_tok_streq(d, i, key)) << key;
    i = json_tok_skip(d, i + 1);
  }
  // The version key comes first with value 1, followed by serial.
  EXPECT_EQ(doc.rfind("{\"v\":1,\"serial\":", 0), 0u);
}

// A run that failed before identifying the drive: empty identity, empty map and lists, empty
// snapshots, zero attributes, null temperatures and a null verdict.
TEST(state_doc, FailedBeforeIdentification) {
  rz_test::fixture_failed();
  const std::string doc = doc_text();
  for (const char* part :
       {"\"wwn\":\"\",\"model\":\"\",\"dev\":\"\",\"kind\":\"\"", "\"cells\":0,", "\"codes\":\"\"", "\"bad\":[]",
        "\"snap0\":{},\"snap1\":{}", "\"phy\":{}", "\"history\":{}", "\"siblings\":[]", "\"verdict\":null}",
        "\"a5\":0,\"a187\":0,\"a188\":0,\"a197\":0,\"a198\":0,\"a199\":0", "\"status\":\"failed\"",
        "\"error\":\"serial_not_found\"", "\"temp_c\":null,\"max_c\":null"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  }
  // The serial given on the command line stands in for the drive's own.
  EXPECT_NE(doc.find("\"serial\":\"ZA1B2C3D\""), std::string::npos);
}

// phase is written as null for a null pointer and as a string otherwise.
TEST(state_doc, PhaseIsNullOnlyBeforeTheFirst) {
  rz_test::fixture_failed();
  g_probe.phase = nullptr;
  EXPECT_NE(doc_text().find("\"phase\":null,"), std::string::npos);
  g_probe.phase = "queued";
  EXPECT_NE(doc_text().find("\"phase\":\"queued\","), std::string::npos);
}

TEST(state_doc, TextsAreEscaped) {
  rz_test::fixture_failed();
  util_strlcpy(g_probe.model, sizeof g_probe.model, "A\"B\\C\nD\tE\x01");
  util_strlcpy(g_probe.error, sizeof g_probe.error, "open /dev/sdq: No such\rfile");
  const std::string doc = doc_text();
  EXPECT_NE(doc.find("\"model\":\"A\\\"B\\\\C\\nD\\tE\\u0001\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"error\":\"open /dev/sdq: No such\\rfile\""), std::string::npos) << doc;
  expect_sound(doc);
}

// 300 ranges are stored, but only the first 256 are written.
TEST(state_doc, BadListIsCutAt256) {
  rz_test::fixture_done();
  for (int i = 0; i < 300; ++i) {
    g_probe.bad[i] = probe_badrange{static_cast<uint64_t>(i) * 4096, 4096, 0, 'E', 0, 0, 0, 0, 0, 0, 0, nullptr, 0};
  }
  g_probe.bad_count = 300;
  const std::string doc = doc_text();
  json_doc d;
  ASSERT_TRUE(d.parse(doc.data(), doc.size()));
  EXPECT_EQ(member_count(d, "bad"), 256);
}

// lba counts 512-byte sectors after the offset is rounded down to a logical block. kind comes from
// the cause when one is set, and otherwise from the class letter. repeat shows fails over tries
// for the read retries when the range was found by read, and for the verify retries otherwise.
TEST(state_doc, BadRangeForms) {
  struct range_case {
    probe_badrange range;
    uint32_t lbs;
    const char* object;
  } cases[] = {
      // 1 MiB on a 4096-byte-block disk is block 256, sector 2048.
      {{1048576, 4096, 3, 'B', 0, 1, 0, 0, 0, 0, 0, nullptr, 0}, 4096,
       "{\"lba\":2048,\"kind\":\"media\",\"via\":\"verify\",\"repeat\":\"0/0\",\"code\":\"B\",\"cell\":3,"
       "\"lba_exact\":true}"},
      // Rounded down to a whole block first.
      {{1048576 + 4095, 512, 0, 'L', 1, 0, 0, 0, 0, 4, 4, nullptr, 0}, 4096,
       "{\"lba\":2048,\"kind\":\"link\",\"via\":\"read\",\"repeat\":\"4/4\",\"code\":\"L\",\"cell\":0,"
       "\"lba_exact\":false}"},
      // The retries' cause wins over the class; both kinds of retry show both.
      {{512, 512, 1, 'B', 0, 0, 3, 1, 0, 2, 0, "link", 0}, 512,
       "{\"lba\":1,\"kind\":\"link\",\"via\":\"verify\",\"repeat\":\"1/3\",\"repeat_read\":\"0/2\",\"code\":\"B\","
       "\"cell\":1,\"lba_exact\":false}"},
      // An unknown class letter is "other" and shown as 'E'.
      {{0, 512, 2, '\0', 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 512,
       "{\"lba\":0,\"kind\":\"other\",\"via\":\"verify\",\"repeat\":\"0/0\",\"code\":\"E\",\"cell\":2,"
       "\"lba_exact\":false}"},
  };
  // fixture_failed leaves the bad list empty, so the one range set here is the whole list.
  for (const auto& c : cases) {
    rz_test::fixture_failed();
    g_probe.logical_block_size = c.lbs;
    g_probe.bad[0] = c.range;
    g_probe.bad_count = 1;
    const std::string doc = doc_text();
    EXPECT_NE(doc.find(std::string("\"bad\":[") + c.object + "]"), std::string::npos) << c.object << "\n" << doc;
  }
}

// A limit of 0 reads "off" only when the limit source is off, and "none" for any other source.
// With a limit set, state off reads "none" and every other state gives its own word. An unknown
// limit source is written as "default".
TEST(state_doc, ThermalStateWords) {
  struct therm_case {
    int limit;
    int state;
    int src;
    const char* word;
  } cases[] = {
      {55, k_therm_ok, k_therm_src_default, "ok"},   {55, k_therm_slow, k_therm_src_user, "slow"},
      {55, k_therm_pause, k_therm_src_trip, "pause"}, {55, k_therm_off, k_therm_src_default, "none"},
      {0, k_therm_off, k_therm_src_off, "off"},       {0, k_therm_ok, k_therm_src_default, "none"},
      {0, k_therm_off, k_therm_src_user, "none"},
  };
  for (const auto& c : cases) {
    rz_test::fixture_failed();
    // Only the limit changes between cases; the other therm_init arguments stay the same.
    therm_init(&g_probe.thermal.guard, c.limit, 5, 8, 0.15);
    g_probe.thermal.guard.state = c.state;
    g_probe.thermal.limit_src = c.src;
    const std::string doc = doc_text();
    EXPECT_NE(doc.find(std::string("\"sensor\":\"\",\"state\":\"") + c.word + "\""), std::string::npos)
        << c.limit << "/" << c.state << "/" << c.src << "\n" << doc;
    if (c.limit == 0) {
      // With no limit, the limit and both thresholds derived from it are written as 0.
      EXPECT_NE(doc.find("\"limit_c\":0,\"warm_c\":0,\"resume_c\":0,"), std::string::npos);
    }
  }
  rz_test::fixture_failed();
  g_probe.thermal.limit_src = 9;
  EXPECT_NE(doc_text().find("\"limit_src\":\"default\""), std::string::npos);
}

// Temperature and maximum stay null until the guard has taken a reading; after one step at 44,
// both read 44.
TEST(state_doc, TemperaturesAppearTogether) {
  rz_test::fixture_failed();
  therm_init(&g_probe.thermal.guard, 55, 5, 8, 0.15);
  EXPECT_NE(doc_text().find("\"temp_c\":null,\"max_c\":null,"), std::string::npos);
  therm_step(&g_probe.thermal.guard, 44, 1000.0);
  EXPECT_NE(doc_text().find("\"temp_c\":44,\"max_c\":44,"), std::string::npos);
}

// In the temperature history, -1000 and -999 are written as null while -998 stays a number. The
// speed history writes -1000 as a number and 12.4 as 12.
TEST(state_doc, HistoriesWriteGapsOnlyForTemperatures) {
  rz_test::fixture_failed();
  for (float v : {-1000.0f, 40.0f, -999.0f, -998.0f}) ring120_push(&g_probe.temp_hist, v);
  for (float v : {-1000.0f, 12.4f}) ring120_push(&g_probe.speed_hist, v);
  const std::string doc = doc_text();
  EXPECT_NE(doc.find("\"hist\":[null,40,null,-998]}"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"step_s\":2,\"hist\":[-1000,12]}"), std::string::npos) << doc;
}

// The running fixture's current speed is written as something other than 0.0. Once the status is
// done, it is written as 0.0 and the estimate as 0.
TEST(state_doc, CurrentSpeedOnlyWhileRunning) {
  rz_test::fixture_running();
  const std::string running = doc_text();
  EXPECT_EQ(running.find("\"cur_mibs\":0.0,"), std::string::npos) << running;
  util_strlcpy(g_probe.status, sizeof g_probe.status, "done");
  const std::string done = doc_text();
  EXPECT_NE(done.find("\"speed\":{\"cur_mibs\":0.0,"), std::string::npos) << done;
  // And no estimate once the test is over.
  EXPECT_NE(done.find("\"eta_s\":0,"), std::string::npos);
}

TEST(state_doc, AverageSpeedNeedsElapsedTime) {
  rz_test::fixture_running();
  // At 5 ms after the map start the average is not computed and reads 0.0.
  g_probe.map_start_ms = rz_test::k_doc_now_ms - 5.0;  // 0.005 s: too short to divide by
  EXPECT_NE(doc_text().find("\"avg_mibs\":0.0,"), std::string::npos);
  // With no start and no busy time, all three speeds read 0.0.
  g_probe.map_start_ms = 0;  // not started
  g_probe.io_busy_ms = 0;
  EXPECT_NE(doc_text().find("\"cur_mibs\":0.0,\"avg_mibs\":0.0,\"dev_mibs\":0.0,"), std::string::npos);
}

TEST(state_doc, MapCodesKeepTheirLength) {
  rz_test::fixture_running();
  // The quote and the NUL byte placed in the codes are each written as '.', so the string keeps
  // one character per cell.
  g_probe.codes[5] = '"';
  g_probe.codes[6] = '\0';  // a stray byte never cuts the string short
  std::string doc = doc_text();
  expect_sound(doc);
  EXPECT_NE(doc.find("\"codes\":\"aaaaa..aaa"), std::string::npos);

  // Cells without a code buffer are not shown at all.
  g_probe.codes.reset();
  // With no code buffer the map reports 0 cells, which keeps expect_sound's length check true.
  doc = doc_text();
  expect_sound(doc);
  EXPECT_NE(doc.find("\"map\":{\"cells\":0,"), std::string::npos);
}

// fixture_done writes no nvme_media_errors key, while fixture_stopped writes a growth of 3 beside
// a history value of 2.
TEST(state_doc, NvmeMediaErrorsOnlyForNvme) {
  rz_test::fixture_done();
  EXPECT_EQ(doc_text().find("nvme_media_errors"), std::string::npos);
  rz_test::fixture_stopped();
  const std::string doc = doc_text();
  EXPECT_NE(doc.find("\"nvme_media_errors\":3,\"history\":{\"media_errors\":2}"), std::string::npos) << doc;
  // Without the after-snapshot every growth is 0, the old damage still shows.
  g_probe.snap1_taken = 0;
  g_probe.snap1 = probe_snapshot{};
  EXPECT_NE(doc_text().find("\"spd_drop\":false,\"dmesg_link\":0,\"dmesg_media\":0,\"nvme_media_errors\":0,"
                            "\"history\":{\"media_errors\":2}"),
            std::string::npos);
}

// Without the after-snapshot, a sibling's CRC and PHY deltas are null rather than 0.
TEST(state_doc, SiblingsWithoutBothReadingsAreNull) {
  rz_test::fixture_done();
  g_probe.snap1_taken = 0;
  const std::string doc = doc_text();
  EXPECT_NE(doc.find("{\"dev\":\"sdd\",\"serial\":\"WD-WX12\",\"crc_delta\":null,\"phy_delta\":null}"),
            std::string::npos);
}

// A zeroed snapshot renders as an empty object.
TEST(state_doc, SnapshotObjects) {
  probe_snapshot snap{};
  sbuf sb;
  ASSERT_EQ(probe_snapshot_json(&sb, &snap, 1), 0);
  EXPECT_STREQ(sb.c_str(), "{}");

  // Without SMART the link, error ring and kernel log still show; the
  // kernel-log counts only in the after-snapshot.
  snap.ts = 1765550010;
  util_strlcpy(snap.sata_spd, sizeof snap.sata_spd, "1.5 Gbps");
  snap.ering_present = 1;
  snap.ering_bus = 2;
  snap.klog_present = 1;
  snap.klog_mark = 1.5;
  snap.klog_link = 4;
  snap.smart.attr_present[0] = 1;  // ignored without a usable reading
  sbuf before, after;
  // The ering object appears because ering_present is set, and dmesg_mark is written with six
  // decimal places.
  ASSERT_EQ(probe_snapshot_json(&before, &snap, 0), 0);
  ASSERT_EQ(probe_snapshot_json(&after, &snap, 1), 0);
  EXPECT_STREQ(before.c_str(),
               "{\"ts\":1765550010,\"smart\":false,\"sata_spd\":\"1.5 Gbps\",\"ering\":{\"bus\":2,\"media\":0,"
               "\"other\":0},\"dmesg_mark\":1.500000}");
  EXPECT_STREQ(after.c_str(),
               "{\"ts\":1765550010,\"smart\":false,\"sata_spd\":\"1.5 Gbps\",\"ering\":{\"bus\":2,\"media\":0,"
               "\"other\":0},\"dmesg_mark\":1.500000,\"dmesg\":{\"link\":4,\"media\":0}}");

  // A self-test that does not say whether it passed.
  snap = probe_snapshot{};
  snap.ts = 7;
  snap.smart_ok = 1;
  snap.smart.selftest_present = 1;
  util_strlcpy(snap.smart.selftest_type, sizeof snap.smart.selftest_type, "Extended \"offline\"");
  // -1 is written as null, and the empty status text is still written.
  snap.smart.selftest_passed = -1;
  sbuf st;
  ASSERT_EQ(probe_snapshot_json(&st, &snap, 0), 0);
  EXPECT_STREQ(st.c_str(),
               "{\"ts\":7,\"smart\":true,\"selftest_newest\":{\"type\":\"Extended \\\"offline\\\"\",\"status\":\"\","
               "\"passed\":null,\"hours\":0}}");
}

// Every case starts from the running fixture, which is verifying 100 of 4096 cells after 50 s. At
// 0.5 s per cell, the 3996 cells left take 1998 s. Added to that are 150 s of later work, or 30 s
// when SMART is off.
TEST(state_doc, Estimate) {
  struct eta_case {
    const char* name;
    std::function<void(probe_state&)> set;
    int64_t eta;
  } cases[] = {
      {"quick 4 TB HDD identifying", [](probe_state& s) { s.phase = "identify"; }, 240},
      {"full 4 TB HDD identifying",
       [](probe_state& s) {
         s.phase = "identify";
         s.capacity_bytes = 4000000000000ULL;
         util_strlcpy(s.mode, sizeof s.mode, "full");
       },
       26816},
      {"full 4 TB SSD at the first snapshot",
       [](probe_state& s) {
         s.phase = "snapshot0";
         s.capacity_bytes = 4000000000000ULL;
         s.rotational = 0;
         util_strlcpy(s.mode, sizeof s.mode, "full");
       },
       150 + 5000},
      {"verify before any cell", [](probe_state& s) { s.cells_done = 0; }, 240},
      {"verify 100 of 4096 after 50 s", [](probe_state&) {}, 150 + 1998},
      {"without SMART", [](probe_state& s) { s.smart_ok = 0; }, 30 + 1998},
      {"queued", [](probe_state& s) { s.phase = "queued"; }, 150},
      {"no phase", [](probe_state& s) { s.phase = nullptr; }, 150},
      {"self-test half done",
       [](probe_state& s) {
         // A running self-test raises the estimate by its remaining value, while a finished one
         // leaves the 30 s seen in the next case.
         s.phase = "selftest";
         util_strlcpy(s.selftest.status, sizeof s.selftest.status, "running");
         s.selftest.remaining = 50;
       },
       90},
      {"self-test over", [](probe_state& s) { s.phase = "selftest"; }, 30},
      {"map done past its cells",
       [](probe_state& s) {
         // More cells done than exist adds no map time, leaving only the 150 s part rather than a
         // negative one.
         s.cells_done = s.cells + 5;
       },
       150},
  };
  for (const auto& c : cases) {
    rz_test::fixture_running();
    c.set(g_probe);
    EXPECT_EQ(probe_state_eta(&g_probe, rz_test::k_doc_now_ms), c.eta) << c.name;
  }
}

}  // namespace
