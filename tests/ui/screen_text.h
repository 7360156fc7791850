// Reading the back buffer back as text in the front end's unit tests.
#pragma once

#include <cstdint>
#include <string>

#include "ui/term.h"

// The glyphs of row y, trailing blanks dropped.
inline std::string screen_line(int32_t y) {
  std::string s;
  for (int32_t x = 0; ui_cell_at(x, y) != nullptr; ++x) s += ui_cell_at(x, y)->glyph;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every row as screen_line gives it, each followed by a newline.
inline std::string screen_text() {
  std::string s;
  for (int32_t y = 0; ui_cell_at(0, y) != nullptr; ++y) s += screen_line(y) + "\n";
  return s;
}
