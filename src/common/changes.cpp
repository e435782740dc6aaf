/*
 * Turns a conflict over the configuration into one text and back, and picks the words that show
 * it. EncodeConflict and DecodeConflict share the table of state names and a matching pair of cell
 * functions, so a change to one direction needs the same in the other. The decoder gives up at the
 * first part that does not fit, so its caller gets a whole conflict or nothing.
 */
#include "common/changes.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/wording.h"

namespace common {
namespace {

using Kind = Shown::Kind;
using File = ConfigChanges::File;

// Searched by state when encoding and by name when decoding. The encoder dereferences its result
// unchecked, so a new File value needs a row here.
constexpr std::array<std::pair<File, std::string_view>, 4> fileNames{{
    {File::present, "present"},
    {File::deleted, "deleted"},
    {File::notToml, "not-toml"},
    {File::tooDeep, "too-deep"},
}};

// The "=" keeps a value apart from the bare markers: the text "ours" becomes "=ours", which
// decodeValue reads back as a value.
std::string encode(const Shown& v) {
  switch (v.kind) {
    case Kind::unset: return "-";
    case Kind::value: return "=" + v.text;
    case Kind::ourEntry: return "ours";
    case Kind::otherEntry: return "other";
  }
  return "-";
}

std::optional<Shown> decodeValue(std::string_view cell) {
  if (cell == "-") return Shown{};
  if (cell == "ours") return Shown{Kind::ourEntry, {}};
  if (cell == "other") return Shown{Kind::otherEntry, {}};
  if (cell.starts_with('=')) return Shown{Kind::value, std::string(cell.substr(1))};
  return std::nullopt;
}

// `text` cut at every `sep`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  // There is one part more than separators, so empty text gives one empty part and state[0] in
  // DecodeConflict exists. For the last part `at` is npos, and substr cuts the huge count to what
  // is left.
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto at = text.find(sep, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::optional<int> number(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number: "12x" stops early, while "" and a value too large for int
  // set ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

bool EverSet(const SettingChange& s) {
  return s.original.kind != Kind::unset || s.applied.kind != Kind::unset || s.now.kind != Kind::unset;
}

std::string FileWords(const ConfigChanges& c) {
  switch (c.file) {
    case File::present: return {};
    case File::deleted: return std::string(wording::deleted);
    case File::tooDeep: return std::string(wording::notToml) + std::string(wording::tooDeep) + "。";
    case File::notToml:
      return std::string(wording::notToml) + "（第 " + std::to_string(c.line) + " 行第 " + std::to_string(c.column) + " 列）。";
  }
  return {};
}

std::string_view ValueWords(const Shown& v) {
  switch (v.kind) {
    case Kind::unset: return wording::notSet;
    // This view points into v, so it must not outlive it.
    case Kind::value: return v.text;
    case Kind::ourEntry: return wording::ourEntry;
    case Kind::otherEntry: return wording::otherEntry;
  }
  return wording::notSet;
}

std::string NowWords(const ConfigChanges& c, const SettingChange& s) {
  // The file's state comes first: without a readable file s.now is unset and would read as a
  // setting that is not set.
  if (c.file == File::deleted) return std::string(wording::fileMissing);
  if (c.file != File::present) return std::string(wording::unreadable);
  return std::string(ValueWords(s.now)) + std::string(s.changed ? wording::changedMark : "");
}

std::string EncodeConflict(const Conflict& c) {
  std::string text(std::ranges::find(fileNames, c.changes.file, &std::pair<File, std::string_view>::first)->second);
  if (c.changes.file == File::notToml) text += " " + std::to_string(c.changes.line) + " " + std::to_string(c.changes.column);
  text += "\n" + c.kept;
  for (const auto& s : c.changes.settings) {
    text += "\n" + s.key + "\t" + encode(s.original) + "\t" + encode(s.applied) + "\t" + encode(s.now) + "\t" +
            (s.changed ? "1" : "0");
  }
  return text;
}

std::optional<Conflict> DecodeConflict(std::string_view text) {
  const auto lines = split(text, '\n');
  if (lines.size() < 2) return std::nullopt;
  Conflict c;
  const auto state = split(lines[0], ' ');
  const auto named = std::ranges::find(fileNames, state[0], &std::pair<File, std::string_view>::second);
  // The length check makes state[1] and state[2] below exist; it also refuses "deleted 3".
  if (named == fileNames.end() || state.size() != (named->first == File::notToml ? 3u : 1u)) return std::nullopt;
  c.changes.file = named->first;
  if (c.changes.file == File::notToml) {
    const auto line = number(state[1]), column = number(state[2]);
    if (!line || !column) return std::nullopt;
    c.changes.line = *line;
    c.changes.column = *column;
  }
  c.kept = lines[1];
  // Two lines alone are valid and leave the settings empty.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto cells = split(lines[i], '\t');
    if (cells.size() != 5 || (cells[4] != "0" && cells[4] != "1")) return std::nullopt;
    const auto original = decodeValue(cells[1]), applied = decodeValue(cells[2]), now = decodeValue(cells[3]);
    if (!original || !applied || !now) return std::nullopt;
    c.changes.settings.push_back({std::string(cells[0]), *original, *applied, *now, cells[4] == "1"});
  }
  return c;
}

}  // namespace common
