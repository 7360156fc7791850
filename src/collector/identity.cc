/*
 * Answers whether two names denote the same disk, link or controller, using only the arguments
 * passed in and no shared state. WWN comparison and copying both go through one normaliser, so a
 * prefix, blanks or case never decide a match. The sysfs path reader walks the path's components
 * once, using the prefix-and-digits test and a private PCI address shape check to tell which
 * component ends the search.
 */
#include "collector/identity.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_xdigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// dddd:bb:dd.f with hex digits in either case.
bool is_pci_address(const char* c) {
  // Offsets of the nine hex digits in an address such as "0000:00:1f.2"; offsets 4, 7 and 10 hold
  // the separators. The caller must supply at least 12 readable bytes.
  static const int hex_at[] = {0, 1, 2, 3, 5, 6, 8, 9, 11};
  for (int i : hex_at) {
    if (!is_xdigit(c[i])) return false;
  }
  return c[4] == ':' && c[7] == ':' && c[10] == '.';
}

}  // namespace

int util_is_prefix_digits(const char* text, size_t len, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return 0;
  size_t p = std::strlen(prefix);
  // Requiring p < len rejects a bare prefix: "ata" with len 3 gives 0, while "ata3" with len 4
  // goes on to check its '3'.
  if (p >= len || std::memcmp(text, prefix, p) != 0) return 0;
  for (size_t i = p; i < len; ++i) {
    if (!is_digit(text[i])) return 0;
  }
  return 1;
}

int util_find_word(const char* text, const char* word) {
  // An empty word would match everywhere and walk past the text's end.
  if (text == nullptr || word == nullptr || word[0] == '\0') return 0;
  size_t wlen = std::strlen(word);
  // Searching again from one byte past each hit lets a later clear match count: for the word "sda"
  // in "sdab sda", the first hit fails on the 'b' after it and the second succeeds.
  for (const char* at = std::strstr(text, word); at != nullptr; at = std::strstr(at + 1, word)) {
    bool clear_before = at == text || !is_alnum(at[-1]);
    // at[wlen] lies inside the text, because the match ended there, and at worst is its
    // terminating NUL.
    bool clear_after = !is_alnum(at[wlen]);
    if (clear_before && clear_after) return 1;
  }
  return 0;
}

void util_wwn_normalize(const char* src, char* dst, size_t cap) {
  if (cap == 0) return;
  dst[0] = '\0';
  if (src == nullptr) return;
  while (*src == ' ' || *src == '\t') ++src;
  static const char* const prefixes[] = {"naa.", "eui.", "t10.", "0x"};
  // Only the first matching prefix is removed, so "0xnaa.5000" keeps "naa.5000".
  for (const char* p : prefixes) {
    size_t n = std::strlen(p);
    if (strncasecmp(src, p, n) == 0) {
      src += n;
      break;
    }
  }
  // With cap < 2 there is room only for the NUL already written.
  if (*src == '\0' || cap < 2) return;

  size_t n = std::strlen(src);
  // The cut happens before trailing white space is trimmed, so blanks exposed by the cut are
  // removed too.
  if (n > cap - 1) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  while (n > 0 && std::strchr(" \t\n\v\f\r", dst[n - 1]) != nullptr) dst[--n] = '\0';
}

void util_wwn_copy(const char* src, char* dst, size_t cap) {
  if (cap == 0) return;
  dst[0] = '\0';
  if (src != nullptr) util_wwn_normalize(src, dst, cap);
}

int util_wwn_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Longer WWNs compare by their first 127 normalised bytes only.
  char na[128];
  char nb[128];
  util_wwn_normalize(a, na, sizeof na);
  util_wwn_normalize(b, nb, sizeof nb);
  return na[0] != '\0' && nb[0] != '\0' && strcasecmp(na, nb) == 0;
}

int inv_path_pci_port(const char* path, char* pci, size_t pci_cap, char* ata, size_t ata_cap) {
  if (pci_cap != 0) pci[0] = '\0';
  if (ata_cap != 0) ata[0] = '\0';
  if (path == nullptr || path[0] == '\0') return 0;

  // Holds the latest PCI address seen before the search stopped; 16 bytes fit its 12 characters
  // plus the NUL.
  char candidate[16] = "";
  bool stop = false;
  const char* p = path;
  for (;;) {
    while (*p == '/') ++p;
    size_t len = std::strcspn(p, "/");
    if (len == 0) break;
    const char* comp = p;
    p += len;

    bool host = util_is_prefix_digits(comp, len, "host") != 0;
    // Each ata<N> component overwrites the previous one, even after the stop, so the last one is
    // reported; it also stops PCI capture.
    if (util_is_prefix_digits(comp, len, "ata")) {
      if (len < ata_cap) {
        std::memcpy(ata, comp, len);
        ata[len] = '\0';
      }
      stop = true;
    } else if (!stop && len == 12) {
      if (is_pci_address(comp)) {
        std::memcpy(candidate, comp, 12);
        candidate[12] = '\0';
      }
      // A 12-byte host<N> ends the search like any other.
      if (host) stop = true;
    } else if (host || (len == 4 && std::memcmp(comp, "nvme", 4) == 0)) {
      stop = true;
    }
  }

  size_t clen = std::strlen(candidate);
  // A candidate too long for pci gives 0 and leaves pci empty.
  if (clen == 0 || clen >= pci_cap) return 0;
  std::memcpy(pci, candidate, clen + 1);
  return 1;
}

int inv_is_system_md(const char* name) {
  if (name == nullptr) return 0;
  // Exact matches only: "md90" or "MD9" give 0.
  static const char* const system_md[] = {"md9", "md13", "md256", "md321", "md322"};
  for (const char* md : system_md) {
    if (std::strcmp(name, md) == 0) return 1;
  }
  return 0;
}
