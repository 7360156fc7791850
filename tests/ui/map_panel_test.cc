/*
 * Tests the disk detail panel: merging of map cell codes, colouring of single map cells, and
 * ui_draw_details_ex, which lays out the Disk, Run, Pace, counters or error list, and Verdict
 * boxes from a probe_view. Each test fills a view through test_view, draws it on the global screen
 * at a given size with the fixed clock k_now, then reads back text through screen_text and
 * screen_line and colours through ui_cell_at, compared with ui_color slots of the active palette.
 * SetUp and TearDown free the screen and reset g_palette, so no test inherits another's state.
 */
#include "ui/map_panel.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util.h"
#include "ui/picker_row.h"
#include "ui/probe_view.h"
#include "ui/screen_text.h"
#include "ui/term.h"

namespace {

// A view that owns its codes through the reader's release function.
struct test_view {
  probe_view v{};
  test_view() = default;
  ~test_view() { probe_view_release(&v); }
  // Copying is deleted because a copy would hold the same codes pointer and both destructors would
  // release it.
  test_view(const test_view&) = delete;
  test_view& operator=(const test_view&) = delete;

  // Frees any earlier codes before installing a NUL-terminated copy; cells is set to the code
  // count, and tests that want more cells than codes overwrite it afterwards.
  void codes(const std::string& c) {
    std::free(v.codes);
    v.codes = static_cast<char*>(std::malloc(c.size() + 1));
    std::memcpy(v.codes, c.c_str(), c.size() + 1);
    v.codes_len = static_cast<int64_t>(c.size());
    v.cells = static_cast<int64_t>(c.size());
  }
  void set(char* field, size_t size, const char* text) { util_strlcpy(field, size, text); }
};

// Passes the field's own sizeof, so each string is cut to the array it is copied into.
#define SET(tv, field, text) (tv).set((tv).v.field, sizeof (tv).v.field, (text))

// A fixed clock for every draw keeps derived times stable: started_ts of k_now minus 754 shows
// Elapsed 12 min 34 s, and once done finished_ts minus started_ts, 654 s, shows 10 min 54 s.
constexpr int64_t k_now = 1800000000;

class MapPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_screen_free();
    g_palette = &ui_palette_256;
  }
  void TearDown() override {
    ui_screen_free();
    g_palette = &ui_palette_256;
  }

  // Draws the panel alone on a screen of exactly its size.
  static void draw(const probe_view* v, int32_t w, int32_t h, int show_errors = 0, const picker_row* row = nullptr) {
    // The panel is drawn at the origin on a screen exactly w by h, so screen_text covers the panel
    // and nothing else.
    ui_screen_resize(w, h);
    ui_screen_clear();
    ui_draw_details_ex(v, 0, 0, w, h, row, show_errors, k_now);
  }
};

// Row of the first line that contains text, or -1.
int row_of(const std::string& text) {
  // Scans from the top, so the first matching row wins.
  for (int32_t y = 0; y < g_ui.rows; y++)
    if (screen_line(y).find(text) != std::string::npos) return y;
  return -1;
}

// The cell where text starts on its first line.
const ui_cell* cell_of(const std::string& text) {
  int y = row_of(text);
  if (y < 0) return nullptr;
  std::string s;
  // Box glyphs take several bytes in screen_line, so the byte offset of the match is not a column;
  // the loop rebuilds the line glyph by glyph and stops at the column whose preceding bytes equal
  // that offset.
  for (int32_t x = 0; x < g_ui.cols; x++) {
    if (s.size() == screen_line(y).find(text)) return ui_cell_at(x, y);
    s += ui_cell_at(x, y)->glyph;
  }
  return nullptr;
}

// ---- Map cells -------------------------------------------------------------

