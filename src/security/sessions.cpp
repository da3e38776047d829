#include "security/sessions.hpp"

namespace lunvar::security {

SessionCache::~SessionCache() {
  for (auto& [server, session] : sessions_) SSL_SESSION_free(session);
}

void SessionCache::Put(const std::string& server, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  auto [it, added] = sessions_.try_emplace(server, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  order_[server] = next_++;
  if (sessions_.size() <= MaxServers) return;
  auto oldest = order_.begin();
  for (auto o = order_.begin(); o != order_.end(); ++o) {
    if (o->second < oldest->second) oldest = o;
  }
  SSL_SESSION_free(sessions_[oldest->first]);
  sessions_.erase(oldest->first);
  order_.erase(oldest);
}

bool SessionCache::Offer(SSL* ssl, const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(server);
  if (it == sessions_.end()) return false;
  // A copy per connection: connections dialled at the same time must not
  // share one session object while their handshakes run.
  SSL_SESSION* copy = SSL_SESSION_dup(it->second);
  if (copy == nullptr) return false;
  const bool set = SSL_set_session(ssl, copy) == 1;  // takes a reference of its own
  SSL_SESSION_free(copy);
  return set;
}

bool SessionCache::Has(const std::string& server) {
  std::lock_guard lock(mu_);
  return sessions_.count(server) > 0;
}

}  // namespace lunvar::security
