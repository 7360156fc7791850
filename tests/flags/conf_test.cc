/*
 * Checks the configuration-flag code from the single line up: one line split into a trimmed key
 * and value, a bounded trimmed copy, a whole text parsed into a flag table and a device map that
 * record file line numbers and stop at fixed limits, lookups by WWN, removal of every line of one
 * key with all other bytes kept, and the lock file name built from a path. Each test feeds literal
 * text and compares the exact outputs and return values.
 */
#include "flags/conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/sbuf.h"

namespace {

// One row for the line parser: carries is the expected return value, and key and value are what
// the two output buffers must hold afterwards, even when nothing is carried.
struct line_case {
  const char* line;
  int carries;
  const char* key;
  const char* value;
};

// Comment lines starting with ';' or '#' and lines starting with '[' return 0 but still have their
// key and value written out. A line with no '=' leaves both empty, and an empty key before '='
// returns 0 while the value is kept.
TEST(ConfParseLine, SplitsTrimsAndRecognisesComments) {
  const line_case cases[] = {
      {"  pd_err_wwn_5000C500A1B2C3D4 = 1 \r", 1, "pd_err_wwn_5000C500A1B2C3D4", "1"},
      {"key=a=b", 1, "key", "a=b"},
      {"\tk\t=\t\tv v\t", 1, "k", "v v"},
      {"; pd_err_wwn_X = 1", 0, "; pd_err_wwn_X", "1"},
      {"#pd_err_wwn_X = 1", 0, "#pd_err_wwn_X", "1"},
      {"[Disk] = x", 0, "[Disk]", "x"},
      {"[System]", 0, "", ""},
      {"pd_err_wwn_ABC", 0, "", ""},
      {"   = 5", 0, "", "5"},
      {"k =", 1, "k", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    // The "junk" presets show that both outputs are always overwritten, even on a 0 return.
    char key[160] = "junk";
    char value[128] = "junk";
    EXPECT_EQ(conf_parse_line(c.line, std::strlen(c.line), key, sizeof key, value, sizeof value), c.carries)
        << c.line;
    EXPECT_STREQ(key, c.key) << c.line;
    EXPECT_STREQ(value, c.value) << c.line;
  }
}

// A 200-character key and value are cut to the buffer sizes less one for the NUL: 159 and 127
// characters.
TEST(ConfParseLine, CutsLongKeysAndValues) {
  std::string line = std::string(200, 'k') + " = " + std::string(200, 'v');
  char key[160];
  char value[128];
  ASSERT_EQ(conf_parse_line(line.data(), line.size(), key, sizeof key, value, sizeof value), 1);
  EXPECT_EQ(std::string(key), std::string(159, 'k'));
  EXPECT_EQ(std::string(value), std::string(127, 'v'));
}

TEST(ConfParseLine, StopsAtTheGivenLength) {
  const char line[] = "k = value\nother = x";
  char key[160];
  char value[128];
  // The length 9 ends just before the newline, so the following line is never read.
  ASSERT_EQ(conf_parse_line(line, 9, key, sizeof key, value, sizeof value), 1);
  EXPECT_STREQ(value, "value");
}

// The copy works on a [begin, end) range and trims spaces: a 4-byte buffer keeps "abc", a 1-byte
// buffer gets only the NUL, and a range of nothing but spaces gives "".
TEST(ConfTrimCopy, BoundsAndTerminates) {
  const char text[] = "  abcdef  ";
  char out[4] = "zzz";
  conf_trim_copy(text, text + sizeof text - 1, out, sizeof out);
  EXPECT_STREQ(out, "abc");
  char one[1] = {'z'};
  conf_trim_copy(text, text + sizeof text - 1, one, 1);
  EXPECT_EQ(one[0], '\0');
  conf_trim_copy(text, text + 2, out, sizeof out);
  EXPECT_STREQ(out, "");
}

std::unique_ptr<conf_flags> parse(const std::string& text) {
  auto cf = std::make_unique<conf_flags>();
  conf_parse_flags(text.data(), text.size(), cf.get());
  return cf;
}

// Only the lower-case prefixes count, so PD_ERR_WWN_UPPER and the commented line are skipped, and
// section headers do not matter. An empty WWN after the prefix is still an entry. Line numbers
// start at 1 and count every line. pd_dev_wwn_ lines go to the device map instead of the flag
// table.
TEST(ConfParseFlags, CollectsFlagsAndDeviceMapInFileOrder) {
  const std::string text =
      "[Storage]\r\n"
      "pd_dev_wwn_5000C500A1B2C3D4 = 3\r\n"
      "  pd_err_wwn_5000C500A1B2C3D4 = 1 \r\n"
      "; pd_err_wwn_COMMENTED = 1\r\n"
      "PD_ERR_WWN_UPPER = 1\r\n"
      "[Other]\n"
      "pd_err_wwn_ = 7\n"
      "pd_err_wwn_naa.5000cca0 = 2";
  auto cf = parse(text);
  ASSERT_EQ(cf->n_flags, 3);
  EXPECT_STREQ(cf->flags[0].key, "pd_err_wwn_5000C500A1B2C3D4");
  EXPECT_STREQ(cf->flags[0].wwn, "5000C500A1B2C3D4");
  EXPECT_STREQ(cf->flags[0].value, "1");
  EXPECT_EQ(cf->flags[0].line, 3);
  EXPECT_STREQ(cf->flags[1].wwn, "");
  EXPECT_STREQ(cf->flags[1].value, "7");
  EXPECT_EQ(cf->flags[1].line, 7);
  EXPECT_STREQ(cf->flags[2].wwn, "naa.5000cca0");
  EXPECT_STREQ(cf->flags[2].value, "2");
  EXPECT_EQ(cf->flags[2].line, 8);
  ASSERT_EQ(cf->n_devmap, 1);
  EXPECT_STREQ(cf->devmap[0].wwn, "5000C500A1B2C3D4");
  EXPECT_STREQ(cf->devmap[0].value, "3");
  EXPECT_EQ(cf->devmap[0].line, 2);
}

// With 130 flag lines and 260 device lines, only the first entries up to each limit are kept: F127
// is found but F128 is not, D255 is found but D256 is not. The preset count of 99 shows that
// parsing resets the table.
TEST(ConfParseFlags, ClearsTheTableAndKeepsTheLimits) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "pd_err_wwn_F" + std::to_string(i) + " = 1\n";
  for (int i = 0; i < 260; ++i) text += "pd_dev_wwn_D" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  auto cf = std::make_unique<conf_flags>();
  cf->n_flags = 99;
  conf_parse_flags(text.data(), text.size(), cf.get());
  EXPECT_EQ(cf->n_flags, CONF_MAX_FLAGS);
  EXPECT_EQ(cf->n_devmap, CONF_MAX_DEVMAP);
  EXPECT_NE(conf_find_flag(cf.get(), "F127"), nullptr);
  EXPECT_EQ(conf_find_flag(cf.get(), "F128"), nullptr);  // the 129th flag line
  EXPECT_STREQ(conf_find_devmap(cf.get(), "D255"), "255");
  EXPECT_EQ(conf_find_devmap(cf.get(), "D256"), nullptr);
  EXPECT_EQ(conf_find_devmap(cf.get(), "F128"), nullptr);  // never moved to the device map

  // Parsing an empty text empties both tables.
  conf_parse_flags("", 0, cf.get());
  EXPECT_EQ(cf->n_flags, 0);
  EXPECT_EQ(cf->n_devmap, 0);
}

// The lookup ignores case and returns the first matching entry, here the value "1". It needs the
// whole WWN to match, so "AB" finds nothing, and a null WWN gives null.
TEST(ConfFind, MatchesTheWwnIgnoringCase) {
  auto cf = parse("pd_err_wwn_ABC = 1\npd_err_wwn_abc = 2\npd_dev_wwn_Abc = 9\n");
  const conf_flag_entry* e = conf_find_flag(cf.get(), "aBc");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "1");
  EXPECT_STREQ(conf_find_devmap(cf.get(), "ABC"), "9");
  EXPECT_EQ(conf_find_flag(cf.get(), "AB"), nullptr);
  EXPECT_EQ(conf_find_flag(cf.get(), nullptr), nullptr);
  EXPECT_EQ(conf_find_devmap(cf.get(), "x"), nullptr);
}

