// The surface test's map pass, READ samples and repeats.
#include "probe/surface.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "core/log.h"
#include "core/util.h"
#include "probe/cell_io.h"
#include "probe/device_io.h"
#include "probe/map_geometry.h"
#include "probe/probe_state.h"
#include "probe/rate_limit.h"
#include "probe/smartctl_run.h"
#include "probe/state_file.h"
#include "probe/temperature.h"

namespace {

constexpr uint64_t k_quick_sample = k_probe_mib;

bool method_is_verify() { return std::strcmp(g_probe.method, "verify") == 0; }

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// How a pass over the map ended.
enum class map_exit { done, restart_read, fault };

// One cell while it is being tested.
struct cell_run {
  uint32_t index = 0;
  uint64_t offset = 0, end = 0, chunk = 0;
  char worst = 0;  // worst error letter so far; 0 = none
  int errors = 0;
  double mib = 0, ms = 0;  // of the successful chunks
};

// Bytes of the next chunk from the cell's offset, whole blocks only.
uint64_t next_len(const cell_run& c) {
  if (c.offset >= c.end) return 0;
  const uint64_t lbs = probe_block_size();
  return min_u64(c.end - c.offset, c.chunk) / lbs * lbs;
}

void cell_add_totals(const cell_run& c) {
  g_probe.verify_mib += c.mib;
  g_probe.io_busy_ms += c.ms;
}

void cell_merge_letter(cell_run* c, char letter) {
  c->worst = c->worst != 0 ? probe_code_worse(c->worst, letter) : letter;
}

// Stores the code of a finished cell: its latency class merged with its
// worst error letter, or only the letter when it moved no data.
void cell_finish(const cell_run& c) {
  char code;
  if (c.mib > 0) {
    code = probe_latency_code(c.ms / c.mib);
    if (code > 'd') g_probe.slow_cells += 1;
    if (c.worst != 0) code = probe_code_worse(code, c.worst);
  } else {
    code = c.worst != 0 ? c.worst : 'E';
  }
  g_probe.codes[c.index] = code;
  cell_add_totals(c);
}

// Everything one pass has found is thrown away before the map restarts.
void map_forget() {
  probe_state& s = g_probe;
  std::memset(s.codes.get(), '.', s.cells);
  s.cells_done = 0;
  s.verify_mib = 0;
  s.io_busy_ms = 0;
  if (s.bad) {
    for (int i = 0; i < s.bad_count; ++i) s.bad[i] = probe_badrange{};
  }
  s.bad_count = 0;
  s.slow_cells = 0;
  s.verify_errors = 0;
  s.map_aborted = 0;
}

// The cell's byte range and chunk size by mode.
cell_run cell_setup(uint32_t i, bool full) {
  const probe_state& s = g_probe;
  cell_run c;
  c.index = i;
  uint64_t start = static_cast<uint64_t>(i) * s.cell_bytes;
  uint64_t end = start + s.cell_bytes;
  if (full) {
    // The last cell runs to the end of the disk.
    const uint64_t whole = s.capacity_bytes / k_probe_unit * k_probe_unit;
    if (i + 1 == s.cells && whole > end) end = whole;
    c.chunk = k_probe_full_chunk;
  } else {
    c.chunk = min_u64(s.cell_bytes, k_quick_sample);
    start += probe_sample_offset(i, s.cell_bytes, c.chunk);
    end = start + c.chunk;
  }
  c.offset = start;
  c.end = end;
  return c;
}

// Where a failed VERIFY says the first bad block is, when the disk told and
// the block lies inside the chunk: 1 with *byte set, else 0.
int exact_failing_byte(const io_result& r, uint64_t offset, uint64_t len, uint64_t* byte) {
  if (!method_is_verify() || g_probe.is_nvme || !r.sense.info_valid) return 0;
  const uint64_t lbs = probe_block_size();
  const uint64_t first = offset / lbs;
  const uint64_t count = len / lbs;
  if (r.sense.info < first || r.sense.info - first >= count) return 0;
  const uint64_t b = r.sense.info * lbs;
  if (b < offset || b >= offset + len) return 0;
  *byte = b;
  return 1;
}

// What became of a cell.
enum class cell_exit { next, end_map, restart_read, fault };

// Tests one cell chunk by chunk. *e_run is the map's count of consecutive
// chunks that failed with 'E'.
cell_exit map_cell(uint32_t i, bool full, int* e_run) {
  probe_state& s = g_probe;
  cell_run c = cell_setup(i, full);
  uint64_t len = next_len(c);
  if (c.offset >= c.end || len == 0) {
    s.codes[i] = 'E';
    if (c.offset >= c.end) s.cells_done += 1;
    probe_state_save(0);
    return cell_exit::next;
  }

  for (;;) {
    if (therm_wait_pause() != 0) {
      cell_add_totals(c);
      return cell_exit::end_map;
    }

    const bool verify = method_is_verify();
    io_result r;
    if (verify) {
      probe_verify_range(c.offset, len, &r);
    } else {
      probe_pread_range(s.block_fd.get(), c.offset, static_cast<uint32_t>(len), s.io_buf.get(), &r);
    }
    if (probe_io_verify_unsupported(r.status, verify, s.verify_seen_ok)) return cell_exit::restart_read;
    if (probe_io_program_fault(&r)) {
      probe_io_fault_record(verify, c.offset, &r);
      cell_add_totals(c);
      return cell_exit::fault;
    }
    if (probe_io_interrupted(&r)) {
      // A stop cut the command short: no evidence, the cell stays untested.
      cell_add_totals(c);
      return cell_exit::end_map;
    }
    probe_throttle(r.status == k_io_ok ? len : 0, len, r.elapsed_ms);

    if (r.status == k_io_ok) {
      if (verify) s.verify_seen_ok = 1;
      c.ms += r.elapsed_ms;
      c.mib += static_cast<double>(len) / k_probe_mib;
      c.offset += len;
      *e_run = 0;
    } else if (r.status == k_io_gone || !probe_dev_present()) {
      cell_merge_letter(&c, 'E');
      s.lost = 1;
      probe_bad_add(c.offset, len, i, 'E', verify ? 0 : 1, 0);
      s.verify_errors += 1;
      break;
    } else {
      // Unsupported after a VERIFY has worked is an ordinary failure; an
      // outcome without a letter of its own counts as 'E' as well.
      const int status = r.status == k_io_unsupported ? k_io_other : r.status;
      const char letter = probe_status_char(status) != 0 ? probe_status_char(status) : 'E';
      cell_merge_letter(&c, letter);
      c.errors += 1;
      s.verify_errors += 1;
      uint64_t failing = 0;
      const int exact = exact_failing_byte(r, c.offset, len, &failing);
      probe_bad_add(exact ? failing : c.offset, len, i, letter, verify ? 0 : 1, exact);

      if (letter == 'E') {
        *e_run += 1;
        if (*e_run >= k_probe_max_e_run) {
          s.map_aborted = 1;
          break;
        }
      } else {
        *e_run = 0;
      }
      if (probe_stop_flag) {
        cell_add_totals(c);
        return cell_exit::end_map;
      }
      if (c.errors >= k_probe_max_cell_errors) break;  // given up short of its end

      uint64_t next = c.offset + len;
      if (full && exact) {
        // Go on just past the bad block rather than skipping the rest of the
        // chunk; never beyond the cell's end.
        const uint64_t boundary = (failing + k_probe_skip_align) / k_probe_skip_align * k_probe_skip_align;
        if (boundary > c.offset) next = min_u64(boundary, c.end);
      }
      c.offset = next;
    }

    if (c.offset >= c.end) break;
    if (probe_stop_flag) {
      cell_add_totals(c);
      return cell_exit::end_map;
    }
    len = next_len(c);
    if (len == 0) break;
  }

  cell_finish(c);
  if (s.lost || s.map_aborted) return cell_exit::end_map;
  if (c.offset >= c.end) s.cells_done += 1;
  probe_state_save(0);
  return cell_exit::next;
}

// One pass over every cell from the first. Counts that span cells (the run
// of 'E' chunks) start from zero with every pass.
map_exit map_pass_once() {
  probe_state& s = g_probe;
  s.map_start_ms = util_now_ms();
  s.map_end_ms = 0;
  rate_window_reset(&s.rate, s.map_start_ms);
  const bool full = std::strcmp(s.mode, "full") == 0;
  int e_run = 0;
  for (uint32_t i = 0; i < s.cells; ++i) {
    if (probe_stop_flag) break;
    const cell_exit e = map_cell(i, full, &e_run);
    if (e == cell_exit::restart_read) return map_exit::restart_read;
    if (e == cell_exit::fault) return map_exit::fault;
    if (e == cell_exit::end_map) break;
  }
  return map_exit::done;
}

// The cell holding byte (the last cell also holds the bytes past the whole
// cells); the map must have cells.
uint32_t cell_of(uint64_t byte) {
  const probe_state& s = g_probe;
  const uint64_t c = byte / s.cell_bytes;
  return static_cast<uint32_t>(c < s.cells - 1 ? c : s.cells - 1);
}

// Merges code into the shown code of the cell.
void cell_mark(uint32_t cell, char code) {
  probe_state& s = g_probe;
  if (s.codes && cell < s.cells) s.codes[cell] = probe_code_worse(s.codes[cell], code);
}

// Outcome of up to three retries of one unit.
enum class retry_exit { ran, cut_short, gone, fault };

// Up to three VERIFY or READ of the unit at start, counted into b. After a
// failed retry the disk must still be there, else the retries prove nothing.
retry_exit retry_unit(probe_badrange* b, uint64_t start, int use_verify) {
  for (int k = 0; k < k_probe_retries; ++k) {
    if (probe_stop_flag) return retry_exit::cut_short;
    io_result r;
    if (probe_cell_io(start, k_probe_unit, use_verify, &r) != 0) return retry_exit::cut_short;
    if (probe_io_program_fault(&r)) {
      probe_io_fault_record(use_verify, start, &r);
      return retry_exit::fault;
    }
    if (probe_io_interrupted(&r)) return retry_exit::cut_short;
    if (use_verify) {
      b->v_tries += 1;
    } else {
      b->r_tries += 1;
    }
    if (r.status == k_io_ok) continue;
    if (use_verify) {
      b->v_fail += 1;
      if (r.status == k_io_medium) b->v_medium += 1;
    } else {
      b->r_fail += 1;
    }
    if (r.status == k_io_gone || !probe_dev_present()) {
      g_probe.lost = 1;
      return retry_exit::gone;
    }
  }
  return retry_exit::ran;
}

// The cause of a range from who saw it and how its retries went.
void range_judge(probe_badrange* b, bool map_verify) {
  if (!b->by_read) {
    if (b->cls == 'B') {
      b->cause = "media";
      b->confirmed = b->v_medium > 0 ? 1 : 0;
    } else {
      b->cause = b->cls == 'L' ? "link" : "other";
    }
  } else if (map_verify && b->v_tries > 0) {
    if (b->v_medium > 0) {
      b->cls = 'B';
      b->cause = "media";
      b->confirmed = 1;
    } else if (b->v_fail == 0 && !g_probe.is_nvme) {
      b->cls = 'L';
      b->cause = "link";
    } else {
      b->cause = "other";
    }
  } else if (g_probe.is_nvme && b->r_tries == k_probe_retries && b->r_fail == k_probe_retries) {
    b->cls = 'B';
    b->cause = "media";
    b->confirmed = 1;
  } else {
    b->cause = "other";
  }
  cell_mark(b->cell, b->cls);
}

// Gives a cell back the code the map gave it, merged with the class of every
// listed range still placed there: a failure that stays in the cell keeps
// its letter. Nothing changes before the READ samples kept the map's codes.
void cell_restore(uint32_t cell) {
  probe_state& s = g_probe;
  if (!s.map_codes || !s.codes || cell >= s.cells) return;
  char code = s.map_codes[cell];
  for (int j = 0; j < s.bad_count; ++j) {
    if (s.bad[j].cell == cell) code = probe_code_worse(code, s.bad[j].cls);
  }
  s.codes[cell] = code;
}

// A range narrowed to one unit belongs to that unit's cell (a read sample
// can start in the cell before), and the map shows it there; the cell it
// leaves goes back to its own code.
void range_move_to_cell(probe_badrange* b, uint64_t unit) {
  const probe_state& s = g_probe;
  if (s.cells == 0 || s.cell_bytes == 0) return;
  const uint32_t left = b->cell;
  b->cell = cell_of(unit);
  cell_mark(b->cell, b->cls);
  if (left != b->cell) cell_restore(left);
}

// What became of one range in the repeats.
enum class repeat_exit { next, end, fault };

// A range not settled on one unit (longer than a unit, start not exact).
constexpr uint64_t k_no_unit = UINT64_MAX;

// Narrows one range to its failing unit where its class and sighting allow,
// retries the unit and judges the range. *unit is the 4096-byte unit the
// range is settled on, or k_no_unit; *narrowed says the bisect moved it there.
repeat_exit repeat_range(probe_badrange* b, bool map_verify, double deadline, uint64_t* unit,
                         bool* narrowed) {
  probe_state& s = g_probe;
  uint64_t start = b->offset / k_probe_unit * k_probe_unit;
  *narrowed = false;
  *unit = b->lba_exact || b->len <= k_probe_unit ? start : k_no_unit;

  if (!b->lba_exact && b->len > k_probe_unit) {
    int narrow = -1;  // -1 not narrowed, 0 with READ, 1 with VERIFY
    if (b->cls == 'B') {
      narrow = (!b->by_read && map_verify) ? 1 : 0;
    } else if (b->by_read) {
      narrow = 0;
    }
    if (narrow >= 0) {
      probe_range_ctx ctx{narrow, deadline, 0};
      uint64_t found = 0;
      if (probe_bisect_range(b->offset, b->len, probe_range_io_cb, &ctx, &found)) {
        b->offset = found;
        start = found;
        *unit = found;
        *narrowed = true;
        range_move_to_cell(b, found);
      }
      if (ctx.fault) return repeat_exit::fault;
      if (s.lost) return repeat_exit::end;  // the disk left during the bisect: no cause
    }
  }

  retry_exit e = retry_exit::ran;
  if (map_verify) e = retry_unit(b, start, 1);
  if (e == retry_exit::ran || e == retry_exit::cut_short) {
    const retry_exit r = retry_unit(b, start, 0);
    if (r != retry_exit::ran) e = r;
  }
  if (e == retry_exit::fault) return repeat_exit::fault;
  if (e == retry_exit::gone) return repeat_exit::end;  // retries against a vanished disk prove nothing

  range_judge(b, map_verify);
  return repeat_exit::next;
}

// Drops entry i of the bad list; the later ones move up.
void bad_remove(int i) {
  probe_state& s = g_probe;
  std::copy(s.bad.get() + i + 1, s.bad.get() + s.bad_count, s.bad.get() + i);
  s.bad_count -= 1;
  s.bad[s.bad_count] = probe_badrange{};
}

// Keeps the map's codes before the READ samples mark any cell.
void map_codes_keep() {
  probe_state& s = g_probe;
  s.map_codes.reset();
  if (s.cells == 0 || !s.codes) return;
  s.map_codes.reset(new (std::nothrow) char[static_cast<size_t>(s.cells) + 1]);
  if (s.map_codes) std::memcpy(s.map_codes.get(), s.codes.get(), static_cast<size_t>(s.cells) + 1);
}

// The VERIFY retry counts of a show more evidence than b's.
bool verify_counts_more(const probe_badrange& a, const probe_badrange& b) {
  return std::tie(a.v_medium, a.v_fail, a.v_tries) > std::tie(b.v_medium, b.v_fail, b.v_tries);
}

bool read_counts_more(const probe_badrange& a, const probe_badrange& b) {
  return std::tie(a.r_fail, a.r_tries) > std::tie(b.r_fail, b.r_tries);
}

}  // namespace