TEST_F(MapPanelTest, MergedCodeIsTheWorstCoveredCell) {
  // ui_map_cell_code(view, g, pos, limit) merges the g cells starting at cell g times pos,
  // stopping at limit, and returns the worst code. From the rows: B outranks L, E outranks
  // lowercase letters, f outranks a, and an unknown character counts as the untested dot, which a
  // outranks. With abBc, g 2 and pos 1 cover cells 2 and 3; limit 3 keeps only cell 2, still B,
  // and limit 2 leaves nothing, so '.'. Zero g, negative pos or limit, and starts beyond int64_t
  // also give '.'.
  struct {
    const char* codes;
    int64_t g, pos, limit;
    char want;
  } cases[] = {
      {"aEc", 3, 0, 3, 'E'},
      {"LB", 2, 0, 2, 'B'},
      {"BL", 2, 0, 2, 'B'},
      {"fa", 2, 0, 2, 'f'},
      {"....", 4, 0, 4, '.'},
      {"x.", 2, 0, 2, '.'},   // an unknown character merges as untested
      {"xa", 2, 0, 2, 'a'},
      {"abBc", 2, 1, 4, 'B'},
      {"abBc", 2, 1, 2, '.'},  // beyond the shown extent
      {"abBc", 2, 1, 3, 'B'},
      {"abBc", 1, 3, 4, 'c'},
      {"abBc", 1, 4, 4, '.'},  // past the map
      {"abBc", 1, -1, 4, '.'},
      {"abBc", 0, 0, 4, '.'},
      {"abBc", 1, 0, -5, '.'},
      {"abBc", INT64_MAX, 1, 4, '.'},
      {"abBc", 2, INT64_MAX, 4, '.'},
      {"abBc", INT64_MAX, 0, INT64_MAX, 'B'},
  };
  for (const auto& c : cases) {
    test_view tv;
    tv.codes(c.codes);
    EXPECT_EQ(ui_map_cell_code(&tv.v, c.g, c.pos, c.limit), c.want) << c.codes << " g" << c.g << " pos" << c.pos;
  }
}

TEST_F(MapPanelTest, MergeStopsAtTheCodesPresent) {
  // Only codes present are merged even when cells is larger: the 4096-cell group still finds B in
  // the two codes, cell 5 has no code, and a view without codes or no view gives '.'.
  test_view tv;
  tv.codes("aB");
  tv.v.cells = 4096;  // fewer codes than cells
  EXPECT_EQ(ui_map_cell_code(&tv.v, 4096, 0, 4096), 'B');
  EXPECT_EQ(ui_map_cell_code(&tv.v, 1, 5, 4096), '.');
  probe_view none{};
  none.cells = 4096;
  EXPECT_EQ(ui_map_cell_code(&none, 8, 0, 4096), '.');  // no codes at all
  EXPECT_EQ(ui_map_cell_code(nullptr, 1, 0, 1), '.');
}

// Groups of 3 over 4096 cells: pos 1364 starts at 4092 and covers up to 4094, pos 1365 covers only
// 4095 because the map ends there, and pos 1366 starts at 4098, past the end.
TEST_F(MapPanelTest, LastPositionCoversOnlyTheCellsLeft) {
  test_view tv;
  std::string codes(4096, 'a');
  codes[4094] = 'B';
  codes[4095] = 'd';
  tv.codes(codes);
  EXPECT_EQ(ui_map_cell_code(&tv.v, 3, 1364, 4096), 'B');  // cells 4092..4094
  EXPECT_EQ(ui_map_cell_code(&tv.v, 3, 1365, 4096), 'd');  // cell 4095 only
  EXPECT_EQ(ui_map_cell_code(&tv.v, 3, 1366, 4096), '.');
}

