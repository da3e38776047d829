// Connecting and disconnecting groups, the runners' hooks, and settings saves.
#include <algorithm>
#include <optional>

#include "client/blacklist.hpp"
#include "client/service.hpp"
#include "common/clock.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "security/tls.hpp"

namespace lunvar::client {

namespace {

// Keeps at most one runner for each server group and lets it report back through hooks. Connect
// replaces a finished runner or starts a first one; Disconnect, Save and Close stop runners. Each
// start gets a new serial, and the hooks that change group state or count traffic and visits check
// it under mu_, so a replaced runner cannot alter its successor's data. Connect, Disconnect and
// Save take save_ before mu_ and drop mu_ during the file write, while save_ keeps configuration
// changes in order.
bool Finished(const Group& g) { return g.Status == "error" || g.Status == "offline"; }

// Leaves Status to the caller. The tunnels stay listed, only marked as not online.
void SetOffline(Group& g) {
  g.Active = 0;
  for (auto& t : g.Tunnels) t.Online = false;
}

}  // namespace

// Gives an empty string when the address does not split into host and port.
std::string HostOf(const std::string& address) {
  auto split = SplitHostPort(address);
  return split ? split->host : std::string();
}

// For group "a" on "example.com:7000", index 0 and remote port 8080 without a domain give the ID
// "a-0" and the public address "example.com:8080". The ID has the same form as the key that
// meterLocked builds from the same list index.
Tunnel tunnelFromConfig(const std::string& groupID, const std::string& serverAddress, size_t index,
                        const protocol::RemoteConfig& rc) {
  const std::string base = rc.Domain.empty() ? HostOf(serverAddress) : rc.Domain;
  std::string publicAddress = JoinHostPort(base, std::to_string(rc.RemotePort));
  const std::string protocol = ToUpper(rc.ProxyType);
  if ((protocol == "HTTP" || protocol == "HTTPS") && !rc.Domain.empty()) {
    publicAddress = ToLower(protocol) + "://" + rc.Domain;
  }
  return Tunnel{groupID + "-" + std::to_string(index),
                groupID,
                rc.Remark,
                protocol,
                JoinHostPort(rc.LocalIP, std::to_string(rc.LocalPort)),
                publicAddress,
                true};
}

// Order counts: the same servers in another order are not equal.
bool serversEqual(const std::vector<config::Server>& a, const std::vector<config::Server>& b) {
  return a == b;  // field-wise equality is byte equality of their JSON
}

// Call with mu_ held. False once the runner was removed or replaced by one with a newer serial.
bool Service::currentLocked(const std::string& id, uint64_t serial) const {
  auto it = runners_.find(id);
  return it != runners_.end() && it->second.serial == serial;
}

namespace {
// Remark is not compared, so tunnels that differ only in their remark are the same here.
bool SameTunnel(const protocol::RemoteConfig& a, const protocol::RemoteConfig& b) {
  return a.RemotePort == b.RemotePort && a.LocalPort == b.LocalPort && a.LocalIP == b.LocalIP &&
         EqualFold(a.ProxyType, b.ProxyType) && a.Domain == b.Domain;
}
}  // namespace

std::shared_ptr<TunnelMeter> Service::meterLocked(const std::string& id,
                                                  const protocol::RemoteConfig& rc) {
  // The bare group id remains the key when the tunnel is not in the last reported list.
  std::string key = id;
  if (auto it = remote_.find(id); it != remote_.end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (SameTunnel(it->second[i], rc)) {
        key = id + "-" + std::to_string(i);
        break;
      }
    }
  }
  // Created on first use and then shared, so the relays of one tunnel add up in one meter.
  auto& meter = meters_[key];
  if (!meter) meter = std::make_shared<TunnelMeter>();
  return meter;
}

