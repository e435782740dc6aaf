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
  const auto* providers = document.get_as<toml::table>(providersKey);
  return providers ? providers->get(providerID) : nullptr;
}

bool deepEqual(const toml::node* a, const toml::node* b) {
  return toml::node_view<const toml::node>(a) == toml::node_view<const toml::node>(b);
}

void takeBack(toml::table& document, const toml::table& original, const toml::table* applied) {
  const auto ours = [applied](const toml::node* now, const toml::node* written) {
    return !applied || deepEqual(now, written);
  };
  for (const auto key : managedKeys) {
    if (!ours(document.get(key), applied ? applied->get(key) : nullptr)) continue;
    if (const auto* value = original.get(key)) {
      document.insert_or_assign(key, *value);
    } else {
      document.erase(key);
    }
  }
  auto* providers = document.get_as<toml::table>(providersKey);
  if (!providers || !ours(providers->get(providerID), applied ? providerEntry(*applied) : nullptr)) return;
  if (const auto* entry = providerEntry(original)) {
    providers->insert_or_assign(providerID, *entry);
  } else {
    providers->erase(providerID);
  }
  if (providers->empty()) document.erase(providersKey);
}

}  // namespace codex