// ui_map_cell_style returns the code and sets background, foreground and letter. Lowercase codes
// use slots counted from the a slot, so f is 5 past it; only B, L and E get a letter. The head
// cell takes UI_HEAD, one further when blink is set, whatever its code. The four cells behind take
// UI_TRAIL plus distance minus one (head 10: pos 9 is +0, pos 6 is +3, pos 5 untouched), except
// error cells, which keep their colours.
TEST_F(MapPanelTest, StyleColoursLettersHeadAndTrail) {
  test_view tv;
  tv.codes("aBLEf.aaaaaaaa");
  struct {
    int64_t pos, head;
    int blink;
    int bg_slot, fg_slot;
    char letter;
  } cases[] = {
      {0, -1, 0, UI_MAP_BG_A, UI_MAP_FG_A, 0},
      {1, -1, 0, UI_MAP_BG_BAD, UI_MAP_FG_BAD, 'B'},
      {2, -1, 0, UI_MAP_BG_LINK, UI_MAP_FG_LINK, 'L'},
      {3, -1, 0, UI_MAP_BG_OTHER, UI_MAP_FG_OTHER, 'E'},
      {4, -1, 0, UI_MAP_BG_A + 5, UI_MAP_FG_A + 5, 0},
      {5, -1, 0, UI_MAP_BG_UNTESTED, UI_MAP_FG_UNTESTED, 0},
      {1, 1, 0, UI_HEAD, UI_KEYCAP_FG, 0},  // the head wins even over a bad block
      {1, 1, 1, UI_HEAD + 1, UI_KEYCAP_FG, 0},
      {9, 10, 0, UI_TRAIL, UI_TRAIL, 0},
      {6, 10, 0, UI_TRAIL + 3, UI_TRAIL + 3, 0},
      {5, 10, 0, UI_MAP_BG_UNTESTED, UI_MAP_FG_UNTESTED, 0},  // five behind: untouched
      {11, 10, 0, UI_MAP_BG_A, UI_MAP_FG_A, 0},             // ahead of the head
      {3, 4, 0, UI_MAP_BG_OTHER, UI_MAP_FG_OTHER, 'E'},      // the trail spares errors
      {2, 5, 1, UI_MAP_BG_LINK, UI_MAP_FG_LINK, 'L'},
      {4, 5, 1, UI_TRAIL, UI_TRAIL, 0},
  };
  for (const auto& c : cases) {
    // Sentinels show every output is written, letter included, which is 0 where no letter applies.
    int32_t bg = -7, fg = -7;
    char letter = 'x';
    char code = ui_map_cell_style(&tv.v, 1, c.pos, 14, c.head, c.blink, &bg, &fg, &letter);
    EXPECT_EQ(code, tv.v.codes[c.pos]) << c.pos;
    EXPECT_EQ(bg, ui_color(c.bg_slot)) << c.pos << " head " << c.head;
    EXPECT_EQ(fg, ui_color(c.fg_slot)) << c.pos << " head " << c.head;
    EXPECT_EQ(letter, c.letter) << c.pos << " head " << c.head;
  }

  // Under the 16-colour palette the same L cell yields that palette's own values.
  g_palette = &ui_palette_16;
  int32_t bg, fg;
  char letter;
  ui_map_cell_style(&tv.v, 1, 2, 14, -1, 0, &bg, &fg, &letter);
  EXPECT_EQ(bg, 13);
  EXPECT_EQ(fg, 0);
}

// ---- Detail panel ----------------------------------------------------------

// A quick test in its verify phase, with live speed and thermal data.
void running_view(test_view* tv) {
  // 4096 codes: 1200 a, then B, L, E, e and f, then 2891 dots, with done at 1205; the drawn counts
  // are one each for B, L and E and two slow cells for e and f. eta_s 3725 is 1 h 2 min 5 s, shown
  // as 1 h 02 min, and mode quick is labelled Daily.
  probe_view& v = tv->v;
  v.valid = 1;
  SET(*tv, status, "running");
  SET(*tv, phase, "verify");
  SET(*tv, mode, "quick");
  SET(*tv, method, "verify");
  SET(*tv, serial, "WD-ABC123");
  SET(*tv, model, "WDC WD40EFRX-68N32N0");
  SET(*tv, dev, "sdb");
  SET(*tv, kind, "hdd");
  v.pid = 4242;
  v.started_ts = k_now - 754;
  v.updated_ts = k_now;
  v.eta_s = 3725;
  v.capacity_bytes = 4000787030016;
  tv->codes(std::string(1200, 'a') + "BLEef" + std::string(2891, '.'));
  v.done = 1205;
  v.cell_bytes = 976754645;
  v.has_live = 1;
  v.speed_cur = 182.4;
  v.speed_avg = 171.2;
  v.speed_peak = 195.0;
  v.speed_max_rate = 0;
  v.n_speed_hist = 3;
  v.speed_hist[0] = 150;
  v.speed_hist[1] = 170;
  v.speed_hist[2] = 180;
  SET(*tv, therm_state, "ok");
  v.has_temp = 1;
  v.temp_c = 41;
  v.max_c = 42;
  v.limit_c = 55;
  v.n_therm_hist = 2;
  v.therm_hist[0] = 40;
  v.therm_hist[1] = 41;
}

// The same test finished with a verdict.
void finished_view(test_view* tv, const char* verdict) {
  // done equals cells, so Cells reads 4,096 / 4,096; d_a5 of 2 and d_a199 of 0 appear as +2 and
  // +0.
  running_view(tv);
  probe_view& v = tv->v;
  SET(*tv, status, "done");
  SET(*tv, phase, "verdict");
  SET(*tv, verdict, verdict);
  v.finished_ts = k_now - 100;
  v.eta_s = 0;
  v.done = v.cells;
  SET(*tv, selftest_status, "passed");
  v.has_a5 = 1;
  v.d_a5 = 2;
  v.has_a199 = 1;
  v.d_a199 = 0;
}

void add_reason(test_view* tv, const char* key, int64_t n, int has_n) {
  probe_view_reason& r = tv->v.reasons[tv->v.n_reasons++];
  util_strlcpy(r.key, sizeof r.key, key);
  r.n = n;
  r.has_n = has_n;
}

