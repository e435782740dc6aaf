// Every text the user sees is written once in the sources: a Chinese text of four characters or
// more that stands in two files is a sentence that will one day say two things.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// The code points of `text` in the CJK ideographs, the CJK punctuation and the full-width forms.
int chineseCharacters(const std::string& text) {
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) continue;
    const unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) ++count;
    i += 2;
  }
  return count;
}

// The string literals of `source`, each as written between its quotes (escapes kept).
std::vector<std::string> literals(const std::string& source) {
  std::vector<std::string> found;
  for (std::size_t at = 0; (at = source.find('"', at)) != std::string::npos;) {
    std::string text;
    std::size_t end = at + 1;
    for (; end < source.size() && source[end] != '"' && source[end] != '\n'; ++end) {
      text += source[end];
      if (source[end] == '\\' && end + 1 < source.size()) text += source[++end];
    }
    found.push_back(std::move(text));
    at = end + 1;
  }
  return found;
}

TEST(Texts, EachChineseTextIsWrittenInOneFileOnly) {
  std::map<std::string, std::set<std::string>> where;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ORVANE_SOURCE_DIR "/src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream source;
    source << in.rdbuf();
    for (const auto& text : literals(source.str())) {
      if (chineseCharacters(text) >= 4) where[text].insert(entry.path().lexically_relative(ORVANE_SOURCE_DIR).string());
    }
  }
  for (const auto& [text, files] : where) {
    std::string list;
    for (const auto& f : files) list += " " + f;
    EXPECT_EQ(files.size(), 1u) << "\"" << text << "\" is written in" << list;
  }
}

}  // namespace
