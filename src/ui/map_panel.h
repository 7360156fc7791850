// Two pieces of the test view: the code and colours of one screen position
// of the surface map, merged from the map cells it covers, and the detail
// panel beside the map (disk, run, pace, errors or counters, verdict).
#pragma once

#include <cstdint>

struct probe_view;
struct picker_row;

// The worst code among the map cells that screen position pos covers when
// one position covers g cells. Cells at or beyond limit (the extent shown so
// far) count as untested. '.' when nothing covered is tested, or for a
// position past the map.
char ui_map_cell_code(const probe_view* view, int64_t g, int64_t pos, int64_t limit);

// The merged code of a position (as above), and its background and
// foreground colour numbers in the active palette and its letter ('B', 'L',
// 'E', or 0 for none). head is the position of the moving head (negative
// for none), blink 0 or 1: the head and the four positions behind it are
// recoloured (the trail spares error cells).
char ui_map_cell_style(const probe_view* view, int64_t g, int64_t pos, int64_t limit, int64_t head, int blink,
                       int32_t* bg_out, int32_t* fg_out, char* letter_out);

// Draws the detail panel into the w x h rectangle at (x, y): boxes "Disk"
// and "Run", "Pace" when live data and room allow, then the errors list
// (when g_ui.show_errors is set) or the counters, and for a finished test
// the verdict. row supplies what the view lacks; either may be null.
void ui_draw_details(const probe_view* view, int32_t x, int32_t y, int32_t w, int32_t h, const picker_row* row);

// The same with the errors toggle and the wall clock (Unix seconds, for a
// running test's elapsed time) given.
void ui_draw_details_ex(const probe_view* view, int32_t x, int32_t y, int32_t w, int32_t h, const picker_row* row,
                        int show_errors, int64_t now_s);
