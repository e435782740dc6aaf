#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/policy.h"
#include "relay/usage.h"

namespace relay {

// The largest completed event (or plain JSON answer) whose usage is read; beyond it the tokens
// stay unknown. A completed event repeats the turn's output, which is rarely above a few
// hundred kilobytes.
inline constexpr std::size_t meteredLimit = 1024 * 1024;
// The longest model name kept; a longer one, or one with a byte outside printable ASCII, is
// kept as no name.
inline constexpr std::size_t modelLimit = 128;

// Finds the turn's model and usage in an answer while its bytes pass to the CLI. Nothing is held
// back: an event stream is scanned line by line with a few bytes of state, and only the data of
// a "response.completed" event is copied (up to meteredLimit) and parsed once it ends. A plain
// JSON answer is copied up to the same limit and parsed at its end. Other answers are ignored.
class answerMeter {
 public:
  // Chosen by the answer's Content-Type.
  void start(const answerHead& head);
  void feed(std::string_view bytes);
  // The answer is complete.
  void end();

  // A completed event (or a JSON answer naming its usage) was seen; its tokens when they could
  // be read.
  bool completed() const { return completed_; }
  const std::optional<Usage::Tokens>& tokens() const { return tokens_; }
  const std::string& model() const { return model_; }

 private:
  enum class form { other, events, json };
  // Where the event-stream scan stands within a line.
  enum class at { lineStart, skip, eventName, data };

  void eventLine(std::string_view piece);
  void dataLine(std::string_view piece, bool ended);
  void eventEnded();
  void keep(std::string_view piece);
  void read(std::string_view text);

  form form_ = form::other;
  at at_ = at::lineStart;
  std::string field_;   // the start of the line, up to the field's colon
  std::string name_;    // the event's name, bounded
  std::string data_;    // the completed event's data, bounded
  enum class verdict { open, keep, skip } dataVerdict_ = verdict::open;
  bool overflow_ = false;
  bool completed_ = false;
  std::optional<Usage::Tokens> tokens_;
  std::string model_;
};

// The top-level "model" of a JSON request body, found while the body streams through; the scan
// stops once it is found.
class requestModel {
 public:
  void feed(std::string_view bytes);
  const std::string& model() const { return model_; }

 private:
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool afterColon_ = false;
  bool done_ = false;
  bool capturing_ = false;
  std::string text_;  // the current top-level key or the model's value, bounded
  std::string key_;
  std::string model_;
};

}  // namespace relay
