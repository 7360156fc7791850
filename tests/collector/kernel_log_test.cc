// Kernel-log scan: the line tools, the real published samples, the scan over
// given text against a real database file, and the live ring read through
// klogctl with lines written into /dev/kmsg.
#include "collector/kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/test_support.h"
#include "core/paths.h"
#include "core/sbuf.h"
#include "core/util.h"

namespace {

using rz_test::count;

// A fresh database file for each test, in g_db_path.
class KernelLogDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp points g_db_path at a file inside this test's own temp directory before db_open, so
    // every test starts from an empty database; boot_id "boot-a" is the value the stored lines are
    // later expected to carry.
    util_strlcpy(g_db_path, sizeof g_db_path, (tmp_ / "platewick.db").c_str());
    ASSERT_EQ(db_open(1), 0);
    db_meta_set("boot_id", "boot-a");
  }
  void TearDown() override { db_close(); }

  // Wraps the text in an sbuf and runs dmesg_scan_text on it; entries may be null with n zero when
  // only the stored lines and position matter, and the default poll id 7 is what the row and event
  // checks look for.
  static void scan(const std::string& text, dmesg_entry* entries, int n, int64_t poll_id = 7) {
    sbuf sb;
    sb_append_n(&sb, text.data(), text.size());
    dmesg_scan_text(poll_id, entries, n, &sb);
  }
  // Reads a meta value through an 80-byte buffer; the tests compare a key that was never written,
  // or written empty, with "".
  static std::string meta(const char* key) {
    char buf[80];
    db_meta_get_text(key, buf, sizeof buf);
    return buf;
  }
  // Stored lines in insertion order, so the tests see which lines a scan kept and that the level
  // and stamp prefixes were stripped.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    db_stmt st("SELECT line FROM dmesg_lines ORDER BY id");
    while (st.row()) out.emplace_back(st.col_text(0));
    return out;
  }
  // "type|disk_id|detail" of every event, in order.
  static std::vector<std::string> events() {
    // Joins the three columns with "|" so a whole event list can be compared as strings in one
    // assertion.
    std::vector<std::string> out;
    db_stmt st("SELECT type,disk_id,detail FROM events ORDER BY event_id");
    while (st.row()) out.push_back(std::string(st.col_text(0)) + "|" + st.col_text(1) + "|" + st.col_text(2));
    return out;
  }

  // Owned by the fixture, so the database file lives only as long as one test.
  rz_test::temp_dir tmp_;
};

// Builds an entry by hand, zeroing it first so the counters and samples start at zero; the test
// sets the port and controller names itself instead of having dmesg_dev_init look them up. Because
// a scan adds its counts into the entries it is given, tests rebuild an entry before each scan
// they want to judge alone.
dmesg_entry entry(int64_t disk_id, const char* dev, const char* ata_port = "", const char* nvme_ctrl = "") {
  dmesg_entry e;
  std::memset(&e, 0, sizeof e);
  e.disk_id = disk_id;
  util_strlcpy(e.dev, sizeof e.dev, dev);
  util_strlcpy(e.ata_port, sizeof e.ata_port, ata_port);
  util_strlcpy(e.nvme_ctrl, sizeof e.nvme_ctrl, nvme_ctrl);
  return e;
}

// ---- line tools --------------------------------------------------------------

TEST(DmesgLineTs, Table) {
  // Each case pairs a raw ring line with the stamp expected from it, where -1.0 means the line
  // carries no usable stamp.
  struct {
    const char* line;
    double ts;
  } cases[] = {
      {"<4>[ 1234.567890] sd 0:0:0:0: x", 1234.56789},
      {"[4248398.645517] ata2.00: exception", 4248398.645517},
      {"<6>[    0.000000] Booting", 0.0},
      {"[12] short", 12.0},
      {"<3>sd without stamp", -1.0},
      {"ata3.00: error: { UNC }", -1.0},
      {"<3", -1.0},
      {"[ 12.5 no bracket", -1.0},
      {"[] empty", -1.0},
      {"[abc] words", -1.0},
      // Syslog lines carry the stamp behind their own prefix: not a ring line.
      {"Feb 11 13:27:33 Stinkerbelle kernel: [ 3498.048486] ata3.00: x", -1.0},
      // Relative stamps of dmesg -H, and forms no kernel writes, are no stamps:
      // an "[inf]" would otherwise freeze the scan position for good.
      {"[  +0.000041] critical medium error, dev nvme0n1", -1.0},
      {"[-5.0] x", -1.0},
      {"[inf] x", -1.0},
      {"<3>[nan] x", -1.0},
      {"[0x10] x", -1.0},
      {"[1e9] x", -1.0},
  };
  // EXPECT_DOUBLE_EQ allows for rounding, so "1234.567890" in the text and 1234.56789 in the table
  // compare equal.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(dmesg_line_ts(c.line), c.ts) << c.line;
}

