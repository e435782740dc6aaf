// Another program's change as the terminal prints it: the settings in columns that line up on
// the screen, Chinese taking two columns a character.
#include <gtest/gtest.h>

#include "common/changes.h"
#include "common/text.h"
#include "common/wording.h"
#include "shell/shell.h"

namespace conflict_table {

namespace words = common::wording;
using File = common::ConfigChanges::File;
using Kind = common::Shown::Kind;

// A table line's cells, each with the screen column it starts at; cells are set apart by two
// spaces or more.
std::vector<std::pair<std::size_t, std::string>> cellsOf(const std::string& line) {
  std::vector<std::pair<std::size_t, std::string>> cells;
  std::size_t at = line.find_first_not_of(' ');
  while (at != std::string::npos) {
    std::size_t end = line.find("  ", at);
    if (end == std::string::npos) end = line.size();
    cells.emplace_back(common::DisplayWidth(line.substr(0, at)), line.substr(at, end - at));
    at = line.find_first_not_of(' ', end);
  }
  return cells;
}

common::Shown value(const char* text) { return {Kind::value, text}; }

struct TableCase {
  const char* name;
  common::ConfigChanges changes;
  std::vector<std::string> state;  // the line above the table, if any
  std::vector<std::vector<std::string>> rows;  // under the heads
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ConflictTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(ConflictTable, LinesUpEveryColumnOnTheScreen) {
  const auto& c = GetParam();
  const auto lines = shell::conflictTable(c.changes);
  ASSERT_EQ(lines.size(), c.state.size() + 1 + c.rows.size());
  for (std::size_t i = 0; i < c.state.size(); ++i) EXPECT_EQ(lines[i], "  " + c.state[i]);
  const auto heads = cellsOf(lines[c.state.size()]);
  std::vector<std::string> headWords;
  for (const auto& [column, text] : heads) headWords.push_back(text);
  EXPECT_EQ(headWords, (std::vector<std::string>{std::string(words::settingHead), std::string(words::originalHead),
                                                 std::string(words::appliedHead), std::string(words::nowHead)}));
  EXPECT_EQ(heads.front().first, 2u);
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    const auto& line = lines[c.state.size() + 1 + r];
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.ends_with(' '));
    const auto cells = cellsOf(line);
    ASSERT_EQ(cells.size(), heads.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      EXPECT_EQ(cells[k].first, heads[k].first) << "column " << k;
      EXPECT_EQ(cells[k].second, c.rows[r][k]);
    }
  }
}

const std::string changed = "'另一个模型'" + std::string(words::changedMark);

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictTable,
    ::testing::Values(
        // The model's values in Chinese, wider than their heads; a setting nobody set is left out.
        TableCase{"ChineseValues",
                  {File::present, 0, 0,
                   {{"model", value("'我的模型'"), value("'gpt-5.6-terra'"), value("'另一个模型'"), true},
                    {"profile", {}, {}, {}, false},
                    {"[model_providers.orvane_assistant]", {}, {Kind::ourEntry, {}}, {Kind::otherEntry, {}}, true}}},
                  {},
                  {{"model", "'我的模型'", "'gpt-5.6-terra'", changed},
                   {"[model_providers.orvane_assistant]", std::string(words::notSet), std::string(words::ourEntry),
                    std::string(words::otherEntry) + std::string(words::changedMark)}}},
        // The heads wider than every value.
        TableCase{"NarrowValues",
                  {File::present, 0, 0, {{"a", value("1"), value("2"), value("2"), false}}},
                  {},
                  {{"a", "1", "2", "2"}}},
        // A file that cannot be read: its state first, and why nothing is known now.
        TableCase{"NotToml",
                  {File::notToml, 3, 7, {{"model", value("'o3'"), value("'gpt-5.6-terra'"), {}, false}}},
                  {std::string(words::notToml) + "（第 3 行第 7 列）。"},
                  {{"model", "'o3'", "'gpt-5.6-terra'", std::string(words::unreadable)}}},
        TableCase{"Deleted",
                  {File::deleted, 0, 0, {{"model_provider", {}, value("'orvane_assistant'"), {}, false}}},
                  {std::string(words::deleted)},
                  {{"model_provider", std::string(words::notSet), "'orvane_assistant'", std::string(words::fileMissing)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the shell hands the window comes back whole, whatever the file's state and the values.
TEST(ConflictText, EncodesAndDecodesEveryStateAndKindOfValue) {
  const common::Conflict conflicts[] = {
      {{File::present, 0, 0,
        {{"model", value("'模型 = \\t甲'"), value(""), {}, true},
         {"[model_providers.orvane_assistant]", {Kind::otherEntry, {}}, {Kind::ourEntry, {}}, {}, false}}},
       "/home/me/kept folder"},
      {{File::notToml, 12, 40, {}}, "/k"},
      {{File::tooDeep, 0, 0, {{"a", {}, {}, {}, false}}}, "/k"},
      {{File::deleted, 0, 0, {{"a", value("1"), value("2"), {}, false}}}, ""},
  };
  for (const auto& c : conflicts) {
    const auto text = common::EncodeConflict(c);
    const auto back = common::DecodeConflict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->changes, c.changes) << text;
    EXPECT_EQ(back->kept, c.kept) << text;
  }
  for (const char* text : {"", "present", "gone\n/k", "not-toml 1\n/k", "present\n/k\na\t-\t-\t-", "present\n/k\na\t?\t-\t-\t0"}) {
    EXPECT_FALSE(common::DecodeConflict(text)) << text;
  }
}

}  // namespace conflict_table
