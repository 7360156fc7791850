// The appliance's conf file as far as disk error flags go: the per-disk error
// flags ("pd_err_wwn_<WWN> = ...") and the platform's device ids
// ("pd_dev_wwn_<WWN> = <dev_id>"), a copy of the text without one key's
// lines, and the name of the lock file the platform's writers share.
#pragma once

#include <cstddef>
#include <cstdint>

struct sbuf;

// Where the platform keeps the file, unless --conf names another.
inline constexpr const char* CONF_DEFAULT_PATH = "/mnt/HDA_ROOT/.conf";
// The platform's INI lock files: this text with the Base64 of the conf path.
inline constexpr const char* CONF_INI_LOCK_FMT = "/var/lock/INI_%s.lck";
// The conf file is read whole, up to this many bytes.
inline constexpr size_t CONF_READ_LIMIT = 1048576;

inline constexpr const char* CONF_FLAG_PREFIX = "pd_err_wwn_";
inline constexpr const char* CONF_DEVMAP_PREFIX = "pd_dev_wwn_";
inline constexpr size_t CONF_PREFIX_LEN = 11;
inline constexpr int CONF_MAX_FLAGS = 128;
inline constexpr int CONF_MAX_DEVMAP = 256;

struct conf_flag_entry {
  char key[160];    // the whole key as read (cut to 159 characters)
  char wwn[160];    // the key without its 11-character prefix
  char value[128];  // the value as read (cut to 127 characters)
  int32_t line;     // 1-based line number
};

// About 170 KiB: allocate it, zeroed, on the heap.
struct conf_flags {
  int32_t n_flags;
  conf_flag_entry flags[CONF_MAX_FLAGS];
  int32_t n_devmap;
  conf_flag_entry devmap[CONF_MAX_DEVMAP];
};

// Copies [begin, end) without white space at either end into out: at most
// size - 1 bytes, always NUL-terminated (size 0 writes nothing).
void conf_trim_copy(const char* begin, const char* end, char* out, size_t size);

// Splits one line (without its "\n") at its first '=' into trimmed key and
// value. 1 when the line carries a key; 0 for lines without '=' and for keys
// that are empty or begin with ';', '[' or '#' (key and value are still
// filled for those that have '=').
int conf_parse_line(const char* line, size_t len, char* key, size_t key_size, char* value,
                    size_t value_size);

// Clears *out, then collects every flag (the first 128) and device-map entry
// (the first 256) of the text in file order. Later ones are dropped.
void conf_parse_flags(const char* text, size_t len, conf_flags* out);

// The first flag whose wwn equals wwn ignoring case, else null.
const conf_flag_entry* conf_find_flag(const conf_flags* cf, const char* wwn);
// The dev_id of the first device-map entry whose wwn equals wwn ignoring
// case, else null.
const char* conf_find_devmap(const conf_flags* cf, const char* wwn);

// How many lines of the text carry exactly this key (whole key, case
// significant, never cut to the table's width). Not bounded by the table.
int conf_count_key_lines(const char* text, size_t len, const char* key);

// Appends to out every line of the text, byte for byte with its "\n",
// except the lines that carry exactly this key; out always holds a text
// afterwards. The number of lines dropped, or -1 when memory ran out.
int conf_remove_key_lines(const char* text, size_t len, const char* key, sbuf* out);

// Standard Base64 (RFC 4648, '=' padding) of the conf path inside the INI
// lock name. 1 with the name in out; 0 when no safe name can be made: the
// encoding would need 1024 bytes or more, contains '/', or the name does not
// fit into size.
int conf_ini_lock_path(const char* conf_path, char* out, size_t size);
