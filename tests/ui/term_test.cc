/*
 * Exercises the terminal layer: drawing calls that write styled cells into a global back buffer,
 * frame building that turns that buffer into escape sequences in g_ui.out, text cleaning, key
 * decoding from a file descriptor, raw-mode enter and leave, and a write helper. The drawing tests
 * share the buffer, g_palette and g_ui, which the TermTest fixture resets around each test. Key
 * tests feed bytes through a pipe and read them back with ui_read_key_fd. Raw-mode tests fork a
 * child on a new pseudo-terminal, run the calls there, and compare the exact bytes the child wrote
 * with what its exit status reports.
 */
#include "ui/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test starts from a clean global state and the 256-colour palette.
class TermTest : public ::testing::Test {
 protected:
  // Freeing the buffer first makes each test start with no buffer at all, which
  // NoBufferDrawsAndSendsNothing relies on; the palette is reset because some tests switch to 16
  // colours, and quit because key tests set it.
  void SetUp() override {
    ui_screen_free();
    g_palette = &ui_palette_256;
    g_ui.quit = 0;
  }
  // The same reset again, so tests that follow, including those outside this fixture, do not
  // inherit a buffer, the 16-colour palette or a set quit flag.
  void TearDown() override {
    ui_screen_free();
    g_palette = &ui_palette_256;
    g_ui.quit = 0;
  }

  // Clearing after the resize leaves every cell a blank with default colours, which the
  // expectations of " " glyphs and a background of -1 depend on.
  static void screen(int32_t cols, int32_t rows) {
    ui_screen_resize(cols, rows);
    ui_screen_clear();
  }
};

// Gives "<off>" for a position outside the buffer, so a clipping mistake shows up as a readable
// mismatch instead of a null dereference.
std::string glyph(int32_t x, int32_t y) {
  const ui_cell* c = ui_cell_at(x, y);
  return c != nullptr ? c->glyph : "<off>";
}

// The glyphs of row y from x, w cells, concatenated.
std::string row_text(int32_t x, int32_t y, int32_t w) {
  std::string s;
  for (int32_t i = 0; i < w; i++) s += glyph(x + i, y);
  return s;
}

// Copies g_ui.out by its length rather than up to a NUL, so the comparison sees every byte the
// frame would send.
std::string frame() {
  ui_frame_build();
  return std::string(g_ui.out.c_str(), g_ui.out.len);
}

// Each row is positioned on its own; a change of style starts with a full reset and lists bold,
// then foreground and background. The blank third cell of row 1 gets a plain reset, and é has only
// a background because its foreground is -1; one reset ends the frame.
TEST_F(TermTest, FrameBytesIn256Colours) {
  screen(3, 2);
  ui_put_text(0, 0, 2, "ab", 252, 24, 1);
  ui_put_cell(2, 1, "é", -1, 236, 0);
  EXPECT_EQ(frame(),
            "\x1b[H"
            "\x1b[1;1H\x1b[0;1;38;5;252;48;5;24mab\x1b[0m "
            "\x1b[2;1H\x1b[0m  \x1b[0;48;5;236mé"
            "\x1b[0m");
}

// With the 16-colour palette, colours 0..7 map to codes 30+n and 40+n and colours 8..15 to the
// bright codes 90+(n-8) and 100+(n-8): fg 8 gives 90, bg 8 gives 100, fg 15 gives 97, bg 0 gives
// 40.
TEST_F(TermTest, FrameBytesIn16Colours) {
  g_palette = &ui_palette_16;
  screen(4, 1);
  ui_put_cell(0, 0, "x", 8, 8, 0);
  ui_put_cell(1, 0, "y", 7, 7, 0);
  ui_put_cell(2, 0, "z", 15, 0, 1);
  EXPECT_EQ(frame(), "\x1b[H\x1b[1;1H\x1b[0;90;100mx\x1b[0;37;47my\x1b[0;1;97;40mz\x1b[0m \x1b[0m");
}

// Ten cells with one style give two background sequences, one per row, not ten: attributes are
// sent only on a change, and again at the start of every row.
TEST_F(TermTest, AttributesOnlyWhenTheyChangeAndAgainOnEveryRow) {
  screen(5, 2);
  ui_fill_rect(0, 0, 5, 2, 24);
  std::string f = frame();
  size_t n = 0;
  for (size_t at = f.find("48;5;24m"); at != std::string::npos; at = f.find("48;5;24m", at + 1)) n++;
  EXPECT_EQ(n, 2u) << f;
}

