#include "ui/term.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/util.h"

const ui_palette ui_palette_256 = {
    1,
    {0,   252, 245, 240, 239, 231, 24,  45, 41, 214, 203, 141, 236, 35,  71,  142, 178, 166, 124, 196, 99,
     208, 242, 35,  71,  142, 178, 166, 124, 231, 231, 16,  51, 87, 45,  39,  33,  25,  39,  237, 16,  245},
    {"●", "◉", "○", "•", "◆"},
};

const ui_palette ui_palette_16 = {
    0,
    {0, 7, 7, 8, 8, 15, 4, 14, 10, 11, 9, 13, 8, 2, 10, 11, 3, 1, 5, 9, 13, 3,
     7, 2, 10, 11, 3, 1, 5, 15, 0, 0, 14, 6, 6, 6, 4, 4, 6, 8, 0, 7},
    {"●", "◉", "○", "•", "◆"},
};

const ui_palette* g_palette = &ui_palette_256;

const ui_key ui_arrow_keys[4] = {UI_KEY_UP, UI_KEY_DOWN, UI_KEY_RIGHT, UI_KEY_LEFT};
const char* const ui_spark_glyphs[8] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

ui_state g_ui;

namespace {

constexpr char k_enter_seq[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr char k_leave_seq[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
// How long the rest of an escape sequence may take to arrive, per byte.
constexpr int k_esc_wait_ms = 30;
// A control sequence longer than this is no key we know; its tail is read
// as ordinary keys.
constexpr int k_csi_max = 16;

bool g_exit_hook = false;

// Inclusive column or row range [lo, hi] of a span that starts at `start`
// and is `len` long, clipped to 0..limit-1; false when nothing is left.
bool clip_span(int32_t start, int64_t len, int32_t limit, int32_t* lo, int32_t* hi) {
  if (len < 1) return false;
  int64_t a = std::max<int64_t>(start, 0);
  int64_t b = std::min<int64_t>(static_cast<int64_t>(start) + len - 1, static_cast<int64_t>(limit) - 1);
  if (a > b) return false;
  *lo = static_cast<int32_t>(a);
  *hi = static_cast<int32_t>(b);
  return true;
}

ui_cell* cell_ptr(int32_t x, int32_t y) {
  if (g_ui.cells == nullptr || x < 0 || y < 0 || x >= g_ui.cols || y >= g_ui.rows) return nullptr;
  return &g_ui.cells[static_cast<size_t>(y) * static_cast<size_t>(g_ui.cols) + static_cast<size_t>(x)];
}

// Stores len bytes of one character (already checked) into a cell.
void set_cell(ui_cell* c, const char* bytes, size_t len, int fg, int bg, int bold) {
  len = std::min(len, sizeof c->glyph - 1);
  std::memcpy(c->glyph, bytes, len);
  c->glyph[len] = '\0';
  c->fg = static_cast<int16_t>(fg);
  c->bg = static_cast<int16_t>(bg);
  c->bold = bold ? 1 : 0;
}

// Puts the one character at text[0..n) into (x, y): a control character or
// malformed UTF-8 becomes '?'. Returns the bytes the character took.
size_t put_char(int32_t x, int32_t y, const char* text, size_t n, int fg, int bg, int bold) {
  int ok = 0;
  size_t len = ui_utf8_char(text, n, &ok);
  if (ui_cell* c = cell_ptr(x, y)) {
    if (ok)
      set_cell(c, text, len, fg, bg, bold);
    else
      set_cell(c, "?", 1, fg, bg, bold);
  }
  return len;
}

// Length of the longest prefix of s[0..n) that ends on a character boundary
// and is at most limit bytes.
size_t char_prefix(const char* s, size_t n, size_t limit) {
  size_t at = 0;
  while (at < n) {
    int ok = 0;
    size_t len = ui_utf8_char(s + at, n - at, &ok);
    if (at + len > limit) break;
    at += len;
  }
  return at;
}

// Cuts a text that vsnprintf cut short back to its last whole character.
void cut_to_char(char* s) {
  size_t n = std::strlen(s);
  size_t lead = n;
  for (int k = 0; k < 3 && lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xc0) == 0x80; k++) lead--;
  if (lead == 0) return;
  lead--;
  const unsigned char b = static_cast<unsigned char>(s[lead]);
  const size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  if (n - lead < need) s[lead] = '\0';
}

// Coordinates this far out can never be on screen; drawing there is skipped
// whole, so the arithmetic on them cannot overflow.
constexpr int32_t k_far = int32_t{1} << 29;
bool far_off(int64_t v) { return v < -k_far || v > k_far; }

// Waits until fd is readable, at most ms. 1 readable (or hung up, so the read
// tells), 0 on time-out or a signal.
int wait_readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  if (r <= 0) return 0;
  if (p.revents & POLLNVAL) {
    g_ui.quit = 1;
    return 0;
  }
  return 1;
}

// Reads one byte. 1 with *c set; 0 when none came (a signal); end of input
// or a read error sets quit and gives 0.
int read_byte(int fd, unsigned char* c) {
  ssize_t r = ::read(fd, c, 1);
  if (r == 1) return 1;
  if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  g_ui.quit = 1;
  return 0;
}

// The next byte of an escape sequence if it arrives in time; -1 otherwise.
int next_seq_byte(int fd) {
  unsigned char c = 0;
  if (!wait_readable(fd, k_esc_wait_ms) || !read_byte(fd, &c)) return -1;
  return c;
}

ui_key arrow_of(int final) {
  if (final >= 'A' && final <= 'D') return ui_arrow_keys[final - 'A'];
  return UI_KEY_NONE;
}

// After "ESC [": parameter and intermediate bytes up to the final byte.
ui_key read_csi(int fd) {
  for (int i = 0; i < k_csi_max; i++) {
    int b = next_seq_byte(fd);
    if (b < 0) return UI_KEY_NONE;
    if (b >= 0x40 && b <= 0x7e) return arrow_of(b);
    if (b < 0x20 || b > 0x3f) return UI_KEY_NONE;
  }
  return UI_KEY_NONE;
}

// After an ESC byte. Only a lone ESC is Escape; arrows in CSI or SS3 form
// (also with modifiers, or behind a second ESC for Alt) are arrows; every
// other sequence and Alt+key is swallowed.
ui_key read_escape(int fd, int depth) {
  int b = next_seq_byte(fd);
  if (b < 0) return g_ui.quit ? UI_KEY_NONE : UI_KEY_ESCAPE;
  if (b == '[') return read_csi(fd);
  if (b == 'O') return arrow_of(next_seq_byte(fd));
  if (b == 0x1b && depth == 0) return read_escape(fd, 1);
  return UI_KEY_NONE;
}

}  // namespace

