/*
 * Decodes config.toml text into a table, writes or checks single settings in it, and gives the
 * user's own values back. A check runs the same write on a scratch table and compares the results,
 * so the two cannot disagree on what a setting looks like. Taking back edits the document in
 * place.
 */
#include "codex/document.h"

#include <string>

#include "codex/config.h"
#include "codex/nesting.h"

namespace codex {

using common::Error;
using common::Fail;

std::unexpected<Error> fail(std::string_view message) { return Fail(std::string(message)); }

std::unexpected<Error> changed() {
  return Fail(Error::Problem(std::string(codeConfigChanged), std::string(errConfigChanged)));
}

std::optional<toml::table> decode(std::string_view text) {
  if (nestingDepth(text) > MaxNesting) return std::nullopt;
  auto parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

const toml::node* providerEntry(const toml::table& document) {
  // Null when the key is missing or holds something other than a table, so both cases read as no
  // entry.
  const auto* providers = document.get_as<toml::table>(providersKey);
  return providers ? providers->get(providerID) : nullptr;
}

void write(toml::table& table, const setting& s, const patchValues& values) {
  if (const auto* text = std::get_if<std::string_view>(&s.value)) {
    table.insert_or_assign(s.key, std::string(*text));
  } else if (const auto* flag = std::get_if<bool>(&s.value)) {
    table.insert_or_assign(s.key, *flag);
  } else if (const auto* given = std::get_if<std::string_view patchValues::*>(&s.value)) {
    // The variant holds a member pointer: the inner star fetches it, and .* applies it to values.
    table.insert_or_assign(s.key, std::string(values.**given));
  } else {
    table.erase(s.key);
  }
}

bool holds(const toml::table* table, const setting& s, const patchValues& values) {
  toml::table wanted;
  write(wanted, s, values);
  // For a setting without a value, wanted stays empty, so the key must be absent; a missing table
  // holds nothing, not even that.
  return table && deepEqual(table->get(s.key), wanted.get(s.key));
}

std::string entryName() { return std::string(providersKey) + "." + std::string(providerID); }

bool deepEqual(const toml::node* a, const toml::node* b) {
  return toml::node_view<const toml::node>(a) == toml::node_view<const toml::node>(b);
}

void takeBack(toml::table& document, const toml::table& original, const toml::table* applied) {
  const auto ours = [applied](const toml::node* now, const toml::node* written) {
    return !applied || deepEqual(now, written);
  };
  for (const auto& s : managedSettings) {
    // A key the patch removed is absent from applied, so it counts as ours only while the document
    // lacks it too: a dropped profile returns, a newly set one stays.
    if (!ours(document.get(s.key), applied ? applied->get(s.key) : nullptr)) continue;
    if (const auto* value = original.get(s.key)) {
      document.insert_or_assign(s.key, *value);
    } else {
      document.erase(s.key);
    }
  }
  auto* providers = document.get_as<toml::table>(providersKey);
  if (!providers || !ours(providers->get(providerID), applied ? providerEntry(*applied) : nullptr)) return;
  if (const auto* entry = providerEntry(original)) {
    providers->insert_or_assign(providerID, *entry);
  } else {
    providers->erase(providerID);
  }
  // Comes last, because erasing the key destroys the table that providers points to.
  if (providers->empty()) document.erase(providersKey);
}

}  // namespace codex
