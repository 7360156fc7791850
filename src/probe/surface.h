// The surface test's three I/O phases on g_probe: the map pass that gives
// every cell a code, the 128 READ samples spread over the disk, and the
// repeats that narrow the failed ranges and retry them to tell a media fault
// from a link fault.
//
// Order of calls (the command sets g_probe.phase and saves before each):
//   phase "verify": probe_map_choose_method(), then probe_map_pass() when the
//                   disk has at least one cell and no stop was asked;
//   phase "read":   probe_read_samples()   } only when neither stopped,
//   phase "repeat": probe_repeats()        } lost nor thermally stopped.
// Each phase returns 0, or -1 when an I/O step failed through the program's
// own fault (probe_io_program_fault): g_probe.error then holds the text and
// the command must end the test "failed" (no verdict from such a run).
#pragma once

#include <cstdint>

struct probe_badrange;

// The map gets at most this many consecutive 'E' chunks before it gives up
// (map_aborted), and a cell at most this many errors.
inline constexpr int k_probe_max_e_run = 32;
inline constexpr int k_probe_max_cell_errors = 16;
// Chunk of a full-mode map, and the step after an exactly placed error.
inline constexpr uint64_t k_probe_full_chunk = 8u * 1024 * 1024;
inline constexpr uint64_t k_probe_skip_align = 65536;
// READ samples, and the limits of the repeat phase.
inline constexpr int k_probe_read_samples = 128;
inline constexpr int k_probe_repeat_max_ranges = 256;
inline constexpr double k_probe_repeat_budget_ms = 600000.0;
inline constexpr int k_probe_retries = 3;

// Chooses the map's method ("verify" or "read") for the tested disk from its
// descriptors (sg_fd, block_fd) and saves the state file; logs when a SCSI
// disk takes no SCSI commands.
void probe_map_choose_method();

// Walks the whole disk as a map of cells (quick: one sample per cell; full:
// every byte in 8 MiB chunks) and gives each cell its code. Falls back to
// READ once when the disk refuses VERIFY before any VERIFY succeeded. Ends
// early on a stop request, a thermal stop, a lost disk or 32 'E' chunks in a
// row. 0, or -1 on a program fault.
int probe_map_pass();

// 128 READ samples of 1 MiB spread evenly from the first to the last MiB of
// the disk. 0, or -1 on a program fault.
int probe_read_samples();

// Narrows and retries the first 256 bad ranges (at most 600 s in all) and
// gives each a cause. A range narrowed to a unit that an earlier range
// already names is folded into that range and leaves the list, so one bad
// unit is one range. 0, or -1 on a program fault.
int probe_repeats();

// Folds `from`, a range settled on the same 4096-byte unit, into *into: the
// worse class wins and brings its cause and who saw it (on equal classes
// *into keeps its own, taking from's cause only when it has none); a
// confirmation is kept; for VERIFY and for READ separately the retry counts
// with more failures (medium failures first for VERIFY), then more attempts,
// are kept. Place, length, cell and exactness stay those of *into.
void probe_bad_fold(probe_badrange* into, const probe_badrange& from);