TEST(DmesgMentionsDev, Table) {
  // The table pins the edges of a name match: a letter, digit or underscore directly before the
  // name rejects it; after it, "sda1" and "nvme0n1p2" still count, while a longer port or
  // controller number ("ata10", "nvme01", "nvme0n12") or a trailing letter ("sdab", "ata1a") does
  // not. An empty name never matches.
  struct {
    const char* line;
    const char* name;
    int found;
  } cases[] = {
      {"sd 2:0:0:0: [sda] Medium Error", "sda", 1},
      {"end_request: I/O error, dev sda, sector 1", "sda", 1},
      {"sda1: partition", "sda", 1},
      {"[sdab] x", "sda", 0},
      {"[sdab] x [sda]", "sda", 1},
      {"xsda x", "sda", 0},
      {"_sda x", "sda", 0},
      {"ata1.00: error", "ata1", 1},
      {"ata10: SError", "ata1", 0},
      {"sata1 x", "ata1", 0},
      {"ata1", "ata1", 1},
      {"ata1a", "ata1", 0},
      {"nvme0n1: I/O", "nvme0", 1},
      {"nvme0: reset", "nvme0", 1},
      {"nvme01: x", "nvme0", 0},
      {"dev nvme0n1p2, sector", "nvme0n1", 1},
      {"dev nvme0n12,", "nvme0n1", 0},
      {"anything", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dmesg_line_mentions_dev(c.line, c.name), c.found) << c.line << " / " << c.name;
}

TEST(DmesgLineClass, Table) {
  // UNC counts only as a separate token ("x_UNC" counts, "UNCORRECTABLE" does not); ICRC counts as
  // a link error unless UNC appears in the same error set, in which case the medium class wins;
  // plain "medium error" after an ata port is left as other.
  struct {
    const char* text;
    int cls;
  } cases[] = {
      {"sd 2:0:0:0: [sda]  Sense Key : Medium Error [current]", DMESG_MEDIUM},
      {"sd 2:0:0:0: [sda] MEDIUM ERROR", DMESG_MEDIUM},
      {"Add. Sense: Unrecovered read error - auto reallocate failed", DMESG_MEDIUM},
      {"critical medium error, dev nvme0n1, sector 0", DMESG_MEDIUM},
      {"[ 1.0] MediaError x", DMESG_MEDIUM},
      {"ata3.00: error: { UNC }", DMESG_MEDIUM},
      {"ata3.00: x_UNC y", DMESG_MEDIUM},
      {"ata3.00: UNCORRECTABLE", DMESG_OTHER},
      {"ata3.00: medium error", DMESG_OTHER},
      {"ata4: SError: { UnrecovData 10B8B BadCRC }", DMESG_LINK},
      {"ata4: hard resetting link", DMESG_LINK},
      {"ata2: limiting SATA link speed to 1.5 Gbps", DMESG_LINK},
      {"ata2: COMRESET failed (errno=-16)", DMESG_LINK},
      {"ata2: link is slow to respond, please be patient", DMESG_LINK},
      {"ata2: SATA link down (SStatus 0 SControl 300)", DMESG_LINK},
      {"res 40/00 Emask 0x10 (ATA bus error)", DMESG_LINK},
      {"ata4.00: irq_stat 0x08000000, interface fatal error", DMESG_LINK},
      {"ata4.00: error: { ICRC ABRT }", DMESG_LINK},
      {"ata4.00: ICRCX", DMESG_OTHER},
      {"ata4.00: error: { ICRC UNC }", DMESG_MEDIUM},
      {"ata2: SATA link up 6.0 Gbps", DMESG_OTHER},
      {"ata3.00: SB600 AHCI: limiting to 255 sectors per cmd", DMESG_OTHER},
      {"", DMESG_OTHER},
  };
  for (const auto& c : cases) EXPECT_EQ(dmesg_line_class(c.text), c.cls) << c.text;
}

TEST(DmesgEringCount, CountsEntriesAfterTheBound) {
  // With bound 15.0 the 10.0 line is too old and the unstamped line is skipped, leaving BusError
  // at 25.0 as bus, MediaError at 20.0 as media and "dev error" at 30.5 as other, with newest
  // 30.5. Bound -1 counts all four stamped lines; a bound above every stamp, or a null ring,
  // counts none and hands the bound back as newest.
  const char* ring =
      "[   10.000000] BusError HSM violation\n"
      "[   20.000000] MediaError\n"
      "[   30.500000] dev error\n"
      "not an entry\n"
      "[   25.000000] BusError";
  int64_t bus = -1, media = -1, other = -1;
  double newest = 0;
  dmesg_ering_count(ring, 15.0, &bus, &media, &other, &newest);
  EXPECT_EQ(bus, 1);
  EXPECT_EQ(media, 1);
  EXPECT_EQ(other, 1);
  EXPECT_DOUBLE_EQ(newest, 30.5);

  dmesg_ering_count(ring, -1.0, &bus, &media, &other, &newest);
  EXPECT_EQ(bus + media + other, 4);

  dmesg_ering_count(ring, 40.0, &bus, &media, &other, &newest);
  EXPECT_EQ(bus + media + other, 0);
  EXPECT_DOUBLE_EQ(newest, 40.0);

  dmesg_ering_count(nullptr, 3.0, &bus, &media, &other, &newest);
  EXPECT_EQ(bus + media + other, 0);
  EXPECT_DOUBLE_EQ(newest, 3.0);
}

TEST(DmesgEringCount, LongLinesAreJudgedByTheirStart) {
  // The MediaError word sits after 600 filler characters, so the first line is counted as other;
  // only the short second line counts as media.
  std::string ring = "[ 5.0] " + std::string(600, 'x') + " MediaError\n[ 6.0] MediaError\n";
  int64_t bus, media, other;
  double newest;
  dmesg_ering_count(ring.c_str(), 0.0, &bus, &media, &other, &newest);
  EXPECT_EQ(media, 1);
  EXPECT_EQ(other, 1);
}

TEST(DmesgDevInit, NamesAndMissingSysfs) {
  dmesg_entry e;
  // The controller name is the device name with its namespace part cut off: nvme10n1 gives nvme10,
  // nvme0n1 gives nvme0.
  dmesg_dev_init(&e, 4, "nvme10n1");
  EXPECT_EQ(e.disk_id, 4);
  EXPECT_STREQ(e.dev, "nvme10n1");
  EXPECT_STREQ(e.nvme_ctrl, "nvme10");

  dmesg_dev_init(&e, 5, "nvme0n1");
  EXPECT_STREQ(e.nvme_ctrl, "nvme0");

  // No such device: only the name is there to match lines by.
  std::memset(&e, 0x5a, sizeof e);
  dmesg_dev_init(&e, 6, "sdzqx");
  EXPECT_STREQ(e.dev, "sdzqx");
  EXPECT_STREQ(e.controller, "");
  EXPECT_STREQ(e.ata_port, "");
  EXPECT_STREQ(e.nvme_ctrl, "");
  EXPECT_EQ(e.read_lines, 0);
  EXPECT_EQ(e.link_lines, 0);
  EXPECT_STREQ(e.read_sample, "");

  // A 42-character name comes back cut to 31 characters.
  dmesg_dev_init(&e, 7, "sd0123456789012345678901234567890123456789");
  EXPECT_EQ(std::strlen(e.dev), 31u);
}

// ---- the published samples -------------------------------------------------

struct sample_block {
  // Taken from the header line "### <id> <kind>".
  std::string id;
  std::string kind;
  std::string text;  // the raw lines
};

// Parses the fixture file: each "### " header opens a block, and every later non-empty line that
// does not start with '#' is added to the last block with a newline; lines before the first header
// are dropped. A missing file gives an empty list, which the caller's size check reports.
std::vector<sample_block> read_samples() {
  std::ifstream in(std::string(RZ_FIXTURES) + "/kernel-log/samples.txt");
  std::vector<sample_block> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      std::istringstream head(line.substr(4));
      sample_block b;
      head >> b.id >> b.kind;
      out.push_back(b);
    } else if (!out.empty() && !line.empty() && line[0] != '#') {
      out.back().text += line + "\n";
    }
  }
  return out;
}

