// How the surface test talks to smartctl: one runner for every call, the
// fixed argument lists it may pass, the identification query that finds a
// working -d type for the tested disk, and the bad-range list builder.
#pragma once

#include <cstddef>
#include <cstdint>

struct sbuf;

// The only argument lists the surface test hands to smartctl. Each ends with
// a null entry; the runner appends "-d TYPE" (when a type is given) and the
// device path.
inline constexpr const char* smartctl_args_identify_standby[] = {"-i", "-j", "-n", "standby", nullptr};
inline constexpr const char* smartctl_args_identify[] = {"-i", "-j", nullptr};
inline constexpr const char* smartctl_args_full[] = {"-x", "-j", nullptr};
inline constexpr const char* smartctl_args_peer_link[] = {"-A", "-l", "sataphy", "-j", "-n", "standby", nullptr};
inline constexpr const char* smartctl_args_temp[] = {"-A", "-j", nullptr};
inline constexpr const char* smartctl_args_selftest_abort[] = {"-X", "-j", nullptr};
inline constexpr const char* smartctl_args_selftest_start[] = {"-t", "short", "-j", nullptr};
inline constexpr const char* smartctl_args_selftest_log[] = {"-l", "selftest", "-j", nullptr};
inline constexpr const char* smartctl_args_selftest_state_ata[] = {"-c", "-l", "selftest", "-j", nullptr};

// Time limits in seconds that go with the lists above.
inline constexpr int smartctl_limit_identify_s = 30;
inline constexpr int smartctl_limit_full_s = 60;
inline constexpr int smartctl_limit_peer_link_s = 30;
inline constexpr int smartctl_limit_temp_s = 20;
inline constexpr int smartctl_limit_selftest_s = 30;

// At most this many list entries reach the command line.
inline constexpr int smartctl_max_list_args = 11;

// smartctl exit-status bits that mean the answer says nothing about the disk:
// the command line was refused or the device could not be opened.
inline constexpr int32_t smartctl_exit_unusable = 0x3;

// Runs smartctl (smartctl_find) with args, then "-d dtype" when dtype is
// non-null and non-empty, then dev_path; its standard output replaces out's
// text (out is emptied first). The exit status 0..255, -1 when it did not
// start or ended by a signal, and 0 without running anything when there is no
// smartctl (out then stays empty, which callers treat as no answer). After a
// run the state file is saved (unforced: at most once a second).
int smartctl_run_dev(const char* const* args, const char* dtype, const char* dev_path, sbuf* out,
                     int timeout_s);

// smartctl_run_dev with an explicit smartctl path (null: no smartctl).
int smartctl_run_with(const char* smartctl, const char* const* args, const char* dtype,
                      const char* dev_path, sbuf* out, int timeout_s);

// Asks smartctl about the tested disk (g_probe.smart_path) with the identify
// list ("-n standby" when standby is set) and the given -d type. On success
// fills serial[80] and protocol[16], fills g_probe's model and WWN when they
// are still empty, and returns 1. 0 when there was no usable answer, the
// answer had no serial, or require_ata is set and the protocol is not ATA.
int probe_identify_query(const char* dtype, int require_ata, int standby, char* serial,
                         char* protocol);

// The judgement of probe_identify_query over an answer already captured
// (text[0..len)); same results and effects.
int probe_identify_parse(const char* text, size_t len, int require_ata, char* serial,
                         char* protocol);

// Appends one bad range to g_probe.bad with zero retry counters, no cause and
// not confirmed. Does nothing when the list is full (or not allocated).
void probe_bad_add(uint64_t offset, uint64_t len, uint32_t cell, char cls, int by_read,
                   int lba_exact);
