/*
 * Drives the per-disk test view through its tv_* calls with a tv_env of fake functions: reads are
 * served from a global fake_disk, and launches, probe checks and stops are recorded there for the
 * tests to inspect. The fixture's begin, key, later and draw wrap tv_begin, tv_key, tv_refresh and
 * tv_draw with the serial "ABC123" and a fake clock in now. Views read and set the shared globals
 * g_ui and g_max_rate, which SetUp and TearDown reset. A test calls begin before anything else,
 * and tv_finish runs in TearDown and between sub-cases before a new begin.
 */
#include "ui/test_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/util.h"
#include "ui/screen_text.h"
#include "ui/term.h"

namespace {

// The disk as the fake environment sees it: the state its file holds (or
// none), and what the view asked of the outside.
struct fake_disk {
  // has_file false makes the fake read fail as if no state file exists.
  bool has_file = false;
  // The view's codes are kept out of doc, because doc.codes is a heap pointer each read fills with
  // a fresh copy.
  probe_view doc{};  // codes kept in `codes`
  std::string codes;
  // What the fake launch returns; -1 makes a launch fail.
  int spawn_result = 0;
  std::vector<std::string> spawns;       // "serial mode"
  std::vector<std::string> probe_checks; // serials asked about
  // The answer to whether a pid is the probe for a serial; 0 makes a stop refuse.
  int is_probe = 1;
  std::vector<int64_t> terminated;
};

// A global, because the env holds plain function pointers with no context argument.
fake_disk* g_disk = nullptr;

// Releases what v held first, so repeated reads into the same view do not leak the previous codes
// copy. It returns -1 with no file; otherwise doc is copied and, when codes is non-empty, given
// its own malloc'd, NUL-terminated copy that probe_view_release can free, else codes stays null.
int fake_read(const char*, probe_view* v) {
  probe_view_release(v);
  if (!g_disk->has_file) return -1;
  *v = g_disk->doc;
  v->valid = 1;
  v->codes = nullptr;
  if (!g_disk->codes.empty()) {
    v->codes = static_cast<char*>(std::malloc(g_disk->codes.size() + 1));
    std::memcpy(v->codes, g_disk->codes.c_str(), g_disk->codes.size() + 1);
    v->codes_len = static_cast<int64_t>(g_disk->codes.size());
  }
  return 0;
}
int fake_spawn(const char* serial, const char* mode) {
  g_disk->spawns.push_back(std::string(serial) + " " + mode);
  return g_disk->spawn_result;
}
int fake_is_probe(int64_t, const char* serial) {
  g_disk->probe_checks.push_back(serial);
  return g_disk->is_probe;
}
int fake_terminate(int64_t pid) {
  g_disk->terminated.push_back(pid);
  return 0;
}

class TestViewTest : public ::testing::Test {
 protected:
  fake_disk disk;
  tv_state st{};
  // Fields in order: launch, read, probe check, stop, and root set to 1; tests set env.root to 0
  // to act without root.
  tv_env env{fake_spawn, fake_read, fake_is_probe, fake_terminate, 1};
  // A fake millisecond clock; only later() moves it, so time-based behaviour is exact.
  double now = 100000;

  void SetUp() override {
    g_disk = &disk;
    g_ui.help = 0;
    g_ui.prompt = 0;
    g_ui.show_errors = 0;
    g_ui.toast[0] = '\0';
    g_max_rate = 0;
    g_palette = &ui_palette_256;
  }
  // tv_finish releases the view before the screen buffer goes and g_disk is cleared.
  void TearDown() override {
    tv_finish(&st);
    ui_screen_free();
    g_ui.help = 0;
    g_ui.prompt = 0;
    g_ui.show_errors = 0;
    g_ui.toast[0] = '\0';
    g_max_rate = 0;
    g_disk = nullptr;
  }