// With no buffer after SetUp, every drawing call is a no-op and the frame is empty.
TEST_F(TermTest, NoBufferDrawsAndSendsNothing) {
  ui_put_cell(0, 0, "x", 1, 1, 1);
  ui_put_text(0, 0, 10, "text", 1, 1, 1);
  ui_draw_box(0, 0, 5, 5, "Box");
  EXPECT_EQ(frame(), "");
}

// Sizes are clamped to the k_ui_max_* limits above and raised to one below, so zero and negative
// sizes still give a one-cell buffer.
TEST_F(TermTest, BufferSizeIsCappedAndAtLeastOneCell) {
  ui_screen_resize(INT32_MAX, INT32_MAX);
  EXPECT_EQ(g_ui.cols, k_ui_max_cols);
  EXPECT_EQ(g_ui.rows, k_ui_max_rows);
  ui_screen_resize(0, -5);
  EXPECT_EQ(g_ui.cols, 1);
  EXPECT_EQ(g_ui.rows, 1);
}

// The fill spans x -10..1 and y -10..0, so only (0,0) and (1,0) get background 5; coordinates and
// sizes near the int32 limits must draw only what lies inside the 4 by 3 buffer.
TEST_F(TermTest, OutOfRangeDrawingIsClipped) {
  screen(4, 3);
  ui_put_cell(-1, 0, "x", 1, 1, 0);
  ui_put_cell(4, 0, "x", 1, 1, 0);
  ui_put_cell(0, 3, "x", 1, 1, 0);
  ui_fill_rect(-10, -10, 12, 11, 5);  // covers (0..1, 0) only
  ui_draw_box(INT32_MAX - 1, INT32_MAX - 1, INT32_MAX, INT32_MAX, "far");
  ui_draw_box(2, 1, INT32_MAX, INT32_MAX, "wide");
  ui_put_kv(INT32_MIN, 0, INT32_MAX, "l", "v", 1);
  EXPECT_EQ(ui_cell_at(0, 0)->bg, 5);
  EXPECT_EQ(ui_cell_at(1, 0)->bg, 5);
  EXPECT_EQ(ui_cell_at(2, 0)->bg, -1);
  EXPECT_EQ(glyph(2, 1), "╭");
  EXPECT_EQ(glyph(2, 2), "│");
}

// Every call here has a width or height below one; none may write a cell, and the text calls
// report 0 cells or lines.
TEST_F(TermTest, WidthsAndHeightsBelowOneDrawNothing) {
  screen(10, 4);
  ui_fill_rect(0, 0, 0, 4, 3);
  ui_fill_rect(0, 0, 4, -1, 3);
  ui_draw_box(0, 0, 0, 3, "x");
  ui_draw_box(0, 0, 3, -2, "x");
  EXPECT_EQ(ui_put_text(0, 0, 0, "abc", 1, -1, 0), 0);
  EXPECT_EQ(ui_put_wrapped(0, 0, 0, 3, "abc def", 1), 0);
  EXPECT_EQ(ui_put_wrapped(0, 0, -7, 3, "abc def", 1), 0);
  EXPECT_EQ(ui_put_wrapped(0, 0, 5, 0, "abc def", 1), 0);
  ui_put_kv(0, 1, 0, "label", "value", 1);
  ui_draw_sparkline(0, 2, 0, std::vector<float>{1, 2}.data(), 2, 0, 2, 1);
  std::string f = frame();
  EXPECT_EQ(f.find("48;5;"), std::string::npos);
  for (int y = 0; y < 4; y++) EXPECT_EQ(row_text(0, y, 10), std::string(10, ' ')) << y;
}

// A cell holds one whole UTF-8 character whatever its byte length, so the five characters of
// eleven bytes take five cells; a width of 2 keeps the first two and leaves the third cell blank.
TEST_F(TermTest, TextTakesOneCellPerCharacter) {
  screen(12, 1);
  const char* five = "a\xc3\xa9\xe2\x94\x80\xf0\x9f\x98\x80z";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(ui_put_text(0, 0, 10, five, 1, -1, 0), 5);
  EXPECT_EQ(row_text(0, 0, 5), five);
  ui_screen_clear();
  EXPECT_EQ(ui_put_text(0, 0, 2, five, 1, -1, 0), 2);
  EXPECT_EQ(row_text(0, 0, 3), "a\xc3\xa9 ");
  EXPECT_EQ(ui_put_text(0, 0, 5, "", 1, -1, 0), 0);
  EXPECT_EQ(ui_text_cells(five), 5);
}

