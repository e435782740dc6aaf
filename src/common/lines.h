#pragma once

// The service's two lines in one table: every caller that maps an endpoint, a pop-up index, a
// name, a website or a command-line word reads it here.

#include <algorithm>
#include <array>
#include <string_view>

#include "common/settings.h"

namespace common {

struct Line {
  std::string_view endpoint;  // the API's base URL
  std::string_view site;      // the website root (dashboard, token page)
  std::string_view name;      // as the user sees it
  std::string_view word;      // as the command line takes it
};

// The mainland line (the default), then the international line: the window's pop-up order.
inline const std::array<Line, 2>& Lines() {
  static const std::array<Line, 2> lines{{
      {settings::MainlandLine, settings::MainlandSite, settings::LineNames[0], "mainland"},
      {settings::InternationalLine, settings::InternationalSite, settings::LineNames[1], "international"},
  }};
  return lines;
}

// The line whose endpoint is `endpoint`; nothing for any other text.
inline const Line* LineAt(std::string_view endpoint) {
  const auto& lines = Lines();
  const auto it = std::ranges::find(lines, endpoint, &Line::endpoint);
  return it == lines.end() ? nullptr : &*it;
}

// The line that the command line calls `word`; nothing for any other word.
inline const Line* LineCalled(std::string_view word) {
  const auto& lines = Lines();
  const auto it = std::ranges::find(lines, word, &Line::word);
  return it == lines.end() ? nullptr : &*it;
}

// The line for `endpoint`, the mainland line for any other text (as the window and the settings
// treat an unknown endpoint).
inline const Line& LineOr(std::string_view endpoint) {
  const Line* line = LineAt(endpoint);
  return line ? *line : Lines()[0];
}

// The other line than the one for `endpoint` (LineOr): where requests go when that one cannot be
// reached.
inline const Line& OtherLine(std::string_view endpoint) {
  return &LineOr(endpoint) == &Lines()[0] ? Lines()[1] : Lines()[0];
}

}  // namespace common
