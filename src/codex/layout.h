#pragma once

#include <string>

#include "codex/toml.h"

namespace codex {

// Writes a configuration document in the assistant's fixed layout: per table its plain pairs
// sorted by key, then its sub-tables sorted by key with full dotted headers, arrays of tables
// as [[blocks]], other arrays and tables inside them inline; no comments, no indentation.
// Every document toml++ can hold has such a form, so the encoding cannot fail.
std::string encode(const toml::table& document);

}  // namespace codex
