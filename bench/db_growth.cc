// Store growth over a simulated year of hourly polls. One real collection
// per disk from a real drive's smartctl output gives the set of readings a
// poll produces; then every hour each disk's values move the way a busy NAS
// disk's do (power-on hours every poll, data counters most polls, temperature
// now and then, error counters almost never) and go through the collector's
// own writer, which stores only what changed. Prints the store's bytes per
// disk-year next to what storing every value at every poll would take.
//
// Usage: db_growth FIXTURE.json [DISKS=16] [POLLS=8760] [DIR=/tmp]
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "collector/inventory.h"
#include "collector/smart_collect.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/util.h"

namespace {

// How one stored value moves from hour to hour.
enum class drift { none, hourly, busy, temperature, rare };

// One stored value of one disk, as readings_latest holds it; raw is empty for values with no
// number, and how decides how raw moves each simulated hour.
struct tracked {
  std::string ns, name, text, flags;
  std::optional<int> attr_id, norm, worst, thresh;
  std::optional<int64_t> raw;
  drift how = drift::none;
};

// Case-insensitive substring test that lowercases only s, so word must already be lower case.
bool has(const std::string& s, const char* word) {
  std::string low = s;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.find(word) != std::string::npos;
}

// The first matching test wins, so the order matters: "Power_On_Hours" is hourly before any busy
// word is tried, "Airflow_Temperature_Cel" is temperature, and "Raw_Read_Error_Rate" is busy
// because it contains "read". A value without raw never moves.
drift drift_of(const tracked& t) {
  if (!t.raw) return drift::none;
  const std::string& n = t.name;
  if (has(n, "power_on_hours") || has(n, "power_on_time.hours") || has(n, "head_flying")) return drift::hourly;
  if (has(n, "temperature") || has(n, "airflow")) return drift::temperature;
  if (has(n, "written") || has(n, "lbas") || has(n, "read") || has(n, "commands") || has(n, "data_units") ||
      has(n, "wear") || has(n, "load_cycle")) {
    return drift::busy;
  }
  if (t.ns == "sataphy" || has(n, "power_cycle") || has(n, "reallocat") || has(n, "pending") || has(n, "crc")) {
    return drift::rare;
  }
  return drift::none;
}

// Keeps SQL NULL as an empty optional, so a column that was absent is written back as absent.
std::optional<int> opt_int(db_stmt& st, int i) {
  if (st.col_null(i)) return std::nullopt;
  return st.col_int(i);
}

// First column of the first row, or -1 when the query yields no row.
int64_t one_int(const char* sql) {
  db_stmt st(sql);
  return st.row() ? st.col_int64(0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIXTURE.json [DISKS] [POLLS] [DIR]\n", argv[0]);
    return 2;
  }
  const char* fixture = argv[1];
  int disks = argc > 2 ? std::atoi(argv[2]) : 16;
  int polls = argc > 3 ? std::atoi(argv[3]) : 8760;
  std::string dir = argc > 4 ? argv[4] : "/tmp";
  // The per-process directory keeps runs started at the same time from sharing a store or script.
  std::string work = dir + "/rz-growth." + std::to_string(::getpid());
  ::mkdir(work.c_str(), 0755);
  std::string db_file = work + "/platewick.db";
  std::string fake = work + "/smartctl";
  {
    FILE* f = std::fopen(fake.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "#!/bin/sh\nexec cat '%s'\n", fixture);
    std::fclose(f);
    ::chmod(fake.c_str(), 0755);
  }
  // g_db_path must be set before db_open, which opens the store at that path.
  util_strlcpy(g_db_path, sizeof g_db_path, db_file.c_str());
  if (db_open(1) != 0) return 1;

  // Hour 0: a real collection of every disk.
  const int64_t t0 = 1700000000;
  std::vector<int64_t> ids;
  {
    db_txn txn;
    txn.begin();
    db_exec("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('hourly',1700000000,1700000000)");
    for (int i = 0; i < disks; i++) {
      disk_info d;
      std::memset(&d, 0, sizeof d);
      // Device names wrap after 26 disks (disk 26 is sda again), while the serial and WWN stay
      // unique per disk.
      std::snprintf(d.dev, sizeof d.dev, "sd%c", 'a' + i % 26);
      std::snprintf(d.serial, sizeof d.serial, "GROW%04d", i);
      std::snprintf(d.wwn, sizeof d.wwn, "5000c500%08x", i);
      util_strlcpy(d.bus, sizeof d.bus, "sata");
      d.enclosure = -1;
      d.slot = -1;
      d.farm_support = 0;
      // A zero return aborts the run; d.disk_id is read after this call and the collection below.
      if (inv_upsert_disk(&d, 1) == 0) return 1;
      smart_collect_disk_with(&d, 1, smart_runner{fake.c_str(), 30});
      ids.push_back(d.disk_id);
    }
    txn.commit();
  }

  // The values a poll produces, per disk.
  std::vector<std::vector<tracked>> state(ids.size());
  // The hour-0 values read back per disk become the starting state that the simulated hours
  // mutate.
  for (size_t k = 0; k < ids.size(); k++) {
    db_stmt st(
        "SELECT ns,attr_name,attr_id,value_norm,worst,thresh,value_raw,value_text,flags FROM readings_latest "
        "WHERE disk_id=?");
    st.bind(1, ids[k]);
    while (st.row()) {
      tracked t;
      t.ns = st.col_text(0);
      t.name = st.col_text(1);
      t.attr_id = opt_int(st, 2);
      t.norm = opt_int(st, 3);
      t.worst = opt_int(st, 4);
      t.thresh = opt_int(st, 5);
      if (!st.col_null(6)) t.raw = st.col_int64(6);
      t.text = st.col_text(7);
      t.flags = st.col_text(8);
      t.how = drift_of(t);
      state[k].push_back(t);
    }
  }
  // Values written per poll across all disks, used for the every-value-every-poll figure.
  size_t per_poll = 0;
  for (const auto& s : state) per_poll += s.size();
  // Rows after hour 0 alone, before any simulated hour.
  int64_t rows_first = one_int("SELECT COUNT(*) FROM readings");

  // A fixed seed makes every run with the same arguments produce the same drift.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double start_ms = util_now_ms();
  // Starts at 1 because hour 0 came from the real collection; for example, p=2 gives ts
  // 1700007200.
  for (int p = 1; p < polls; p++) {
    int64_t ts = t0 + 3600 * static_cast<int64_t>(p);
    db_txn txn;
    // One transaction per simulated poll, so the poll row and all its readings commit together.
    if (txn.begin() != 0) return 1;
    db_stmt ins("INSERT INTO polls(kind,sched_slot_ts,started_ts) VALUES('hourly',?,?)");
    ins.bind(1, ts).bind(2, ts).run();
    // The id of the poll row just inserted, which ties every reading of this hour to it.
    int64_t poll_id = sqlite3_last_insert_rowid(g_db);
    for (size_t k = 0; k < ids.size(); k++) {
      for (tracked& t : state[k]) {
        switch (t.how) {
          case drift::hourly: *t.raw += 1; break;
          // On 70% of polls the value grows by 1 to 5,000,000, because u is below 1.
          case drift::busy: if (u(rng) < 0.7) *t.raw += 1 + static_cast<int64_t>(u(rng) * 5000000); break;
          // On 30% of polls the value moves by 1, down or up with equal odds.
          case drift::temperature: if (u(rng) < 0.3) *t.raw += u(rng) < 0.5 ? -1 : 1; break;
          // At 0.0005 per poll, 8760 polls give about 4.4 increments per value.
          case drift::rare: if (u(rng) < 0.0005) *t.raw += 1; break;
          case drift::none: break;
        }
        // r only points into t's strings, which outlive the write; empty text and flags go in as
        // null.
        smart_reading r;
        r.ns = t.ns.c_str();
        r.attr_name = t.name.c_str();
        r.attr_id = t.attr_id;
        r.norm = t.norm;
        r.worst = t.worst;
        r.thresh = t.thresh;
        r.raw = t.raw;
        r.value_text = t.text.empty() ? nullptr : t.text.c_str();
        r.flags = t.flags.empty() ? nullptr : t.flags.c_str();
        smart_write_reading(ids[k], poll_id, ts, r);
      }
    }
    if (txn.commit() != 0) return 1;
  }
  double secs = (util_now_ms() - start_ms) / 1000.0;

  int64_t rows = one_int("SELECT COUNT(*) FROM readings");
  int64_t page = one_int("PRAGMA page_size");
  // The file's size is its page count times its page size.
  int64_t store = one_int("PRAGMA page_count") * page;
  // Bytes per stored reading row (table and its two indexes), for the
  // every-value-every-poll comparison.
  int64_t readings_bytes =
      one_int("SELECT SUM(pgsize) FROM dbstat WHERE name IN ('readings','readings_lookup','readings_poll')");
  // Falls back to the whole store per row when dbstat gives no positive size, including the -1 for
  // no row.
  double per_row = readings_bytes > 0 ? static_cast<double>(readings_bytes) / static_cast<double>(rows)
                                      : static_cast<double>(store) / static_cast<double>(rows);
  // naive is what storing all per_poll values at every one of the polls would cost at per_row
  // bytes each.
  double naive = per_row * static_cast<double>(per_poll) * polls;
  // Scales the figures to a year of hourly polls; for example, 876 polls gives a scale of 10.
  double scale = 8760.0 / polls;

  std::printf("disks %d, polls %d (%.0f s), values per poll %zu (%zu per disk)\n", disks, polls, secs, per_poll,
              per_poll / ids.size());
  std::printf("reading rows: first poll %" PRId64 ", total %" PRId64 " (%.1f per disk-poll)\n", rows_first, rows,
              static_cast<double>(rows) / disks / polls);
  std::printf("store: %.2f MB, %.2f MB per disk-year\n", store / 1e6, store / 1e6 / disks * scale);
  std::printf("every value every poll: %.2f MB per disk-year (%.0f bytes per row); deltas keep %.1f%%\n",
              naive / 1e6 / disks * scale, per_row, 100.0 * static_cast<double>(store) / naive);
  // The store is closed before its file is unlinked and the directory removed.
  db_close();
  ::unlink(db_file.c_str());
  ::unlink(fake.c_str());
  ::rmdir(work.c_str());
  return 0;
}