void probe_bad_fold(probe_badrange* into, const probe_badrange& from) {
  const char worse = probe_code_worse(into->cls, from.cls);
  if (worse != into->cls) {
    into->cls = worse;
    into->cause = from.cause;
    into->by_read = from.by_read;
  } else if (into->cause == nullptr) {
    into->cause = from.cause;
  }
  into->confirmed = into->confirmed || from.confirmed ? 1 : 0;
  if (verify_counts_more(from, *into)) {
    into->v_tries = from.v_tries;
    into->v_fail = from.v_fail;
    into->v_medium = from.v_medium;
  }
  if (read_counts_more(from, *into)) {
    into->r_tries = from.r_tries;
    into->r_fail = from.r_fail;
  }
}

void probe_map_choose_method() {
  probe_state& s = g_probe;
  if (!s.is_nvme) {
    if (!probe_sg_is_v3(s.sg_fd.get())) {
      log_msg("probe: %s takes no SCSI commands, the map uses READ", s.dev_path);
      s.verify_unsupported = 1;
      util_strlcpy(s.method, sizeof s.method, "read");
    } else {
      util_strlcpy(s.method, sizeof s.method, "verify");
    }
  } else {
    util_strlcpy(s.method, sizeof s.method, "read");
    const int nsid = probe_nvme_nsid(s.block_fd.get());
    if (nsid >= 1) {
      void* mem = nullptr;
      if (posix_memalign(&mem, k_probe_io_align, k_nvme_identify_len) == 0) {
        std::unique_ptr<uint8_t, probe_free_deleter> id(static_cast<uint8_t*>(mem));
        if (probe_nvme_identify_ctrl(s.block_fd.get(), id.get()) == 0 &&
            probe_nvme_verify_supported(id.get(), k_nvme_identify_len)) {
          util_strlcpy(s.method, sizeof s.method, "verify");
          s.nsid = nsid;
        }
      }
    }
  }
  probe_state_save(0);
}

