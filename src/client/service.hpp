// Service: the application core. It owns the live configuration, one group
// per configured server with its runner, the log, the recent visits and the
// traffic statistics, and publishes all of it as a Snapshot.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "client/async.hpp"
#include "client/blacklist.hpp"
#include "client/dial.hpp"
#include "client/network_changes.hpp"
#include "client/latency.hpp"
#include "client/meter.hpp"
#include "client/network_pool.hpp"
#include "client/refusals.hpp"
#include "client/runner.hpp"
#include "client/state.hpp"
#include "client/stats.hpp"
#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "config/config.hpp"

namespace lunvar::client {

struct ServiceOptions {
  Timings timings;
  // Threads that carry every socket and timer of the runners.
  int networkThreads = DefaultNetworkThreads();
};

class Service {
 public:
  using Options = ServiceOptions;

  static std::unique_ptr<Service> New(std::filesystem::path path, config::Config cfg,
                                      Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Log, statistics and snapshot.
  void Log(const std::string& level, const std::string& group, const std::string& message);
  void Tick();
  client::Snapshot Snapshot();
  void ClearLogs();

  // Groups.
  Status Connect(const std::string& id);
  Status Disconnect(const std::string& id);
  void Close();
  // The machine's network changed or it resumed: runners waiting to reconnect
  // try at once, online sessions send a heartbeat at once.
  void NetworkChanged();
  config::Config Config();
  Status Save(config::Config next);

  // Discovery, diagnostics and the blacklist. Discover and Diagnose block
  // the calling thread on the network: never call them from the network threads.
  Status Discover();
  std::vector<Check> Diagnose(const std::string& id);
  // Latency of every configured server, probed concurrently (latency_probe.cpp).
  std::vector<ServerLatency> MeasureServers();
  bool IsBlocked(const std::string& address);
  Status SetBlacklist(const std::vector<std::string>& list);

  const std::filesystem::path& path() const { return path_; }
  // Also hands every new log entry (already redacted) to `sink`, under the
  // service lock: the sink must be quick and must not call the service.
  void SetLogSink(std::function<void(const client::Log&)> sink);

 private:
  friend struct ServiceProbe;  // tests: the hooks of a group's current runner
  Service(std::filesystem::path path, config::Config cfg, Options options);

  struct Current {
    std::shared_ptr<Runner> runner;
    uint64_t serial = 0;  // the runner's identity in its hooks; never reused
  };

  void logLocked(const std::string& level, const std::string& group, const std::string& message);
  std::string redactLocked(std::string text) const;
  Hooks hooksFor(const std::string& id, uint64_t serial);
  bool currentLocked(const std::string& id, uint64_t serial) const;
  Group* groupLocked(const std::string& id);
  void stopFinishedLocked();
  // How runners reach their servers under the current proxy setting.
  std::shared_ptr<const Dialer> dialerLocked() const;
  // The meter of the listed tunnel of group `id` that `rc` names, or the
  // group's own for a tunnel it does not list.
  std::shared_ptr<TunnelMeter> meterLocked(const std::string& id, const protocol::RemoteConfig& rc);
  void fillMetersLocked(client::Snapshot& s) const;
  void trafficLocked();  // hands the meters' totals to the statistics
  void publishRulesLocked();
  void logRuleChangeLocked(const std::vector<std::string>& before,
                           const std::vector<std::string>& after);
  // config::Save to path_, under save_ and outside mu_; a notice of the save
  // (a file kept aside) is logged.
  Status saveFile(const config::Config& cfg);

  // Declared first, so the network outlives every runner and handler that uses it.
  const Timings timings_;
  NetworkPool network_;
  WaitGroup running_;  // runner tasks still in Run

  // Serialises the configuration's writes, which happen outside mu_ so that
  // a slow disk never holds up the hooks. Taken before mu_, never under it,
  // by every operation that changes the configuration.
  std::mutex save_;
  std::mutex mu_;
  config::Config cfg_;
  const std::filesystem::path path_;
  std::map<std::string, Group> groups_;
  std::map<std::string, Current> runners_;
  uint64_t lastSerial_ = 0;
  // Meters by tunnel id ("<group>-<n>"), or by group id for announced tunnels
  // the group does not list; kept for the whole run so the totals only grow.
  std::map<std::string, std::shared_ptr<TunnelMeter>> meters_;
  std::map<std::string, Rate> rates_;  // per meter key, as of the last tick
  std::map<std::string, std::vector<protocol::RemoteConfig>> remote_;  // per group, as sent
  Stats stats_;
  RefusalLog refusals_;
  std::function<void(const client::Log&)> logSink_;
  CancelToken ctx_;
  std::mutex discovery_;
  // The blacklist as parsed rules, replaced whole on every change; the relays
  // read it without a lock (see IsBlocked).
  const uint64_t uid_;  // this service among all of the process, never reused
  std::atomic<std::shared_ptr<const BlacklistRules>> rules_;
  std::atomic<uint64_t> rulesVersion_{0};
  std::shared_ptr<NetworkChanges> networkChanges_ = std::make_shared<NetworkChanges>();

};

// A Tunnel for one tunnel the server sent: "<group>-<index>", public address
// from the domain or the server host, local address in host:port form.
Tunnel tunnelFromConfig(const std::string& groupID, const std::string& serverAddress, size_t index,
                        const protocol::RemoteConfig& rc);
// Two server lists are equal when they encode to the same JSON.
bool serversEqual(const std::vector<config::Server>& a, const std::vector<config::Server>& b);

}  // namespace lunvar::client
