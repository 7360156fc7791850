// The full-screen front end's terminal toolkit: a back buffer of character
// cells with its drawing primitives, the frame emitter, raw alternate-screen
// mode, key reading and the two colour palettes. No terminal library: the
// escape sequences written here are the whole interface to the terminal.
// Single-threaded; the signal handlers only set flags.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/sbuf.h"

// One character cell of the back buffer.
struct ui_cell {
  char glyph[8];  // one UTF-8 character and its NUL; " " when blank
  int16_t fg;     // colour number, -1 = terminal default
  int16_t bg;     // colour number, -1 = terminal default
  uint8_t bold;   // 0 or 1
};

// Palette slots, named by their use. Slots 1..41 are colour numbers, 42..46
// glyphs.
enum ui_slot : int {
  UI_TEXT = 1,          // normal text; unknown verdict
  UI_DIM = 2,           // labels, box titles
  UI_FAINT = 3,         // untested map glyph, later progress pips
  UI_BORDER = 4,        // box borders
  UI_TITLE_FG = 5,      // title bar text
  UI_TITLE_BG = 6,      // title bar background
  UI_ACCENT = 7,        // running status, time left, speeds
  UI_GOOD = 8,
  UI_WARN = 9,
  UI_BAD = 10,
  UI_LINK = 11,
  UI_MAP_BG_UNTESTED = 12,
  UI_MAP_BG_A = 13,     // .. 18 for codes 'a'..'f'
  UI_MAP_BG_BAD = 19,
  UI_MAP_BG_LINK = 20,
  UI_MAP_BG_OTHER = 21,
  UI_MAP_FG_UNTESTED = 22,
  UI_MAP_FG_A = 23,     // .. 28 for codes 'a'..'f'
  UI_MAP_FG_BAD = 29,
  UI_MAP_FG_LINK = 30,
  UI_MAP_FG_OTHER = 31,
  UI_HEAD = 32,         // 33 in blink phase 1
  UI_TRAIL = 34,        // .. 37, one to four positions behind the head
  UI_BAR_FILLED = 38,
  UI_BAR_EMPTY = 39,
  UI_KEYCAP_FG = 40,    // also the map head's foreground and a bad range's letter
  UI_KEYCAP_BG = 41,
  UI_GLYPH_DONE = 42,   // "●"
  UI_GLYPH_CURRENT = 43,
  UI_GLYPH_TODO = 44,
  UI_GLYPH_BULLET = 45,
  UI_GLYPH_MARK = 46,
};

inline constexpr int k_ui_color_slots = 41;
inline constexpr int k_ui_glyph_slots = 5;

// A colour scheme: color[n] is the colour number of slot n (1..41; color[0]
// is unused), glyph[n - 42] the glyph of slot n (42..46).
struct ui_palette {
  int32_t is256;  // 1: 256-colour numbers, 0: 16-colour numbers
  int32_t color[k_ui_color_slots + 1];
  const char* glyph[k_ui_glyph_slots];
};

extern const ui_palette ui_palette_256;
extern const ui_palette ui_palette_16;
// The active palette; starts as the 256-colour one.
extern const ui_palette* g_palette;

// Colour number of slot 1..41 in the active palette; -1 (the default
// colour) for any other slot.
int ui_color(int slot);
// Glyph of slot 42..46 in the active palette; "" for any other slot.
const char* ui_glyph(int slot);

// Result of ui_read_key: 0 no key, one of the codes below, or a byte value
// 1..255.
using ui_key = int32_t;
inline constexpr ui_key UI_KEY_NONE = 0;
inline constexpr ui_key UI_KEY_UP = 1000;
inline constexpr ui_key UI_KEY_DOWN = 1001;
inline constexpr ui_key UI_KEY_LEFT = 1002;
inline constexpr ui_key UI_KEY_RIGHT = 1003;
inline constexpr ui_key UI_KEY_ENTER = 1004;
inline constexpr ui_key UI_KEY_ESCAPE = 1005;

// Key codes for the final bytes 'A', 'B', 'C', 'D' of an arrow sequence.
extern const ui_key ui_arrow_keys[4];
// The eight sparkline levels, lowest first.
extern const char* const ui_spark_glyphs[8];

// The back buffer is capped so that its size (and the frame built from it)
// stays small on a 32-bit system whatever size the terminal reports.
inline constexpr int32_t k_ui_max_cols = 1024;
inline constexpr int32_t k_ui_max_rows = 512;

// The front end's one global state. Zero at program start.
struct ui_state {
  volatile sig_atomic_t resized = 0;  // set by ui_on_sigwinch
  volatile sig_atomic_t quit = 0;     // set by ui_on_quit_signal and by a lost terminal; never cleared
  int32_t cols = 0;                   // size of the back buffer
  int32_t rows = 0;
  ui_cell* cells = nullptr;           // cols x rows cells, row-major; owned
  char toast[200] = {};               // footer message
  double toast_until_ms = 0;          // util_now_ms time until which the toast shows
  struct termios saved_termios = {};  // stdin's attributes before raw mode
  int32_t raw_active = 0;             // 1 while raw mode is on
  sbuf out;                           // frame buffer of ui_present, kept between frames
  int32_t show_errors = 0;            // the test view's errors/counters toggle
  int32_t help = 0;                   // 1 while the help overlay is open
  int32_t prompt = 0;                 // open confirmation: 0 none, 1 stop, 2 full test
  char exe_path[4096] = {};           // this executable's path, "" when unknown
};

extern ui_state g_ui;

