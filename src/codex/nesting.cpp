#include "codex/nesting.h"

#include <algorithm>
#include <vector>

namespace codex {
namespace {

constexpr int tableLevels = 2;
constexpr int arrayLevels = 1;

// The index just after the string whose opening quote is at text[i]; text.size() when it does
// not end. A single-line string also ends at the end of its line, where toml++ stops with an error.
std::size_t skipString(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool escapes = quote == '"';
  const bool multiLine = text.substr(i, 3) == std::string_view(quote == '"' ? R"(""")" : "'''");
  std::size_t j = i + (multiLine ? 3 : 1);
  while (j < text.size()) {
    const char c = text[j];
    if (escapes && c == '\\') {
      j += 2;
    } else if (c == '\n' && !multiLine) {
      return j;
    } else if (c == quote && !multiLine) {
      return j + 1;
    } else if (c == quote) {
      std::size_t run = 1;
      while (j + run < text.size() && text[j + run] == quote) ++run;
      // A multi-line string may end in up to two quotes of its own before its closing three.
      if (run >= 3) return j + std::min<std::size_t>(run, 5);
      j += run;
    } else {
      ++j;
    }
  }
  return text.size();
}

// The index of the header's closing bracket (or line end), counting its key segments.
std::size_t headerEnd(std::string_view text, std::size_t i, int& segments) {
  segments = 1;
  while (i < text.size() && text[i] != ']' && text[i] != '\n') {
    if (text[i] == '"' || text[i] == '\'') {
      i = skipString(text, i);
      continue;
    }
    if (text[i] == '.') ++segments;
    ++i;
  }
  return i;
}

}  // namespace

int nestingDepth(std::string_view text, int limit) {
  struct open {
    char kind;  // '[' or '{'
    int depth;  // of the value it opened
  };
  std::vector<open> stack;  // never deeper than the limit: the scan stops first
  int tableDepth = 0;       // of the last header
  int depth = 0;            // of the key or value being read
  int deepest = 0;
  bool inKey = true;       // before the '=' of a pair
  bool lineStart = true;  // only white space so far on a line outside any bracket
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (c == '"' || c == '\'') {
      i = skipString(text, i);
    } else if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
    } else if (c == '\n') {
      if (stack.empty()) {
        depth = tableDepth;
        inKey = lineStart = true;
      }
      ++i;
    } else if (c == '[' && lineStart) {
      int segments = 0;
      i = headerEnd(text, i + (text.substr(i, 2) == "[[" ? 2 : 1), segments);
      depth = tableDepth = tableLevels * segments;
    } else if (c == '[' || c == '{') {
      stack.push_back({c, depth});
      depth += c == '[' ? arrayLevels : tableLevels;
      inKey = c == '{';
      ++i;
    } else if ((c == ']' || c == '}') && !stack.empty()) {
      depth = stack.back().depth;
      stack.pop_back();
      inKey = false;
      ++i;
    } else if (c == ',' && !stack.empty()) {
      inKey = stack.back().kind == '{';
      depth = stack.back().depth + (inKey ? tableLevels : arrayLevels);
      ++i;
    } else {
      if (inKey && c == '.') depth += tableLevels;
      if (inKey && c == '=') inKey = false;
      ++i;
    }
    if (!blank && c != '\n') lineStart = false;
    deepest = std::max(deepest, depth);
    if (deepest > limit) return limit + 1;
  }
  return deepest;
}

}  // namespace codex
