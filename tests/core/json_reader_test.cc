// JSON reader: tokenizer rules, accessors, staying inside the token array on
// malformed-but-accepted input, and the real smartctl outputs we read.
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/test_support.h"

namespace {

// A document that owns its text, so a test can never outlive it.
struct parsed {
  // Owns the bytes the tokens' start and end offsets point into.
  std::string text;
  json_doc doc;
  bool ok = false;

  // Parses the whole owned text, and ok records whether the parse succeeded.
  explicit parsed(std::string t) : text(std::move(t)) { ok = doc.parse(text.data(), text.size()); }
  // Parses only the first len bytes, so a test can pass a length that reaches past an embedded
  // NUL.
  parsed(std::string t, size_t len) : text(std::move(t)) { ok = doc.parse(text.data(), len); }
};

bool parses(const std::string& s) {
  // Calls the tokenizer directly and frees its array. A null return is the only sign of rejection;
  // the token count is not checked.
  int n = -1;
  json_tok* t = json_parse(s.data(), s.size(), &n);
  std::free(t);
  return t != nullptr;
}

TEST(JsonParse, NestedDocumentTokensInPreOrder) {
  // Tokens come in pre-order: each key string has size 1 for its value, and each container's size
  // counts its direct children.
  parsed p(R"({"a":{"b":[10,20,30]}})");
  ASSERT_TRUE(p.ok);
  const json_doc& d = p.doc;
  ASSERT_EQ(d.count, 8);
  struct want { int type, size; };
  const want w[] = {{JSON_OBJECT, 1}, {JSON_STRING, 1}, {JSON_OBJECT, 1}, {JSON_STRING, 1},
                    {JSON_ARRAY, 3},  {JSON_PRIMITIVE, 0}, {JSON_PRIMITIVE, 0}, {JSON_PRIMITIVE, 0}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(d.toks[i].type, w[i].type) << i;
    EXPECT_EQ(d.toks[i].size, w[i].size) << i;
  }
  // Offsets: the container spans its brackets, a string the bytes inside its quotes.
  EXPECT_EQ(d.toks[0].start, 0);
  EXPECT_EQ(d.toks[0].end, static_cast<int>(p.text.size()));
  // In the text, the key a sits at byte 2 and the number 10 at bytes 11–12. End offsets are
  // exclusive, giving 2..3 and 11..13.
  EXPECT_EQ(d.toks[1].start, 2);
  EXPECT_EQ(d.toks[1].end, 3);
  EXPECT_EQ(d.toks[5].start, 11);
  EXPECT_EQ(d.toks[5].end, 13);

  EXPECT_EQ(json_path(d, 0, "a.b"), 4);
  EXPECT_EQ(json_array_elem(d, 4, 2), 7);
  int64_t v = 0;
  ASSERT_EQ(json_tok_int64(d, 7, &v), 1);
  EXPECT_EQ(v, 30);
  // Skipping returns the index just past a token's whole subtree: from 0, 2 or 4 that is 8, the
  // end, and from the scalar at 5 it is 6.
  EXPECT_EQ(json_tok_skip(d, 0), 8);
  EXPECT_EQ(json_tok_skip(d, 2), 8);
  EXPECT_EQ(json_tok_skip(d, 4), 8);
  EXPECT_EQ(json_tok_skip(d, 5), 6);
}

TEST(JsonParse, LengthCutInsideDocumentFails) {
  const std::string s = R"({"a":{"b":[10,20,30]}})";
  // Every proper prefix is rejected, from "{" up to one byte short of the last closing brace.
  for (size_t len = 1; len < s.size(); ++len) {
    int n = 0;
    json_tok* t = json_parse(s.data(), len, &n);
    EXPECT_EQ(t, nullptr) << "len " << len;
    std::free(t);
  }
}

TEST(JsonParse, EmptyTextSucceedsWithNoTokens) {
  int n = -1;
  // Empty input is a success with a non-null array and zero tokens, unlike a failure, which
  // returns null.
  json_tok* t = json_parse("", 0, &n);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(n, 0);
  std::free(t);

  // A NUL as first byte is an empty text whatever the length says.
  n = -1;
  t = json_parse("\0{", 2, &n);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(n, 0);
  std::free(t);

  // With no tokens, root() is -1, and lookups starting from it return -1.
  parsed p("   \n\t");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.doc.count, 0);
  EXPECT_EQ(p.doc.root(), -1);
  EXPECT_EQ(json_obj_get(p.doc, p.doc.root(), "a"), -1);
  EXPECT_EQ(json_path(p.doc, p.doc.root(), "a"), -1);
}