// At 36 by 30 the boxes stack without gaps: Disk 6 rows, Run 7, Pace 6 and Found so far 6, 25 in
// all, leaving 5 blank lines. Column 33 of rows 20 to 22 holds the B, L and E counts in their
// colours.
TEST_F(MapPanelTest, RunningTestIn36Columns) {
  test_view tv;
  running_view(&tv);
  draw(&tv.v, 36, 30);
  EXPECT_EQ(screen_text(),
            "╭ Disk ────────────────────────────╮\n"
            "│ Model       WDC WD40EFRX-68N32N0 │\n"
            "│ Serial                 WD-ABC123 │\n"
            "│ Device                       sdb │\n"
            "│ Size                4.0 TB · hdd │\n"
            "╰──────────────────────────────────╯\n"
            "╭ Run ─────────────────────────────╮\n"
            "│ Status              Test running │\n"
            "│ Mode                       Daily │\n"
            "│ Cells              1,205 / 4,096 │\n"
            "│ Elapsed              12 min 34 s │\n"
            "│ Time left             1 h 02 min │\n"
            "╰──────────────────────────────────╯\n"
            "╭ Pace ────────────────────────────╮\n"
            "│ Speed    182 MB/s            ▇██ │\n"
            "│ avg 171  peak 195  MB/s          │\n"
            "│ Temp     41 C/55              ▁▁ │\n"
            "│ Guard                  full pace │\n"
            "╰──────────────────────────────────╯\n"
            "╭ Found so far ────────────────────╮\n"
            "│ Bad blocks (B)                 1 │\n"
            "│ Link errors (L)                1 │\n"
            "│ Other errors (E)               1 │\n"
            "│ Slow cells                     2 │\n"
            "╰──────────────────────────────────╯\n"
            "\n\n\n\n\n");
  EXPECT_EQ(cell_of("Test running")->fg, ui_color(UI_ACCENT));
  EXPECT_EQ(cell_of("Test running")->bold, 1);
  EXPECT_EQ(cell_of("Status")->fg, ui_color(UI_DIM));
  EXPECT_EQ(cell_of("1 h 02")->fg, ui_color(UI_ACCENT));
  EXPECT_EQ(cell_of("182 MB/s")->fg, ui_color(UI_ACCENT));
  EXPECT_EQ(cell_of("avg 171")->fg, ui_color(UI_DIM));
  EXPECT_EQ(cell_of("41 C/55")->fg, ui_color(UI_TEXT));
  EXPECT_EQ(cell_of("full pace")->fg, ui_color(UI_GOOD));
  EXPECT_EQ(cell_of("▇██")->fg, ui_color(UI_ACCENT));
  EXPECT_EQ(cell_of("▁▁")->fg, ui_color(UI_DIM));
  EXPECT_EQ(ui_cell_at(33, 20)->fg, ui_color(UI_BAD));   // one bad block
  EXPECT_EQ(ui_cell_at(33, 21)->fg, ui_color(UI_LINK));
  EXPECT_EQ(ui_cell_at(33, 22)->fg, ui_color(UI_WARN));
  EXPECT_EQ(ui_cell_at(0, 0)->fg, ui_color(UI_BORDER));
}