  // Changes what the next read returns; the view sees it only when it reads again, at begin, at a
  // refresh in later(), or at a key that checks again.
  void state(const char* status, int64_t started, int64_t pid, int64_t cells = 0, int64_t done = 0) {
    disk.has_file = true;
    util_strlcpy(disk.doc.status, sizeof disk.doc.status, status);
    disk.doc.started_ts = started;
    disk.doc.pid = pid;
    disk.doc.cells = cells;
    disk.doc.done = done;
  }
  void begin(const char* mode = nullptr) { tv_begin(&st, &env, "ABC123", nullptr, mode, now); }
  tv_end key(ui_key k) { return tv_key(&st, &env, k, now); }
  void later(double ms) {
    now += ms;
    tv_refresh(&st, &env, now);
  }
  std::string toast() const { return g_ui.toast; }

  void draw(int32_t cols, int32_t rows) {
    ui_screen_resize(cols, rows);
    ui_screen_clear();
    tv_draw(&st, env.root, now, 1800000000);
  }
};

// After '1' one launch goes out and pending_start_ms is set; while it is set, further start keys
// launch nothing and open no prompt. Once a refresh sees a new running test the pending start
// clears, and 1, 2 and r do nothing over a running test, g_max_rate staying 0.
TEST_F(TestViewTest, StartKeysLaunchOnceWhilePendingAndNotOverARunningTest) {
  state("done", 1000, 500);
  begin();
  EXPECT_EQ(TV_CONTINUE, key('1'));
  EXPECT_EQ("Starting the quick test.", toast());
  // Pressed again before the new test shows: no second launch, no prompt.
  key('1');
  key('2');
  EXPECT_EQ(0, g_ui.prompt);
  ASSERT_EQ(1u, disk.spawns.size());
  EXPECT_EQ("ABC123 quick", disk.spawns[0]);

  // The test shows as running: start keys do nothing.
  state("running", 2000, 600);
  later(250);
  EXPECT_EQ(0, st.pending_start_ms);
  key('1');
  key('2');
  key('r');
  EXPECT_EQ(0, g_ui.prompt);
  EXPECT_EQ(0, g_max_rate);
  EXPECT_EQ(1u, disk.spawns.size());
}

// Without root, a mode given at begin and the start and pace keys start nothing; over a running
// test 's' opens no prompt.
TEST_F(TestViewTest, NotRootStartsNothing) {
  env.root = 0;
  begin("quick");
  EXPECT_EQ("Starting a test needs root.", toast());
  key('1');
  key('2');
  key('r');
  EXPECT_EQ(0, g_ui.prompt);
  EXPECT_TRUE(disk.spawns.empty());
  state("running", 2000, 600);
  later(250);
  key('s');
  EXPECT_EQ(0, g_ui.prompt);
}

// A mode at begin over a running test only shows it; over a finished one it launches that mode,
// sets a pending start and leaves no toast.
TEST_F(TestViewTest, ModeFromTheCommandLine) {
  state("running", 2000, 600);
  begin("full");
  EXPECT_EQ("A test is already running on this disk; showing it.", toast());
  EXPECT_TRUE(disk.spawns.empty());
  tv_finish(&st);

  state("done", 2000, 600);
  g_ui.toast[0] = '\0';
  begin("full");
  ASSERT_EQ(1u, disk.spawns.size());
  EXPECT_EQ("ABC123 full", disk.spawns[0]);
  EXPECT_GT(st.pending_start_ms, 0);
  EXPECT_EQ("", toast());
}

// A failed launch leaves nothing pending, so the next '1' tries again.
TEST_F(TestViewTest, FailedLaunchSaysSo) {
  disk.spawn_result = -1;
  begin();
  key('1');
  EXPECT_EQ("Could not start the probe.", toast());
  EXPECT_EQ(0, st.pending_start_ms);
  // Nothing is pending, so the key works again.
  disk.spawn_result = 0;
  key('1');
  EXPECT_EQ(2u, disk.spawns.size());
}

// After '1' the view waits for a state different from the one seen before the launch. A start
// counts as seen when the status is running, started_ts is later, or the pid differs; the same
// started_ts and pid with "done" is still the old test, and 15 s later the view points to the log.
TEST_F(TestViewTest, StartWatchdog) {
  struct step {
    const char* status;
    int64_t started, pid;
    bool seen;
  };
  // Base state: a finished test started at 1000 by pid 500.
  const step cases[] = {
      {"running", 1000, 500, true},  // running counts whatever it says
      {"failed", 1001, 500, true},   // a newer start
      {"failed", 1000, 777, true},   // same second, another process
      {"done", 1000, 500, false},    // still the previous test
  };
  for (const step& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.pid));
    disk = fake_disk{};
    g_ui.toast[0] = '\0';
    state("done", 1000, 500);
    begin();
    key('1');
    state(c.status, c.started, c.pid);
    later(250);
    EXPECT_EQ(c.seen, st.pending_start_ms == 0);
    later(15000);
    if (c.seen)
      EXPECT_EQ("Starting the quick test.", toast());
    else
      EXPECT_EQ("The test did not start: see var/platewick/probe/ABC123.log", toast());
    tv_finish(&st);
  }
}