TEST(JsonParse, NulOutsideStringEndsTheText) {
  // The 15-byte string includes the NUL and the garbage after it, but only the 7 bytes before the
  // NUL are read: object, key and value give 3 tokens.
  const std::string s("{\"a\":1}\0garbage", 15);
  parsed p(s, s.size());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.doc.count, 3);

  // Inside a string a NUL is an error, not an end.
  const std::string t("[\"a\0b\"]", 7);
  EXPECT_FALSE(parses(t));
}

TEST(JsonParse, AcceptAndRejectTable) {
  struct row { const char* text; bool ok; };
  const row rows[] = {
      // strings and escapes
      {R"(["\u00e9"])", true},
      {R"(["\u00E9\uABCD"])", true},
      {R"(["\u00g9"])", false},
      {R"(["\u00e"])", false},
      {R"(["\x41"])", false},
      {R"(["\"\/\\\b\f\n\r\t"])", true},
      {"[\"a\tb\"]", true},
      {"[\"\xC3\xA9\"]", true},
      {"[\"\x01\"]", true},
      {R"(["abc)", false},
      {"\"", false},
      {R"(["\)", false},
      {R"(["\u12)", false},
      // containers and brackets
      {"{1:2}", false},
      {"]", false},
      {"}", false},
      {"[}", false},
      {"{]", false},
      {"[[]", false},
      {"[]]", false},
      {"{\"a\":[1,2}", false},
      // what the tokenizer lets through
      {"[1 2]", true},
      {"[1,2,]", true},
      {"{\"a\":1,}", true},
      {"[1][2]", true},
      {"[tru,nulll,f]", true},
      {"{\"a\":1,\"a\":2}", true},
      {"{\"a\"}", true},
      {"{\"a\" \"b\" \"c\"}", true},
      {"42", true},
      {"-", true},
      // primitives
      {"{\"a\":1 2}", false},
      {"[1\x01]", false},
      {"[1\x7f]", false},
      {"[\"a\":1]", true},
      {"[1\"]", true},
      {"[a1]", false},
      {"[-x]", true},
      // bytes that start nothing
      {"[x]", false},
      {"[+1]", false},
      {"[\x0b]", false},
      {"[\x0c]", false},
      {"[\x7e]", false},
      {"[\xc3\xa9]", false},
      {"[ \r\n\t]", true},
  };
  for (const row& r : rows) EXPECT_EQ(parses(r.text), r.ok) << r.text;
}

TEST(JsonParse, StringKeepsRawBytes) {
  // The token keeps the escape as six raw characters and the tab and UTF-8 bytes as they are;
  // nothing is decoded.
  parsed p("[\"a\\u00e9\tb\xC3\xA9\"]");
  ASSERT_TRUE(p.ok);
  char out[64];
  json_tok_copy(p.doc, 1, out, sizeof out);
  EXPECT_STREQ(out, "a\\u00e9\tb\xC3\xA9");
}

// The trailing comma is accepted, so n elements give n+1 tokens: the array plus one per zero.
std::string array_of_zeros(int n) {
  std::string s = "[";
  s.reserve(static_cast<size_t>(n) * 2 + 2);
  for (int i = 0; i < n; ++i) s += "0,";
  s += "]";
  return s;
}