// Once finished, Run shows Self-test instead of Time left, Pace the average and maximum
// temperature, and the counters box adds SMART deltas. Reasons wrap to the inner width behind a
// bullet with indented continuations; crc_grew with has_n shows its count, link_read_only without
// it the plain sentence, and the link verdict adds advice in the warning colour. The 40 rows fill
// exactly: 6, 7, 6, 8 and 13.
TEST_F(MapPanelTest, FinishedLinkVerdictIn42Columns) {
  test_view tv;
  finished_view(&tv, "link");
  add_reason(&tv, "crc_grew", 3, 1);
  add_reason(&tv, "link_read_only", 0, 0);
  draw(&tv.v, 42, 40);
  EXPECT_EQ(screen_text(),
            "╭ Disk ──────────────────────────────────╮\n"
            "│ Model             WDC WD40EFRX-68N32N0 │\n"
            "│ Serial                       WD-ABC123 │\n"
            "│ Device                             sdb │\n"
            "│ Size                      4.0 TB · hdd │\n"
            "╰────────────────────────────────────────╯\n"
            "╭ Run ───────────────────────────────────╮\n"
            "│ Status                   Test finished │\n"
            "│ Mode                             Daily │\n"
            "│ Cells                    4,096 / 4,096 │\n"
            "│ Elapsed                    10 min 54 s │\n"
            "│ Self-test                       passed │\n"
            "╰────────────────────────────────────────╯\n"
            "╭ Pace ──────────────────────────────────╮\n"
            "│ Average  171 MB/s                  ▇██ │\n"
            "│ peak 195  MB/s                         │\n"
            "│ Max temp 42 C/55                    ▁▁ │\n"
            "│ Guard                     never slowed │\n"
            "╰────────────────────────────────────────╯\n"
            "╭ Counters during the test ──────────────╮\n"
            "│ Bad blocks (B)                       1 │\n"
            "│ Link errors (L)                      1 │\n"
            "│ Other errors (E)                     1 │\n"
            "│ Slow cells                           2 │\n"
            "│ Reallocated (5)                     +2 │\n"
            "│ UDMA CRC (199)                      +0 │\n"
            "╰────────────────────────────────────────╯\n"
            "╭ Verdict ───────────────────────────────╮\n"
            "│ ◆ LINK OR BACKPLANE                    │\n"
            "│ • Interface CRC errors (SMART 199,     │\n"
            "│   ICRC) grew by 3 during the test:     │\n"
            "│   data was damaged between the         │\n"
            "│   controller and the drive.            │\n"
            "│ • READ over the link failed where      │\n"
            "│   VERIFY of the same range inside the  │\n"
            "│   drive passed.                        │\n"
            "│ Move the disk to another slot and test │\n"
            "│ again. If the error stays with the     │\n"
            "│ slot, the backplane is at fault.       │\n"
            "╰────────────────────────────────────────╯\n");
  EXPECT_EQ(cell_of("◆ LINK")->fg, ui_color(UI_WARN));
  EXPECT_EQ(cell_of("◆ LINK")->bold, 1);
  EXPECT_EQ(cell_of("• Interface")->fg, ui_color(UI_DIM));
  EXPECT_EQ(cell_of("Interface")->fg, ui_color(UI_TEXT));
  EXPECT_EQ(cell_of("Move the disk")->fg, ui_color(UI_WARN));
  EXPECT_EQ(cell_of("+2")->fg, ui_color(UI_BAD));
  EXPECT_EQ(cell_of("+0")->fg, ui_color(UI_TEXT));
  EXPECT_EQ(cell_of("never slowed")->fg, ui_color(UI_GOOD));
}

// At every tested height Disk starts at row 0, and Run appears at row 6 from 7 rows. Pace, at row
// 13, needs 19 rows, the height that holds its six rows. The counters box takes the room under the
// last box drawn and is left out at heights 14, 19 and 20.
TEST_F(MapPanelTest, BoxesAppearAtTheirRowCounts) {
  test_view tv;
  running_view(&tv);
  struct {
    int h;
    bool run, pace, counters;
  } cases[] = {
      {6, false, false, false}, {7, true, false, false},  {13, true, false, false},
      {14, true, false, false}, {16, true, false, true},  {18, true, false, true},
      {19, true, true, false},  {20, true, true, false},  {21, true, true, true},
      {25, true, true, true},
  };
  for (const auto& c : cases) {
    draw(&tv.v, 36, c.h);
    EXPECT_EQ(row_of("Disk"), 0) << c.h;
    EXPECT_EQ(row_of("Run") == 6, c.run) << c.h;
    EXPECT_EQ(row_of("Pace") == 13, c.pace) << c.h;
    EXPECT_EQ(row_of("Found so far") >= 0, c.counters) << c.h;
  }
  tv.v.has_live = 0;  // no live data: no Pace box at any height
  draw(&tv.v, 36, 30);
  EXPECT_EQ(row_of("Pace"), -1);
  EXPECT_EQ(row_of("Found so far"), 13);
}