// With no state file at all, nothing is reported at 14 s, the failure is reported by 15.5 s, and
// not again in the 20 s after.
TEST_F(TestViewTest, NoStateAtAllIsReportedOnceAfterFifteenSeconds) {
  begin();
  key('1');
  later(14000);
  EXPECT_EQ("Starting the quick test.", toast());
  later(1500);
  EXPECT_EQ("The test did not start: see var/platewick/probe/ABC123.log", toast());
  g_ui.toast[0] = '\0';
  later(20000);
  EXPECT_EQ("", toast());
}

// '2' opens prompt 2; 'n' closes it without a launch, and an upper-case 'Y' is accepted as yes.
TEST_F(TestViewTest, FullTestConfirmation) {
  state("done", 1000, 500);
  begin();
  key('2');
  EXPECT_EQ(2, g_ui.prompt);
  key('n');
  EXPECT_EQ(0, g_ui.prompt);
  EXPECT_TRUE(disk.spawns.empty());

  key('2');
  key('Y');
  ASSERT_EQ(1u, disk.spawns.size());
  EXPECT_EQ("ABC123 full", disk.spawns[0]);
  EXPECT_EQ("Starting the full test.", toast());
}

// The view reads the file again at yes, so a test started meanwhile is shown instead of launching
// a second one.
TEST_F(TestViewTest, FullTestConfirmationChecksAgainAtYes) {
  state("done", 1000, 500);
  begin();
  key('2');
  // Another front end starts a test while the question is open.
  state("running", 2000, 600);
  key('y');
  EXPECT_TRUE(disk.spawns.empty());
  EXPECT_EQ(0, g_ui.prompt);
  EXPECT_EQ("A test is already running on this disk; showing it.", toast());
}

// 's' over a running test opens prompt 1, and yes asks the probe check about the view's own
// serial, not the file's lower-case one, before stopping the file's pid 600.
TEST_F(TestViewTest, StopChecksTheProcessAgainstTheFileSerial) {
  state("running", 2000, 600, 100, 10);
  // The drive spells its serial in lower case; the file and the launch use
  // the inventory's upper case.
  util_strlcpy(disk.doc.serial, sizeof disk.doc.serial, "abc123");
  begin();
  key('s');
  EXPECT_EQ(1, g_ui.prompt);
  key('y');
  ASSERT_EQ(1u, disk.probe_checks.size());
  EXPECT_EQ("ABC123", disk.probe_checks[0]);
  ASSERT_EQ(1u, disk.terminated.size());
  EXPECT_EQ(600, disk.terminated[0]);
  EXPECT_EQ("Stopping: the probe finishes the command in progress.", toast());
}

// A pid that is not the probe, or a pid of 0, refuses the stop with a message and terminates
// nothing.
TEST_F(TestViewTest, StopRefusals) {
  struct refusal {
    const char* status;
    int64_t pid;
    int is_probe;
  };
  const refusal cases[] = {{"running", 600, 0}, {"running", 0, 1}};
  for (const refusal& c : cases) {
    disk = fake_disk{};
    disk.is_probe = c.is_probe;
    state(c.status, 2000, c.pid);
    begin();
    key('s');
    key('y');
    EXPECT_TRUE(disk.terminated.empty());
    EXPECT_EQ("Could not stop the probe.", toast());
    tv_finish(&st);
  }
  // 's' over a finished test opens nothing; 'n' keeps a running one.
  disk = fake_disk{};
  state("done", 2000, 600);
  begin();
  key('s');
  EXPECT_EQ(0, g_ui.prompt);
  state("running", 2000, 600);
  later(250);
  key('s');
  key('n');
  EXPECT_TRUE(disk.terminated.empty());
}