// Signal handlers: SIGINT, SIGTERM, SIGHUP and SIGQUIT set quit; SIGWINCH
// sets resized. Nothing else.
void ui_on_quit_signal(int sig);
void ui_on_sigwinch(int sig);
// Ignores SIGPIPE and installs the two handlers above without SA_RESTART, so
// a signal cuts a key wait short. 0, or -1 when sigaction fails.
int ui_install_signals();

// Back buffer. Makes a zero-filled buffer of cols x rows (each limited to
// 1..k_ui_max_*) unless one of that size exists. When memory runs out there
// is no buffer (cells null, size 0) and everything draws nothing.
void ui_screen_resize(int32_t cols, int32_t rows);
// Every cell becomes a blank on default colours.
void ui_screen_clear();
// The terminal's size from standard output; 80 x 24 when it is unknown.
void ui_window_size(int32_t* cols, int32_t* rows);
// Starts a frame: clears the resize flag (the size is read afresh anyway),
// sizes the back buffer to the window and clears it.
void ui_frame_begin();
// Frees the back buffer and the frame buffer.
void ui_screen_free();
// The cell at (x, y), or null outside the buffer.
const ui_cell* ui_cell_at(int32_t x, int32_t y);

// Drawing. Every primitive clips to the buffer; widths and heights below 1
// draw nothing.
void ui_put_cell(int32_t x, int32_t y, const char* glyph, int fg, int bg, int bold);
void ui_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, int bg);
// One character per cell from x rightwards, at most maxw cells; control
// characters and malformed UTF-8 are drawn as '?'. Returns the cells used.
int ui_put_text(int32_t x, int32_t y, int32_t maxw, const char* text, int fg, int bg, int bold);
// The same for the first len bytes of text.
int ui_put_text_n(int32_t x, int32_t y, int32_t maxw, const char* text, size_t len, int fg, int bg, int bold);
// printf into a 1024-byte buffer (longer results are cut), then ui_put_text.
int ui_put_textf(int32_t x, int32_t y, int32_t maxw, int fg, int bg, int bold, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));
// A label/value row of width w: the label dim from x, the value bold in fg,
// right-aligned, or after the label and cut when it does not fit.
void ui_put_kv(int32_t x, int32_t y, int32_t w, const char* label, const char* value, int fg);
// Word-wraps text into rows y, y+1, ... of width w, at most maxlines rows
// (fg on the default background). Returns the rows used.
int ui_put_wrapped(int32_t x, int32_t y, int32_t w, int32_t maxlines, const char* text, int fg);
// Rounded box with an optional title on its top edge; the interior is kept.
void ui_draw_box(int32_t x, int32_t y, int32_t w, int32_t h, const char* title);
// One row of eight-level bars for the last w of n values between lo and hi;
// values at or below -999 (and non-finite ones) are gaps.
void ui_draw_sparkline(int32_t x, int32_t y, int32_t w, const float* values, int32_t n, float lo, float hi,
                       int fg);
// A key cap (key cap colours, bold) and its label (dim) at (x, y); the x
// after them.
int32_t ui_keycap(int32_t x, int32_t y, const char* cap, const char* label);
// A title bar on row y: the whole row in the title background, text from
// column 1 in the title colour on that background, bold, cut to cols - 2
// cells. Returns the cells the text used; text drawn after it on the row
// should keep the title background.
int ui_draw_title_bar(int32_t y, const char* text);

// UTF-8 walking shared by the screen and by plain text output: the length
// of the character at s (at most n bytes, n >= 1), and *ok = 1 when it is a
// well-formed printable character, 0 when it is a control character (C0,
// DEL, C1) or malformed, which is then to be shown as one '?'.
size_t ui_utf8_char(const char* s, size_t n, int* ok);
// Number of characters (as ui_put_text counts cells) in text.
int32_t ui_text_cells(const char* text);
// The text as it may be printed on a terminal outside the back buffer (the
// plain lines, the lines left after the view): each character that
// ui_utf8_char does not pass becomes one '?', as on the screen. Into
// out[size], cut before a character that does not fit; a null text gives "".
// out may be in itself (the result is never longer).
void ui_clean_text(const char* in, char* out, size_t size);

// Builds the whole back buffer as one frame of escape sequences in g_ui.out
// and writes it to fd 1 whole (after flushing stdout). Colours are SGR
// 38;5/48;5 numbers with the 256-colour palette, 30-37/90-97 and
// 40-47/100-107 with the 16-colour one. Write errors are ignored: the next
// frame is sent whole again. Nothing is sent without a back buffer.
void ui_present();
// Only builds the frame into g_ui.out (for ui_present and the tests).
void ui_frame_build();

// Raw alternate-screen mode. 0, or -1 when stdin or stdout is not a
// terminal, or the terminal's attributes cannot be read or set (the
// terminal is then as it was). ui_leave restores the terminal; it runs at
// process exit too, and does nothing when raw mode is off.
int ui_enter();
void ui_leave();

// Waits at most ms milliseconds for a key on stdin. End of input or a read
// error sets g_ui.quit; no key is returned once quit is set. Escape
// sequences are read to their end: arrows (with or without modifiers) map
// to their codes, other sequences are swallowed (0), and only a lone ESC is
// Escape.
ui_key ui_read_key(int ms);
// The same on any descriptor.
ui_key ui_read_key_fd(int fd, int ms);

// Formats the footer message (cut to 199 bytes) and shows it for 4 s.
void ui_toast(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes all n bytes to fd, across partial writes and EINTR. 0, or -1 on
// another error.
int ui_write_all(int fd, const char* data, size_t n);
