#pragma once

#include <string_view>

namespace codex {

// How deeply a configuration file may nest, in the units of nestingDepth. Real Codex
// configurations reach about 8 ([mcp_servers.name.env] is three tables); 64 is far above that,
// keeps toml++'s recursive parser, copies and comparisons to a few kilobytes of stack, and keeps
// the file we write within about 16 times the size of the file we read.
inline constexpr int MaxNesting = 64;

// An upper bound of how deeply the TOML document in `text` nests, found without parsing it, so
// that a hostile file is refused before toml++ recurses into it. A table counts two levels and
// an array one: the layout writes each table under a header repeating its whole path, so the
// output grows with the square of the table depth, and a header's segment may name an array of
// tables (an array holding a table). What counts: the segments of a [table] or [[array]]
// header, the segments of a dotted key, and each [ and { of a value; dots and brackets inside
// strings and comments do not count, nor the dots of numbers and dates. Malformed text gets an
// answer too (toml++ then refuses it). Stops reading once past `limit` and answers limit + 1.
int nestingDepth(std::string_view text, int limit = MaxNesting);

}  // namespace codex
