// Surface-map arithmetic: how many cells a disk gets, where a quick-mode
// sample lies inside its cell, the latency class of a cell, the ranking of
// cell codes, and the conversions between bytes, logical blocks and 512-byte
// sectors. Pure functions without state.
#pragma once

#include <cstdint>

// The most cells a map has, and the sizes that decide its geometry.
inline constexpr uint32_t k_probe_max_cells = 4096;
inline constexpr uint64_t k_probe_mib = 1048576;
inline constexpr uint64_t k_probe_4gib = 4294967296ULL;

// Upper bounds (ms per MiB, inclusive) of the latency classes 'a' to 'e';
// anything slower is 'f'. Published unchanged as "buckets_ms".
inline constexpr int k_probe_latency_bounds_ms[5] = {10, 25, 50, 150, 500};

// 1 with *cells and *cell_bytes set when a disk of `capacity` bytes gets a
// map; 0 with both untouched when it is smaller than 1 MiB.
int probe_map_geometry(uint64_t capacity, uint32_t* cells, uint64_t* cell_bytes);

// Byte offset, from the start of cell `cell_index`, of its quick-mode sample
// of `sample_len` bytes. Deterministic: the same cell of a disk of the same
// size is always sampled at the same place.
uint64_t probe_sample_offset(uint32_t cell_index, uint64_t cell_bytes, uint64_t sample_len);

// Latency class 'a' to 'f' of a cell read at `ms_per_mib`; NaN gives 'f'.
char probe_latency_code(double ms_per_mib);

// The worse of two cell codes ('.' < 'a'..'f' < 'E' < 'L' < 'B'); a code
// outside the alphabet loses to one inside it; on a tie, a.
char probe_code_worse(char a, char b);

// Logical blocks in `bytes` (rounded down). A block size that is not a
// positive multiple of 512 counts as 512.
uint64_t probe_bytes_to_blocks(uint64_t bytes, uint32_t lbs);
// 512-byte sectors in `blocks` logical blocks (same block-size rule).
uint64_t probe_blocks_to_sect512(uint64_t blocks, uint32_t lbs);
