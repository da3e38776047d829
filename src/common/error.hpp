// One error type for the whole program: a user-facing text, an optional kind
// and the wrapped cause, so a kind can be found anywhere in the chain.
#pragma once

#include <memory>
#include <string>
#include <boost/system/error_code.hpp>
#include <utility>

namespace lunvar {

enum class ErrorKind {
  None,
  Fatal,       // ends a runner for good (refused or withdrawn authentication, kick)
  Business,    // the management service answered with an error result
  Canceled,    // the operation's cancellation token was cancelled
  Timeout,     // a deadline passed
  EndOfStream, // the peer ended the stream at a frame boundary ("EOF")
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::None)
      : text_(std::move(text)), kind_(kind) {}

  // Wraps `cause`: the text becomes prefix + cause's text, the cause stays findable.
  static Error Wrap(std::string prefix, Error cause, ErrorKind kind = ErrorKind::None);
  // Marks `cause` with `kind` keeping its text unchanged (the fatalError wrapper).
  static Error Mark(Error cause, ErrorKind kind);
  // A platform error code with its text; well-known codes get their usual kind.
  static Error FromCode(const boost::system::error_code& ec);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  const boost::system::error_code& code() const { return code_; }

  // True when this error or any error it wraps has `kind`.
  bool Has(ErrorKind kind) const;
  // The first error in the chain with `kind`, or nullptr.
  const Error* Find(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::None;
  boost::system::error_code code_;
  std::shared_ptr<const Error> cause_;
};

Error Canceled();  // "context canceled"
Error TimedOut();  // "i/o timeout"

}  // namespace lunvar