// The zero-initialised view takes the Disk lines from the picker row and fills Run with
// placeholders: No test recorded in the dim colour, dashes, 0 / 0 cells, zero counts and no
// Verdict box.
TEST_F(MapPanelTest, InvalidViewFallsBackOnThePickerRow) {
  picker_row row;
  util_strlcpy(row.serial, sizeof row.serial, "ZX9");
  util_strlcpy(row.model, sizeof row.model, "ST8000VN004");
  util_strlcpy(row.device, sizeof row.device, "sdc");
  util_strlcpy(row.size_text, sizeof row.size_text, "8.0 TB");
  probe_view none{};
  draw(&none, 36, 24, 0, &row);
  EXPECT_EQ(screen_line(1), "│ Model                ST8000VN004 │");
  EXPECT_EQ(screen_line(2), "│ Serial                       ZX9 │");
  EXPECT_EQ(screen_line(3), "│ Device                       sdc │");
  EXPECT_EQ(screen_line(4), "│ Size                      8.0 TB │");
  EXPECT_EQ(screen_line(7), "│ Status          No test recorded │");
  EXPECT_EQ(cell_of("No test")->fg, ui_color(UI_DIM));
  EXPECT_EQ(screen_line(8), "│ Mode                           - │");
  EXPECT_EQ(screen_line(9), "│ Cells                      0 / 0 │");
  EXPECT_EQ(screen_line(10), "│ Elapsed                        - │");
  EXPECT_EQ(screen_line(11), "│ Self-test                      - │");
  EXPECT_EQ(row_of("Found so far"), 13);
  EXPECT_EQ(screen_line(14), "│ Bad blocks (B)                 0 │");
  EXPECT_EQ(screen_line(17), "│ Slow cells                     0 │");
  EXPECT_EQ(row_of("Verdict"), -1);

  draw(nullptr, 36, 24);  // no view and no row at all
  // With neither view nor row the labels still draw, with empty values.
  EXPECT_EQ(screen_line(1), "│ Model                            │");
}

TEST_F(MapPanelTest, FinishedWithoutReallocatedShowsCrcUnderSlowCells) {
  test_view tv;
  finished_view(&tv, "good");
  tv.v.has_a5 = 0;
  tv.v.has_live = 0;
  draw(&tv.v, 36, 30);
  // Without has_a5 the Reallocated line is left out and the CRC line moves up under Slow cells.
  EXPECT_EQ(row_of("UDMA CRC (199)"), row_of("Slow cells") + 1);
  EXPECT_EQ(row_of("Reallocated"), -1);
  EXPECT_EQ(row_of("◆ DISK GOOD"), 22);
  EXPECT_EQ(cell_of("◆ DISK GOOD")->fg, ui_color(UI_GOOD));
}

// Status stopped with an empty verdict gives a dim ABORTED heading and no bullet lines, while the
// Run box shows Aborted in the text colour.
TEST_F(MapPanelTest, StoppedTestIsAbortedWithoutReasons) {
  test_view tv;
  finished_view(&tv, "");
  SET(tv, status, "stopped");
  draw(&tv.v, 42, 40);
  EXPECT_GE(row_of("◆ ABORTED"), 0);
  EXPECT_EQ(cell_of("◆ ABORTED")->fg, ui_color(UI_DIM));
  EXPECT_EQ(row_of("•"), -1);
  EXPECT_EQ(cell_of("Aborted")->fg, ui_color(UI_TEXT));  // the Run box's status
}

TEST_F(MapPanelTest, FailedTestShowsItsErrorInTheBadColour) {
  test_view tv;
  finished_view(&tv, "");
  SET(tv, status, "failed");
  // The error holds ESC bytes; the expected lines show each drawn as '?' with the rest of the
  // sequence as plain text.
  SET(tv, error, "the disk could not be opened: No such device or address (\x1b[31mred\x1b[0m)");
  draw(&tv.v, 42, 40);
  int y = row_of("◆ TEST FAILED");
  ASSERT_GE(y, 0);
  // The heading is in the text colour and the wrapped error below it in the bad colour.
  EXPECT_EQ(cell_of("◆ TEST FAILED")->fg, ui_color(UI_TEXT));
  EXPECT_EQ(screen_line(y + 1), "│ the disk could not be opened: No such  │");
  EXPECT_EQ(screen_line(y + 2), "│ device or address (?[31mred?[0m)       │");
  EXPECT_EQ(cell_of("the disk")->fg, ui_color(UI_BAD));
}

TEST_F(MapPanelTest, InconclusiveWithoutReasonsSaysNothingWasRead) {
  test_view tv;
  finished_view(&tv, "inconclusive");
  draw(&tv.v, 42, 40);
  EXPECT_GE(row_of("◆ INCONCLUSIVE"), 0);
  // With no reasons an inconclusive verdict still gets one bullet, starting Nothing was read.
  EXPECT_GE(row_of("• Nothing was read"), 0);
}

TEST_F(MapPanelTest, VerdictTextStopsAboveTheBoxEdge) {
  test_view tv;
  finished_view(&tv, "bad");
  tv.v.has_live = 0;
  // Sixteen reasons cannot fit in 30 rows; the bottom border must still sit on row 29 with the
  // text cut above it.
  for (int i = 0; i < 16; i++) add_reason(&tv, "media_repeatable", i, 1);
  draw(&tv.v, 36, 30);
  EXPECT_EQ(screen_line(29), "╰──────────────────────────────────╯");
  EXPECT_EQ(row_of("◆ DISK BAD"), 22);

  // With the link advice and no room left for it, nothing spills either.
  test_view link;
  finished_view(&link, "link");
  link.v.has_live = 0;
  add_reason(&link, "crc_grew", 3, 1);
  // At 27 rows the link advice has no room and is left out rather than drawn over the border on
  // row 26.
  draw(&link.v, 36, 27);
  EXPECT_EQ(screen_line(26), "╰──────────────────────────────────╯");
  EXPECT_EQ(row_of("Move the disk"), -1);
}

