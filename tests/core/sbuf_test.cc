// String buffer: growth steps, formatting past the stack buffer, JSON string
// escaping (checked by reading the result back with the JSON reader).
#include "core/sbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "core/json_reader.h"
#include "core/utf8_strict.h"

namespace {

using rz_test::utf8_repaired;
using rz_test::utf8_strict_char;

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
      {"\xc3\xa9\xff\x80", "\"\xc3\xa9\\ufffd\\ufffd\""},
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

// Appends code point cp to out as UTF-8.
void put_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads a JSON string literal as a strict parser does: well-formed UTF-8
// throughout, no raw control characters, only JSON's escapes (a \u escape
// must not be half a surrogate pair). The decoded text, or false.
bool strict_json_string(const std::string& lit, std::string* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(lit.data());
  const size_t n = lit.size();
  if (n < 2 || p[0] != '"' || p[n - 1] != '"') return false;
  for (size_t i = 1; i < n - 1;) {
    uint32_t cp = 0;
    size_t len = utf8_strict_char(p + i, n - 1 - i, &cp);
    if (len == 0 || cp < 0x20 || cp == '"') return false;
    if (cp != '\\') {
      put_utf8(cp, text);
      i += len;
      continue;
    }
    if (i + 1 >= n - 1) return false;
    const char e = static_cast<char>(p[i + 1]);
    const char* simple = std::strchr("\"\\/bfnrt", e);
    if (e != 'u') {
      if (e == '\0' || simple == nullptr) return false;
      const char values[] = "\"\\/\b\f\n\r\t";
      *text += values[simple - "\"\\/bfnrt"];
      i += 2;
      continue;
    }
    if (i + 6 > n - 1) return false;
    const std::string hex = lit.substr(i + 2, 4);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    cp = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    put_utf8(cp, text);
    i += 6;
  }
  return true;
}

// Bytes that are not UTF-8 (a drive's model, a damaged file) still give a
// string every JSON parser accepts; well-formed text is written unchanged.
TEST(SbufJson, MalformedUtf8BecomesReplacementCharacters) {
  struct row { const char* in; const char* out; };
  const row rows[] = {
      {"\xc3\xa9", "\xc3\xa9"},                                   // 2 bytes
      {"\xe2\x82\xac\xef\xbf\xbd", "\xe2\x82\xac\xef\xbf\xbd"},   // 3 bytes, U+FFFD itself
      {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},  // 4 bytes, U+10FFFF
      {"\xc2\x80\xc2\x9b\x7f", "\xc2\x80\xc2\x9b\x7f"},           // C1 and DEL are valid UTF-8
      {"WDC\xff\xfeX", "WDC\\ufffd\\ufffdX"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                             // overlong '/'
      {"\xc1\xbf", "\\ufffd\\ufffd"},
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},                   // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},         // overlong, 4 bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},                   // U+D800
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},                   // U+DFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                           // U+D7FF
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},         // U+110000
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"a\x80" "b\xbf", "a\\ufffdb\\ufffd"},                       // lone continuation bytes
      {"end\xe2\x82", "end\\ufffd\\ufffd"},                        // cut at the end
      {"end\xf0\x9f\x98", "end\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82\"", "\\ufffd\\ufffd\\\""},                        // cut by a quote
      {"\xc3\n", "\\ufffd\\n"},                                   // cut by a control byte
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    const std::string lit = json_str(r.in);
    EXPECT_EQ(lit, std::string("\"") + r.out + "\"");
    std::string text;
    EXPECT_TRUE(strict_json_string(lit, &text));
    EXPECT_EQ(text, utf8_repaired(r.in));
  }
}

// Every text of up to four bytes drawn from the bytes where UTF-8's rules
// change: the writer's output is strict JSON that reads back as the
// repaired input, and a well-formed input is written byte for byte.
TEST(SbufJson, ShortTextsOfEdgeBytesAreAlwaysStrictJson) {
  const unsigned char edges[] = {0x01, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  const size_t k = sizeof edges;
  for (size_t len = 1; len <= 4; ++len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= k;
    for (size_t code = 0; code < total; ++code) {
      std::string in;
      for (size_t i = 0, c = code; i < len; ++i, c /= k) in += static_cast<char>(edges[c % k]);
      const std::string lit = json_str(in.c_str());
      std::string text;
      ASSERT_TRUE(strict_json_string(lit, &text)) << lit;
      ASSERT_EQ(text, utf8_repaired(in)) << lit;
      if (utf8_repaired(in) == in && in.find_first_of("\x01\"\\") == std::string::npos) {
        ASSERT_EQ(lit, "\"" + in + "\"");
      }
    }
  }
}

}  // namespace