int ui_color(int slot) {
  if (slot < 1 || slot > k_ui_color_slots) return -1;
  return g_palette->color[slot];
}

const char* ui_glyph(int slot) {
  if (slot < UI_GLYPH_DONE || slot >= UI_GLYPH_DONE + k_ui_glyph_slots) return "";
  return g_palette->glyph[slot - UI_GLYPH_DONE];
}

void ui_on_quit_signal(int) { g_ui.quit = 1; }

void ui_on_sigwinch(int) { g_ui.resized = 1; }

int ui_install_signals() {
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, nullptr) != 0) return -1;

  struct sigaction quit = {};
  quit.sa_handler = ui_on_quit_signal;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (sigaction(sig, &quit, nullptr) != 0) return -1;

  struct sigaction winch = {};
  winch.sa_handler = ui_on_sigwinch;
  sigemptyset(&winch.sa_mask);
  return sigaction(SIGWINCH, &winch, nullptr) == 0 ? 0 : -1;
}

void ui_screen_resize(int32_t cols, int32_t rows) {
  cols = std::clamp(cols, 1, k_ui_max_cols);
  rows = std::clamp(rows, 1, k_ui_max_rows);
  if (g_ui.cells != nullptr && cols == g_ui.cols && rows == g_ui.rows) return;

  delete[] g_ui.cells;
  g_ui.cells = nullptr;
  g_ui.cols = 0;
  g_ui.rows = 0;

  static_assert(static_cast<uint64_t>(k_ui_max_cols) * k_ui_max_rows * sizeof(ui_cell) < (1u << 31),
                "the capped back buffer fits a 32-bit address space");
  uint64_t n = static_cast<uint64_t>(cols) * static_cast<uint64_t>(rows);
  g_ui.cells = new (std::nothrow) ui_cell[static_cast<size_t>(n)]();
  if (g_ui.cells == nullptr) return;
  g_ui.cols = cols;
  g_ui.rows = rows;
}

