#pragma once

// Which proxy settings would take Codex's calls to the relay at 127.0.0.1 elsewhere. Codex's
// HTTP client reads HTTP_PROXY and ALL_PROXY (either case) for an http:// address, and NO_PROXY
// before no_proxy for the exceptions; the values of Codex's .env file win over its environment.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// Variable names and values.
using Variables = std::map<std::string, std::string>;

// The variables of a .env text: NAME=VALUE lines, "export " before the name allowed, a value in
// single or double quotes unquoted; ${NAME} in an unquoted or double-quoted value is replaced by
// `outer`'s value, or by one set earlier in the file.
Variables dotenv(std::string_view text, const Variables& outer = {});
// The NAME=VALUE lines of `env` output (a value running over lines keeps only its first).
Variables environmentLines(std::string_view text);

// Whether a NO_PROXY list lets calls to 127.0.0.1 go direct: the entry "*", "127.0.0.1", or a
// CIDR block that holds it.
bool exemptsLoopback(std::string_view noProxy);

// A proxy variable that catches the loopback calls.
struct Catch {
  std::string name;
  std::string proxy;  // the proxy's address, without any user name or password
};
// The proxy variables in `vars` that would catch Codex's calls to the relay.
std::vector<Catch> catching(const Variables& vars);

// A proxy URL as it may be shown: user name and password removed.
std::string withoutCredentials(std::string_view url);

}  // namespace doctor
