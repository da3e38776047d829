/*
 * Builds errors as a chain: a wrapper takes over the cause's text and holds the cause by shared
 * pointer, so copies of an error share it. Lookups by kind walk from the outermost error inwards.
 */
#include "common/error.hpp"

#include <boost/asio/error.hpp>

namespace lunvar {

Error Error::Wrap(std::string prefix, Error cause, ErrorKind kind) {
  Error e(prefix + cause.text(), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Mark(Error cause, ErrorKind kind) { return Wrap("", std::move(cause), kind); }

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  ErrorKind kind = ErrorKind::None;
  std::string text = ec.message();
  // Aborted and timed-out operations return early with fixed texts, and their code() stays at its
  // default; the other codes are kept in the error.
  if (ec == ae::operation_aborted) return Canceled();
  if (ec == ae::timed_out || ec == boost::system::errc::timed_out) return TimedOut();
  if (ec == ae::eof) {
    kind = ErrorKind::EndOfStream;
    text = "EOF";
  }
  Error e(text, kind);
  e.code_ = ec;
  return e;
}

bool Error::Has(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error Canceled() { return Error("context canceled", ErrorKind::Canceled); }
Error TimedOut() { return Error("i/o timeout", ErrorKind::Timeout); }

}  // namespace lunvar
