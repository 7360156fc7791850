// The surface test's lasting result: one `probes` row per finished test
// (which flag-clear consults later) and its "probe_done" event.
#pragma once

#include <cstdint>

// Inserts the row (through its own connection in g_db, which is closed again
// before the return) and, when a row was written, a "probe_done" event whose
// detail names the probe id, serial, mode, status and verdict (null when
// none). A missing database file is created with the whole schema; an older
// database gains the table. Waits up to 300 s for a busy database. The
// probe_id, or 0 when no row was written (the result then lives only in the
// state file).
int64_t probe_db_record(const char* serial, const char* wwn, const char* mode, const char* status,
                        const char* verdict, int64_t started_ts, int64_t finished_ts, const char* result_json);

// Why the last probe_db_record wrote no row, for the log: what failed
// ("cannot open", "no probes table", "insert not prepared", "insert
// failed"), a colon and SQLite's message; "" when it wrote one.
const char* probe_db_record_error();

// probe_db_record for a test whose row may already be in the database (a
// repair that was cut short, or a test that died after its own row): nothing
// is written when a row with that started_ts and the serial, or the serial
// the test's document names (doc_serial, may be null), exists. The id of the
// row that holds the test, new or found; 0 when none could be written.
int64_t probe_db_record_once(const char* serial, const char* doc_serial, const char* wwn, const char* mode,
                             const char* status, const char* verdict, int64_t started_ts, int64_t finished_ts,
                             const char* result_json);