struct remove_case {
  const char* text;
  const char* key;
  int dropped;
  const char* kept;
};

// Unlike the lookup, removal compares keys exactly and case-sensitively. Kept lines stay byte for
// byte, CR LF endings included, commented lines are never dropped, and a last line without a
// newline is handled. The counting function must agree with the number removed.
TEST(ConfRemoveKeyLines, DropsExactlyTheKeysLines) {
  const remove_case cases[] = {
      // Exact key compare: the flag of abc does not take ABC's line with it.
      {"pd_err_wwn_ABC = 1\n", "pd_err_wwn_abc", 0, "pd_err_wwn_ABC = 1\n"},
      {"a = 1\npd_err_wwn_X = 1\nb = 2\npd_err_wwn_X=3\n", "pd_err_wwn_X", 2, "a = 1\nb = 2\n"},
      {"pd_err_wwn_X = 1\nlast = line", "pd_err_wwn_X", 1, "last = line"},
      {"a = 1\r\n  pd_err_wwn_X = 1 \r\nb = 2\r\n", "pd_err_wwn_X", 1, "a = 1\r\nb = 2\r\n"},
      {"; pd_err_wwn_X = 1\n#pd_err_wwn_X = 1\n", "pd_err_wwn_X", 0, "; pd_err_wwn_X = 1\n#pd_err_wwn_X = 1\n"},
      {"pd_err_wwn_XY = 1\npd_err_wwn_X\n", "pd_err_wwn_X", 0, "pd_err_wwn_XY = 1\npd_err_wwn_X\n"},
      {"\n\npd_err_wwn_X = 1", "pd_err_wwn_X", 1, "\n\n"},
      {"", "pd_err_wwn_X", 0, ""},
  };
  for (const auto& c : cases) {
    sbuf out;
    EXPECT_EQ(conf_remove_key_lines(c.text, std::strlen(c.text), c.key, &out), c.dropped) << c.text;
    // The output buffer is allocated even when nothing is kept.
    ASSERT_NE(out.buf, nullptr);
    EXPECT_STREQ(out.buf, c.kept) << c.text;
    EXPECT_EQ(conf_count_key_lines(c.text, std::strlen(c.text), c.key), c.dropped) << c.text;
  }
}