// The hooks capture `this`, so the service must outlive the runners that hold them.
Hooks Service::hooksFor(const std::string& id, uint64_t serial) {
  // A serial is never given twice, so a removed runner can never pass for the current one.
  auto current = [this, id, serial](auto&& apply) {
    // `apply` runs with mu_ held, so it must use the helpers that expect the lock and not take it
    // again.
    std::lock_guard lock(mu_);
    if (!currentLocked(id, serial)) return;
    if (Group* g = groupLocked(id)) apply(*g);
  };
  Hooks h;
  h.State = [this, current](const std::string& status, const std::string& detail) {
    current([&](Group& g) {
      g.Status = status;
      g.Error = redactLocked(detail);
      // Each "online" report restarts Since. Other states leave it alone; Disconnect sets it to 0.
      if (status == "online") {
        g.Since = UnixMillis();
      } else {
        SetOffline(g);
      }
    });
  };
  h.Tunnels = [this, current](const std::vector<protocol::RemoteConfig>& list) {
    current([&](Group& g) {
      // Kept as reported for meterLocked, which looks up a tunnel's index here. g.Tunnels is built
      // from the same list, so the indices agree.
      remote_[g.Server.ID] = list;
      g.Tunnels.clear();
      for (size_t i = 0; i < list.size(); ++i) {
        g.Tunnels.push_back(tunnelFromConfig(g.Server.ID, g.Server.Address, i, list[i]));
      }
    });
  };
  h.Log = [this, id](const std::string& level, const std::string& message) { Log(level, id, message); };
  // Once per relay: the meter the relay then counts into without any lock.
  // A runner that is no longer current counts into a meter nobody reads.
  h.Meter = [this, id, serial](const protocol::RemoteConfig& rc) {
    std::lock_guard lock(mu_);
    if (!currentLocked(id, serial)) return std::make_shared<TunnelMeter>();
    return meterLocked(id, rc);
  };
  h.Visit = [this, id, serial](const std::string& address, const std::string& target,
                               VisitResult result) {
    std::lock_guard lock(mu_);
    if (!currentLocked(id, serial)) return;
    // Visits of every result are counted, but only blocked ones can reach the log, and then only
    // when refusals_ returns a line.
    stats_.AddVisit(address, target, id, result);
    if (result != VisitResult::Blocked) return;
    const auto line = refusals_.Refused(normalizeIP(address), std::chrono::steady_clock::now());
    if (line) logLocked("warn", id, *line + " → " + target);
  };
  // The group's active count is the sum of its tunnels' meters (see Snapshot).
  h.Active = [](int) {};
  h.Blocked = [this](const std::string& address) { return IsBlocked(address); };
  // Reads the setting at each call, so a change saved later also applies to a runner already
  // started.
  h.Reconnect = [this] {
    std::lock_guard lock(mu_);
    return cfg_.AutoReconnect;
  };
  return h;
}

Status Service::Connect(const std::string& id) {
  std::lock_guard save(save_);
  std::unique_lock lock(mu_);
  if (ctx_.Cancelled()) return Error("客户端正在退出");
  if (cfg_.Token.empty()) return Error("请先在设置中填写并保存 Token");
  Group* g = groupLocked(id);
  if (g == nullptr) return Error("服务器不存在");
  // A runner still at work makes this call a success with no effect. One that ended in "error" or
  // "offline" is stopped and makes room for a new one.
  if (auto it = runners_.find(id); it != runners_.end()) {
    if (!Finished(*g)) return {};
    it->second.runner->Stop();
    runners_.erase(it);
  }
  auto tls = security::TLSConfig();
  if (!tls) return tls.error();

  // Taken under mu_ and before hooksFor, because the hooks carry the serial.
  const uint64_t serial = ++lastSerial_;
  auto runner = NewRunner({.executor = network_.Main(),
                           .relayExecutors = [this] { return network_.Next(); },
                           .parent = ctx_,
                           .server = g->Server,
                           .token = cfg_.Token,
                           .clientID = cfg_.ClientID,
                           .tls = *tls,
                           .hooks = hooksFor(id, serial),
                           .timings = timings_,
                           .dialer = dialerLocked(),
                           .networkChanges = networkChanges_});
  // Entered before Start, so that the first hook already finds its runner current.
  runners_[id] = Current{runner, serial};
  if (const std::string via = dialerLocked()->Via(HostOf(g->Server.Address)); !via.empty()) {
    logLocked("info", id, "经代理 " + via + " 连接");
  }
  g->Status = "connecting";
  g->Error.clear();

  // Holds a copy only when the id is new to AutoConnect, so a repeated connect writes no file. A
  // failed write is logged as a warning and the connection still starts.
  std::optional<config::Config> toWrite;
  if (std::find(cfg_.AutoConnect.begin(), cfg_.AutoConnect.end(), id) == cfg_.AutoConnect.end()) {
    cfg_.AutoConnect.push_back(id);
    toWrite = cfg_;
  }
  lock.unlock();

  // save_ keeps other changes out until the runner has started.
  if (toWrite && !saveFile(*toWrite)) Log("warn", id, "无法保存自动连接偏好");
  // Counted before Start, because the callback that calls Done may run as soon as the runner does.
  running_.Add();
  runner->Start([this] { running_.Done(); });
  return {};
}

