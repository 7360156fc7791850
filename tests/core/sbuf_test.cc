// String buffer: growth steps, formatting past the stack buffer, JSON string
// escaping (checked by reading the result back with the JSON reader).
#include "core/sbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "core/json_reader.h"

namespace {

void expect_invariant(const sbuf& sb) {
  ASSERT_NE(sb.buf, nullptr);
  EXPECT_LT(sb.len, sb.cap);
  EXPECT_EQ(sb.buf[sb.len], '\0');
}

TEST(Sbuf, NewBufferHoldsNothingUntilFirstAppend) {
  sbuf sb;
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0u);
  EXPECT_EQ(sb.cap, 0u);
  EXPECT_STREQ(sb.c_str(), "");

  ASSERT_EQ(sb_append_n(&sb, "", 0), 0);
  expect_invariant(sb);
  EXPECT_EQ(sb.len, 0u);
  EXPECT_EQ(sb.cap, 512u);
}

TEST(Sbuf, FreeOnUnusedAndReuse) {
  sbuf sb;
  sb_free(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0u);
  EXPECT_EQ(sb.cap, 0u);

  ASSERT_EQ(sb_append(&sb, "abc"), 0);
  sb_free(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.cap, 0u);
  ASSERT_EQ(sb_append(&sb, "xy"), 0);
  EXPECT_STREQ(sb.buf, "xy");
  EXPECT_EQ(sb.cap, 512u);
}

TEST(Sbuf, GrowthTable) {
  struct row { size_t first; size_t second; uint32_t cap_after_first; uint32_t cap_after_second; };
  const row rows[] = {
      {511, 0, 512, 512},     // 511 bytes plus the NUL fit exactly
      {512, 0, 1024, 1024},
      {1000, 23, 1024, 1024},  // len 1023, cap 1024: full but fits
      {1000, 24, 1024, 2048},
      {1000, 100, 1024, 2048},
      {1000, 3000, 1024, 4096},
      {0, 5000, 512, 8192},   // doubling repeats until the text fits
      {4095, 1, 4096, 8192},
  };
  for (const row& r : rows) {
    sbuf sb;
    const std::string a(r.first, 'a');
    const std::string b(r.second, 'b');
    ASSERT_EQ(sb_append_n(&sb, a.data(), a.size()), 0);
    EXPECT_EQ(sb.cap, r.cap_after_first) << r.first;
    ASSERT_EQ(sb_append_n(&sb, b.data(), b.size()), 0);
    EXPECT_EQ(sb.cap, r.cap_after_second) << r.first << "+" << r.second;
    EXPECT_EQ(sb.len, r.first + r.second);
    expect_invariant(sb);
    EXPECT_EQ(std::string(sb.buf, sb.len), a + b);
  }
}

TEST(Sbuf, ReserveMakesRoomWithoutChangingText) {
  sbuf sb;
  ASSERT_EQ(sb_reserve(&sb, 0), 0);
  EXPECT_EQ(sb.cap, 512u);
  ASSERT_EQ(sb_append(&sb, "hello"), 0);
  ASSERT_EQ(sb_reserve(&sb, 2000), 0);
  EXPECT_EQ(sb.cap, 2048u);
  ASSERT_EQ(sb_reserve(&sb, 2042), 0);
  EXPECT_EQ(sb.cap, 2048u);
  ASSERT_EQ(sb_reserve(&sb, 2043), 0);
  EXPECT_EQ(sb.cap, 4096u);
  EXPECT_STREQ(sb.buf, "hello");
  EXPECT_EQ(sb.len, 5u);
}

TEST(Sbuf, RawBytesWithNulsAreKept) {
  sbuf sb;
  const char raw[] = {'a', '\0', 'b', '\xff'};
  ASSERT_EQ(sb_append_n(&sb, raw, sizeof raw), 0);
  EXPECT_EQ(sb.len, 4u);
  EXPECT_EQ(std::memcmp(sb.buf, raw, 4), 0);
  EXPECT_EQ(sb.buf[4], '\0');
}