// Each sample block scanned as a fresh ring: the disks it names get the event
// of its kind and none of the other kind, whether its lines carry kernel
// stamps, a syslog prefix, or nothing.
TEST_F(KernelLogDb, PublishedSamplesAreClassifiedForTheDisksTheyName) {
  // Only the disks listed here may get an event of that kind from the sample; every other disk in
  // the scan must get none.
  struct expect {
    const char* id;
    std::vector<const char*> read_devs;  // devices (or their port) with read_error
    std::vector<const char*> link_devs;
  } expects[] = {
      {"S01", {"sda"}, {}},
      {"S02", {"sdb"}, {}},
      {"S03", {"sda"}, {}},
      {"S09", {}, {"sdd"}},
      {"S10", {}, {"sdc"}},
      {"S11", {}, {"sdb"}},
      {"S17", {"nvme0n1"}, {}},
  };
  std::vector<sample_block> blocks = read_samples();
  ASSERT_GE(blocks.size(), 7u) << "samples missing under " << RZ_FIXTURES;

  for (const auto& x : expects) {
    const sample_block* b = nullptr;
    for (const auto& blk : blocks) {
      // The loop does not stop at a match, so with duplicate ids the last block wins.
      if (blk.id == x.id) b = &blk;
    }
    ASSERT_NE(b, nullptr) << x.id;
    SCOPED_TRACE(x.id);
    // Clearing events, stored lines and the dmesg_ meta keys makes each sample a first scan of a
    // fresh ring.
    db_exec("DELETE FROM events; DELETE FROM dmesg_lines; DELETE FROM meta WHERE key LIKE 'dmesg_%'");

    // The disks of the published machines, with the ports the lines name.
    dmesg_entry es[] = {entry(1, "sda", "ata3"), entry(2, "sdb", "ata2"), entry(3, "sdc", "ata4"),
                        entry(4, "nvme0n1", "", "nvme0")};
    // Sample S09 names sdd on port ata4, so the third disk is swapped for that one sample.
    if (std::string(x.id) == "S09") es[2] = entry(3, "sdd", "ata4");
    scan(b->text, es, 4);

    // Both directions are checked per disk: an expected kind must have lines, and an unexpected
    // kind must have none.
    for (const auto& e : es) {
      bool want_read = false, want_link = false;
      for (const char* d : x.read_devs) want_read |= std::strcmp(d, e.dev) == 0;
      for (const char* d : x.link_devs) want_link |= std::strcmp(d, e.dev) == 0;
      EXPECT_EQ(e.read_lines > 0, want_read) << e.dev << " read " << e.read_lines;
      EXPECT_EQ(e.link_lines > 0, want_link) << e.dev << " link " << e.link_lines;
    }
    // On a first scan every line is new, so the stored row count has to match the position count.
    EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines"), count("SELECT value FROM meta WHERE key='dmesg_count'"));
  }
}

