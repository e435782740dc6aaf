/*
 * Pins the text codex::encode gives for a TOML document. Source text goes through parse into a
 * table and then to encode, and the result is compared with literal text or, for the corpus,
 * parsed and encoded again. The literals fix order, quoting and blank lines, so a deliberate
 * change of layout has to change them too.
 */
#include "codex/layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

toml::table parse(std::string_view text) {
  auto result = toml::parse(text);
  // This reports a syntax error without stopping the test; the caller then goes on with an empty
  // table.
  EXPECT_TRUE(result) << (result ? "" : result.error().description());
  return result ? std::move(result).table() : toml::table{};
}

TEST(Layout, EmptyDocumentIsAnEmptyFile) { EXPECT_EQ(codex::encode(toml::table{}), ""); }

// One document with every value kind, key quoting and nesting rule, and the exact text it gives.
TEST(Layout, EveryKindOfValueToTheByte) {
  // In a raw string the escapes reach the TOML parser as written, so \n in s3 is TOML's line feed,
  // not C++'s.
  const auto document = parse(R"(
b = true
date = 1979-05-27
f1 = 1.0
f2 = 0.1
f3 = nan
f4 = inf
f5 = -inf
f6 = 1e22
f7 = 1.5e-7
f8 = -0.0
f9 = 1e300
fa = -1.25e-200
i = -42
hex = 0xff
ldt = 1979-05-27T07:32:00.120
lt = 07:32:00
odt = 1979-05-27T07:32:00.000+01:30
odt2 = 1979-05-27T07:32:00.5Z
odt3 = 1979-05-27T07:32:00-00:00
s1 = "plain"
s2 = "it's"
s3 = "line\nbreak"
s4 = "tab\there"
s5 = "\u0001\u007f\b\f\r"
s6 = 'back\slash'
s7 = "q\"uote"
s8 = "中文"
"" = 1
"a b" = 2
"it's" = 3
"x.y" = 4
"new\nline" = 5
arr = []
arr2 = [1, [2.5, "x"], {k = 'v', "n m" = {z = false}}, {}]
aot = [{a = 1}, {b = {c = 2}}]
[t]
[t.sub]
k = 1
[t.sub.deeper]
[u]
x = 1
)");
  // Keys are sorted by their bare text, not their quoted form, and plain values come before
  // tables. Strings take single quotes unless they hold an apostrophe or a control character other
  // than tab. Numbers and times are normalised: 0xff gives 255, 1.5e-7 gives 0.00000015, .120
  // gives .12 and -00:00 gives Z. An array holding only tables becomes [[aot]]; the mixed arr2
  // stays inline.
  EXPECT_EQ(codex::encode(document),
            "'' = 1\n"
            "'a b' = 2\n"
            "arr = []\n"
            "arr2 = [1, [2.5, 'x'], {k = 'v', 'n m' = {z = false}}, {}]\n"
            "b = true\n"
            "date = 1979-05-27\n"
            "f1 = 1.0\n"
            "f2 = 0.1\n"
            "f3 = nan\n"
            "f4 = inf\n"
            "f5 = -inf\n"
            "f6 = 10000000000000000000000.0\n"
            "f7 = 0.00000015\n"
            "f8 = -0.0\n"
            "f9 = 1e+300\n"
            "fa = -1.25e-200\n"
            "hex = 255\n"
            "i = -42\n"
            "\"it's\" = 3\n"
            "ldt = 1979-05-27T07:32:00.12\n"
            "lt = 07:32:00\n"
            "\"new\\nline\" = 5\n"
            "odt = 1979-05-27T07:32:00+01:30\n"
            "odt2 = 1979-05-27T07:32:00.5Z\n"
            "odt3 = 1979-05-27T07:32:00Z\n"
            "s1 = 'plain'\n"
            "s2 = \"it's\"\n"
            "s3 = \"line\\nbreak\"\n"
            "s4 = 'tab\there'\n"
            "s5 = \"\\u0001\\u007f\\b\\f\\r\"\n"
            "s6 = 'back\\slash'\n"
            "s7 = 'q\"uote'\n"
            "s8 = '中文'\n"
            "'x.y' = 4\n"
            "\n"
            "[[aot]]\n"
            "a = 1\n"
            "\n"
            "[[aot]]\n"
            "[aot.b]\n"
            "c = 2\n"
            "\n"
            "[t]\n"
            "[t.sub]\n"
            "k = 1\n"
            "\n"
            "[t.sub.deeper]\n"
            "\n"
            "[u]\n"
            "x = 1\n");
}

TEST(Layout, SubTablesOnlyAtTheTopGetNoLeadingBlankLine) {
  // The source never writes [b], yet it gets a header. As b has no values of its own, [b.c]
  // follows directly, while [b] is set off from x = 1.
  EXPECT_EQ(codex::encode(parse("[a]\nx = 1\n[b.c]\n")), "[a]\nx = 1\n\n[b]\n[b.c]\n");
}

// The written form must read back as the same document, for every file of a corpus shaped like
// real Codex configurations, and writing it again must give the same bytes.
TEST(Layout, CorpusRoundTrips) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORVANE_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const auto original = parse(support::readFile(entry.path()));
    const std::string written = codex::encode(original);
    const auto reread = parse(written);
    EXPECT_TRUE(toml::node_view<const toml::node>(original) == toml::node_view<const toml::node>(reread)) << written;
    EXPECT_EQ(codex::encode(reread), written);
  }
  // An empty corpus directory would otherwise pass without comparing anything.
  EXPECT_GT(files, 0);
}

}  // namespace
