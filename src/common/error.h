#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace common {

// An error value. Its text is a complete sentence for the user, or the operating system's own
// text when an operation passes a system error on unchanged. A Problem (a failure with a short
// machine code) is an Error that also keeps its Code; the code is never part of the text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A sentence of our own about a system error whose code callers may still need to decide by
  // (for example, whether a read is worth trying again).
  Error(std::string message, std::error_code cause) : message_(std::move(message)), system_(cause) {}

  // The operating system's own error, passed on unchanged.
  static Error System(std::error_code ec) {
    Error e(ec.message());
    e.system_ = ec;
    return e;
  }
  static Error FromErrno(int err) { return System(std::error_code(err, std::generic_category())); }

  static Error Problem(std::string code, std::string message) {
    Error e(std::move(message));
    e.code_ = std::move(code);
    return e;
  }

  const std::string& Message() const { return message_; }
  // The problem code; empty for an error that is not a Problem.
  const std::string& Code() const { return code_; }
  // The system error this was made from or is about; empty (value 0) otherwise.
  std::error_code SystemError() const { return system_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::string code_;
  std::error_code system_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace common