TEST(JsonParse, GrowsPastFirstRoomAndStopsAtTheLimit) {
  {
    // 5000 elements force the token array to grow at least once, and the last element still sits
    // at index 5000.
    parsed p(array_of_zeros(5000));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.doc.count, 5001);
    EXPECT_EQ(p.doc.toks[0].size, 5000);
    EXPECT_EQ(json_array_elem(p.doc, 0, 4999), 5000);
  }
  // 4095 and 4096 elements give 4096 and 4097 tokens, one on each side of the first allocation.
  for (int elems : {4095, 4096}) {  // either side of the first room
    parsed p(array_of_zeros(elems));
    ASSERT_TRUE(p.ok) << elems;
    EXPECT_EQ(p.doc.count, elems + 1);
    EXPECT_EQ(json_tok_skip(p.doc, 0), elems + 1);
  }
  {
    // Exactly the largest room: array token plus 2,097,151 elements.
    parsed p(array_of_zeros(2097151));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.doc.count, 2097152);
  }
  {
    // One element more exceeds the limit. The parse fails and leaves an empty document whose root
    // is -1.
    parsed p(array_of_zeros(2097152));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.doc.count, 0);
    EXPECT_EQ(p.doc.root(), -1);
  }
}

TEST(JsonAccess, ObjGetMatchesWholeKeysOnly) {
  // "ab" and "abc" must not match "a". The first "a" is an array holding an object, so finding
  // "abc" after it requires skipping that whole subtree. The later "a":9 is never reached.
  parsed p(R"({"ab":1,"a":[5,{"x":1}],"abc":"s","a":9,"":7})");
  ASSERT_TRUE(p.ok);
  const json_doc& d = p.doc;
  int64_t v = 0;
  EXPECT_EQ(json_get_int64(d, 0, "ab", &v), 1);
  EXPECT_EQ(v, 1);
  // First of two equal keys wins; the walk skips the nested array correctly.
  int a = json_obj_get(d, 0, "a");
  ASSERT_GE(a, 0);
  EXPECT_EQ(d.toks[a].type, JSON_ARRAY);
  EXPECT_TRUE(json_tok_streq(d, json_obj_get(d, 0, "abc"), "s"));
  // An empty path resolves to the start token itself, here the object, which is not an integer.
  EXPECT_EQ(json_get_int64(d, 0, "", &v), 0);  // the root is no primitive
  EXPECT_EQ(json_obj_get(d, 0, "x"), -1);   // only direct members
  EXPECT_EQ(json_obj_get(d, 0, "A"), -1);   // exact bytes
  EXPECT_EQ(json_obj_get(d, a, "x"), -1);   // not an object
  EXPECT_EQ(json_obj_get(d, -1, "a"), -1);
  // The empty key is a real key and can be looked up directly, giving 7.
  ASSERT_EQ(json_tok_int64(d, json_obj_get(d, 0, ""), &v), 1);
  EXPECT_EQ(v, 7);

  parsed empty("{}");
  ASSERT_TRUE(empty.ok);
  // An empty object has no members, so even the empty key is absent.
  EXPECT_EQ(json_obj_get(empty.doc, 0, ""), -1);
}