void ui_screen_clear() {
  if (g_ui.cells == nullptr) return;
  size_t n = static_cast<size_t>(g_ui.cols) * static_cast<size_t>(g_ui.rows);
  for (size_t i = 0; i < n; i++) set_cell(&g_ui.cells[i], " ", 1, -1, -1, 0);
}

void ui_window_size(int32_t* cols, int32_t* rows) {
  struct winsize ws = {};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    *cols = 80;
    *rows = 24;
    return;
  }
  *cols = ws.ws_col;
  *rows = ws.ws_row;
}

void ui_frame_begin() {
  g_ui.resized = 0;
  int32_t cols = 0, rows = 0;
  ui_window_size(&cols, &rows);
  ui_screen_resize(cols, rows);
  ui_screen_clear();
}

void ui_screen_free() {
  delete[] g_ui.cells;
  g_ui.cells = nullptr;
  g_ui.cols = 0;
  g_ui.rows = 0;
  sb_free(&g_ui.out);
}

const ui_cell* ui_cell_at(int32_t x, int32_t y) { return cell_ptr(x, y); }

void ui_put_cell(int32_t x, int32_t y, const char* glyph, int fg, int bg, int bold) {
  if (glyph == nullptr || glyph[0] == '\0') glyph = " ";
  put_char(x, y, glyph, std::strlen(glyph), fg, bg, bold);
}

void ui_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, int bg) {
  int32_t x0, x1, y0, y1;
  if (!clip_span(x, w, g_ui.cols, &x0, &x1) || !clip_span(y, h, g_ui.rows, &y0, &y1)) return;
  for (int32_t j = y0; j <= y1; j++)
    for (int32_t i = x0; i <= x1; i++) set_cell(cell_ptr(i, j), " ", 1, -1, bg, 0);
}

int ui_put_text_n(int32_t x, int32_t y, int32_t maxw, const char* text, size_t len, int fg, int bg, int bold) {
  if (text == nullptr || maxw < 1 || far_off(x)) return 0;
  maxw = std::min(maxw, k_far);
  int32_t used = 0;
  size_t at = 0;
  while (at < len && text[at] != '\0' && used < maxw) {
    at += put_char(x + used, y, text + at, len - at, fg, bg, bold);
    used++;
  }
  return used;
}

int ui_put_text(int32_t x, int32_t y, int32_t maxw, const char* text, int fg, int bg, int bold) {
  if (text == nullptr) return 0;
  return ui_put_text_n(x, y, maxw, text, std::strlen(text), fg, bg, bold);
}

int ui_put_textf(int32_t x, int32_t y, int32_t maxw, int fg, int bg, int bold, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int r = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (r < 0) return 0;
  if (static_cast<size_t>(r) >= sizeof buf) cut_to_char(buf);
  return ui_put_text(x, y, maxw, buf, fg, bg, bold);
}

