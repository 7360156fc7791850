// Whether two names denote the same disk, link or controller: small pure
// string routines shared by the kernel-log scan, the surface test and the
// flag commands. No state, no allocation, no database.
#pragma once

#include <cstddef>

// 1 when text[0..len) is prefix followed by one or more decimal digits
// ("ata3" for "ata"); a bare prefix, other bytes or a case difference give 0.
int util_is_prefix_digits(const char* text, size_t len, const char* prefix);

// 1 when word occurs in text with no letter or digit right before or after it
// (so "_" separates words); 0 otherwise, also for an empty or null word.
int util_find_word(const char* text, const char* word);

// A WWN without leading blanks/tabs, without one leading "naa.", "eui.",
// "t10." or "0x" (any case) and without trailing white space, cut to cap - 1
// bytes; case is kept. Empty when nothing is left or cap < 2.
void util_wwn_normalize(const char* src, char* dst, size_t cap);

// util_wwn_normalize, with "" for a null src; nothing at all when cap is 0.
void util_wwn_copy(const char* src, char* dst, size_t cap);

// 1 when both normalised forms are non-empty and equal ignoring case. Two
// empty or missing WWNs are never the same disk.
int util_wwn_equal(const char* a, const char* b);

// Reads a resolved sysfs device path: pci receives the controller address
// (the last dddd:bb:dd.f component before the ata<N>, host<N> or nvme
// component) and ata the last ata<N> component, each only when it fits its
// capacity. Both start empty. 1 when a PCI address was stored, else 0.
int inv_path_pci_port(const char* path, char* pci, size_t pci_cap, char* ata, size_t ata_cap);

// 1 for the appliance's own system RAID devices (md9, md13, md256, md321,
// md322), which no test may target; 0 otherwise.
int inv_is_system_md(const char* name);