TEST(JsonAccess, PathSegments) {
  const std::string k95(95, 'k');
  const std::string k96(96, 'k');
  // One key is 95 bytes long and one is 96, placed on either side of the longest path segment that
  // is accepted.
  parsed p("{\"a\":{\"\":{\"c\":3},\"b\":2},\"" + k95 + "\":5,\"" + k96 + "\":6}");
  ASSERT_TRUE(p.ok);
  const json_doc& d = p.doc;
  struct row { std::string path; int64_t want; bool found; };
  const row rows[] = {
      {"a.b", 2, true},
      {"a.b.", 2, true},      // trailing dot ignored
      {"a..c", 3, true},      // empty segment looks up the empty key
      {"a.c", 0, false},
      {"a.b.c", 0, false},    // b is no object
      {k95, 5, true},
      {k96, 0, false},        // too long even though the key exists
      {"zz." + k96, 0, false},
  };
  for (const row& r : rows) {
    int64_t v = -1;
    EXPECT_EQ(json_get_int64(d, 0, r.path.c_str(), &v), r.found ? 1 : 0) << r.path;
    if (r.found) {
      EXPECT_EQ(v, r.want) << r.path;
    }
  }
  // An empty path returns the start index unchanged, for the root and for an inner token alike.
  EXPECT_EQ(json_path(d, 0, ""), 0);
  EXPECT_EQ(json_path(d, 3, ""), 3);
  EXPECT_EQ(json_path(d, -1, "a"), -1);
}

TEST(JsonAccess, ArrayElements) {
  // Tokens: 0 is the outer array, 1 is [1,2], 4 the object, 8 "s" and 9 the 4. Elements are found
  // by skipping each earlier element's whole subtree.
  parsed p(R"([[1,2],{"k":[3]},"s",4])");
  ASSERT_TRUE(p.ok);
  const json_doc& d = p.doc;
  const int idx[] = {json_array_elem(d, 0, 0), json_array_elem(d, 0, 1), json_array_elem(d, 0, 2),
                     json_array_elem(d, 0, 3)};
  EXPECT_EQ(d.toks[idx[0]].type, JSON_ARRAY);
  EXPECT_EQ(d.toks[idx[1]].type, JSON_OBJECT);
  EXPECT_TRUE(json_tok_streq(d, idx[2], "s"));
  int64_t v = 0;
  ASSERT_EQ(json_tok_int64(d, idx[3], &v), 1);
  EXPECT_EQ(v, 4);
  // Indices past the end or below zero, a start of -1, and a non-array start all give -1.
  EXPECT_EQ(json_array_elem(d, 0, 4), -1);
  EXPECT_EQ(json_array_elem(d, 0, -1), -1);
  EXPECT_EQ(json_array_elem(d, -1, 0), -1);
  EXPECT_EQ(json_array_elem(d, idx[1], 0), -1);  // an object is no array
}

TEST(JsonAccess, TokInt64Table) {
  // p63 is a 63-character number and p64 a 64-character one. The first saturates, the second is
  // refused, which places a length limit between them.
  const std::string p63 = "1" + std::string(62, '0');
  const std::string p64 = "1" + std::string(63, '0');
  struct row { std::string text; bool ok; int64_t want; };
  // Literals read by their first letter, so "tru" gives 1 and null is no number. Decimals are cut
  // at the point: 12.9 gives 12, and 1e9 gives 1 because reading stops at 'e'. Out-of-range values
  // clamp to INT64_MAX or INT64_MIN.
  const row rows[] = {
      {"true", true, 1},
      {"false", true, 0},
      {"tru", true, 1},
      {"null", false, 0},
      {"-42", true, -42},
      {"12.9", true, 12},
      {"3.7", true, 3},
      {"1e9", true, 1},
      {"-", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"99999999999999999999", true, INT64_MAX},
      {"-99999999999999999999", true, INT64_MIN},
      {p63, true, INT64_MAX},
      {p64, false, 0},
  };
  for (const row& r : rows) {
    parsed p("[" + r.text + "]");
    ASSERT_TRUE(p.ok) << r.text;
    int64_t v = 12345;
    EXPECT_EQ(json_tok_int64(p.doc, 1, &v), r.ok ? 1 : 0) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.want) << r.text;
    }
  }
  // Strings and containers are never numbers.
  parsed s(R"(["12",[1]])");
  ASSERT_TRUE(s.ok);
  int64_t v = 0;
  EXPECT_EQ(json_tok_int64(s.doc, 1, &v), 0);
  EXPECT_EQ(json_tok_int64(s.doc, 2, &v), 0);
}