void ui_put_kv(int32_t x, int32_t y, int32_t w, const char* label, const char* value, int fg) {
  if (w < 1 || far_off(x)) return;
  w = std::min(w, k_far);
  int32_t n = ui_put_text(x, y, w, label, ui_color(UI_DIM), -1, 0);
  int32_t room = w - n - 1;
  if (room < 1 || value == nullptr) return;
  int32_t m = ui_text_cells(value);
  if (room < m)
    ui_put_text(x + n + 1, y, room, value, fg, -1, 1);
  else
    ui_put_text(x + w - m, y, m, value, fg, -1, 1);
}

int ui_put_wrapped(int32_t x, int32_t y, int32_t w, int32_t maxlines, const char* text, int fg) {
  if (text == nullptr || w < 1 || maxlines < 1 || far_off(y)) return 0;
  maxlines = std::min(maxlines, k_far);
  const size_t width = static_cast<size_t>(w);
  const char* p = text;
  int lines = 0;
  while (lines < maxlines) {
    while (*p == ' ') p++;
    size_t rest = std::strlen(p);
    if (rest == 0) break;
    if (rest <= width) {
      ui_put_text_n(x, y + lines, w, p, rest, fg, -1, 0);
      lines++;
      break;
    }

    // Break at the last space that leaves at most w bytes on the line;
    // without one, cut hard at w bytes, on a character boundary.
    size_t len = 0;
    for (size_t i = width; i >= 1; i--) {
      if (p[i] == ' ') {
        len = i;
        break;
      }
    }
    if (len == 0) {
      len = char_prefix(p, rest, width);
      if (len == 0) {
        int ok = 0;
        len = ui_utf8_char(p, rest, &ok);
      }
    }
    ui_put_text_n(x, y + lines, w, p, len, fg, -1, 0);
    lines++;
    p += len;
  }
  return lines;
}

void ui_draw_box(int32_t x, int32_t y, int32_t w, int32_t h, const char* title) {
  if (w < 1 || h < 1 || far_off(x) || far_off(y)) return;
  w = std::min(w, k_far);
  h = std::min(h, k_far);
  const int c = ui_color(UI_BORDER);
  const int32_t right = x + w - 1;
  const int32_t bottom = y + h - 1;
  int32_t lo, hi;
  if (w >= 3 && clip_span(x + 1, w - 2, g_ui.cols, &lo, &hi)) {
    for (int32_t i = lo; i <= hi; i++) {
      ui_put_cell(i, y, "─", c, -1, 0);
      ui_put_cell(i, bottom, "─", c, -1, 0);
    }
  }
  if (h >= 3 && clip_span(y + 1, h - 2, g_ui.rows, &lo, &hi)) {
    for (int32_t j = lo; j <= hi; j++) {
      ui_put_cell(x, j, "│", c, -1, 0);
      ui_put_cell(right, j, "│", c, -1, 0);
    }
  }
  ui_put_cell(x, y, "╭", c, -1, 0);
  ui_put_cell(right, y, "╮", c, -1, 0);
  ui_put_cell(x, bottom, "╰", c, -1, 0);
  ui_put_cell(right, bottom, "╯", c, -1, 0);

  if (title != nullptr && title[0] != '\0' && w >= 7) {
    ui_put_cell(x + 1, y, " ", -1, -1, 0);
    int n = ui_put_text(x + 2, y, w - 5, title, ui_color(UI_DIM), -1, 1);
    ui_put_cell(x + 2 + n, y, " ", -1, -1, 0);
  }
}

void ui_draw_sparkline(int32_t x, int32_t y, int32_t w, const float* values, int32_t n, float lo, float hi,
                       int fg) {
  if (values == nullptr || n < 1 || w < 1 || far_off(x)) return;
  w = std::min(w, k_far);
  const int32_t count = std::min(n, w);
  const int32_t x0 = x + w - count;
  for (int32_t k = 0; k < count; k++) {
    float v = values[n - count + k];
    if (!std::isfinite(v) || v <= -999.0f) continue;
    int level = 0;
    if (hi > lo) {
      float f = (v - lo) / (hi - lo) * 7.999f;
      if (f >= 7.0f)
        level = 7;
      else if (f > 0.0f)
        level = static_cast<int>(f);
    }
    ui_put_cell(x0 + k, y, ui_spark_glyphs[level], fg, -1, 0);
  }
}