TEST_F(KernelLogDb, SyslogPrefixedSampleCountsPerLine) {
  for (const auto& b : read_samples()) {
    if (b.id != "S03") continue;
    dmesg_entry es[] = {entry(1, "sda", "ata3")};
    // read_sample keeps the whole raw line, syslog prefix included, as the expected string shows.
    scan(b.text, es, 1);
    // error: { UNC } for ata3 and the sense key line for sda.
    EXPECT_EQ(es[0].read_lines, 2);
    EXPECT_STREQ(es[0].read_sample,
                 "Feb 11 13:27:33 Stinkerbelle kernel: [ 3498.048541] ata3.00: error: { UNC }");
    // Syslog lines have no ring stamp: the position stays count-based.
    EXPECT_EQ(meta("dmesg_last_ts"), "");
    EXPECT_EQ(meta("dmesg_count"), "11");
  }
}

// ---- the scan over given text ---------------------------------------------

TEST_F(KernelLogDb, FirstScanStoresEveryLineAndSetsThePosition) {
  // The blank line is neither stored nor counted, which is why three lines and a count of 3 come
  // out of four.
  scan("<6>[    0.000000] Booting Linux\n"
       "\n"
       "<6>[   12.5] ahci 0000:00:1f.2: AHCI\n"
       "<4>[ 1234.56789] ata3: SATA link up\n",
       nullptr, 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Booting Linux", "ahci 0000:00:1f.2: AHCI", "ata3: SATA link up"}));
  EXPECT_EQ(meta("dmesg_count"), "3");
  // The last stamp is written with six decimals, so 1234.56789 reads back as "1234.567890".
  EXPECT_EQ(meta("dmesg_last_ts"), "1234.567890");
  // A zero stamp is stored as no stamp; wall time and poll are the scan's.
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE mono_ts IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE mono_ts=1234.56789 AND poll_id=7 AND boot_id='boot-a'"), 1);
  int64_t now = util_now_s();
  // wall_ts comes from the clock at scan time; five seconds leaves room for a slow run.
  EXPECT_LE(now - count("SELECT min(wall_ts) FROM dmesg_lines"), 5);
}

TEST_F(KernelLogDb, LaterScansStoreOnlyLinesAfterThePosition) {
  std::string ring = "<6>[ 10.000000] one\n<6>[ 20.000000] two\n";
  scan(ring, nullptr, 0);
  // Scanning the same ring twice stores nothing the second time.
  scan(ring, nullptr, 0);
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines"), 2);

  // Untimed lines follow the decision of the line before them.
  ring += "<6>[ 20.000000] same stamp\n<6>[ 30.000000] three\n  continued\n";
  // "same stamp" at 20.0 is not after the 20.0 position and is skipped; "three" at 30.0 is new,
  // and the unstamped "  continued" follows it in, so poll 8 stores two lines and the count moves
  // to all five ring lines.
  scan(ring, nullptr, 0, 8);
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three", "  continued"}));
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE poll_id=8"), 2);
  EXPECT_EQ(meta("dmesg_last_ts"), "30.000000");
  EXPECT_EQ(meta("dmesg_count"), "5");
}

TEST_F(KernelLogDb, UntimedFirstLineIsOldOnceThePositionIsByTime) {
  scan("<6>[ 10.0] one\n", nullptr, 0);
  // The unstamped head precedes any stamped line, so with a time position it counts as old; "tail"
  // follows "two" in.
  scan("head without stamp\n<6>[ 10.0] one\n<6>[ 11.0] two\ntail\n", nullptr, 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "tail"}));
}