TEST(JsonAccess, GetStrCopiesBoundedRawBytes) {
  const std::string fifty(50, 'x');
  // The fields cover a number, a 50-byte string, an empty string and a string with an escaped
  // quote.
  parsed p("{\"n\":7,\"s\":\"" + fifty + "\",\"e\":\"\",\"q\":\"a\\\"b\"}");
  ASSERT_TRUE(p.ok);
  char out[16];
  std::memset(out, '#', sizeof out);
  out[15] = '\0';
  // A non-string value and a missing key both return 0 and leave the buffer untouched.
  EXPECT_EQ(json_get_str(p.doc, 0, "n", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(15, '#'));  // untouched
  EXPECT_EQ(json_get_str(p.doc, 0, "missing", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(15, '#'));

  // Copies are cut to size minus one: 50 x's become 15 plus the terminator, and the escaped quote
  // keeps its backslash.
  ASSERT_EQ(json_get_str(p.doc, 0, "s", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), std::string(15, 'x'));
  ASSERT_EQ(json_get_str(p.doc, 0, "e", out, sizeof out), 1);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(json_get_str(p.doc, 0, "q", out, sizeof out), 1);
  EXPECT_STREQ(out, "a\\\"b");
  // A one-byte buffer still counts as found and receives only the terminator.
  ASSERT_EQ(json_get_str(p.doc, 0, "q", out, 1), 1);
  EXPECT_STREQ(out, "");

  char prim[8];
  // Copying also works on a primitive and yields its raw text.
  json_tok_copy(p.doc, json_obj_get(p.doc, 0, "n"), prim, sizeof prim);
  EXPECT_STREQ(prim, "7");
}

// The tokenizer accepts objects whose last key has no value ({"a"}) and keys
// after closed containers; an object's size then promises more tokens than
// follow. Every accessor must stay inside the token array all the same.
TEST(JsonAccess, AcceptedButMalformedStaysInsideTokens) {
  // Each accepted document has a container size promising more tokens than follow. The last entry
  // is rejected and skipped.
  const char* docs[] = {
      "{\"a\"}",
      "{\"a\" \"b\" \"c\"}",
      "{\"x\":1,\"a\"}",
      "[{\"a\"}]",
      "[{\"a\"},{\"b\"}]",
      "{\"a\":{\"b\"}}",
      "{}:\"k\"",
      "[]:1",
      "{\"a\":1:2}",
      "[1][2]",
      "{\"a\":[}",  // rejected, still must not matter
  };
  for (const char* text : docs) {
    parsed p(text);
    if (!p.ok) continue;
    const json_doc& d = p.doc;
    // Starts run from two below zero to two past the count, so out-of-range indices are exercised
    // too. Each returned index must lie after the start and inside the array.
    for (int i = -2; i <= d.count + 2; ++i) {
      int s = json_tok_skip(d, i);
      EXPECT_LE(s, d.count) << text << " skip " << i;
      for (const char* key : {"a", "b", "c", "k", "x", ""}) {
        int g = json_obj_get(d, i, key);
        EXPECT_TRUE(g == -1 || (g > i && g < d.count)) << text << " get " << key << " at " << i << " = " << g;
        int q = json_path(d, i, "a.b");
        EXPECT_TRUE(q < 0 || (q > i && q < d.count)) << text << " path from " << i << " = " << q;
      }
      for (int n = -1; n < 4; ++n) {
        int e = json_array_elem(d, i, n);
        EXPECT_TRUE(e == -1 || (e > i && e < d.count)) << text << " elem " << n << " at " << i;
      }
      int64_t v = 0;
      char buf[8];
      // These calls return nothing checked here; they only have to stay within the tokens.
      json_tok_int64(d, i, &v);
      json_tok_copy(d, i, buf, sizeof buf);
      json_tok_streq(d, i, "a");
      json_get_int64(d, i, "", &v);
      json_get_str(d, i, "", buf, sizeof buf);
    }
  }

  parsed p("{\"a\"}");
  ASSERT_TRUE(p.ok);
  // The object and its lone key make two tokens, and the key has no value token to return.
  ASSERT_EQ(p.doc.count, 2);
  EXPECT_EQ(json_obj_get(p.doc, 0, "a"), -1);  // the key has no value token
  EXPECT_EQ(json_obj_get(p.doc, 0, "b"), -1);
  int64_t v = 0;
  EXPECT_EQ(json_get_int64(p.doc, 0, "a", &v), 0);
}

// An index from a caller (a start beyond the tokens) is checked too.
TEST(JsonAccess, IndicesOutsideTheDocument) {
  parsed p(R"({"a":1})");
  ASSERT_TRUE(p.ok);
  const json_doc& d = p.doc;
  int64_t v = 77;
  char out[8] = "keep";
  // A start past the tokens finds nothing and leaves the output untouched.
  EXPECT_EQ(json_get_int64(d, 100, "", &v), 0);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(json_get_str(d, 100, "", out, sizeof out), 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(json_tok_streq(d, -1, ""), 0);
  // Index 3 is one past the last token, so the copy writes an empty string.
  json_tok_copy(d, 3, out, sizeof out);
  EXPECT_STREQ(out, "");

  // A default-built document has no tokens, so every accessor misses.
  json_doc never_parsed;
  EXPECT_EQ(json_obj_get(never_parsed, 0, "a"), -1);
  EXPECT_EQ(json_array_elem(never_parsed, 0, 0), -1);
  EXPECT_EQ(json_tok_int64(never_parsed, 0, &v), 0);
}

TEST(JsonDoc, ReparseReplacesTheDocument) {
  std::string a = R"({"a":1})";
  std::string bad = R"({"a":)";
  json_doc d;
  ASSERT_TRUE(d.parse(a.data(), a.size()));
  EXPECT_EQ(d.count, 3);
  // A failed reparse still drops the previous tokens, so a stale document cannot be read after the
  // error.
  EXPECT_FALSE(d.parse(bad.data(), bad.size()));
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(json_obj_get(d, 0, "a"), -1);
}

// ---- real smartctl outputs ---------------------------------------------------

std::string slurp(const std::filesystem::path& p) { return rz_test::read_file(p.string()); }

// RZ_FIXTURES is supplied at build time and names the directory holding the recorded outputs.
std::filesystem::path fixture_dir() { return std::filesystem::path(RZ_FIXTURES) / "smartctl"; }

TEST(JsonFixtures, EverySmartctlOutputParses) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(fixture_dir())) {
    for (const auto& e : std::filesystem::directory_iterator(fixture_dir())) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
  }
  // With no fixture files the test is skipped rather than passed vacuously.
  if (files.empty()) GTEST_SKIP() << "no fixtures in " << fixture_dir();

  for (const auto& f : files) {
    parsed p(slurp(f));
    ASSERT_TRUE(p.ok) << f;
    const json_doc& d = p.doc;
    ASSERT_GT(d.count, 0) << f;
    EXPECT_EQ(d.toks[0].type, JSON_OBJECT) << f;
    // Skipping from the root lands exactly on the count, so the file is one object with no
    // trailing roots.
    EXPECT_EQ(json_tok_skip(d, 0), d.count) << f;
    int64_t st = -1;
    EXPECT_EQ(json_get_int64(d, 0, "smartctl.exit_status", &st), 1) << f;
    EXPECT_GE(st, 0) << f;

    // Every attribute row of an ATA table carries an id and a raw value.
    int table = json_path(d, 0, "ata_smart_attributes.table");
    // NVMe and error outputs have no ATA table, so the row checks run only where the path
    // resolves.
    if (table >= 0) {
      ASSERT_EQ(d.toks[table].type, JSON_ARRAY) << f;
      for (int n = 0; n < d.toks[table].size; ++n) {
        int row = json_array_elem(d, table, n);
        ASSERT_GE(row, 0) << f;
        int64_t id = 0, raw = -1;
        EXPECT_EQ(json_get_int64(d, row, "id", &id), 1) << f << " row " << n;
        EXPECT_GT(id, 0);
        EXPECT_EQ(json_get_int64(d, row, "raw.value", &raw), 1) << f << " row " << n;
      }
      // One past the last row must give -1.
      EXPECT_EQ(json_array_elem(d, table, d.toks[table].size), -1);
    }
  }
}

TEST(JsonFixtures, KnownValues) {
  struct row { const char* file; int64_t exit_status; const char* model; const char* serial; int table_rows; };
  // A table_rows value of -1 means no ATA table is expected, and a null model means model_name
  // must be absent.
  const row rows[] = {
      {"scrutiny__smart-ata-full.json", 0, "Samsung SSD 860 EVO 500GB", "S3YZNB0KB00864E", 14},
      {"scrutiny__smart-fail2.json", 216, "Hitachi HDS721050DLE630", "MSK423Y20S3HBC", 17},
      {"scrutiny__smart-nvme.json", 0, "INTEL SSDPEKNW010T8", "BTNH93710FS91P0B", -1},
      {"smart-prom-next__nvme_xall_error.json", 2, nullptr, nullptr, -1},
      {"smartctl_exporter__ST3500418AS_12.json", 0, "ST3500418AS", "REDACTED", 22},
  };
  for (const row& r : rows) {
    const auto path = fixture_dir() / r.file;
    // GTEST_SKIP ends the whole test, so the single-file check below runs only when every listed
    // file, fail2 included, is present.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing " << path;
    parsed p(slurp(path));
    ASSERT_TRUE(p.ok) << r.file;
    const json_doc& d = p.doc;
    int64_t st = -1;
    ASSERT_EQ(json_get_int64(d, 0, "smartctl.exit_status", &st), 1);
    EXPECT_EQ(st, r.exit_status) << r.file;
    char buf[128] = "";
    if (r.model != nullptr) {
      ASSERT_EQ(json_get_str(d, 0, "model_name", buf, sizeof buf), 1) << r.file;
      EXPECT_STREQ(buf, r.model);
      ASSERT_EQ(json_get_str(d, 0, "serial_number", buf, sizeof buf), 1) << r.file;
      EXPECT_STREQ(buf, r.serial);
    } else {
      EXPECT_EQ(json_get_str(d, 0, "model_name", buf, sizeof buf), 0) << r.file;
    }
    int table = json_path(d, 0, "ata_smart_attributes.table");
    if (r.table_rows < 0) {
      EXPECT_EQ(table, -1) << r.file;
    } else {
      ASSERT_GE(table, 0) << r.file;
      EXPECT_EQ(d.toks[table].size, r.table_rows) << r.file;
    }
  }

  // The failing disk's reallocated-sector row: id 5, raw 1975.
  const auto fail2 = fixture_dir() / "scrutiny__smart-fail2.json";
  parsed p(slurp(fail2));
  ASSERT_TRUE(p.ok);
  int table = json_path(p.doc, 0, "ata_smart_attributes.table");
  ASSERT_GE(table, 0);
  bool found = false;
  // Rows are scanned by id rather than position, so the check does not depend on the order of the
  // table.
  for (int n = 0; n < p.doc.toks[table].size; ++n) {
    int row = json_array_elem(p.doc, table, n);
    int64_t id = 0, raw = 0;
    if (json_get_int64(p.doc, row, "id", &id) == 1 && id == 5) {
      ASSERT_EQ(json_get_int64(p.doc, row, "raw.value", &raw), 1);
      EXPECT_EQ(raw, 1975);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
