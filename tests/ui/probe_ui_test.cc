#include "ui/probe_ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util.h"
#include "ui/screen_text.h"
#include "ui/test_view.h"
#include "ui/term.h"

namespace {

picker_row make_row(const char* dev, const char* serial, const char* model = "", const char* size = "") {
  picker_row r;
  util_strlcpy(r.device, sizeof r.device, dev);
  util_strlcpy(r.serial, sizeof r.serial, serial);
  util_strlcpy(r.model, sizeof r.model, model);
  util_strlcpy(r.size_text, sizeof r.size_text, size);
  r.in_inventory = 1;
  return r;
}

std::vector<std::string> g_reads;

// Every serial has a running test at 25% except "DONE1" (verdict bad).
int fake_read(const char* serial, probe_view* v) {
  probe_view_release(v);
  g_reads.push_back(serial);
  v->valid = 1;
  if (std::strcmp(serial, "DONE1") == 0) {
    util_strlcpy(v->status, sizeof v->status, "done");
    util_strlcpy(v->verdict, sizeof v->verdict, "bad");
  } else {
    util_strlcpy(v->status, sizeof v->status, "running");
    v->cells = 400;
    v->done = 100;
  }
  return 0;
}

TEST(ProbeUiTest, FindRowIgnoresCaseAndTakesTheLastMatch) {
  const picker_row rows[] = {make_row("sda", "ZR5ABC"), make_row("sdb", "zr5abc"), make_row("sdc", "OTHER")};
  EXPECT_EQ(1, ui_find_row(rows, 3, "Zr5Abc"));
  EXPECT_EQ(2, ui_find_row(rows, 3, "other"));
  EXPECT_EQ(-1, ui_find_row(rows, 3, "ZR5AB"));
  EXPECT_EQ(-1, ui_find_row(rows, 0, "ZR5ABC"));
}

TEST(ProbeUiTest, PickerKeys) {
  const picker_row rows[] = {make_row("sda", "A1"), make_row("sdb", "B/2"), make_row("sdc", "C3")};
  int sel = 0;
  EXPECT_EQ(PICKER_STAY, picker_key(rows, 3, &sel, UI_KEY_UP));
  EXPECT_EQ(2, sel);
  picker_key(rows, 3, &sel, 'j');
  EXPECT_EQ(0, sel);
  picker_key(rows, 3, &sel, UI_KEY_DOWN);
  EXPECT_EQ(1, sel);
  // A serial that cannot name a state file offers no test.
  EXPECT_EQ(PICKER_STAY, picker_key(rows, 3, &sel, UI_KEY_ENTER));
  picker_key(rows, 3, &sel, 'k');
  EXPECT_EQ(PICKER_OPEN, picker_key(rows, 3, &sel, UI_KEY_ENTER));
  EXPECT_EQ(PICKER_OPEN, picker_key(rows, 3, &sel, UI_KEY_RIGHT));
  for (ui_key k : {ui_key{'q'}, ui_key{'Q'}, UI_KEY_ESCAPE}) EXPECT_EQ(PICKER_QUIT, picker_key(rows, 3, &sel, k));
  for (ui_key k : {UI_KEY_LEFT, ui_key{'x'}, UI_KEY_NONE}) EXPECT_EQ(PICKER_STAY, picker_key(rows, 3, &sel, k));

  int none = 0;
  picker_key(rows, 0, &none, UI_KEY_UP);
  EXPECT_EQ(-1, none);
  picker_key(rows, 0, &none, UI_KEY_DOWN);
  EXPECT_EQ(0, none);
  EXPECT_EQ(PICKER_STAY, picker_key(rows, 0, &none, UI_KEY_ENTER));
}

TEST(ProbeUiTest, PickerRowsAndTheirTestState) {
  g_palette = &ui_palette_256;
  const picker_row rows[] = {make_row("sda", "RUN1", "Disk\x1b[2J", "4.0 TB"), make_row("sdb", "../etc", "Bad"),
                             make_row("sdc", "DONE1", "Old")};
  probe_view scratch{};
  g_reads.clear();
  ui_screen_resize(120, 24);
  ui_screen_clear();
  picker_draw(rows, 3, 0, fake_read, &scratch);
  probe_view_release(&scratch);

  // The bad serial's state file is never read.
  EXPECT_EQ((std::vector<std::string>{"RUN1", "DONE1"}), g_reads);
  // 120 columns: the 104-wide box at x = 8, text at x = 10.
  EXPECT_STREQ("D", ui_cell_at(10, 3)->glyph);
  EXPECT_NE(std::string::npos, screen_line(3).find("DEVICE     MODEL"));
  std::string r0 = screen_line(4), r1 = screen_line(5);
  EXPECT_NE(std::string::npos, r0.find("sda        Disk?[2J")) << r0;
  EXPECT_EQ("running 25%", r0.substr(r0.find("running"), 11));
  // The status column starts at box x + 79.
  EXPECT_STREQ("r", ui_cell_at(87, 4)->glyph);
  EXPECT_STREQ("-", ui_cell_at(87, 5)->glyph) << r1;
  EXPECT_NE(std::string::npos, screen_line(6).find("DISK BAD"));
  // The selected row is highlighted in bright white on grey.
  EXPECT_EQ(238, ui_cell_at(10, 4)->bg);
  EXPECT_EQ(231, ui_cell_at(10, 4)->fg);
  EXPECT_EQ(-1, ui_cell_at(10, 5)->bg);
  EXPECT_NE(std::string::npos, screen_line(23).find("Enter  show the test"));
  ui_screen_free();
}

TEST(ProbeUiTest, PickerBoxHoldsWhatFits) {
  std::vector<picker_row> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(make_row("sdx", ("S" + std::to_string(i)).c_str()));
  probe_view scratch{};
  ui_screen_resize(110, 24);
  ui_screen_clear();
  picker_draw(rows.data(), 30, 0, fake_read, &scratch);
  probe_view_release(&scratch);
  // A 21-row box from row 2 showing 18 disks; 110 columns is the narrow box.
  EXPECT_EQ("\xE2\x95\xAD", std::string(ui_cell_at(1, 2)->glyph));
  EXPECT_NE(std::string::npos, screen_line(21).find("S17 "));
  EXPECT_EQ("\xE2\x95\xB0", std::string(ui_cell_at(1, 22)->glyph));
  for (int32_t size : {1, 3, 6}) {
    ui_screen_resize(size, size);
    ui_screen_clear();
    picker_draw(rows.data(), 30, 29, fake_read, &scratch);
    probe_view_release(&scratch);
  }
  ui_screen_free();
}

std::string summary(const char* serial, const probe_view& v, const tv_launch* asked = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  picker_row row = make_row("sdq", serial);
  ui_print_leave_summary(f, serial, &row, &v, asked, "rz probe-ui ");
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(ProbeUiTest, LeaveSummary) {
  probe_view v{};
  EXPECT_EQ("", summary("S1", v));
  v.valid = 1;
  util_strlcpy(v.status, sizeof v.status, "running");
  util_strlcpy(v.dev, sizeof v.dev, "sda");
  v.cells = 4096;
  v.done = 12;
  EXPECT_EQ(
      "platewick: the surface test of S1 (sda) keeps running: 12 of 4096 cells.\n"
      "  watch it again:  rz probe-ui --serial S1\n",
      summary("S1", v));
  util_strlcpy(v.status, sizeof v.status, "stopped");
  EXPECT_EQ("", summary("S1", v));
  util_strlcpy(v.status, sizeof v.status, "done");
  v.dev[0] = '\0';
  util_strlcpy(v.verdict, sizeof v.verdict, "good");
  v.n_reasons = 1;
  util_strlcpy(v.reasons[0].key, sizeof v.reasons[0].key, "clean");
  std::string s = summary("S1", v);
  EXPECT_EQ(0u, s.find("platewick: S1 (sdq): ")) << s;
  EXPECT_NE(std::string::npos, s.find("\n  - ")) << s;
}

// A failed test (a stale one repaired by the next start is "failed" too)
// says why on leaving, in the plain face's words: a small view has no room
// for it.
TEST(ProbeUiTest, LeaveSummaryOfAFailedTestGivesItsError) {
  probe_view v{};
  v.valid = 1;
  util_strlcpy(v.status, sizeof v.status, "failed");
  util_strlcpy(v.error, sizeof v.error, "serial_not_found");
  EXPECT_EQ("platewick: S1 (sdq): Test failed\n  error: serial_not_found\n", summary("S1", v));
  util_strlcpy(v.dev, sizeof v.dev, "/dev/sdc");
  util_strlcpy(v.error, sizeof v.error, "process ended\x1b[2J without finishing");
  EXPECT_EQ("platewick: S1 (/dev/sdc): Test failed\n  error: process ended?[2J without finishing\n", summary("S1", v));
  // A test gone while running, not yet repaired, keeps its status row alone.
  util_strlcpy(v.status, sizeof v.status, "stale");
  EXPECT_EQ("", summary("S1", v));
}

// The summary lines reach the user's terminal after the view: what the state
// file says there is cleaned like the screen's text.
TEST(ProbeUiTest, LeaveSummaryShowsNoControlSequences) {
  probe_view v{};
  v.valid = 1;
  util_strlcpy(v.status, sizeof v.status, "done");
  util_strlcpy(v.dev, sizeof v.dev, "/dev/sdc\x1b]0;D\x07\xc2\x9b\x9b");
  util_strlcpy(v.verdict, sizeof v.verdict, "weird\x1b]0;V\x07");
  v.n_reasons = 2;
  util_strlcpy(v.reasons[0].key, sizeof v.reasons[0].key, "k\x1b]0;R\x07\xc2\x9b" "1m\x9b");
  util_strlcpy(v.reasons[1].key, sizeof v.reasons[1].key, "clean");
  std::string s = summary("S1", v);
  EXPECT_EQ(0u, s.find("platewick: S1 (/dev/sdc?]0;D??" "?): weird?]0;V?\n  - k?]0;R??1m?\n  - ")) << s;
  for (unsigned char c : s) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << s;

  util_strlcpy(v.status, sizeof v.status, "running");
  EXPECT_EQ(
      "platewick: the surface test of S1 (/dev/sdc?]0;D??" "?) keeps running: 0 of 0 cells.\n"
      "  watch it again:  rz probe-ui --serial S1\n",
      summary("S1", v));
}

}  // namespace

// Left while the test launched from the view has not shown up: the outcome on
// file is the last test's, not this run's; once its state is there (running,
// or finished with its own start), the usual lines.
TEST(ProbeUiTest, LeaveSummaryBeforeTheLaunchedTestShowed) {
  const std::string asked_lines =
      "platewick: a quick test of S1 was asked for.\n"
      "  watch it again:  rz probe-ui --serial S1\n";
  probe_view v{};
  v.valid = 1;
  util_strlcpy(v.status, sizeof v.status, "done");
  util_strlcpy(v.verdict, sizeof v.verdict, "good");
  v.started_ts = 1000;
  v.pid = 77;
  tv_launch asked{"quick", 1000, 77};
  EXPECT_EQ(asked_lines, summary("S1", v, &asked));
  probe_view none{};
  EXPECT_EQ(asked_lines, summary("S1", none, &asked));
  // No launch pending: the last outcome.
  tv_launch idle{"", 1000, 77};
  EXPECT_EQ(0u, summary("S1", v, &idle).find("platewick: S1 (sdq): DISK GOOD\n"));
  // The launched test's own state.
  v.started_ts = 1005;
  v.pid = 78;
  util_strlcpy(v.verdict, sizeof v.verdict, "bad");
  EXPECT_EQ(0u, summary("S1", v, &asked).find("platewick: S1 (sdq): DISK BAD\n"));
  util_strlcpy(v.status, sizeof v.status, "running");
  EXPECT_EQ(0u, summary("S1", v, &asked).find("platewick: the surface test of S1 (sdq) keeps running"));
}