TEST_F(KernelLogDb, RingWithoutStampsUsesTheLineCount) {
  // Without stamps the position is the line count: after two lines are counted, only the third
  // line of the longer ring is new, and no dmesg_last_ts key is ever written.
  scan("<3>a\n<3>b\n", nullptr, 0);
  scan("<3>a\n<3>b\n<3>c\n", nullptr, 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(meta("dmesg_count"), "3");
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key='dmesg_last_ts'"), 0);
}

TEST_F(KernelLogDb, NewBootStoresTheWholeRingAgain) {
  std::string ring = "<6>[ 5.0] early\n<3>[ 6.0] ata3.00: error: { UNC }\n";
  dmesg_entry es[] = {entry(1, "sda", "ata3")};
  scan(ring, es, 1);
  // The second scan of the same ring finds no new line, so this fresh entry stays at zero.
  es[0] = entry(1, "sda", "ata3");
  scan(ring, es, 1);
  EXPECT_EQ(es[0].read_lines, 0);

  // What the poll does when the boot id changes.
  db_meta_set("boot_id", "boot-b");
  db_meta_set_int64("dmesg_count", 0);
  db_meta_set("dmesg_last_ts", "");
  scan(ring, es, 1);
  EXPECT_EQ(es[0].read_lines, 1);
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE boot_id='boot-b'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='read_error'"), 2);
}

TEST_F(KernelLogDb, MediumErrorLineIsStoredCountedAndReported) {
  // Only sdb is named in the line, so only disk 12 gets the read_error event, with the line count,
  // device and sample in its detail.
  dmesg_entry es[] = {entry(11, "sda"), entry(12, "sdb")};
  scan("<3>[  812.000001] sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error\n", es, 2);
  EXPECT_EQ(lines(), (std::vector<std::string>{"sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error"}));
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE mono_ts=812.000001"), 1);
  EXPECT_EQ(es[0].read_lines, 0);
  EXPECT_EQ(es[1].read_lines, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "read_error|12|{\"lines\":1,\"dev\":\"sdb\",\"sample\":\"sd 2:0:0:0: [sdb] tag#0 Sense "
                          "Key : Medium Error\"}"}));
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE poll_id=7"), 1);
}