// The 160-byte key width of the table must not limit the compare: only the line whose key is
// exactly the 159 'k' characters is dropped.
TEST(ConfRemoveKeyLines, ComparesWholeKeysBeyondTheTableWidth) {
  // Two keys that agree in their first 159 characters are still different keys.
  std::string key(159, 'k');
  std::string text = key + "x = 1\n" + key + " = 2\n";
  sbuf out;
  EXPECT_EQ(conf_remove_key_lines(text.data(), text.size(), key.c_str(), &out), 1);
  EXPECT_EQ(std::string(out.buf), key + "x = 1\n");
}

// The length includes the embedded NUL, and the 12 output bytes keep it and the text after it.
TEST(ConfRemoveKeyLines, KeepsBytesAfterANul) {
  const char text[] = "a = 1\0tail\npd_err_wwn_X = 1\nb";
  sbuf out;
  EXPECT_EQ(conf_remove_key_lines(text, sizeof text - 1, "pd_err_wwn_X", &out), 1);
  ASSERT_EQ(out.len, 12u);
  EXPECT_EQ(std::memcmp(out.buf, "a = 1\0tail\nb", 12), 0);
}

// The name is "/var/lock/INI_", then the path in standard base64 with '=' padding and '+' in the
// alphabet, then ".lck". An empty path gives an empty middle part.
TEST(ConfIniLockPath, EncodesThePathInBase64) {
  char out[1100];
  ASSERT_EQ(conf_ini_lock_path(CONF_DEFAULT_PATH, out, sizeof out), 1);
  EXPECT_STREQ(out, "/var/lock/INI_L21udC9IREFfUk9PVC8uY29uZg==.lck");
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"", "/var/lock/INI_.lck"},
      {"a", "/var/lock/INI_YQ==.lck"},
      {"ab", "/var/lock/INI_YWI=.lck"},
      {"abc", "/var/lock/INI_YWJj.lck"},
      {"/etc/config/uLinux.conf", "/var/lock/INI_L2V0Yy9jb25maWcvdUxpbnV4LmNvbmY=.lck"},
      {"\xfb\xef\xbe", "/var/lock/INI_++++.lck"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(conf_ini_lock_path(c.path, out, sizeof out), 1) << c.path;
    EXPECT_STREQ(out, c.name);
  }
}

TEST(ConfIniLockPath, RefusesNamesThatAreNotSafe) {
  char out[1100];
  // Base64 L3RtcC8/Py5jb25m: the '/' would reach into a subdirectory.
  EXPECT_EQ(conf_ini_lock_path("/tmp/??.conf", out, sizeof out), 0);
  // 765 bytes encode to 1020 characters, 766 to 1024: one too many.
  std::string path(765, 'a');
  // 765 bytes make 255 three-byte groups, which encode to 1020 characters, the largest accepted.
  EXPECT_EQ(conf_ini_lock_path(path.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::strlen(out), 1020u + std::strlen("/var/lock/INI_.lck"));
  path += 'a';
  EXPECT_EQ(conf_ini_lock_path(path.c_str(), out, sizeof out), 0);
  // The name must fit the caller's buffer.
  char small[46];
  // The default path's name is 46 characters: 46 bytes leave no room for the NUL, while 47 bytes
  // fit.
  EXPECT_EQ(conf_ini_lock_path(CONF_DEFAULT_PATH, small, sizeof small), 0);
  char exact[47];
  EXPECT_EQ(conf_ini_lock_path(CONF_DEFAULT_PATH, exact, sizeof exact), 1);
}

}  // namespace
