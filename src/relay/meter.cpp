/*
 * Picks the model and token counts out of bytes that arrive in pieces of any size, copying only
 * what may matter. answerMeter is started with the answer's head, fed the body and then ended; the
 * state it keeps between calls lets a line or a name be cut anywhere. In an event stream a verdict
 * per event, taken from its name or the start of its data, decides whether the data is collected
 * for parsing, while a JSON answer is collected as a whole. requestModel works apart from it and
 * tracks nesting and strings instead of parsing.
 */
#include "relay/meter.h"

#include <algorithm>

#include "common/json_document.h"
#include "common/text.h"

namespace relay {
namespace {

using nlohmann::json;

constexpr std::string_view completedType = "response.completed";
// Enough of an unnamed event's data to find its "type" member, which the service writes first.
constexpr std::size_t typeWindow = 64;
constexpr std::size_t nameLimit = 64;
constexpr std::size_t keyLimit = modelLimit + 1;  // a longer model name is not kept

// Only a non-negative integer counts: a missing member, -1 or 1.5 gives no value, which a caller
// can tell from a real 0.
std::optional<std::uint64_t> count(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing breakdown reads as 0, not as unknown, so an answer without it still yields its tokens.
std::uint64_t detail(const json& object, std::string_view details, std::string_view name) {
  const auto it = object.find(details);
  if (it == object.end() || !it->is_object()) return 0;
  return count(*it, name).value_or(0);
}

// What is kept of a model name, which is shown on terminals: a short printable name, or none.
std::string modelName(std::string_view name) {
  const bool printable = std::ranges::all_of(name, [](char c) { return c >= ' ' && c < '\x7f'; });
  return printable && name.size() <= modelLimit ? std::string(name) : std::string();
}

}  // namespace

void answerMeter::start(const answerHead& head) {
  for (const auto& [name, value] : head.fields) {
    if (!common::EqualFold(name, "Content-Type")) continue;
    const std::string_view type = common::Trim(value, " \t\r");
    // A matching prefix is enough, because parameters may follow, as in "text/event-stream;
    // charset=utf-8".
    auto is = [&](std::string_view media) {
      return type.size() >= media.size() && common::EqualFold(type.substr(0, media.size()), media);
    };
    if (is("text/event-stream")) form_ = form::events;
    else if (is("application/json")) form_ = form::json;
    return;
  }
}

void answerMeter::feed(std::string_view s) {
  if (form_ == form::json) return keep(s);
  if (form_ != form::events) return;
  while (!s.empty()) {
    if (at_ == at::lineStart) {
      // A byte at a time only up to the field's colon: at most six per line.
      const char c = s.front();
      s.remove_prefix(1);
      if (c == '\n') {
        // Nothing collected before the line's end means a blank line, which closes the event. A
        // "\r" is never added to field_, so "\r\n" is blank too.
        if (field_.empty()) eventEnded();
        field_.clear();
        at_ = at::lineStart;
        continue;
      }
      if (c == '\r') continue;
      field_ += c;
      if (field_ == "data:") {
        at_ = at::data;
        if (dataVerdict_ != verdict::skip && !data_.empty()) keep("\n");  // the event's lines join
      } else if (field_ == "event:") {
        at_ = at::eventName;
        name_.clear();
      } else if (!std::string_view("data:").starts_with(field_) && !std::string_view("event:").starts_with(field_)) {
        at_ = at::skip;
      }
      continue;
    }
    const auto nl = s.find('\n');
    const bool ended = nl != std::string_view::npos;
    const auto piece = s.substr(0, ended ? nl : s.size());
    s.remove_prefix(ended ? nl + 1 : s.size());
    if (at_ == at::eventName) eventLine(piece);
    if (at_ == at::data) dataLine(piece, ended);
    // A line cut off by the end of `s` leaves at_ as it is, and the next call goes on inside the
    // same line.
    if (ended) {
      at_ = at::lineStart;
      field_.clear();
    }
  }
}

void answerMeter::eventLine(std::string_view piece) {
  // With 60 bytes held and 10 more coming, 70 is over nameLimit and the name becomes "-". Later
  // pieces may be appended to that, but the result still starts with "-" and cannot match.
  if (name_.size() + piece.size() > nameLimit) {
    name_ = "-";  // no name this long is the completion's
    return;
  }
  name_ += piece;
}

void answerMeter::dataLine(std::string_view piece, bool ended) {
  // A name that came before the data settles the verdict; without one it stays open for the data
  // itself to decide.
  if (dataVerdict_ == verdict::open) {
    const auto name = common::Trim(name_, " \t\r");
    if (!name.empty()) dataVerdict_ = name == completedType ? verdict::keep : verdict::skip;
  }
  if (dataVerdict_ == verdict::skip) return;
  keep(piece);
  // An unfinished line of 40 bytes leaves the verdict open; 30 more make 70, which passes
  // typeWindow. A line that ends sooner is judged by what it has.
  if (dataVerdict_ == verdict::open && (data_.size() >= typeWindow || ended)) {
    dataVerdict_ = data_.find("\"response.completed\"") != std::string::npos ? verdict::keep : verdict::skip;
    if (dataVerdict_ == verdict::skip) data_.clear();
  }
}

void answerMeter::eventEnded() {
  if (dataVerdict_ == verdict::keep) {
    if (overflow_) {
      completed_ = true;  // named so, but too large to read
    } else {
      read(data_);
    }
  }
  name_.clear();
  data_.clear();
  dataVerdict_ = verdict::open;
  overflow_ = false;
}

void answerMeter::keep(std::string_view piece) {
  if (overflow_) return;
  if (data_.size() + piece.size() > meteredLimit) {
    // The flag holds until the event ends, so later pieces cannot begin a new copy that lacks its
    // start.
    overflow_ = true;
    data_.clear();
    data_.shrink_to_fit();
    return;
  }
  data_ += piece;
}

void answerMeter::end() {
  if (form_ == form::json && !overflow_) read(data_);
  // The stream may stop without a blank line after its last event; a kept event is read here all
  // the same.
  if (form_ == form::events && dataVerdict_ == verdict::keep) eventEnded();
  data_ = std::string();
}

// A completed event names the response; a plain JSON answer is the response itself.
void answerMeter::read(std::string_view text) {
  const json doc = common::json::Parse(text);
  if (!doc.is_object()) return;
  const json* response = &doc;
  const auto type = doc.find("type");
  if (type != doc.end() && type->is_string() && *type == completedType) {
    const auto it = doc.find("response");
    if (it == doc.end() || !it->is_object()) return;
    response = &*it;
  } else if (form_ != form::json) {
    return;
  }
  const auto usage = response->find("usage");
  const bool named = usage != response->end() && usage->is_object();
  if (response == &doc && !named) return;  // a plain answer without usage, such as the model list
  // Set before the counts are looked at, so a completed event with absent or unreadable usage
  // still counts as completed.
  completed_ = true;
  if (const auto m = response->find("model"); m != response->end() && m->is_string()) {
    model_ = modelName(m->get_ref<const std::string&>());
  }
  if (!named) return;
  const auto input = count(*usage, "input_tokens");
  const auto output = count(*usage, "output_tokens");
  if (!input || !output) return;
  const Usage::Tokens tokens{*input, detail(*usage, "input_tokens_details", "cached_tokens"), *output,
                             detail(*usage, "output_tokens_details", "reasoning_tokens")};
  // A single count at countLimit or above rejects all four together.
  if (std::max({tokens.input, tokens.cached, tokens.output, tokens.reasoning}) < countLimit) tokens_ = tokens;
}

void requestModel::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (done_) return;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (!capturing_) continue;
        capturing_ = false;
        // In {"a":{"model":"x"},"model":"m"} the inner pair sits at depth 2 and is passed over.
        // The outer key goes to key_, the colon sets afterColon_, and "m" is then captured as the
        // value.
        if (afterColon_) {
          model_ = modelName(text_);
          done_ = true;
        } else {
          key_ = text_;
        }
        continue;
      }
      // Escapes are kept as written, backslash included, not decoded. A 200-byte model name stops
      // growing at keyLimit, 129 bytes, which is one over modelLimit, so modelName turns it into
      // no name.
      if (capturing_ && text_.size() < keyLimit) text_ += c;
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        // Keys of the top-level object, and the value that follows the key "model".
        capturing_ = depth_ == 1 && (!afterColon_ || key_ == "model");
        text_.clear();
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        // The top-level value has closed; whatever follows it is ignored.
        if (--depth_ <= 0) done_ = true;
        break;
      case ':':
        if (depth_ == 1) afterColon_ = true;
        break;
      case ',':
        // Only a comma at the top level starts a new key; one inside a nested value leaves the
        // current pair as it is.
        if (depth_ == 1) {
          afterColon_ = false;
          key_.clear();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace relay