TEST_F(KernelLogDb, PortLinesCountForTheDiskOnThatPort) {
  dmesg_entry es[] = {entry(3, "sdc", "ata3"), entry(4, "sdd", "ata30")};
  scan("<3>[ 1.0] ata3.00: error: { UNC }\n"
       "<3>[ 2.0] ata3: SError: { CommWake }\n"
       "<3>[ 3.0] ata3.00: error: { UNC }\n",
       es, 2);
  EXPECT_EQ(es[0].read_lines, 2);
  EXPECT_EQ(es[0].link_lines, 1);
  EXPECT_EQ(es[1].read_lines + es[1].link_lines, 0);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "read_error|3|{\"lines\":2,\"dev\":\"sdc\",\"sample\":\"ata3.00: error: { UNC }\"}",
                          "link_error|3|{\"lines\":1,\"dev\":\"sdc\",\"sample\":\"ata3: SError: { CommWake }\"}"}));
}

TEST_F(KernelLogDb, OneLineCanNameSeveralDisks) {
  // One medium line counts for each disk it names; disk_id 0 counts nothing, "sdab" matches
  // neither sda nor sdb, and the nvme0 line reaches the nvme0n1 disk through its controller name,
  // giving three events.
  dmesg_entry es[] = {entry(1, "sda"), entry(2, "sdb"), entry(0, "sdc"), entry(5, "nvme0n1", "", "nvme0")};
  scan("<3>[ 1.0] Medium Error on sda and sdb and sdc\n"
       "<3>[ 2.0] Medium Error on sdab\n"
       "<3>[ 3.0] nvme0: SError\n",
       es, 4);
  EXPECT_EQ(es[0].read_lines, 1);
  EXPECT_EQ(es[1].read_lines, 1);
  EXPECT_EQ(es[2].read_lines, 0);  // no disk row: ignored
  EXPECT_EQ(es[3].link_lines, 1);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 3);
}

TEST_F(KernelLogDb, SamplesAreCutAndEscaped) {
  dmesg_entry es[] = {entry(1, "sda")};
  std::string long_line = "sda Medium Error \"quoted\"\t" + std::string(300, 'x');
  // Poll id 0 is stored as NULL, which the poll_id IS NULL check below relies on.
  scan("<3>[ 1.0] " + long_line + "\n", es, 1, 0);
  // The sample is cut to 159 characters.
  EXPECT_EQ(std::string(es[0].read_sample), long_line.substr(0, 159));
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE poll_id IS NULL"), 1);
  db_stmt st("SELECT detail FROM events");
  ASSERT_TRUE(st.row());
  // Quote and tab are escaped in the JSON detail; "sda Medium Error \"quoted\"\t" is 26 raw
  // characters, so 159 - 26 = 133 of the x's remain in the sample.
  std::string want = "{\"lines\":1,\"dev\":\"sda\",\"sample\":\"sda Medium Error \\\"quoted\\\"\\t" +
                     std::string(159 - 26, 'x') + "\"}";
  EXPECT_EQ(st.col_text(0), want);
}

TEST_F(KernelLogDb, StrayStampsCannotFreezeThePosition) {
  // The inf and nan stamps leave the position at 10.0, so the later scan still sees "two" at 11.0
  // as new.
  scan("<3>[ 10.0] one\n<3>[inf] bogus\n<3>[nan] bogus\n", nullptr, 0);
  EXPECT_EQ(meta("dmesg_last_ts"), "10.000000");
  scan("<3>[ 10.0] one\n<3>[inf] bogus\n<3>[nan] bogus\n<3>[ 11.0] two\n", nullptr, 0);
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines WHERE line='two'"), 1);
}

