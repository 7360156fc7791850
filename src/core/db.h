// The collector database: the process's one connection, the schema, meta keys,
// events, alerts and the disk lookup. Other statements are prepared by the
// function that needs them, through db_stmt.
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

extern sqlite3* g_db;

// Opens g_db_path into g_db. create != 0: read-write with create, the whole
// schema, user version 1, meta rows. create == 0: the file must exist.
// 0, or -1 after logging "cannot open db %s: %s" (or the SQL error).
int db_open(int create);
// Closes g_db (when open) and sets it to null.
void db_close();
// Runs SQL text; on error logs "SQL error: %s" and returns -1.
int db_exec(const char* sql);

int64_t db_meta_get_int64(const char* key, int64_t def);
int db_meta_get_text(const char* key, char* buf, int size);
int db_meta_set(const char* key, const char* value);
int db_meta_set_int64(const char* key, int64_t value);
// An events row stamped now; ids below 1 are stored as NULL, a null detail as "".
int db_event_add(int64_t disk_id, int64_t poll_id, const char* type, const char* detail);
// An alerts row stamped now, source "collector".
int db_alert_add(int64_t disk_id, const char* rule_id, int severity, const char* message);
// Disk by serial (case-insensitive), else by WWN, newest first; 0 when none.
int64_t db_find_disk_id(const char* serial, const char* wwn);

// A prepared statement on a connection (g_db by default), finalized when it
// goes out of scope. Binds are 1-based and copy text; a null text binds NULL.
class db_stmt {
 public:
  explicit db_stmt(const char* sql, sqlite3* db = nullptr);
  ~db_stmt();
  db_stmt(const db_stmt&) = delete;
  db_stmt& operator=(const db_stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // The code of the failed prepare, else of the last failed step, else 0.
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

  db_stmt& bind(int i, int64_t v);
  db_stmt& bind_int(int i, int v);
  db_stmt& bind(int i, double v);
  db_stmt& bind(int i, const char* text);
  db_stmt& bind_null(int i);

  // One step: true when a row is ready. A failed step is remembered in rc().
  bool row();
  // Steps to completion (for statements without rows); the result code.
  int run();
  void reset();

  int64_t col_int64(int i) const;
  int col_int(int i) const;
  double col_double(int i) const;
  // Column text, or "" when NULL.
  const char* col_text(int i) const;
  bool col_null(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = 0;
};

// "BEGIN IMMEDIATE" on construction when begin() succeeds; rolls back in the
// destructor unless commit() succeeded.
class db_txn {
 public:
  db_txn() = default;
  ~db_txn();
  db_txn(const db_txn&) = delete;
  db_txn& operator=(const db_txn&) = delete;

  // 0 when the transaction is open, -1 (logged) when BEGIN failed.
  int begin();
  // 0 on COMMIT, -1 (logged) when it failed (the transaction is rolled back).
  int commit();
  bool active() const { return active_; }

 private:
  bool active_ = false;
};
