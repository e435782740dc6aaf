// How deeply a configuration file nests is measured before toml++ reads it; a file nested past
// the limit is refused like any unreadable one, and one at the limit patches into a file of
// bounded size.
#include "codex/nesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codex/config_fixture.h"

namespace {

using codex_test::ConfigTest;
using codex_test::message;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct DepthRow {
  const char* name;
  std::string text;
  int depth;
  friend void PrintTo(const DepthRow& r, std::ostream* os) { *os << r.name; }
};

class NestingDepth : public ::testing::TestWithParam<DepthRow> {};

TEST_P(NestingDepth, CountsTablesTwiceAndArraysOnceOutsideStringsAndComments) {
  EXPECT_EQ(codex::nestingDepth(GetParam().text), GetParam().depth);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NestingDepth,
    ::testing::Values(
        DepthRow{"Empty", "", 0}, DepthRow{"PlainPairs", "a = 1\nb = 'x'\n", 0},
        DepthRow{"Header", "[a.b]\nc = 1\n", 4}, DepthRow{"ArrayOfTablesHeader", "[[a.b.c]]\nd = 1\n", 6},
        DepthRow{"QuotedDotsInAHeader", "[\"a.b\".'c.d']\n", 4},
        DepthRow{"DottedKeyUnderAHeader", "[a]\nb.c.d = 1\n", 6},
        DepthRow{"EachHeaderStartsFromTheTop", "[a.b.c]\n[d]\ne = [1]\n", 6},
        DepthRow{"FloatsDoNotCount", "a = [1.5, 2.5, 3.5]\n", 1},
        DepthRow{"DatesDoNotCount", "a = 1979-05-27T07:32:00.999Z\n", 0},
        DepthRow{"InlineTableKeys", "a = {b.c = [1]}\n", 5},
        DepthRow{"SiblingsDoNotAdd", "a = [[1], [2], [3]]\nb = {c = 1, d = 2}\n", 2},
        DepthRow{"BracketsInStrings", "a = \"[[[{{{\"\nb = '[[['\n", 0},
        DepthRow{"EscapedQuoteInAString", "a = \"\\\"[[[\"\n", 0},
        DepthRow{"MultiLineStringsEndingInQuotes", "a = \"\"\"\n[[[\n\"\"\"\"\"\nb = '''[[[''''\nc = 1\n", 0},
        DepthRow{"Comments", "# [[[ a.b.c\na = 1 # [[[\n", 0},
        DepthRow{"MultiLineArrayWithComments", "a = [\n  1, # ]]]\n  [2],\n]\n", 2},
        DepthRow{"StopsPastTheLimit", "a = " + std::string(200'000, '['), codex::MaxNesting + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of tables `levels` deep, written as one header, one dotted key or inline tables, and
// arrays inside each other. Segments are long names: the layout repeats them in every header.
const std::string segment(40, 'k');
std::string headerChain(int tables) { return "[" + segment + repeat("." + segment, tables - 1) + "]\nx = 1\n"; }
std::string dottedChain(int tables) { return segment + repeat("." + segment, tables) + " = 1\n"; }
std::string inlineChain(int tables) {
  return segment + " = " + repeat("{" + segment + " = ", tables - 1) + "{}" + std::string(tables - 1, '}') + "\n";
}
std::string arrayChain(int arrays) { return "a = " + std::string(arrays, '[') + "1.5" + std::string(arrays, ']') + "\n"; }
std::string longFloatList() { return "a = [0.5" + repeat(", 1.5", 100'000) + "]\n"; }

constexpr int tablesAtTheLimit = codex::MaxNesting / 2;

// What we write at the limit: the patched file and the backup each within this multiple of
// the file we read, plus room for the patch itself.
constexpr std::size_t sizeFactor = 32;
constexpr std::size_t patchRoom = 4096;

// A row makes its file only when its case runs: some are megabytes, and every case of this
// program would otherwise build them all when it starts.
struct ConfigRow {
  const char* name;
  std::function<std::string()> content;
  bool patched;
  friend void PrintTo(const ConfigRow& r, std::ostream* os) { *os << r.name; }
};

class NestedConfig : public ConfigTest, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(NestedConfig, PastTheLimitIsAFormatErrorAndAtTheLimitTheOutputStaysInProportion) {
  const auto& row = GetParam();
  const std::string content = row.content();
  writeConfig(content);
  const auto result = apply();
  if (!row.patched) {
    EXPECT_EQ(message(result), codex::errConfigFormat);
    EXPECT_EQ(file(), content);
    EXPECT_FALSE(backupExists());
    return;
  }
  ASSERT_EQ(message(result), "success");
  const std::size_t bound = sizeFactor * content.size() + patchRoom;
  EXPECT_LE(file().size(), bound);
  EXPECT_LE(support::readFile(config.BackupPath).size(), bound);
  EXPECT_EQ(message(config.Verify()), "success");
  EXPECT_EQ(message(config.Restore()), "success");
  EXPECT_EQ(file(), content);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NestedConfig,
    ::testing::Values(ConfigRow{"HeaderAtTheLimit", [] { return headerChain(tablesAtTheLimit); }, true},
                      ConfigRow{"DottedKeyAtTheLimit", [] { return dottedChain(tablesAtTheLimit); }, true},
                      ConfigRow{"InlineTablesAtTheLimit", [] { return inlineChain(tablesAtTheLimit); }, true},
                      ConfigRow{"ArraysAtTheLimit", [] { return arrayChain(codex::MaxNesting); }, true},
                      ConfigRow{"ALongListOfFloats", longFloatList, true},
                      ConfigRow{"HeaderPastTheLimit", [] { return headerChain(tablesAtTheLimit + 1); }, false},
                      ConfigRow{"DottedKeyPastTheLimit", [] { return dottedChain(tablesAtTheLimit + 1); }, false},
                      ConfigRow{"InlineTablesPastTheLimit", [] { return inlineChain(tablesAtTheLimit + 1); }, false},
                      ConfigRow{"ArraysPastTheLimit", [] { return arrayChain(codex::MaxNesting + 1); }, false},
                      ConfigRow{"Header20000Levels", [] { return headerChain(20'000); }, false},
                      ConfigRow{"DottedKey20000Levels", [] { return dottedChain(20'000); }, false},
                      ConfigRow{"Header200000Levels", [] { return headerChain(200'000); }, false},
                      ConfigRow{"DottedKey200000Levels", [] { return dottedChain(200'000); }, false},
                      ConfigRow{"Arrays200000Levels", [] { return arrayChain(200'000); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