TEST_F(KernelLogDb, EmptyTextChangesNothing) {
  // A count of 9 set beforehand must survive a scan of empty text, and no line is stored.
  db_meta_set_int64("dmesg_count", 9);
  scan("", nullptr, 0);
  EXPECT_EQ(meta("dmesg_count"), "9");
  EXPECT_EQ(count("SELECT count(*) FROM dmesg_lines"), 0);
}

// ---- the live kernel log --------------------------------------------------

// Writes one line into the kernel log; false when this process may not.
bool kmsg_write(const std::string& line) {
  // Opens the device for each line and writes it in one call; true only when the whole line went
  // in.
  int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t w = write(fd, line.data(), line.size());
  close(fd);
  return w == static_cast<ssize_t>(line.size());
}

// Needs root to write /dev/kmsg and a readable kernel log; both are checked before the database is
// opened, and the test is skipped otherwise.
class LiveKernelLog : public KernelLogDb {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "writing /dev/kmsg needs root";
    sbuf probe;
    if (dmesg_read_kernel_log(&probe) <= 0) GTEST_SKIP() << "kernel log not readable";
    KernelLogDb::SetUp();
    // Names no real device has and that the ring has never seen: the log is
    // shared by everything on the machine and keeps lines of earlier runs.
    // The process id in them keeps two runs at the same moment apart, the
    // random tail a repeated test apart.
    std::string ring(probe.c_str(), probe.len);
    std::mt19937 rng(std::random_device{}());
    const unsigned pid = static_cast<unsigned>(getpid());
    std::string pid_letters;
    // Five base-26 letters of the pid, lowest first: pid 27 gives 27 % 26 = 1 ('b'), 27 / 26 = 1
    // ('b'), then "aaa", so "bbaaa". The digits are the pid modulo 10,000,000 padded to seven
    // places.
    for (unsigned i = 0, p = pid; i < 5; ++i, p /= 26) pid_letters += static_cast<char>('a' + p % 26);
    char pid_digits[16];
    std::snprintf(pid_digits, sizeof pid_digits, "%07u", pid % 10000000u);
    // Retried until neither name appears in the ring read at setup; with pid 4321 and a draw of
    // 537 the port would be "ata90004321537".
    do {
      dev_ = "sdq" + pid_letters;
      for (int i = 0; i < 3; ++i) dev_ += static_cast<char>('a' + rng() % 26);
      port_ = "ata9" + std::string(pid_digits) + std::to_string(100 + rng() % 900);
    } while (ring.find(dev_) != std::string::npos || ring.find(port_) != std::string::npos);
  }
  // Stored lines holding token (one of this test's own names) that also meet
  // the condition.
  static int64_t rows_with(const std::string& token, const std::string& where = "1") {
    // instr makes this a plain substring match on the bound token, while where is pasted into the
    // SQL text and defaults to "1", true for every row; -1 means the query gave no row.
    db_stmt st(("SELECT count(*) FROM dmesg_lines WHERE instr(line,?)>0 AND " + where).c_str());
    st.bind(1, token.c_str());
    return st.row() ? st.col_int64(0) : -1;
  }
  std::string dev_, port_;
};

TEST_F(LiveKernelLog, ReadReturnsTheRingWithAWrittenLine) {
  // The pid and millisecond clock in the marker tell this write apart from any earlier one in the
  // ring.
  std::string mark = "rz-kernel-log-read-" + std::to_string(getpid()) + "-" + std::to_string(util_now_ms());
  ASSERT_TRUE(kmsg_write("<6>" + mark + "\n"));
  sbuf sb;
  int n = dmesg_read_kernel_log(&sb);
  ASSERT_GT(n, 0);
  // The returned length must equal the buffer length.
  EXPECT_EQ(sb.len, static_cast<uint32_t>(n));
  EXPECT_NE(std::strstr(sb.c_str(), mark.c_str()), nullptr);
}

