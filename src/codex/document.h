#pragma once

// What the patch of config.toml manages, shared by the patch and the resolutions of another
// program's change: the package's own, not part of its interface.

#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include "codex/toml.h"
#include "common/error.h"

namespace codex {

inline constexpr std::string_view providerID = "orvane_assistant";
inline constexpr std::string_view providersKey = "model_providers";
inline constexpr std::array<std::string_view, 5> managedKeys = {"model_provider", "model", "model_reasoning_effort",
                                                                "openai_base_url", "profile"};
// The managed keys that Codex itself sets when the user picks a model in it (its new-model offer,
// /model): while everything else of the patch stands, Codex still goes through the relay, and
// the choice is the user's.
inline constexpr std::array<std::string_view, 2> chosenInCodex = {"model", "model_reasoning_effort"};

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
