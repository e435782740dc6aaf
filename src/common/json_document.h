#pragma once

// Reading a JSON document that came from outside (a file of ours that anyone may have edited, a
// reply from the network) into nlohmann/json's model.

#include <nlohmann/json.hpp>

#include <string_view>

namespace common::json {

// How many arrays and objects may nest. Our records are flat, a release document and a model
// list nest three levels, an error body two; 64 is far above all of them, and it keeps the
// recursive work nlohmann does on a parsed document (copying, comparing, destroying) to a few
// kilobytes of stack whatever the input.
inline constexpr int MaxDepth = 64;

// The document in `text`; a discarded value (is_discarded()) when it is malformed, has anything
// after the value, or nests deeper than MaxDepth. Past that depth nothing is built, so memory
// stays proportional to the input.
template <class Document = nlohmann::json>
Document Parse(std::string_view text) {
  bool tooDeep = false;
  // The parser reports each container's start with the number of containers around it; a
  // container it is told to drop is not built, nor anything inside it.
  const typename Document::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                                Document&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= MaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Document doc = Document::parse(text, limit, /*allow_exceptions=*/false);
  if (tooDeep) return Document(nlohmann::json::value_t::discarded);
  return doc;
}

}  // namespace common::json