TEST_F(LiveKernelLog, ScanFindsNewLinesOnceAndAgainAfterABoot) {
  dmesg_entry es[] = {entry(21, dev_.c_str(), port_.c_str())};
  // Poll 1 takes in everything already in the ring, so the counts of later polls come only from
  // lines written by this test.
  dmesg_scan(1, es, 1);  // everything already in the ring
  int64_t first_count = db_meta_get_int64("dmesg_count", -1);
  EXPECT_GT(first_count, 0);

  std::string medium = "sd 9:0:0:0: [" + dev_ + "] tag#3 Sense Key : Medium Error [current]";
  std::string link = port_ + ": SError: { UnrecovData 10B8B BadCRC }";
  ASSERT_TRUE(kmsg_write("<3>" + medium + "\n"));
  ASSERT_TRUE(kmsg_write("<3>" + link + "\n"));
  // Three lines: the medium line names the device (read), the SError names the port (link), and
  // the UNC line names the port (read), hence two read lines and one link line.
  ASSERT_TRUE(kmsg_write("<3>" + port_ + ".00: error: { UNC }\n"));

  es[0] = entry(21, dev_.c_str(), port_.c_str());
  dmesg_scan(2, es, 1);
  EXPECT_EQ(es[0].read_lines, 2);
  EXPECT_EQ(es[0].link_lines, 1);
  EXPECT_EQ(rows_with(dev_), 1);
  EXPECT_EQ(rows_with(port_), 2);
  // Only this test's own lines are looked at: other processes write into the
  // same ring meanwhile. Stored without prefix; with printk stamps on, every
  // line carries its time.
  char stamps[8];
  util_read_first_line("/sys/module/printk/parameters/time", stamps, sizeof stamps);
  bool stamped = std::strcmp(stamps, "Y") == 0;
  // A stored line of exactly the written length shows the "<3>" level prefix was stripped.
  EXPECT_EQ(rows_with(medium, "poll_id=2 AND length(line)=" + std::to_string(medium.size())), 1);
  // When printk time stamps are on, all three written lines are stored with a positive stamp; when
  // off, none of them are.
  EXPECT_EQ(rows_with(dev_, "poll_id=2 AND mono_ts>0") + rows_with(port_, "poll_id=2 AND mono_ts>0"),
            stamped ? 3 : 0);
  std::vector<std::string> ev;
  {
    db_stmt st("SELECT type,detail FROM events WHERE disk_id=21 AND poll_id=2 ORDER BY event_id");
    while (st.row()) ev.push_back(std::string(st.col_text(0)) + " " + st.col_text(1));
  }
  EXPECT_EQ(ev, (std::vector<std::string>{
                    "read_error {\"lines\":2,\"dev\":\"" + dev_ + "\",\"sample\":\"" + medium + "\"}",
                    "link_error {\"lines\":1,\"dev\":\"" + dev_ + "\",\"sample\":\"" + link + "\"}"}));
  char last[40];
  db_meta_get_text("dmesg_last_ts", last, sizeof last);
  if (stamped) {
    EXPECT_GT(std::strtod(last, nullptr), 0.0);
  }
  EXPECT_GE(db_meta_get_int64("dmesg_count", -1), 3);

  // Nothing new of ours: nothing stored or counted again.
  es[0] = entry(21, dev_.c_str(), port_.c_str());
  // Poll 3 sees none of this test's lines as new, so nothing more is counted or stored for the
  // device.
  dmesg_scan(3, es, 1);
  EXPECT_EQ(es[0].read_lines + es[0].link_lines, 0);
  EXPECT_EQ(rows_with(dev_), 1);

  // A new boot id resets the position: the whole ring is new again.
  db_meta_set("boot_id", "boot-live-2");
  db_meta_set_int64("dmesg_count", 0);
  db_meta_set("dmesg_last_ts", "");
  es[0] = entry(21, dev_.c_str(), port_.c_str());
  dmesg_scan(4, es, 1);
  EXPECT_EQ(es[0].read_lines, 2);
  EXPECT_EQ(es[0].link_lines, 1);
  EXPECT_EQ(rows_with(dev_), 2);
  EXPECT_EQ(rows_with(port_, "boot_id='boot-live-2'"), 2);
}

}  // namespace