int probe_map_pass() {
  probe_state& s = g_probe;
  if (s.cells == 0 || !s.codes) return 0;
  map_exit e;
  for (;;) {
    e = map_pass_once();
    if (e != map_exit::restart_read) break;
    log_msg("probe: VERIFY is not supported by %s, the map uses READ", s.dev_path);
    s.verify_unsupported = 1;
    util_strlcpy(s.method, sizeof s.method, "read");
    map_forget();
  }
  s.map_end_ms = util_now_ms();
  return e == map_exit::fault ? -1 : 0;
}

int probe_read_samples() {
  probe_state& s = g_probe;
  if (s.capacity_bytes < k_probe_mib) return 0;
  const uint64_t step = (s.capacity_bytes - k_probe_mib) / (k_probe_read_samples - 1);
  map_codes_keep();
  for (int k = 0; k < k_probe_read_samples; ++k) {
    if (probe_stop_flag || s.lost || s.thermal.stop) break;
    const uint64_t offset = step * static_cast<uint64_t>(k) / k_probe_unit * k_probe_unit;
    io_result r;
    if (probe_cell_io(offset, k_probe_mib, 0, &r) != 0) break;
    if (probe_io_program_fault(&r)) {
      probe_io_fault_record(0, offset, &r);
      return -1;
    }
    if (probe_io_interrupted(&r)) break;
    s.read_samples += 1;
    if (r.status != k_io_ok) {
      s.read_errors += 1;
      uint32_t cell = 0;
      if (s.cells > 0 && s.cell_bytes > 0) {
        cell = cell_of(offset);
        cell_mark(cell, 'E');
      }
      const int listed = s.bad_count;
      probe_bad_add(offset, k_probe_mib, cell, 'E', 1, 0);
      if (s.bad_count == listed && s.map_codes && cell < s.cells) {
        // No range stands for this failure: the cell keeps its letter for good.
        s.map_codes[cell] = probe_code_worse(s.map_codes[cell], 'E');
      }
      if (r.status == k_io_gone || !probe_dev_present()) s.lost = 1;
    }
    probe_state_save(0);
  }
  return 0;
}