// Starting from 0, 'r' cycles 500, 200, 50, no limit and 500 again; from a rate off the cycle,
// 123, 'R' moves to 500.
TEST_F(TestViewTest, PaceCycle) {
  begin();
  const char* expect[] = {"The next test reads at most 500 MB/s.", "The next test reads at most 200 MB/s.",
                          "The next test reads at most 50 MB/s.", "The next test reads as fast as the disk can.",
                          "The next test reads at most 500 MB/s."};
  for (const char* e : expect) {
    key('r');
    EXPECT_EQ(e, toast());
  }
  g_max_rate = 123;
  key('R');
  EXPECT_EQ(500, g_max_rate);
}

// The footer names the pace the next test is given, as the launcher spells it.
TEST_F(TestViewTest, FooterPaceFollowsTheLaunchedValue) {
  state("done", 1000, 500);
  begin();
  const struct {
    double rate;
    const char* shown;
  } cases[] = {{0, "pace max"}, {500, "pace 500 MB/s"}, {0.3, "pace 0.3 MB/s"}, {0.5, "pace 0.5 MB/s"}};
  for (const auto& c : cases) {
    g_max_rate = c.rate;
    draw(130, 40);
    EXPECT_NE(std::string::npos, screen_line(39).find(c.shown)) << c.rate << ": " << screen_line(39);
  }
}

// A message about one disk does not show in the next disk's view; the view's
// own message on opening still shows.
TEST_F(TestViewTest, ToastDoesNotFollowIntoAnotherView) {
  // 'l' returns TV_TO_PICKER; after tv_finish and a begin for another serial the stop message is
  // gone from toast and screen, while a mode given over a running test still sets the view's own
  // message.
  state("running", 1000, 500, 8, 2);
  disk.is_probe = 1;
  begin();
  EXPECT_EQ(TV_CONTINUE, key('s'));
  EXPECT_EQ(TV_CONTINUE, key('y'));
  ASSERT_EQ(0u, toast().find("Stopping")) << toast();
  EXPECT_EQ(TV_TO_PICKER, key('l'));

  tv_finish(&st);
  state("done", 1000, 500);
  tv_begin(&st, &env, "OTHER9", nullptr, nullptr, now);
  EXPECT_EQ("", toast());
  draw(130, 40);
  EXPECT_EQ(std::string::npos, screen_text().find("Stopping")) << screen_text();

  tv_finish(&st);
  state("running", 1000, 500, 8, 2);
  tv_begin(&st, &env, "OTHER9", nullptr, "quick", now);
  EXPECT_EQ("A test is already running on this disk; showing it.", toast());
}

// q, Q and Escape leave for the shell, l, L and Left for the picker, and other keys continue. With
// help open, 'q' closes only the help and '1' launches nothing; 'd' and 'D' toggle the errors
// overlay.
TEST_F(TestViewTest, KeysThatEndTheViewAndOverlaysThatTakeAKey) {
  begin();
  struct k {
    ui_key key;
    tv_end end;
  };
  const k ends[] = {{'q', TV_TO_SHELL}, {'Q', TV_TO_SHELL}, {UI_KEY_ESCAPE, TV_TO_SHELL}, {'l', TV_TO_PICKER},
                    {'L', TV_TO_PICKER}, {UI_KEY_LEFT, TV_TO_PICKER}, {'H', TV_CONTINUE}, {'x', TV_CONTINUE},
                    {UI_KEY_UP, TV_CONTINUE}, {UI_KEY_NONE, TV_CONTINUE}};
  for (const k& c : ends) EXPECT_EQ(c.end, key(c.key)) << c.key;

  key('?');
  EXPECT_EQ(1, g_ui.help);
  EXPECT_EQ(TV_CONTINUE, key('q'));  // closes the help only
  EXPECT_EQ(0, g_ui.help);
  key('h');
  EXPECT_EQ(1, g_ui.help);
  key('1');
  EXPECT_TRUE(disk.spawns.empty());
  key('d');
  EXPECT_EQ(1, g_ui.show_errors);
  key('D');
  EXPECT_EQ(0, g_ui.show_errors);
}

