#include "ui/plain.h"

int ui_rows_build(picker_row*, int) { return 0; }
void ui_plain_hint_cmd(char* buf, size_t size) { if (size) buf[0] = 0; }
void ui_plain_table(FILE*, const picker_row*, int, const char*) {}
int ui_plain_run(const char*, const char*) { return 1; }
int plain_follow(const char*, const char*) { return 1; }
plain_env plain_env_default() { return plain_env{}; }
int plain_follow_in(const plain_env*, const char*, const char*) { return 1; }
