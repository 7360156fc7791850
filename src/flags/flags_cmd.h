// The flags command's answer, and what flags and flag-clear share: matching
// a conf file's WWN to a disk present now, re-checking a key in the file, and
// the error answer.
#pragma once

#include "collector/inventory.h"
#include "flags/conf.h"

struct sbuf;

// The first disk of inv[0..n) whose WWID is not empty and names the same WWN
// (prefixes and letter case aside), or whose serial is not empty and equals
// wwn ignoring case; both tests are made per disk, in inventory order. Null
// when none matches.
const disk_brief* flag_find_disk(const disk_brief* inv, int n, const char* wwn);

// Reads the conf file again (whole, up to 1 MiB) and looks for a line that
// carries exactly this key: 1 present, 0 absent, -1 when the file cannot be
// read or is too large (then it is neither; errno says why).
int flag_key_present(const char* conf_path, const char* key);

// One line on standard output: {"ok":false,"error":"<code>"} with
// ,"detail":<detail> before the brace when detail is not null.
void flag_print_error(const char* code, const char* detail);

// Appends a JSON string, or null for an empty or null text.
int flag_json_str_or_null(sbuf* sb, const char* s);

// The flags answer for a conf file that was read (cf not null) or could not
// be read (cf null), with the disks inv[0..n). Appends one line with its
// newline; 0, or -1 when memory ran out.
int flag_answer_json(sbuf* out, const char* conf_path, const conf_flags* cf, const disk_brief* inv,
                     int n);
