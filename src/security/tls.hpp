// The TLS client configuration for tunnel servers: the built-in client
// certificate, TLS 1.2 or later, and in place of chain and host-name checks a
// byte-for-byte comparison of the server leaf's public key with the built-in
// certificate's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"
#include "security/sessions.hpp"

namespace lunvar::security {

inline constexpr std::string_view PinMismatch = "服务端证书公钥与内置证书不匹配";

// One independent configuration. The context is never changed after it is
// built, so copies share it and its session cache; each copy has its own
// server name and session choice.
struct TLSConfiguration {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string ServerName;  // sent in the handshake when not empty; the dialer fills it in
  // Sessions the server issues are kept under SessionKey (the server's
  // address; empty: none kept). With Resume, the kept one is offered.
  std::shared_ptr<SessionCache> sessions;
  std::string SessionKey;
  bool Resume = false;
};

// The configuration built from the certificate and key compiled into the client.
Result<TLSConfiguration> TLSConfig();
// The same from the two PEM texts; errors are the TLS library's own texts.
Result<TLSConfiguration> TLSConfigFrom(std::string_view certPEM, std::string_view keyPEM);

// The server name for `host`: the host itself, or empty for an IP literal.
std::string ServerNameFor(std::string_view host);

// Prepares `ssl` (a client connection of a TLSConfiguration) for its handshake:
// the server name, and the session to resume when the configuration asks.
Status PrepareClient(SSL* ssl, const TLSConfiguration& config);

// The error a failed handshake reports: the pin message when the key check
// refused the server, otherwise the library's text.
Error HandshakeError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace lunvar::security