TEST_F(MapPanelTest, ErrorsListShowsWhatFits) {
  test_view tv;
  running_view(&tv);
  tv.v.has_live = 0;
  tv.v.n_bad = 64;
  for (int i = 0; i < 64; i++) {
    probe_view_bad& b = tv.v.bad[i];
    b.lba = 1234567 + i;
    b.cell = 100 + i;
    b.code = i % 3 == 0 ? 'B' : i % 3 == 1 ? 'L' : 'E';
    util_strlcpy(b.via, sizeof b.via, i % 2 ? "read" : "verify");
    util_strlcpy(b.repeat, sizeof b.repeat, "3/3");
  }
  // show_errors 1 replaces the counters box with Errors found; the 10-row box from row 13 holds
  // eight of the 64 entries, rows 14 to 21. Each line shows the code as a bold badge in its code
  // colour, the grouped LBA, the method in capitals with its repeat count, and the cell.
  draw(&tv.v, 42, 23, 1);  // a box of 10 rows from row 13
  EXPECT_EQ(row_of("Errors found"), 13);
  EXPECT_EQ(screen_line(14), "│ B LBA 1,234,567  VERIFY 3/3  cell 100  │");
  EXPECT_EQ(screen_line(15), "│ L LBA 1,234,568  READ 3/3  cell 101    │");
  EXPECT_EQ(screen_line(21), "│ L LBA 1,234,574  READ 3/3  cell 107    │");
  EXPECT_EQ(screen_line(22), "╰────────────────────────────────────────╯");
  EXPECT_EQ(row_of("Found so far"), -1);
  const ui_cell* b = ui_cell_at(2, 14);
  EXPECT_EQ(b->fg, ui_color(UI_KEYCAP_FG));
  EXPECT_EQ(b->bg, ui_color(UI_BAD));
  EXPECT_EQ(b->bold, 1);
  EXPECT_EQ(ui_cell_at(2, 15)->bg, ui_color(UI_LINK));
  EXPECT_EQ(ui_cell_at(2, 16)->bg, ui_color(UI_WARN));

  tv.v.n_bad = 0;
  draw(&tv.v, 42, 23, 1);
  EXPECT_EQ(screen_line(14), "│ None.                                  │");

  // The overlay without a side panel passes the toggle as off: counters.
  tv.v.n_bad = 64;
  draw(&tv.v, 60, 23, 0);
  EXPECT_EQ(row_of("Errors found"), -1);
  EXPECT_EQ(row_of("Found so far"), 13);
}

TEST_F(MapPanelTest, PaceRowsFollowThePhaseAndTheThermalState) {
  test_view tv;
  running_view(&tv);
  // Pause puts the temperature in the bad colour and adds COOLING with resume_c; speed_max_rate
  // adds a cap to the second line; slow shows duty_pct in the warning colour; without has_temp the
  // reading is a dash.
  SET(tv, phase, "selftest");  // no live reading phase: the average shows
  SET(tv, therm_state, "pause");
  tv.v.resume_c = 48;
  tv.v.speed_max_rate = 200;
  draw(&tv.v, 42, 30);
  EXPECT_EQ(screen_line(14).rfind("│ Average  171 MB/s ", 0), 0u);
  EXPECT_EQ(screen_line(15), "│ peak 195  cap 200  MB/s                │");
  EXPECT_EQ(cell_of("41 C/55")->fg, ui_color(UI_BAD));
  EXPECT_GE(row_of("COOLING to 48 C"), 0);
  EXPECT_EQ(cell_of("COOLING")->fg, ui_color(UI_BAD));

  SET(tv, therm_state, "slow");
  tv.v.duty_pct = 40;
  tv.v.has_temp = 0;  // before the first reading
  draw(&tv.v, 42, 30);
  EXPECT_GE(row_of("slowed to 40%"), 0);
  EXPECT_EQ(cell_of("slowed to")->fg, ui_color(UI_WARN));
  EXPECT_EQ(screen_line(16).rfind("│ Temp     - ", 0), 0u);

  SET(tv, therm_state, "none");
  draw(&tv.v, 42, 30);
  EXPECT_EQ(cell_of("no temperature reading")->fg, ui_color(UI_DIM));
  SET(tv, therm_state, "off");
  draw(&tv.v, 42, 30);
  EXPECT_EQ(cell_of("off")->fg, ui_color(UI_DIM));

  // After the test, what the guard cost it.
  SET(tv, status, "done");
  SET(tv, therm_state, "ok");
  // Once done the guard line reports its cost: 3 pauses and 600 s paused in the warning colour,
  // or, with no pauses, 75 s slowed as 1 min 15 s in the text colour.
  tv.v.pauses = 3;
  tv.v.paused_s = 600;
  draw(&tv.v, 42, 30);
  EXPECT_EQ(cell_of("3 pauses, 10 min 00 s")->fg, ui_color(UI_WARN));
  tv.v.pauses = 0;
  tv.v.slowed_s = 75;
  draw(&tv.v, 42, 30);
  EXPECT_EQ(cell_of("slowed 1 min 15 s")->fg, ui_color(UI_TEXT));
  tv.v.has_temp = 0;
  tv.v.max_c = 0;
  draw(&tv.v, 42, 30);
  EXPECT_EQ(screen_line(16).rfind("│ Max temp - ", 0), 0u);

  // A narrow panel has no room for the sparklines.
  running_view(&tv);
  // 30 columns leave no room for the sparklines, so no block glyph appears.
  draw(&tv.v, 30, 30);
  EXPECT_EQ(row_of("▇"), -1);
}