// At 95 columns there is no side panel and the footer offers "details"; from 96 the panel with
// "Disk " shows and the footer offers "errors". With errors shown at 95, the footer offers "map".
TEST_F(TestViewTest, LayoutAtTheWidthsWhereItChanges) {
  state("done", 1000, 500, 256, 256);
  disk.codes = std::string(256, 'a');
  util_strlcpy(disk.doc.verdict, sizeof disk.doc.verdict, "good");
  begin();
  struct size {
    int32_t cols, rows;
    const char* footer_d;
    bool panel;
  };
  const size sizes[] = {{95, 30, " d  details", false}, {96, 30, " d  errors", true}, {130, 40, " d  errors", true}};
  for (const size& s : sizes) {
    draw(s.cols, s.rows);
    std::string text = screen_text();
    EXPECT_NE(std::string::npos, screen_line(s.rows - 1).find(s.footer_d)) << s.cols;
    EXPECT_EQ(s.panel, text.find("Disk ") != std::string::npos) << s.cols;
  }
  g_ui.show_errors = 1;
  draw(95, 30);
  EXPECT_NE(std::string::npos, screen_line(29).find(" d  map"));
}

TEST_F(TestViewTest, GroupedMapTitle) {
  // 4096 cells in a 20 x 76 map area: two cells per position.
  state("done", 1000, 500, 4096, 4096);
  disk.codes = std::string(4096, 'b');
  disk.doc.cell_bytes = 1 << 20;
  util_strlcpy(disk.doc.method, sizeof disk.doc.method, "read");
  begin();
  draw(80, 27);
  std::string top = screen_line(1);
  // The note is appended to the whole title, its closing blank included.
  const std::string border = "\xE2\x94\x80";
  EXPECT_NE(std::string::npos,
            top.find(border + " 4096 \xC3\x97 1.0 MB \xC2\xB7 READ  \xC2\xB7 1 char = 4 cells " + border +
                     "\xE2\x95\xAE"))
      << top;
  // 52 columns centred at x = 14, on 20 rows from y = 2.
  EXPECT_STREQ(" ", ui_cell_at(13, 2)->glyph);
  EXPECT_STREQ("\xE2\x96\x80", ui_cell_at(14, 2)->glyph);
  EXPECT_STREQ("\xE2\x96\x80", ui_cell_at(65, 21)->glyph);
  EXPECT_STREQ(" ", ui_cell_at(66, 2)->glyph);
}

// 200 cells at one per character make 10 columns by 20 rows from x 35, so cell 199 sits at (44,
// 21); its code 'B' is drawn as is and bold.
TEST_F(TestViewTest, OneCellPerCharacterMapIsCentred) {
  state("done", 1000, 500, 200, 200);
  disk.codes = std::string(199, 'a') + "B";
  begin();
  draw(80, 27);
  // 10 columns by 20 rows from x = 35.
  EXPECT_STREQ(" ", ui_cell_at(34, 2)->glyph);
  EXPECT_STREQ("B", ui_cell_at(44, 21)->glyph);
  EXPECT_EQ(1, ui_cell_at(44, 21)->bold);
  EXPECT_STREQ(" ", ui_cell_at(45, 2)->glyph);
}