int probe_repeats() {
  probe_state& s = g_probe;
  if (!s.bad) return 0;
  const double deadline = util_now_ms() + k_probe_repeat_budget_ms;
  const bool map_verify = method_is_verify();
  // units[j]: the unit that the kept range j (j < i) is settled on.
  uint64_t units[k_probe_repeat_max_ranges];
  int i = 0;
  for (int handled = 0; handled < k_probe_repeat_max_ranges && i < s.bad_count; ++handled) {
    if (probe_stop_flag || s.lost || s.thermal.stop || util_now_ms() > deadline) break;
    probe_badrange* b = &s.bad[i];
    uint64_t unit = k_no_unit;
    bool narrowed = false;
    const repeat_exit e = repeat_range(b, map_verify, deadline, &unit, &narrowed);
    if (e == repeat_exit::fault) return -1;

    int earlier = -1;
    for (int j = 0; narrowed && j < i && earlier < 0; ++j) {
      if (units[j] == unit) earlier = j;
    }
    if (earlier >= 0) {
      // The same bad unit seen twice (the map and a READ sample, or two
      // samples) is one bad range.
      probe_bad_fold(&s.bad[earlier], *b);
      bad_remove(i);
    } else {
      units[i] = unit;
      i += 1;
    }
    probe_state_save(0);
    if (e == repeat_exit::end) break;
  }
  return 0;
}
