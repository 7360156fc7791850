// Disk identity helpers: prefix-digit names, word search, WWN forms, the
// controller address and ATA port of a sysfs path, the system md arrays.
#include "collector/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each case is checked against text made of the prefix followed by one or more digits and nothing
// else. Matching is case-sensitive, so "Ata1" fails. A dot after the digits also fails, as in
// "ata3.00". The prefix alone fails, and so does a text shorter than the prefix.
TEST(Identity, PrefixDigits) {
  struct {
    const char* text;
    const char* prefix;
    int want;
  } cases[] = {
      {"ata", "ata", 0},   {"ata10", "ata", 1}, {"Ata1", "ata", 0},  {"ata3.00", "ata", 0},
      {"host12", "host", 1}, {"atax", "ata", 0}, {"at", "ata", 0},
  };
  for (const auto& c : cases) {
    // The length is passed separately from the text. The check after the loop shows that bytes
    // beyond len are never looked at.
    EXPECT_EQ(util_is_prefix_digits(c.text, std::strlen(c.text), c.prefix), c.want) << c.text;
  }
  // Only len bytes count: "ata3" inside a longer buffer.
  EXPECT_EQ(util_is_prefix_digits("ata3/host2", 4, "ata"), 1);
}

// A hit counts only when the word is not joined to a letter or digit on either side; an underscore
// does count as a separator. "xUNC UNC" still finds the second, standalone copy. An empty word, an
// empty text or a null on either side gives 0.
TEST(Identity, FindWord) {
  struct {
    const char* text;
    const char* word;
    int want;
  } cases[] = {
      {"ata3.00: failed command: READ FPDMA QUEUED ATA bus error UNC", "UNC", 1},
      {"Sense: UNCORRECTABLE read error", "UNC", 0},
      {"xUNC UNC", "UNC", 1},
      {"xUNC UNCx", "UNC", 0},
      {"x_UNC", "UNC", 1},
      {"UNC", "UNC", 1},
      {"anything", "", 0},
      {"", "UNC", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(util_find_word(c.text, c.word), c.want) << c.text << " / " << c.word;
  EXPECT_EQ(util_find_word(nullptr, "UNC"), 0);
  EXPECT_EQ(util_find_word("UNC", nullptr), 0);
}

TEST(Identity, WwnNormalize) {
  struct {
    const char* in;
    size_t cap;
    const char* want;
  } cases[] = {
      {"naa.5000C500A1B2C3D4", 64, "5000C500A1B2C3D4"},
      {" \t0x5000c500a1b2c3d4\n", 64, "5000c500a1b2c3d4"},
      {"EUI.0025388b91b1c2d3", 64, "0025388b91b1c2d3"},
      {"t10.ATA     foo  ", 64, "ATA     foo"},
      {"0xnaa.5000", 64, "naa.5000"},  // one prefix at most
      {"naa.", 64, ""},
      {"5000c500a1b2c3d4", 1, ""},
      {"5000c500a1b2c3d4", 5, "5000"},
      {"   ", 64, ""},
  };
  for (const auto& c : cases) {
    // "junk" is put in first so each case shows the output is always overwritten, even when the
    // result is empty.
    char out[64] = "junk";
    // Trims surrounding whitespace and drops at most one known prefix, keeping the case. cap
    // counts the terminator: cap 5 keeps "5000", and cap 1 leaves only the empty string.
    util_wwn_normalize(c.in, out, c.cap);
    EXPECT_STREQ(out, c.want) << c.in << " cap " << c.cap;
  }
  char out[8] = "junk";
  // A null input still writes an empty string rather than leaving "junk" behind.
  util_wwn_copy(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  util_wwn_copy("0xAB", out, sizeof out);
  EXPECT_STREQ(out, "AB");
}

TEST(Identity, WwnEqual) {
  // The two forms match once their prefixes are dropped and letter case is ignored.
  EXPECT_EQ(util_wwn_equal("naa.5000C500A1B2C3D4", "0x5000c500a1b2c3d4"), 1);
  EXPECT_EQ(util_wwn_equal(" 5000c500a1b2c3d4\n", "5000c500a1b2c3d4"), 1);
  EXPECT_EQ(util_wwn_equal("5000c500a1b2c3d4", "509f934819ebf0cf"), 0);
  // Two empty forms, or two that are empty once their prefixes are dropped, are not treated as
  // equal.
  EXPECT_EQ(util_wwn_equal("", ""), 0);
  EXPECT_EQ(util_wwn_equal("naa.", "0x"), 0);
  EXPECT_EQ(util_wwn_equal(nullptr, "5000"), 0);
  EXPECT_EQ(util_wwn_equal("5000", nullptr), 0);
  // Beyond 127 significant characters the forms are cut before comparing.
  std::string a(200, 'a');
  std::string b = std::string(127, 'a') + "b";
  EXPECT_EQ(util_wwn_equal(a.c_str(), b.c_str()), 1);
}

// Returns 1 when a PCI address component is found. pci keeps the last address seen before a host
// component ends the search, and ata keeps the last ataN port seen. A "pci0000:00" root is not an
// address. ata is filled even when the result is 0, and both buffers are cleared on an empty path.
TEST(Identity, PathPciPort) {
  struct {
    const char* path;
    int want;
    const char* pci;
    const char* ata;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/ata3/host2/target2:0:0/2:0:0:0", 1, "0000:03:00.0", "ata3"},
      {"/sys/devices/pci0000:00/0000:00:1d.0/0000:05:00.0/nvme/nvme0/nvme0n1", 1, "0000:05:00.0", ""},
      {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/0000:00:99.0", 1, "0000:00:17.0", "ata1"},
      {"/sys/devices/pci0000:00/ata1/host0", 0, "", "ata1"},
      {"/sys/devices/platform/soc/ahci/ata2/host1", 0, "", "ata2"},
      {"//sys//devices/pci0000:00/0000:00:1F.2//ata4/ata5", 1, "0000:00:1F.2", "ata5"},
      // A host of 12 bytes ends the search before the later PCI component.
      {"/sys/devices/0000:00:01.0/host12345678/0000:00:02.0", 1, "0000:00:01.0", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    char pci[16] = "junk";
    char ata[16] = "junk";
    EXPECT_EQ(inv_path_pci_port(c.path, pci, sizeof pci, ata, sizeof ata), c.want) << c.path;
    EXPECT_STREQ(pci, c.pci) << c.path;
    EXPECT_STREQ(ata, c.ata) << c.path;
  }

  // A port name too long for its buffer is not stored but still stops the search.
  char pci[16];
  char ata[16];
  // The 19-byte port does not fit in 16 bytes, so ata stays empty. The later PCI component is
  // still not taken.
  EXPECT_EQ(inv_path_pci_port("/x/0000:00:17.0/ata123456789012345/0000:00:18.0", pci, 16, ata, 16), 1);
  EXPECT_STREQ(pci, "0000:00:17.0");
  EXPECT_STREQ(ata, "");
  // A PCI buffer too small gives 0.
  EXPECT_EQ(inv_path_pci_port("/x/0000:00:17.0/ata1", pci, 12, ata, 16), 0);
  EXPECT_EQ(inv_path_pci_port(nullptr, pci, 16, ata, 16), 0);
}

TEST(Identity, SystemMd) {
  // Only these exact lowercase names count. A partition suffix, a different case or another md
  // number gives 0.
  for (const char* md : {"md9", "md13", "md256", "md321", "md322"}) EXPECT_EQ(inv_is_system_md(md), 1) << md;
  for (const char* other : {"md1", "md2", "MD9", "md9p1", "md", "", "sda"}) EXPECT_EQ(inv_is_system_md(other), 0) << other;
  EXPECT_EQ(inv_is_system_md(nullptr), 0);
}

}  // namespace