TEST_F(TestViewTest, RunningMapFillsUpToTheShownExtentWithTheHeadThere) {
  // The shown count is 50 while the file already codes 60 cells, so the map follows the ramped
  // count and cells 50 and on still show as not done.
  state("running", 1000, 500, 100, 50);
  disk.codes = std::string(60, 'a') + std::string(40, '.');  // the file is ahead of the ramp
  util_strlcpy(disk.doc.phase, sizeof disk.doc.phase, "verify");
  begin();
  draw(80, 27);
  // 100 cells on 20 rows: 5 columns from x = 37; cell i at (37 + i % 5, 2 + i / 5).
  EXPECT_STREQ(" ", ui_cell_at(41, 11)->glyph);                  // cell 49, read
  EXPECT_NE(ui_color(UI_MAP_BG_UNTESTED), ui_cell_at(41, 11)->bg);  // in the trail, not untested
  const ui_cell* head = ui_cell_at(37, 12);                       // cell 50
  EXPECT_STREQ(" ", head->glyph);
  EXPECT_TRUE(head->bg == ui_color(UI_HEAD) || head->bg == ui_color(UI_HEAD + 1)) << head->bg;
  EXPECT_STREQ("\xC2\xB7", ui_cell_at(38, 12)->glyph);            // cell 51: not shown yet
  EXPECT_STREQ("\xC2\xB7", ui_cell_at(38, 13)->glyph);            // cell 56, coded in the file

  // Outside the verify phase there is no head; a finished test shows all.
  util_strlcpy(disk.doc.phase, sizeof disk.doc.phase, "read");
  // The refresh reads the changed phase; after it, cell 50 shows as not done and no head is drawn.
  later(250);
  draw(80, 27);
  EXPECT_STREQ("\xC2\xB7", ui_cell_at(37, 12)->glyph);
  state("done", 1000, 500, 100, 100);
  disk.codes = std::string(100, 'a');
  later(250);
  draw(80, 27);
  EXPECT_STREQ(" ", ui_cell_at(41, 21)->glyph);
  EXPECT_EQ(ui_color(UI_MAP_BG_A), ui_cell_at(41, 21)->bg);
}

TEST_F(TestViewTest, NoStateScreenAndHelp) {
  begin();
  draw(80, 24);
  std::string text = screen_text();
  EXPECT_NE(std::string::npos, text.find("No surface test recorded for this disk."));
  EXPECT_NE(std::string::npos, text.find("Press 1 for the daily test (a few minutes)"));
  env.root = 0;
  draw(80, 24);
  EXPECT_NE(std::string::npos, screen_text().find("Run as root (admin) to start a test."));
  EXPECT_EQ(std::string::npos, screen_line(23).find(" 1 "));
  env.root = 1;
  key('?');
  draw(80, 24);
  EXPECT_NE(std::string::npos, screen_text().find("Re-attach later: rezuridovi probe-ui --serial <S>"));
}

// Sizes from 1 by 1 to 5000 by 5000, beyond the buffer limit, are drawn with each overlay in turn;
// passing means no crash or out-of-buffer write.
TEST_F(TestViewTest, TinyAndHugeSizesDrawWithoutHarm) {
  state("running", 1000, 500, 4096, 100);
  disk.codes = std::string(100, 'c') + std::string(3996, '.');
  util_strlcpy(disk.doc.phase, sizeof disk.doc.phase, "verify");
  disk.doc.has_live = 1;
  begin();
  const int32_t sizes[][2] = {{1, 1}, {8, 30}, {30, 5}, {10, 9}, {2, 2}, {36, 12}, {1024, 512}, {5000, 5000}};
  for (auto& s : sizes) {
    for (int overlay = 0; overlay < 4; ++overlay) {
      g_ui.help = overlay == 1;
      g_ui.prompt = overlay >= 2 ? overlay - 1 : 0;
      g_ui.show_errors = overlay == 3;
      draw(s[0], s[1]);
    }
  }
  g_ui.help = 0;
  g_ui.prompt = 0;
  SUCCEED();
}

// A model holding escape and bell bytes shows each as '?', and no escape byte reaches the screen
// text.
TEST_F(TestViewTest, ControlBytesInTheModelAreDrawnAsQuestionMarks) {
  state("done", 1000, 500, 16, 16);
  disk.codes = std::string(16, 'a');
  util_strlcpy(disk.doc.model, sizeof disk.doc.model, "EVIL\x1b[2J\x1b]0;x\x07");
  begin();
  draw(120, 30);
  std::string text = screen_text();
  EXPECT_EQ(std::string::npos, text.find('\x1b'));
  EXPECT_NE(std::string::npos, text.find("EVIL?[2J?]0;x?")) << screen_line(0);
}

}  // namespace
