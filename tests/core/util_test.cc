// Small utilities: bounded copy, trimming, case mapping, the name gate, whole
// files and first lines, the clocks.
#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/sbuf.h"
#include "core/test_support.h"

namespace {

using rz_test::temp_dir;
using rz_test::write_file;

// Each destination is first filled with '#', so finding '#' still at dst[size] shows the copy
// stayed within size bytes, terminator included. For example, twenty letters copied with size 8
// leave seven letters plus the NUL, and a null source gives "".
TEST(UtilStrlcpy, Table) {
  struct row { size_t size; const char* src; const char* want; };
  const row rows[] = {
      {8, "abcdefghijklmnopqrst", "abcdefg"},
      {8, "abcdefg", "abcdefg"},
      {8, "", ""},
      {8, nullptr, ""},
      {1, "abc", ""},
      {21, "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
  };
  for (const row& r : rows) {
    char dst[32];
    std::memset(dst, '#', sizeof dst);
    util_strlcpy(dst, r.size, r.src);
    EXPECT_STREQ(dst, r.want) << r.size;
    EXPECT_EQ(dst[r.size], '#') << "wrote past size " << r.size;
  }
  // With size 0 nothing is written, not even a NUL, so the old text stays.
  char dst[4] = "xyz";
  util_strlcpy(dst, 0, "abc");
  EXPECT_STREQ(dst, "xyz");
}

// Trimming works in place and drops the C locale's white space from both ends while keeping inner
// runs. A string of only spaces becomes "".
TEST(UtilTrim, Table) {
  struct row { const char* in; const char* want; };
  const row rows[] = {
      {"", ""},
      {"   ", ""},
      {"  ab c \n", "ab c"},
      {"\t\v\f\r\nx\r\n", "x"},
      {"x", "x"},
      {"a  b", "a  b"},
      {" \xa0", "\xa0"},  // only the C locale's white space goes
  };
  for (const row& r : rows) {
    char buf[32];
    util_strlcpy(buf, sizeof buf, r.in);
    util_trim(buf);
    EXPECT_STREQ(buf, r.want) << "[" << r.in << "]";
  }
}

// Only ASCII letters change case in either direction; the byte 0xe9, digits and punctuation pass
// through unchanged.
TEST(UtilCase, AsciiLettersOnly) {
  char s[] = "wd-abc_Z9\xe9.";
  util_str_upper(s);
  EXPECT_STREQ(s, "WD-ABC_Z9\xe9.");
  util_str_lower(s);
  EXPECT_STREQ(s, "wd-abc_z9\xe9.");
}

// The rows accept only ASCII letters, digits, '-', '_' and '.', with no leading '.', at least one
// character, and a length of at most maxlen. Path separators, white space, high bytes and ':',
// '\'', '%' are refused, as is a null pointer or a maxlen of 0.
TEST(UtilNameOk, Table) {
  const std::string max79(79, 'S');
  const std::string over79(80, 'S');
  struct row { const char* s; size_t maxlen; int want; };
  const row rows[] = {
      {"ABC-123_x.y", 79, 1},
      {"", 79, 0},
      {nullptr, 79, 0},
      {".hidden", 79, 0},
      {"..", 79, 0},
      {"a.", 79, 1},
      {"-a", 79, 1},
      {"a/b", 79, 0},
      {"../x", 79, 0},
      {"a b", 79, 0},
      {"a\tb", 79, 0},
      {"a\nb", 79, 0},
      {"WD\xe9", 79, 0},
      {"\xff", 79, 0},
      {"a:b", 79, 0},
      {"a'b", 79, 0},
      {"a%b", 79, 0},
      {max79.c_str(), 79, 1},
      {over79.c_str(), 79, 0},
      {"abc", 3, 1},
      {"abcd", 3, 0},
      {"a", 0, 0},
      {"5000c500a1b2c3d4", 64, 1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(util_name_ok(r.s, r.maxlen), r.want) << (r.s ? r.s : "(null)") << " max " << r.maxlen;
  }
}

TEST(UtilReadFile, WholeFileAndLimits) {
  temp_dir dir;
  // 20000 bytes span several 8192-byte chunks, so the limit is reached in the middle of a chunk.
  const std::string big(20000, 'q');  // several 8192-byte chunks
  write_file(dir / "empty", "");
  write_file(dir / "big", big);

  {
    sbuf out;
    // An empty file returns 0 but still leaves an allocated, empty buffer. A file that cannot be
    // opened leaves the buffer unallocated.
    EXPECT_EQ(util_read_file((dir / "empty").c_str(), &out, 100), 0);
    ASSERT_NE(out.buf, nullptr);  // an allocated empty text
    EXPECT_EQ(out.len, 0u);
  }
  {
    sbuf out;
    EXPECT_EQ(util_read_file((dir / "missing").c_str(), &out, 100), -1);
    EXPECT_EQ(out.buf, nullptr);  // untouched
  }
  {
    sbuf out;  // exactly max is fine
    EXPECT_EQ(util_read_file((dir / "big").c_str(), &out, big.size()), static_cast<int64_t>(big.size()));
    EXPECT_EQ(std::string(out.buf, out.len), big);
  }
  {
    sbuf out;  // one byte over is refused, the crossing chunk not appended
    // A limit one byte short returns -1 and drops the chunk that would cross the limit, so fewer
    // than 20000 bytes are kept.
    EXPECT_EQ(util_read_file((dir / "big").c_str(), &out, big.size() - 1), -1);
    EXPECT_LT(out.len, big.size());
  }
  {
    sbuf out;  // appends after what is there
    ASSERT_EQ(sb_append(&out, ">"), 0);
    // The return value counts only the bytes read from the file, 20000, while the length also
    // includes the existing ">".
    EXPECT_EQ(util_read_file((dir / "big").c_str(), &out, 1 << 20), 20000);
    EXPECT_EQ(out.len, 20001u);
    EXPECT_EQ(out.buf[0], '>');
  }
  {
    sbuf out;  // a directory cannot be read as a file
    EXPECT_EQ(util_read_file(dir.path().c_str(), &out, 100), -1);
  }
}

// Reading stops at CR or LF and the line is trimmed. A buffer of size 5 keeps four characters and
// the NUL, and an empty first line gives "".
TEST(UtilReadFirstLine, Table) {
  temp_dir dir;
  struct row { const char* content; size_t size; const char* want; };
  const row rows[] = {
      {"WD-123\r\nsecond\n", 64, "WD-123"},
      {"  padded  \n", 64, "padded"},
      {"no newline", 64, "no newline"},
      {"", 64, ""},
      {"\nsecond\n", 64, ""},
      {"abcdefghij\n", 5, "abcd"},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string path = dir / ("f" + std::to_string(n++));
    write_file(path, r.content);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    util_read_first_line(path.c_str(), buf, r.size);
    EXPECT_STREQ(buf, r.want) << r.content;
  }
  char buf[16] = "stale";
  // A missing file clears the buffer to "" rather than leaving the old text.
  util_read_first_line((dir / "missing").c_str(), buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

// The millisecond clock must not go backwards between two calls. The seconds clock is wall time,
// within one second of time() and later than a fixed past instant.
TEST(UtilClock, MonotonicMillisecondsAndWallSeconds) {
  double a = util_now_ms();
  double b = util_now_ms();
  EXPECT_GE(b, a);
  int64_t now = util_now_s();
  EXPECT_GT(now, int64_t{1700000000});
  EXPECT_LE(now - static_cast<int64_t>(::time(nullptr)), 1);
}

}  // namespace
