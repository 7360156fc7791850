// The program's one diagnostic line format, on standard error.
#pragma once

// "[YYYY-mm-dd HH:MM:SS] " + formatted message + newline.
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