int32_t ui_keycap(int32_t x, int32_t y, const char* cap, const char* label) {
  x += ui_put_text(x, y, 64, cap, ui_color(UI_KEYCAP_FG), ui_color(UI_KEYCAP_BG), 1);
  return x + ui_put_text(x, y, 80, label, ui_color(UI_DIM), -1, 0);
}

int ui_draw_title_bar(int32_t y, const char* text) {
  const int bg = ui_color(UI_TITLE_BG);
  ui_fill_rect(0, y, g_ui.cols, 1, bg);
  return ui_put_text(1, y, g_ui.cols - 2, text, ui_color(UI_TITLE_FG), bg, 1);
}

size_t ui_utf8_char(const char* s, size_t n, int* ok) {
  *ok = 0;
  if (n == 0) return 0;
  const unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x20 || b0 == 0x7f) return 1;
  if (b0 < 0x80) {
    *ok = 1;
    return 1;
  }

  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 1;  // stray continuation byte, overlong lead, or 0xf5 and above
  }

  // A malformed sequence takes its lead and the continuation bytes that
  // were still valid, so it shows as one '?'.
  for (size_t i = 1; i < need; i++) {
    if (i >= n) return i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return i;
  }
  // C1 controls (U+0080..U+009F).
  if (b0 == 0xc2 && static_cast<unsigned char>(s[1]) < 0xa0) return 2;
  *ok = 1;
  return need;
}

void ui_clean_text(const char* in, char* out, size_t size) {
  if (size == 0) return;
  const size_t n = in != nullptr ? std::strlen(in) : 0;
  size_t at = 0, o = 0;
  while (at < n) {
    int ok = 0;
    const size_t len = ui_utf8_char(in + at, n - at, &ok);
    const size_t put = ok ? len : 1;
    if (o + put >= size) break;
    // The output never runs ahead of the input, so a copy in place is safe.
    if (ok)
      std::memmove(out + o, in + at, len);
    else
      out[o] = '?';
    o += put;
    at += len;
  }
  out[o] = '\0';
}

int32_t ui_text_cells(const char* text) {
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  size_t at = 0;
  int32_t cells = 0;
  while (at < n && cells < INT32_MAX) {
    int ok = 0;
    at += ui_utf8_char(text + at, n - at, &ok);
    cells++;
  }
  return cells;
}

// The frame: "\e[H", then per row "\e[<row>;1H" and its cells. Before a
// cell whose (fg, bg, bold) differ from the previous cell of the row (and
// before the first cell of every row) comes "\e[0", ";1" when bold, the
// foreground and background when not -1, and "m"; starting from a full reset
// makes -1 really the terminal's default. The frame ends with "\e[0m".
void ui_frame_build() {
  sbuf* out = &g_ui.out;
  out->len = 0;
  if (out->buf != nullptr) out->buf[0] = '\0';
  if (g_ui.cells == nullptr) return;

  const bool is256 = g_palette->is256 != 0;
  int ok = sb_append(out, "\x1b[H");
  char seq[48];
  for (int32_t y = 0; y < g_ui.rows && ok == 0; y++) {
    std::snprintf(seq, sizeof seq, "\x1b[%d;1H", static_cast<int>(y) + 1);
    ok |= sb_append(out, seq);
    int fg = -2, bg = -2, bold = -1;
    for (int32_t x = 0; x < g_ui.cols && ok == 0; x++) {
      const ui_cell* c = cell_ptr(x, y);
      if (c->fg != fg || c->bg != bg || c->bold != bold) {
        fg = c->fg;
        bg = c->bg;
        bold = c->bold;
        int len = std::snprintf(seq, sizeof seq, "\x1b[0%s", bold ? ";1" : "");
        if (fg >= 0) {
          if (is256)
            len += std::snprintf(seq + len, sizeof seq - len, ";38;5;%d", fg);
          else
            len += std::snprintf(seq + len, sizeof seq - len, ";%d", fg < 8 ? 30 + fg : 82 + fg);
        }
        if (bg >= 0) {
          if (is256)
            len += std::snprintf(seq + len, sizeof seq - len, ";48;5;%d", bg);
          else
            len += std::snprintf(seq + len, sizeof seq - len, ";%d", bg < 8 ? 40 + bg : 92 + bg);
        }
        std::snprintf(seq + len, sizeof seq - len, "m");
        ok |= sb_append(out, seq);
      }
      // A cell always sends one character, so the columns never shift.
      ok |= sb_append(out, c->glyph[0] != '\0' ? c->glyph : " ");
    }
  }
  ok |= sb_append(out, "\x1b[0m");
  if (ok != 0) {  // out of memory: send no half frame
    out->len = 0;
    if (out->buf != nullptr) out->buf[0] = '\0';
  }
}

