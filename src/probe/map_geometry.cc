/*
 * Every function computes its result from its arguments and the map constants alone, so the same
 * inputs always give the same cell layout, sample place, latency class and code ranking.
 */
#include "probe/map_geometry.h"

namespace {

// Rank of a cell code; -1 for a character outside the alphabet.
int code_rank(char c) {
  switch (c) {
    case '.': return 0;
    case 'a': return 1;
    case 'b': return 2;
    case 'c': return 3;
    case 'd': return 4;
    case 'e': return 5;
    case 'f': return 6;
    case 'E': return 7;
    case 'L': return 8;
    case 'B': return 9;
    default: return -1;
  }
}

bool lbs_usable(uint32_t lbs) { return lbs >= 512 && lbs % 512 == 0; }

}  // namespace

int probe_map_geometry(uint64_t capacity, uint32_t* cells, uint64_t* cell_bytes) {
  // Disks of 4 GiB or more get 4096 cells of capacity / 4 GiB whole MiB each, e.g. 10 GiB gives 2
  // MiB cells covering 8 GiB; smaller disks get one 1 MiB cell per whole MiB.
  if (capacity < k_probe_mib) return 0;
  if (capacity >= k_probe_4gib) {
    // Whole MiB per cell; the remainder (under 4 GiB) lies behind the last cell.
    *cells = k_probe_max_cells;
    *cell_bytes = capacity / k_probe_4gib * k_probe_mib;
  } else {
    *cells = static_cast<uint32_t>(capacity / k_probe_mib);
    *cell_bytes = k_probe_mib;
  }
  return 1;
}

uint64_t probe_sample_offset(uint32_t cell_index, uint64_t cell_bytes, uint64_t sample_len) {
  // A sample at least as large as its cell starts at 0. Otherwise positions go in MiB steps when
  // both sizes are whole MiB, else in 4096-byte steps; e.g. a 4 MiB cell and a 1 MiB sample give 4
  // positions.
  if (sample_len >= cell_bytes) return 0;
  const bool mib_aligned = sample_len % k_probe_mib == 0 && cell_bytes % k_probe_mib == 0;
  const uint64_t step = mib_aligned ? k_probe_mib : 4096;
  const uint64_t positions = (cell_bytes - sample_len) / step + 1;

  // splitmix64 finaliser over a Fibonacci-hashed cell index.
  uint64_t z = static_cast<uint64_t>(cell_index) * 2654435761ULL + 0x9E3779B97F4B53F6ULL;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The result is always a multiple of step and leaves room for the whole sample inside the cell.
  return (z % positions) * step;
}

char probe_latency_code(double ms_per_mib) {
  static constexpr char codes[] = {'a', 'b', 'c', 'd', 'e'};
  for (int i = 0; i < 5; ++i) {
    if (ms_per_mib <= k_probe_latency_bounds_ms[i]) return codes[i];  // false for NaN
  }
  return 'f';
}

char probe_code_worse(char a, char b) {
  const int rb = code_rank(b);
  if (rb < 0) return a;
  const int ra = code_rank(a);
  if (ra < 0) return b;
  return rb > ra ? b : a;
}

uint64_t probe_bytes_to_blocks(uint64_t bytes, uint32_t lbs) {
  // E.g. 1 MiB at lbs 4096 gives 256 blocks; lbs 0 or 520 falls back to 512.
  return bytes / (lbs_usable(lbs) ? lbs : 512);
}

uint64_t probe_blocks_to_sect512(uint64_t blocks, uint32_t lbs) {
  return lbs_usable(lbs) ? blocks * (lbs / 512) : blocks;
}
