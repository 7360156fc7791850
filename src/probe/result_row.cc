#include "probe/result_row.h"

int64_t probe_db_record(const char*, const char*, const char*, const char*, const char*, int64_t, int64_t,
                        const char*) {
  return 0;
}
