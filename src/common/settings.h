#pragma once

#include <array>
#include <string_view>

// Values fixed when the program is built. They live in a library of their own (made by the
// CMake function orvane_add_settings), so a test build links other values without rebuilding
// the packages that read them.
namespace common::settings {

extern const std::string_view MainlandLine;       // base URL of the mainland line (the default)
extern const std::string_view InternationalLine;  // base URL of the international line
extern const std::string_view MainlandSite;       // website root of the mainland line
extern const std::string_view InternationalSite;  // website root of the international line
extern const std::string_view TokenPrefix;        // the seven characters every token starts with
extern const std::string_view GitHubAPIHost;
extern const std::string_view GitHubDownloadHost;
extern const std::string_view GitHubObjectsHost;
extern const std::string_view GitHubAssetsHost;
extern const std::string_view ExtraCAFile;        // empty: the system trust store alone

// The lines' names as the user sees them: the mainland line, then the international line.
inline constexpr std::array<std::string_view, 2> LineNames{"中国大陆线路", "国际线路"};

}  // namespace common::settings
