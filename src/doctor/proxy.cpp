/*
 * Turns `.env` text and `env` output into variable maps, then works out which proxy settings in
 * such a map would catch calls to 127.0.0.1. The parsers walk the text line by line through views
 * and copy only what they store, so a later line for the same name replaces an earlier one.
 * `catching` looks at the exceptions first and reports proxies only when the chosen list does not
 * exempt loopback. Each reported address passes through `withoutCredentials`.
 */
#include "doctor/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "common/text.h"

namespace doctor {
namespace {

// What a line of `.env` or of `env` may carry around its parts.
constexpr std::string_view blanks = " \t\r";

// ${NAME} replaced from the file's earlier values first, since Codex sets each line's variable
// before it reads the next, then from the environment.
std::string substitute(std::string_view value, const Variables& file, const Variables& outer) {
  // One pass, and inserted text is not scanned again. For "a${X}b", i = 1 finds the brace at 4,
  // the name is the 4 - 1 - 2 = 1 character "X", and i jumps to 4 so that "b" comes next. A name
  // found in neither map leaves nothing behind, and "${" without a closing brace is copied as it
  // stands.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto end = value.find('}', i);
    if (value.substr(i, 2) == "${" && end != std::string_view::npos) {
      const std::string name(value.substr(i + 2, end - i - 2));
      if (auto it = file.find(name); it != file.end()) {
        out += it->second;
      } else if (auto outerIt = outer.find(name); outerIt != outer.end()) {
        out += outerIt->second;
      }
      i = end;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool holdsLoopback(std::string_view entry) {
  if (entry == "*" || entry == "127.0.0.1") return true;
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  const auto base = ipv4(entry.substr(0, slash));
  int bits = -1;
  const auto bitsText = entry.substr(slash + 1);
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must fill the whole text after the slash, so "8x" and an empty length are refused.
  if (!base || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > 32) return false;
  // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined; its mask of
  // 0 matches each address.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (*base & mask) == (0x7f000001u & mask);
}

}  // namespace

Variables dotenv(std::string_view text, const Variables& outer) {
  Variables vars;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = common::Trim(text.substr(0, eol), blanks);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = common::Trim(line.substr(7), blanks);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(common::Trim(line.substr(0, eq), blanks));
    std::string_view value = common::Trim(line.substr(eq + 1), blanks);
    // Single quotes keep the value literal, so it skips both the comment cut and the substitution
    // below.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      vars[name] = std::string(value.substr(1, value.size() - 2));
      continue;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      // Only an unquoted value can lose a trailing comment, and only from a "#" after a space: `a
      // #b` becomes `a`, while `a#b` stays whole.
      value = value.substr(1, value.size() - 2);
    } else if (const auto comment = value.find(" #"); comment != std::string_view::npos) {
      value = common::Trim(value.substr(0, comment), blanks);
    }
    vars[name] = substitute(value, vars, outer);
  }
  return vars;
}

Variables environmentLines(std::string_view text) {
  Variables vars;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos && eq > 0) vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return vars;
}

bool exemptsLoopback(std::string_view noProxy) {
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    if (holdsLoopback(common::Trim(noProxy.substr(0, comma), blanks))) return true;
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
  }
  return false;
}

std::vector<Catch> catching(const Variables& vars) {
  // A blank value counts as unset, so a blank NO_PROXY falls through to no_proxy. A NO_PROXY with
  // text in it hides no_proxy even when it exempts nothing. The pointers refer into `vars`.
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = vars.find(name);
    return it == vars.end() || common::Trim(it->second, blanks).empty() ? nullptr : &it->second;
  };
  const std::string* noProxy = value("NO_PROXY");
  if (noProxy == nullptr) noProxy = value("no_proxy");
  if (noProxy != nullptr && exemptsLoopback(*noProxy)) return {};
  std::vector<Catch> caught;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    if (const std::string* proxy = value(name)) caught.push_back({name, withoutCredentials(common::Trim(*proxy, blanks))});
  }
  return caught;
}

std::string withoutCredentials(std::string_view url) {
  // A scheme is letters, digits, "+", "-" and "." before "://"; a "://" after anything else
  // lies inside a password.
  const auto scheme = url.find("://");
  const bool named = scheme != std::string_view::npos && scheme > 0 &&
                     std::ranges::all_of(url.substr(0, scheme), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                     });
  const auto start = named ? scheme + 3 : 0;
  // Users write passwords unencoded, "/", "?", "#" and "@" included, so the user information
  // runs to the last "@", as curl and browsers read such input; an "@" after the host is
  // taken for one too, since less is shown then.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace doctor
