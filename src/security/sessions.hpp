// Resumable TLS sessions that pinned handshakes of one configuration created,
// kept per server address so that the next work connection to that server
// can resume instead of doing a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

namespace lunvar::security {

class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // Keeps `session` (its reference is taken over) as the one to offer to
  // `server`, in place of the one kept before.
  void Put(const std::string& server, SSL_SESSION* session);
  // Sets the session kept for `server` on the connection `ssl` before its
  // handshake; false when there is none.
  bool Offer(SSL* ssl, const std::string& server);
  bool Has(const std::string& server);

  // Servers kept at most; the oldest entry goes first beyond it.
  static constexpr size_t MaxServers = 16;

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
  std::map<std::string, unsigned long> order_;
  unsigned long next_ = 0;
};

}  // namespace lunvar::security