void ui_present() {
  ui_frame_build();
  if (g_ui.out.len == 0) return;
  std::fflush(stdout);
  ui_write_all(1, g_ui.out.buf, g_ui.out.len);
}

int ui_write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, data, n);
    if (r > 0) {
      data += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor someone made non-blocking: wait for room, but not for ever.
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return -1;
  }
  return 0;
}

int ui_enter() {
  if (!::isatty(0) || !::isatty(1)) return -1;
  if (g_ui.raw_active) return 0;  // keep the attributes saved by the first enter

  struct termios saved;
  if (::tcgetattr(0, &saved) != 0) return -1;
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  // Ctrl-Z would stop the program on the alternate screen in raw mode.
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  raw.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif

  // tcsetattr succeeds when any one change took, so read the result back.
  struct termios now;
  if (::tcsetattr(0, TCSANOW, &raw) != 0 || ::tcgetattr(0, &now) != 0 ||
      (now.c_lflag & (ICANON | ECHO)) != 0 || (now.c_iflag & (ICRNL | IXON)) != 0 ||
      now.c_cc[VSUSP] != _POSIX_VDISABLE) {
    ::tcsetattr(0, TCSANOW, &saved);
    return -1;
  }

  g_ui.saved_termios = saved;
  g_ui.raw_active = 1;
  if (!g_exit_hook) {
    std::atexit(ui_leave);
    g_exit_hook = true;
  }

  std::fflush(stdout);
  if (ui_write_all(1, k_enter_seq, sizeof k_enter_seq - 1) != 0) {
    ui_leave();
    return -1;
  }
  return 0;
}

void ui_leave() {
  if (!g_ui.raw_active) return;
  std::fflush(stdout);
  ::tcsetattr(0, TCSANOW, &g_ui.saved_termios);
  g_ui.raw_active = 0;
  ui_write_all(1, k_leave_seq, sizeof k_leave_seq - 1);
}

ui_key ui_read_key_fd(int fd, int ms) {
  if (g_ui.quit || !wait_readable(fd, ms)) return UI_KEY_NONE;
  unsigned char c = 0;
  if (!read_byte(fd, &c)) return UI_KEY_NONE;

  ui_key key;
  if (c == '\n' || c == '\r')
    key = UI_KEY_ENTER;
  else if (c == 0x1b)
    key = read_escape(fd, 0);
  else
    key = c;
  // A quit that came in meanwhile wins over the key.
  return g_ui.quit ? UI_KEY_NONE : key;
}

ui_key ui_read_key(int ms) { return ui_read_key_fd(0, ms); }

void ui_toast(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = std::vsnprintf(g_ui.toast, sizeof g_ui.toast, fmt, ap);
  va_end(ap);
  if (r < 0)
    g_ui.toast[0] = '\0';
  else if (static_cast<size_t>(r) >= sizeof g_ui.toast)
    cut_to_char(g_ui.toast);
  g_ui.toast_until_ms = util_now_ms() + 4000.0;
}