TEST(Sbuf, PrintfShortAndLongGiveTheSameText) {
  const std::string word(600, 'w');
  sbuf longer;
  ASSERT_EQ(sb_append(&longer, "<"), 0);
  ASSERT_EQ(sb_printf(&longer, "%s|%d|%lld", word.c_str(), -7, static_cast<long long>(INT64_MIN)), 0);
  const std::string want = "<" + word + "|-7|-9223372036854775808";
  EXPECT_EQ(std::string(longer.buf, longer.len), want);
  expect_invariant(longer);
  EXPECT_EQ(longer.cap, 1024u);

  // Exactly 511 and 512 characters: either side of the local buffer.
  for (size_t n : {size_t{511}, size_t{512}, size_t{513}}) {
    sbuf sb;
    const std::string s(n, 'z');
    ASSERT_EQ(sb_printf(&sb, "%s", s.c_str()), 0);
    EXPECT_EQ(std::string(sb.buf, sb.len), s) << n;
    expect_invariant(sb);
  }

  sbuf empty;
  ASSERT_EQ(sb_printf(&empty, "%s", ""), 0);
  EXPECT_EQ(empty.cap, 512u);
  EXPECT_EQ(empty.len, 0u);
}

TEST(Sbuf, PrintfEncodingErrorAppendsNothing) {
  sbuf sb;
  ASSERT_EQ(sb_append(&sb, "keep"), 0);
  // A wide character with no multibyte form in the C locale.
  EXPECT_EQ(sb_printf(&sb, "x%lcy", static_cast<wint_t>(0x20AC)), -1);
  EXPECT_STREQ(sb.buf, "keep");
  EXPECT_EQ(sb.len, 4u);
}

// Appends s with the JSON writer and returns the text.
std::string json_str(const char* s) {
  sbuf sb;
  EXPECT_EQ(sb_append_json_str(&sb, s), 0);
  return std::string(sb.c_str(), sb.len);
}

TEST(SbufJson, EscapeTable) {
  struct row { const char* in; const char* out; };
  const row rows[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\"\\\n\t\r\x01", "\"\\\"\\\\\\n\\t\\r\\u0001\""},
      {"\x1f\x08\x0c", "\"\\u001f\\u0008\\u000c\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xff\x80", "\"\xc3\xa9\xff\x80\""},
  };
  for (const row& r : rows) EXPECT_EQ(json_str(r.in), r.out) << r.in;
  EXPECT_EQ(json_str(nullptr), "null");
}

TEST(SbufJson, AppendsAfterExistingText) {
  sbuf sb;
  ASSERT_EQ(sb_append(&sb, "{\"k\":"), 0);
  ASSERT_EQ(sb_append_json_str(&sb, "v\"1"), 0);
  ASSERT_EQ(sb_append_json_str(&sb, nullptr), 0);
  EXPECT_STREQ(sb.buf, "{\"k\":\"v\\\"1\"null");
}

// Every byte 1..255 once, written and read back as exactly one string token.
TEST(SbufJson, EveryByteReadsBackAsOneString) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  sbuf sb;
  ASSERT_EQ(sb_append(&sb, "["), 0);
  ASSERT_EQ(sb_append_json_str(&sb, all.c_str()), 0);
  ASSERT_EQ(sb_append(&sb, "]"), 0);
  for (uint32_t i = 0; i < sb.len; ++i) EXPECT_GE(static_cast<unsigned char>(sb.buf[i]), 0x20u) << i;

  json_doc d;
  ASSERT_TRUE(d.parse(sb.buf, sb.len));
  ASSERT_EQ(d.count, 2);
  EXPECT_EQ(d.toks[1].type, JSON_STRING);
  EXPECT_EQ(d.toks[1].start, 2);
  EXPECT_EQ(d.toks[1].end, static_cast<int>(sb.len) - 2);
}

}  // namespace
