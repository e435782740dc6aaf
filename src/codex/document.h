#pragma once

// What the patch of config.toml manages, shared by the patch and the resolutions of another
// program's change: the package's own, not part of its interface.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codex/toml.h"
#include "common/error.h"
#include "common/wording.h"

namespace codex {

inline constexpr std::string_view providerID = "orvane_assistant";
inline constexpr std::string_view providersKey = "model_providers";
inline constexpr std::string_view modelKey = "model";
inline constexpr std::string_view effortKey = "model_reasoning_effort";
inline constexpr std::string_view tokenKey = "experimental_bearer_token";  // never shown

// The values of one connection that the patch writes.
struct patchValues {
  std::string_view baseURL;   // the relay's
  std::string_view localKey;  // the bearer token the relay takes
  std::string_view model;
};

// What a setting of the patch does for the connection, for naming what differs: it decides where
// Codex sends its calls (a layer over config.toml that sets it takes Codex away from the relay),
// the connection needs it as written, or neither (a difference in it goes unnamed).
enum class role { route, needed, other };

// One setting of the patch: a fixed value, one of the connection's, or none (the key is removed).
struct setting {
  std::string_view key;
  std::variant<std::monostate, std::string_view, bool, std::string_view patchValues::*> value;
  role part = role::other;
};

// The top-level keys that the patch manages, in the order the user sees them.
inline constexpr setting managedSettings[] = {
    {"model_provider", providerID, role::route},
    {modelKey, &patchValues::model, role::needed},
    {effortKey, std::string_view("high")},
    {"openai_base_url", &patchValues::baseURL, role::route},
    {"profile", std::monostate{}},
};
// The provider entry, which the patch writes whole.
inline constexpr setting entrySettings[] = {
    {"name", common::wording::assistantName},
    {"base_url", &patchValues::baseURL, role::route},
    {"wire_api", std::string_view("responses"), role::needed},
    {tokenKey, &patchValues::localKey, role::needed},
    {"requires_openai_auth", false},
    {"supports_websockets", false},
};
// The managed keys that Codex itself sets when the user picks a model in it (its new-model offer,
// /model): while everything else of the patch stands, Codex still goes through the relay, and
// the choice is the user's.
inline constexpr std::array<std::string_view, 2> chosenInCodex = {modelKey, effortKey};

// Sets `s` in `table` (the document, or the provider entry) as the patch does for `values`.
void write(toml::table& table, const setting& s, const patchValues& values);
// Whether `table` (none: missing) holds `s` as the patch writes it for `values`.
bool holds(const toml::table* table, const setting& s, const patchValues& values);
// The provider entry's dotted name: "model_providers.orvane_assistant".
std::string entryName();

// The sentences that Restore and the resolutions share.
extern const std::string_view errReadForRestore;  // config.toml could not be read
extern const std::string_view errReadForApply;    // the same, where its type also matters
extern const std::string_view errWriteOriginal;
extern const std::string_view errRemoveFile;
extern const std::string_view errCleanBackup;

std::unexpected<common::Error> fail(std::string_view message);
// The refusal of a file another program changed.
std::unexpected<common::Error> changed();
// toml++ parses by recursion: a file nested deeply enough would exhaust the stack before it
// could answer, so the nesting is measured first.
std::optional<toml::table> decode(std::string_view text);
const toml::node* providerEntry(const toml::table& document);
// Kind and value, recursively; key order and formatting do not count, and 1 differs from 1.0.
// Two missing values are equal.
bool deepEqual(const toml::node* a, const toml::node* b);
// Puts the user's own settings back into `document`, from `original`: each managed key, and the
// provider entry. Given `applied` (what the assistant wrote), only what still equals it: a
// setting another program changed keeps that program's value.
void takeBack(toml::table& document, const toml::table& original, const toml::table* applied);

}  // namespace codex