// Only failed is capitalised and in the bad colour; an unknown word shows a dash. 13 rows hold
// just Disk and Run, with Self-test on row 11, and mode full is labelled Full.
TEST_F(MapPanelTest, SelfTestWordsAndModes) {
  struct {
    const char* status;
    const char* shown;
    int slot;
  } cases[] = {
      {"passed", "passed", UI_TEXT},        {"failed", "FAILED", UI_BAD},
      {"running", "running", UI_TEXT},      {"unsupported", "not supported", UI_TEXT},
      {"skipped", "skipped", UI_TEXT},      {"weird", "-", UI_TEXT},
  };
  for (const auto& c : cases) {
    test_view tv;
    finished_view(&tv, "good");
    SET(tv, selftest_status, c.status);
    SET(tv, mode, "full");
    draw(&tv.v, 36, 13);
    EXPECT_EQ(screen_line(11).find(c.shown) != std::string::npos, true) << c.status;
    EXPECT_EQ(screen_line(11).rfind("│ Self-test", 0), 0u) << c.status;
    // The trailing space keeps '-' from matching the hyphens in the model and serial, which are
    // followed by other characters.
    EXPECT_EQ(cell_of(std::string(c.shown) + " ")->fg, ui_color(c.slot)) << c.status;
    EXPECT_GE(row_of("Full"), 0);
  }
}

// Widths and heights include zero and negatives; each is drawn at (1, 1) on a cleared 50 by 50
// screen with the error list off and on, and row 0, column 0 and the column right of the panel
// must stay blank.
TEST_F(MapPanelTest, TinySizesDrawWithoutHarm) {
  test_view tv;
  finished_view(&tv, "link");
  for (int i = 0; i < 16; i++) add_reason(&tv, "shared_path", 0, 0);
  tv.v.n_bad = 64;
  struct {
    int w, h;
  } sizes[] = {{1, 1}, {8, 30}, {30, 5}, {10, 9}, {2, 40}, {3, 3}, {0, 10}, {-4, 20}, {5, 0}, {36, -1}};
  for (const auto& s : sizes) {
    for (int errors : {0, 1}) {
      ui_screen_resize(50, 50);
      ui_screen_clear();
      ui_draw_details_ex(&tv.v, 1, 1, s.w, s.h, nullptr, errors, k_now);
      // Nothing lands left of or above the panel, nor right of it.
      for (int x = 0; x < 50; x++) EXPECT_EQ(std::string(ui_cell_at(x, 0)->glyph), " ") << s.w << "x" << s.h;
      for (int y = 0; y < 50; y++) {
        EXPECT_EQ(std::string(ui_cell_at(0, y)->glyph), " ") << s.w << "x" << s.h;
        // Only widths 0 to 47 get the right-edge check, since a negative width has no column after
        // the panel.
        if (s.w >= 0 && s.w < 48) {
          EXPECT_EQ(std::string(ui_cell_at(1 + s.w, y)->glyph), " ") << s.w << "x" << s.h << " row " << y;
        }
      }
    }
  }
}

}  // namespace