// Text from outside the program (a drive's model, a state file) must not
// reach the terminal as control sequences: each text and how it is shown.
struct shown_case {
  const char* in;
  const char* shown;
};
// Shared by the screen and ui_clean_text tests so both follow one rule. A sequence cut short at
// the end gives a single '?', a bad lead followed by an ASCII byte gives '?' and keeps that byte,
// and an overlong, surrogate or out-of-range encoding gives one '?' per byte.
const shown_case k_shown_cases[] = {
    {"a\x1b[2Jb", "a?[2Jb"},
    {"tab\there", "tab?here"},
    {"del\x7f", "del?"},
    {"c1\xc2\x9b", "c1?"},           // the one-byte CSI, as UTF-8
    {"c1\xc2\x85x", "c1?x"},         // NEL
    {"raw\x9b" "31m", "raw?31m"},      // the one-byte CSI on its own
    {"cut\xe2\x94", "cut?"},         // a character cut short
    {"bad\xe2x", "bad?x"},
    {"lone\x80\xbf", "lone??"},      // stray continuation bytes
    {"ff\xff", "ff?"},
    {"over\xc0\xaf", "over??"},      // overlong '/'
    {"sur\xed\xa0\x80", "sur???"},   // surrogate half
    {"max\xf4\x90\x80\x80", "max????"},
    {"ok\xc2\xa0\xe2\x97\x86", "ok\xc2\xa0\xe2\x97\x86"},
};

// A fresh screen for each case; the returned cell count bounds the comparison. A glyph that is a
// control byte shows as '?', and an empty glyph as a blank cell.
TEST_F(TermTest, ControlBytesAndMalformedUtf8ShowAsOneQuestionMarkEach) {
  for (const auto& c : k_shown_cases) {
    screen(20, 1);
    int n = ui_put_text(0, 0, 20, c.in, 1, -1, 0);
    EXPECT_EQ(row_text(0, 0, n), c.shown) << c.in;
  }
  screen(3, 1);
  ui_put_cell(0, 0, "\x1b", 1, -1, 0);
  ui_put_cell(1, 0, "", 1, -1, 0);
  EXPECT_EQ(row_text(0, 0, 2), "? ");
}

// Printed text follows the screen's rule, in a buffer of its own or in place.
TEST(TermCleanText, SameRuleAsTheScreen) {
  // Each case is run into a separate buffer and in place with the same pointer as input and
  // output; in place works here because no case turns a byte into more than one byte.
  for (const auto& c : k_shown_cases) {
    char out[32];
    ui_clean_text(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.shown) << c.in;
    char same[32];
    std::snprintf(same, sizeof same, "%s", c.in);
    ui_clean_text(same, same, sizeof same);
    EXPECT_STREQ(same, c.shown) << c.in;
  }
}

