// Running child programs (smartctl and the appliance's tools) without a shell.
#pragma once

struct sbuf;

// Runs argv[0] (an absolute path, no PATH search) with argv, appending its
// standard output to out and discarding its standard error. A child that stays
// silent past timeout_s seconds is killed with SIGKILL; so is one that keeps
// writing or keeps running after closing its output for far longer than that
// (four times the time-out), or whose output passes 64 MiB.
// Returns the exit status (0..255; 127 when the program cannot be started), or
// -1 when the pipe, fork or wait fails or the child ended by a signal.
int util_run_capture(char* const argv[], sbuf* out, int timeout_s);

// The smartctl to use: the package's copy for this machine's architecture,
// else a system one. Looked up once per process and cached when found; null
// when there is none.
const char* smartctl_find();

// Maps a `uname -m` word to the architecture word used in the package's
// smartctl file names (x86_64, aarch64, armel, armhf, or the word itself).
// Writes into out (16 bytes).
void smartctl_arch_word(const char* machine, char* out, unsigned size);