Status Service::Disconnect(const std::string& id) {
  std::lock_guard save(save_);
  std::unique_lock lock(mu_);
  // Erasing the runner makes its serial stale, so a late State report cannot overwrite the
  // "offline" set below.
  if (auto it = runners_.find(id); it != runners_.end()) {
    it->second.runner->Stop();
    runners_.erase(it);
  }
  if (Group* g = groupLocked(id)) {
    g->Status = "offline";
    g->Error.clear();
    g->Since = 0;
    SetOffline(*g);
  }
  std::erase(cfg_.AutoConnect, id);
  // Copied under mu_ and written after its release. The disconnect stands even if the write fails;
  // the caller then gets the error.
  const config::Config toWrite = cfg_;
  lock.unlock();
  return saveFile(toWrite);
}

// An unusable proxy setting gives a dialer that fails with the reason, not a silent direct
// connection.
std::shared_ptr<const Dialer> Service::dialerLocked() const {
  auto choice = ChooseProxy(cfg_.Proxy);
  if (!choice) return RefusingDialer(choice.error());
  return NewDialer(*choice);
}

void Service::NetworkChanged() { networkChanges_->Signal(); }

void Service::Close() {
  // Cancelled before mu_ is taken: a Connect that held mu_ earlier has its runner in the map and
  // is stopped below, while a later one sees the cancelled ctx_ and refuses. Without save_, this
  // does not wait for a file write.
  ctx_.Cancel();
  std::lock_guard lock(mu_);
  for (auto& [id, current] : runners_) current.runner->Stop();
}

// Call with mu_ held. Removes runners that no longer count as connections, so that Save's test of
// runners_ sees only active ones.
void Service::stopFinishedLocked() {
  for (auto it = runners_.begin(); it != runners_.end();) {
    Group* g = groupLocked(it->first);
    if (g == nullptr || Finished(*g)) {
      it->second.runner->Stop();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

Status Service::Save(config::Config next) {
  std::lock_guard save(save_);
  std::unique_lock lock(mu_);
  next.Token = std::string(TrimSpace(next.Token));
  // The caller's ClientID and AutoConnect are replaced by the current ones, so a settings save
  // cannot change either.
  next.ClientID = cfg_.ClientID;
  next.AutoConnect = cfg_.AutoConnect;
  next.Proxy = RestoreProxyPassword(TrimSpace(next.Proxy), cfg_.Proxy);
  stopFinishedLocked();
  // Only the token and the servers are tied to running connections; other settings can be saved
  // while runners are active.
  if (!runners_.empty() && (next.Token != cfg_.Token || !serversEqual(next.Servers, cfg_.Servers))) {
    return Error("修改 Token 或服务器前，请先断开所有连接");
  }
  // Written outside the service lock. No runner can start meanwhile (Connect
  // waits for save_), so the check above still holds when the write is made live.
  lock.unlock();
  if (Status s = saveFile(next); !s) return s;
  lock.lock();
  const std::vector<std::string> rulesBefore = cfg_.Blacklist;
  cfg_ = std::move(next);
  // An unchanged list is not published, which spares each thread in IsBlocked a reload.
  if (cfg_.Blacklist != rulesBefore) {
    publishRulesLocked();
    logRuleChangeLocked(rulesBefore, cfg_.Blacklist);
  }

  // A server whose ID remains keeps its Group with status and tunnels, a new ID starts with an
  // empty one, and groups of removed servers vanish with the old map. Server is assigned in both
  // cases, since its other fields may have changed.
  std::map<std::string, Group> groups;
  for (const auto& server : cfg_.Servers) {
    Group g = groups_.count(server.ID) ? std::move(groups_[server.ID]) : Group{};
    g.Server = server;
    groups[server.ID] = std::move(g);
  }
  groups_ = std::move(groups);
  return {};
}

}  // namespace lunvar::client