TEST(TermCleanText, CutsOnlyBetweenCharacters) {
  char out[5] = "xxxx";
  ui_clean_text("ab\xe2\x97\x86", out, sizeof out);  // the 3-byte character does not fit
  EXPECT_STREQ(out, "ab");
  ui_clean_text("a\x1b\x1b\x1b\x1b", out, sizeof out);
  EXPECT_STREQ(out, "a???");
  ui_clean_text(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  out[0] = 'z';
  ui_clean_text("abc", out, 0);
  EXPECT_EQ(out[0], 'z');
}

// At x 2 and width 20, the label is dim and not bold and the value starts ten cells in, bold in
// the given colour. A value longer than the room left starts right after the label and one blank:
// "Label " plus 14 characters fills the 20 cells.
TEST_F(TermTest, KeyValueRowPlacesTheValue) {
  screen(40, 3);
  ui_put_kv(2, 0, 20, "Label", "0123456789", 7);
  EXPECT_EQ(row_text(2, 0, 20), "Label     0123456789");
  EXPECT_EQ(ui_cell_at(2, 0)->fg, ui_color(UI_DIM));
  EXPECT_EQ(ui_cell_at(2, 0)->bold, 0);
  EXPECT_EQ(ui_cell_at(12, 0)->fg, 7);
  EXPECT_EQ(ui_cell_at(12, 0)->bold, 1);

  ui_put_kv(2, 1, 20, "Label", "abcdefghijklmnopqrstuv", 7);
  EXPECT_EQ(row_text(2, 1, 21), "Label abcdefghijklmn ");

  // Width 6 holds only the label and its blank, so no value cell is drawn.
  ui_put_kv(2, 2, 6, "Label", "v", 7);  // no room for a value
  EXPECT_EQ(row_text(2, 2, 7), "Label  ");
}

// Words wrap at spaces and the call returns the rows used: "abc def" (7 cells) then "ghijk lmno"
// (10). A word longer than the row is cut hard, and maxlines stops the output after two rows.
TEST_F(TermTest, WrappedText) {
  screen(12, 4);
  EXPECT_EQ(ui_put_wrapped(0, 0, 10, 5, "abc def ghijk lmno", 1), 2);
  EXPECT_EQ(row_text(0, 0, 10), "abc def   ");
  EXPECT_EQ(row_text(0, 1, 10), "ghijk lmno");

  screen(12, 4);
  EXPECT_EQ(ui_put_wrapped(0, 0, 4, 2, "abcdefghij", 1), 2);  // hard cuts, stopped by maxlines
  EXPECT_EQ(row_text(0, 0, 4) + "|" + row_text(0, 1, 4), "abcd|efgh");
  EXPECT_EQ(glyph(0, 2), " ");

  screen(12, 4);
  EXPECT_EQ(ui_put_wrapped(0, 0, 5, 3, "   ", 1), 0);
  EXPECT_EQ(ui_put_wrapped(0, 0, 5, 3, "", 1), 0);

  // A hard cut falls between characters, never inside one; a character
  // wider than the row in bytes still goes on a row of its own.
  screen(12, 4);
  // At width 6, "ab" and one three-byte character take five bytes and the next character would
  // pass six, so it starts row two; at width 1 each three-byte character still takes a row of its
  // own.
  EXPECT_EQ(ui_put_wrapped(0, 0, 6, 4, "ab\xe2\x97\x86\xe2\x97\x86", 1), 2);
  EXPECT_EQ(row_text(0, 0, 4), "ab\xe2\x97\x86 ");
  EXPECT_EQ(row_text(0, 1, 2), "\xe2\x97\x86 ");
  screen(12, 4);
  EXPECT_EQ(ui_put_wrapped(0, 0, 1, 4, "\xe2\x97\x86\xe2\x97\x86", 1), 2);

  // A row much wider than any text buffer is fine.
  std::string longtext(3000, 'x');
  // Wrapping 3000 bytes at width 2000 uses two rows, and the first row reaches the buffer's last
  // column with no shortening from a fixed text buffer.
  screen(k_ui_max_cols, 2);
  EXPECT_EQ(ui_put_wrapped(0, 0, 2000, 2, longtext.c_str(), 1), 2);
  EXPECT_EQ(glyph(k_ui_max_cols - 1, 0), "x");
}

// At width 6 the title is left out; at width 7 it is cut to "Ti" between two blanks that keep the
// default foreground, while the title itself is dim and bold. A 2 by 2 box is four corners; a 1 by
// 1 box shows the bottom-right corner, drawn last.
TEST_F(TermTest, BoxesAndTitles) {
  screen(10, 5);
  ui_draw_box(0, 0, 6, 3, "Title");
  EXPECT_EQ(row_text(0, 0, 6), "╭────╮");
  EXPECT_EQ(row_text(0, 1, 6), "│    │");
  EXPECT_EQ(row_text(0, 2, 6), "╰────╯");
  EXPECT_EQ(ui_cell_at(0, 0)->fg, ui_color(UI_BORDER));

  screen(10, 5);
  ui_draw_box(0, 0, 7, 3, "Title");
  EXPECT_EQ(row_text(0, 0, 7), "╭ Ti ─╮");
  EXPECT_EQ(ui_cell_at(2, 0)->fg, ui_color(UI_DIM));
  EXPECT_EQ(ui_cell_at(2, 0)->bold, 1);
  EXPECT_EQ(ui_cell_at(1, 0)->fg, -1);

  screen(10, 5);
  ui_draw_box(1, 1, 2, 2, nullptr);
  EXPECT_EQ(row_text(1, 1, 2) + row_text(1, 2, 2), "╭╮╰╯");
  ui_draw_box(5, 1, 1, 1, "x");
  EXPECT_EQ(glyph(5, 1), "╯");
}

// Values are drawn right-aligned, one per cell, scaled from lo to hi: 0 is the lowest block, 10
// full, 5 the middle. Values below lo and non-finite ones leave a blank, values above hi draw
// full, lo equal to hi draws the lowest block, and extra values keep only the last width.
TEST_F(TermTest, Sparkline) {
  screen(10, 1);
  std::vector<float> v = {0, 10, 5};
  ui_draw_sparkline(0, 0, 10, v.data(), 3, 0, 10, 7);
  EXPECT_EQ(row_text(0, 0, 10), "       ▁█▄");
  EXPECT_EQ(ui_cell_at(8, 0)->fg, 7);

  screen(10, 1);
  std::vector<float> gaps = {1, -1000, NAN, INFINITY, 1e30f, -1e30f, 2};
  ui_draw_sparkline(0, 0, 7, gaps.data(), 7, 0, 2, 7);
  EXPECT_EQ(row_text(0, 0, 7), "▄   █ █");

  screen(10, 1);
  ui_draw_sparkline(0, 0, 3, v.data(), 3, 5, 5, 7);  // lo equal to hi
  EXPECT_EQ(row_text(0, 0, 3), "▁▁▁");

  screen(4, 1);
  std::vector<float> many = {7, 7, 7, 0, 1, 2};
  ui_draw_sparkline(0, 0, 3, many.data(), 6, 0, 2, 7);  // the last three
  EXPECT_EQ(row_text(0, 0, 4), "▁▄█ ");
}

// The title background fills the whole row even where no text is, and the last cell stays blank;
// the row below keeps the default background.
TEST_F(TermTest, TitleBarFillsTheRowWithTheTitleBackground) {
  screen(12, 2);
  EXPECT_EQ(ui_draw_title_bar(0, " ◆ A long title text"), 10);
  for (int x = 0; x < 12; x++) EXPECT_EQ(ui_cell_at(x, 0)->bg, ui_color(UI_TITLE_BG)) << x;
  EXPECT_EQ(ui_cell_at(1, 0)->fg, ui_color(UI_TITLE_FG));
  EXPECT_EQ(glyph(11, 0), " ");
  EXPECT_EQ(ui_cell_at(0, 1)->bg, -1);
}

// Slots start at 1: slot 0 and any slot past the table give -1, and an unknown glyph slot gives an
// empty string. The loop checks that every slot of the 16-colour palette is a colour 0..15.
TEST_F(TermTest, PalettesAndSlots) {
  EXPECT_EQ(ui_color(UI_TITLE_BG), 24);
  EXPECT_EQ(ui_color(UI_KEYCAP_BG), 245);
  EXPECT_EQ(ui_color(0), -1);
  EXPECT_EQ(ui_color(42), -1);
  EXPECT_STREQ(ui_glyph(UI_GLYPH_MARK), "◆");
  EXPECT_STREQ(ui_glyph(41), "");
  g_palette = &ui_palette_16;
  EXPECT_EQ(ui_color(UI_TITLE_BG), 4);
  EXPECT_EQ(ui_color(UI_MAP_FG_LINK), 0);
  EXPECT_EQ(ui_color(UI_KEYCAP_BG), 7);
  for (int slot = 1; slot <= k_ui_color_slots; slot++) {
    EXPECT_LE(ui_palette_16.color[slot], 15) << slot;
    EXPECT_GE(ui_palette_16.color[slot], 0) << slot;
  }
}

// 197 bytes and the three-byte glyph would end at byte 200; the toast keeps the 197 bytes and
// drops the glyph whole rather than a part of it. Any toast also sets a positive expiry.
TEST_F(TermTest, ToastIsCutOnACharacterBoundary) {
  std::string s(197, 'x');
  ui_toast("%s%s", s.c_str(), "◆");  // the glyph would end at byte 200
  EXPECT_EQ(std::string(g_ui.toast), s);
  ui_toast("Stopping: %d", 3);
  EXPECT_STREQ(g_ui.toast, "Stopping: 3");
  EXPECT_GT(g_ui.toast_until_ms, 0);
}

// ---- Keys ----------------------------------------------------------------

class KeyTest : public TermTest {
 protected:
  // A fresh pipe per test: the write end plays the keyboard, the read end is what ui_read_key_fd
  // reads.
  void SetUp() override {
    TermTest::SetUp();
    ASSERT_EQ(::pipe(fds_), 0);
  }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    TermTest::TearDown();
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // A zero timeout, so this only tells whether bytes are waiting now.
  bool pending() {
    pollfd p = {fds_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Every key the input holds now, in order (0 for a swallowed sequence).
  std::vector<ui_key> keys() {
    std::vector<ui_key> out;
    while (pending() && out.size() < 64) out.push_back(ui_read_key_fd(fds_[0], 0));
    return out;
  }
  int fds_[2] = {-1, -1};
};

// Arrows in CSI or SS3 form, with a modifier or an escape in front, decode to arrow keys; other
// known sequences are swallowed as 0 and the bytes after them come out as keys; one or two escapes
// give UI_KEY_ESCAPE; CR and LF both give Enter; other bytes are returned as their value.
TEST_F(KeyTest, DecodesByteSequences) {
  using K = std::vector<ui_key>;
  struct {
    const char* name;
    std::string bytes;
    K want;
  } cases[] = {
      {"up csi", "\x1b[A", {UI_KEY_UP}},
      {"down csi", "\x1b[B", {UI_KEY_DOWN}},
      {"right csi", "\x1b[C", {UI_KEY_RIGHT}},
      {"left csi", "\x1b[D", {UI_KEY_LEFT}},
      {"up ss3", "\x1bOA", {UI_KEY_UP}},
      {"left ss3", "\x1bOD", {UI_KEY_LEFT}},
      {"ctrl-right", "\x1b[1;5C", {UI_KEY_RIGHT}},
      {"alt-up", "\x1b\x1b[A", {UI_KEY_UP}},
      {"page up", "\x1b[5~", {0}},
      {"page down then q", "\x1b[6~q", {0, 'q'}},
      {"home csi", "\x1b[H", {0}},
      {"home ss3", "\x1bOH", {0}},
      {"home vt", "\x1b[1~", {0}},
      {"end", "\x1b[F", {0}},
      {"delete", "\x1b[3~", {0}},
      {"f1 ss3", "\x1bOP", {0}},
      {"f1 vt", "\x1b[11~", {0}},
      {"f12 shifted", "\x1b[24;2~", {0}},
      {"shift-tab", "\x1b[Z", {0}},
      {"alt-x", "\x1bx", {0}},
      {"alt-q then q", "\x1bqq", {0, 'q'}},
      {"lone escape", "\x1b", {UI_KEY_ESCAPE}},
      {"double escape", "\x1b\x1b", {UI_KEY_ESCAPE}},
      {"cr", "\r", {UI_KEY_ENTER}},
      {"lf", "\n", {UI_KEY_ENTER}},
      {"letters", "q1?", {'q', '1', '?'}},
      {"high byte", "\xe9", {0xe9}},
      {"ctrl-z byte", "\x1a", {0x1a}},
  };
  for (const auto& c : cases) {
    send(c.bytes);
    EXPECT_EQ(keys(), c.want) << c.name;
    // Nothing may be left in the pipe, so every byte of the case was consumed by the keys above.
    EXPECT_FALSE(pending()) << c.name;
  }
}

// After "\x1b[" come 30 digits: the decoder swallows only a bounded prefix as 0, and the digits
// left over and the final 'A' come out as plain keys, fewer than 30 in all.
TEST_F(KeyTest, OverlongSequenceIsBoundedAndItsTailReadAsKeys) {
  send("\x1b[" + std::string(30, '1') + "A");
  std::vector<ui_key> k = keys();
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), 0);
  EXPECT_EQ(k.back(), 'A');
  EXPECT_LT(k.size(), 30u);
}

TEST_F(KeyTest, ArrowSplitAcrossReads) {
  send("\x1b[");
  std::thread later([this] {
    // Well inside the 30 ms the reader gives the rest of a sequence.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send("B");
  });
  ui_key k = ui_read_key_fd(fds_[0], 100);
  later.join();
  EXPECT_EQ(k, UI_KEY_DOWN);
  EXPECT_FALSE(pending());
}

// A lone escape is reported soon, well under the 100 ms allowed, and a later empty read times out
// with UI_KEY_NONE without setting quit.
TEST_F(KeyTest, EscapeWaitsOnlyBriefly) {
  auto t0 = std::chrono::steady_clock::now();
  send("\x1b");
  EXPECT_EQ(ui_read_key_fd(fds_[0], 100), UI_KEY_ESCAPE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(ui_read_key_fd(fds_[0], 0), UI_KEY_NONE);  // time-out, no key
  EXPECT_EQ(g_ui.quit, 0);
}

// End of input returns no key and sets g_ui.quit, so a loop on a closed terminal ends.
TEST_F(KeyTest, EndOfInputSetsQuit) {
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(ui_read_key_fd(fds_[0], 100), UI_KEY_NONE);
  EXPECT_EQ(g_ui.quit, 1);
}

TEST_F(KeyTest, EndOfInputInsideASequenceSetsQuit) {
  send("\x1b");
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(ui_read_key_fd(fds_[0], 100), UI_KEY_NONE);
  EXPECT_EQ(g_ui.quit, 1);
}

TEST_F(KeyTest, ReadErrorSetsQuit) {
  int wr = ::open("/dev/null", O_WRONLY);  // reading it fails with EBADF
  ASSERT_GE(wr, 0);
  EXPECT_EQ(ui_read_key_fd(wr, 100), UI_KEY_NONE);
  ::close(wr);
  EXPECT_EQ(g_ui.quit, 1);
}

// Once quit is set no key is returned, even with 'q' waiting in the pipe.
TEST_F(KeyTest, NoKeyOnceQuitIsSet) {
  send("q");
  g_ui.quit = 1;
  EXPECT_EQ(ui_read_key_fd(fds_[0], 100), UI_KEY_NONE);
}

// ---- Raw mode on a pseudo-terminal -----------------------------------------

constexpr char k_enter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
// The exact bytes ui_enter and ui_leave are expected to write; the raw-mode tests compare child
// output with these.
constexpr char k_leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// A child on a new pseudo-terminal; the test talks to it through the master.
class PtyChild {
 public:
  // Runs body in the child with the terminal as stdin, stdout and stderr;
  // the child exits with what body returns (through exit(), so exit
  // handlers run).
  template <class F>
  explicit PtyChild(F body) {
    // Gives the pseudo-terminal a 24 by 80 window size.
    struct winsize ws = {24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      // exit() rather than returning into the test runner, so the child never runs the parent's
      // tests and its exit handlers run, which ExitRestoresTheTerminalOnceAfterReentering needs.
      std::exit(body());
    }
  }
  // A child still running when a test fails is killed and reaped, so no process is left behind.
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // forkpty gives -1 on failure, so ok() is false then.
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads what the child writes until `until` appears, the child's side
  // closes, or ms pass.
  std::string read_until(const std::string& until, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (until.empty() || got_.find(until) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r <= 0) break;  // EIO once the child's side is closed
      got_.append(buf, static_cast<size_t>(r));
    }
    return got_;
  }
  // The child's wait status, or -1 when it did not end within ms.
  int wait(int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Closing the master takes the terminal away from the child.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string got_;
};

// A child ended by a signal maps to 1000 plus the signal number, so it never equals a normal exit
// code of 0..255.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

// In the child: canonical input, echo, CR translation and flow control must be off, signal keys
// and output processing kept, suspend disabled, and VMIN and VTIME 0 so reads return at once. A
// second enter and a second leave add no bytes: one enter and one leave sequence in all.
TEST(TermRawMode, EnterSetsRawModeAndLeaveRestoresIt) {
  PtyChild child([] {
    struct termios before;
    if (tcgetattr(0, &before) != 0) return 10;
    if (ui_enter() != 0) return 11;
    struct termios raw;
    tcgetattr(0, &raw);
    if (raw.c_lflag & (ICANON | ECHO)) return 12;
    if (raw.c_iflag & (ICRNL | IXON)) return 13;
    if (!(raw.c_lflag & ISIG) || !(raw.c_oflag & OPOST)) return 14;
    if (raw.c_cc[VSUSP] != _POSIX_VDISABLE || raw.c_cc[VMIN] != 0 || raw.c_cc[VTIME] != 0) return 15;
    if (ui_enter() != 0) return 16;  // a second enter keeps the first saved attributes
    ui_leave();
    ui_leave();
    struct termios after;
    tcgetattr(0, &after);
    if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag ||
        after.c_cc[VSUSP] != before.c_cc[VSUSP])
      return 17;
    return 0;
  });
  ASSERT_TRUE(child.ok());
  std::string out = child.read_until("", 3000);
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(out, std::string(k_enter) + k_leave);
}

// "before " sits in stdio's buffer and must come out ahead of the enter sequence; the second enter
// is undone once at exit() with no explicit ui_leave.
TEST(TermRawMode, ExitRestoresTheTerminalOnceAfterReentering) {
  PtyChild child([] {
    std::printf("before ");  // still in stdio's buffer: must reach the screen before the enter sequence
    if (ui_enter() != 0) return 11;
    ui_leave();
    if (ui_enter() != 0) return 12;
    return 0;  // exit() without an explicit leave
  });
  ASSERT_TRUE(child.ok());
  std::string out = child.read_until("", 3000);
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(out, std::string("before ") + k_enter + k_leave + k_enter + k_leave);
}

// With stdin not a terminal, ui_enter returns -1, raw_active stays 0 and nothing is written.
TEST(TermRawMode, NoTerminalOnStdinLeavesTheScreenAlone) {
  PtyChild child([] {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    return ui_enter() == -1 && g_ui.raw_active == 0 ? 0 : 1;
  });
  ASSERT_TRUE(child.ok());
  std::string out = child.read_until("", 3000);
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(out, "");
}

// A loop like the front end's: keys until quit, then leave. Exits with the
// last key seen (0..255) so the parent can tell what arrived.
int key_loop() {
  // Exit code 200 reports a failed setup; "ready" is flushed so the parent knows the loop is
  // running before it types or signals.
  if (ui_install_signals() != 0 || ui_enter() != 0) return 200;
  std::printf("ready");
  std::fflush(stdout);
  int last = 0;
  while (!g_ui.quit) {
    ui_key k = ui_read_key(100);
    if (k == 'q') break;
    // Keeps the last key in 1..255 so the exit status tells the parent what arrived.
    if (k > 0 && k < 256) last = k;
  }
  ui_leave();
  return last;
}

// Signal keys stay enabled in raw mode, so the typed bytes arrive as signals rather than keys;
// with SIGTERM and SIGHUP too, the loop ends, last stays 0, and the output is exactly enter,
// "ready", leave.
TEST(TermRawMode, QuitSignalsEndTheLoopAndRestoreTheTerminal) {
  struct {
    const char* name;
    const char* keys;  // typed on the terminal, or null
    int sig;           // sent from outside, or 0
  } cases[] = {
      {"ctrl-c", "\x03", 0},
      {"ctrl-backslash", "\x1c", 0},
      {"sigterm", nullptr, SIGTERM},
      {"sighup", nullptr, SIGHUP},
  };
  for (const auto& c : cases) {
    PtyChild child(key_loop);
    ASSERT_TRUE(child.ok());
    child.read_until("ready");
    if (c.keys != nullptr)
      child.send(c.keys);
    else
      ::kill(child.pid(), c.sig);
    std::string out = child.read_until(k_leave);
    EXPECT_EQ(exit_code(child.wait()), 0) << c.name;
    EXPECT_EQ(out, std::string(k_enter) + "ready" + k_leave) << c.name;
  }
}

// With suspend disabled, 0x1a reaches the loop as a key; the 50 ms pause lets it be read before
// 'q' ends the loop, and the exit status carries it.
TEST(TermRawMode, SuspendCharacterIsAnOrdinaryKey) {
  PtyChild child(key_loop);
  ASSERT_TRUE(child.ok());
  child.read_until("ready");
  child.send("\x1a");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child.send("q");
  child.read_until(k_leave);
  EXPECT_EQ(exit_code(child.wait()), 0x1a);
}

TEST(TermRawMode, LostTerminalEndsTheLoop) {
  PtyChild child(key_loop);
  ASSERT_TRUE(child.ok());
  child.read_until("ready");
  child.hang_up();
  // The loop must end instead of spinning on a dead terminal.
  EXPECT_NE(child.wait(3000), -1);
}

// The 200 by 60 frame is larger than the terminal's buffer, so the parent's read_until must drain
// it while the child writes. The child prints the frame size it built after leaving, and the
// parent checks the bytes between enter and leave have that length.
TEST(TermRawMode, PresentSendsTheWholeFrame) {
  PtyChild child([] {
    if (ui_enter() != 0) return 11;
    ui_screen_resize(200, 60);  // a frame larger than the terminal's buffer
    ui_screen_clear();
    for (int y = 0; y < 60; y++) ui_put_textf(0, y, 200, y % 7, y % 5, y % 2, "row %d", y);
    ui_present();
    std::string sent(g_ui.out.c_str(), g_ui.out.len);
    ui_leave();
    // Tell the parent what was meant to go out, after the leave sequence.
    std::printf("%zu", sent.size());
    return 0;
  });
  ASSERT_TRUE(child.ok());
  std::string out = child.read_until("", 5000);
  EXPECT_EQ(exit_code(child.wait()), 0);
  const std::string enter = k_enter, leave = k_leave;
  ASSERT_EQ(out.compare(0, enter.size(), enter), 0);
  size_t leave_at = out.find(leave);
  ASSERT_NE(leave_at, std::string::npos);
  std::string frame = out.substr(enter.size(), leave_at - enter.size());
  EXPECT_EQ(std::to_string(frame.size()), out.substr(leave_at + leave.size()));
  // The frame opens with the cursor-home sequence and the position of row 1, nine bytes in all,
  // and ends with a reset.
  EXPECT_EQ(frame.substr(0, 9), "\x1b[H\x1b[1;1H");
  EXPECT_NE(frame.find("row 59"), std::string::npos);
  EXPECT_EQ(frame.substr(frame.size() - 4), "\x1b[0m");
}

// One megabyte is more than a pipe holds, so writes on the non-blocking end come back short or
// with EAGAIN while the reader catches up; ui_write_all must still deliver every byte in order and
// return 0.
TEST(TermWrite, AllBytesArriveThroughANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t r;
    while ((r = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  });
  EXPECT_EQ(ui_write_all(fds[1], data.data(), data.size()), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == data);
}

// SIGPIPE is ignored so the write fails with an error instead of ending the test process;
// ui_write_all must report -1, and the old action is restored after.
TEST(TermWrite, ClosedReaderIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  EXPECT_EQ(ui_write_all(fds[1], "x", 1), -1);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
}

}  // namespace
