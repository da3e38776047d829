/*
 * Builds the service from a configuration, shuts it down in order, and turns its live counters
 * into log lines and snapshots. Meters hold running totals: Tick passes them to the statistics and
 * derives a rate per meter, while Snapshot copies the groups and fills in their figures from those
 * same meters. Helpers ending in Locked rely on the caller holding mu_, which is not recursive, so
 * they must call logLocked rather than Log.
 */
#include "client/service.hpp"

#include "common/clock.hpp"


namespace lunvar::client {

std::unique_ptr<Service> Service::New(std::filesystem::path path, config::Config cfg,
                                      Options options) {
  return std::unique_ptr<Service>(new Service(std::move(path), std::move(cfg), options));
}

namespace {
// Incremented before use, so the first service gets 1 and 0 is never handed out.
std::atomic<uint64_t> lastServiceUid{0};
}  // namespace

Service::Service(std::filesystem::path path, config::Config cfg, Options options)
    : timings_(options.timings),
      network_(options.networkThreads),
      cfg_(std::move(cfg)),
      path_(std::move(path)),
      refusals_(timings_.refusalLog),
      uid_(++lastServiceUid) {
  for (const auto& server : cfg_.Servers) groups_[server.ID] = Group{server};
  publishRulesLocked();  // nothing else runs yet
}

// The waits come before network_.Stop() because the awaited tasks need the network threads to
// finish. First the Run loops end, then each runner's work connections.
Service::~Service() {
  Close();
  running_.Wait();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, current] : runners_) current.runner->Wait();
  }
  network_.Stop();
  runners_.clear();  // before the network goes
}

void Service::Log(const std::string& level, const std::string& group, const std::string& message) {
  std::lock_guard lock(mu_);
  logLocked(level, group, message);
}

std::string Service::redactLocked(std::string text) const { return Redact(std::move(text), cfg_.Token); }

// Call without mu_ held, since Log takes it. The notice is logged whether or not the save
// succeeded.
Status Service::saveFile(const config::Config& cfg) {
  std::string notice;
  Status s = config::Save(path_, cfg, &notice);
  if (!notice.empty()) Log("warn", "system", notice);
  return s;
}

void Service::logLocked(const std::string& level, const std::string& group,
                        const std::string& message) {
  const client::Log& entry = stats_.AddLog(level, group, redactLocked(message));
  if (logSink_) logSink_(entry);
}

void Service::SetLogSink(std::function<void(const client::Log&)> sink) {
  std::lock_guard lock(mu_);
  logSink_ = std::move(sink);
}

void Service::Tick() {
  std::lock_guard lock(mu_);
  // Totals go in first, so that the statistics' tick works on current figures.
  trafficLocked();
  stats_.Tick();
  for (const auto& [key, meter] : meters_) rates_[key].Tick(meter->upload(), meter->download());
  for (const auto& line : refusals_.Flush(std::chrono::steady_clock::now())) {
    logLocked("warn", "system", line);
  }
}

void Service::trafficLocked() {
  uint64_t up = 0, down = 0;
  for (const auto& [key, meter] : meters_) {
    up += meter->upload();
    down += meter->download();
  }
  stats_.SetTraffic(up, down);
}

client::Snapshot Service::Snapshot() {
  std::lock_guard lock(mu_);
  client::Snapshot s;
  // Walking the configuration rather than groups_ keeps the configured order; the map would sort
  // by id.
  for (const auto& server : cfg_.Servers) {
    if (auto it = groups_.find(server.ID); it != groups_.end()) s.Groups.push_back(it->second);
  }
  trafficLocked();
  stats_.Fill(s);
  fillMetersLocked(s);
  if (auto choice = ChooseProxy(cfg_.Proxy)) s.Proxy = choice->Display();
  return s;
}

// Each listed tunnel gets its meter's figures; a group's active count is the
// sum of its tunnels' (and of its unlisted ones'), and 0 unless it is online.
void Service::fillMetersLocked(client::Snapshot& s) const {
  for (auto& g : s.Groups) {
    const bool online = g.Status == "online";
    int active = 0;
    // Example: an online group with 1 unlisted relay and tunnels at 2 and 3 shows 6; offline, it
    // shows 0.
    auto unlisted = meters_.find(g.Server.ID);
    if (online && unlisted != meters_.end()) active += unlisted->second->active();
    for (auto& t : g.Tunnels) {
      auto it = meters_.find(t.ID);
      if (it == meters_.end()) continue;
      const TunnelMeter& m = *it->second;
      t.Upload = m.upload();
      t.Download = m.download();
      // A meter created since the last Tick has no rate yet, so the tunnel's copied rates stay as
      // they are.
      if (auto rate = rates_.find(t.ID); rate != rates_.end()) {
        t.UploadRate = rate->second.up;
        t.DownloadRate = rate->second.down;
      }
      t.Visits = m.visits();
      t.Active = online ? m.active() : 0;
      t.LocalError = m.localError();
      active += t.Active;
    }
    g.Active = active;
  }
}

void Service::ClearLogs() {
  std::lock_guard lock(mu_);
  stats_.ClearLogs();
}

config::Config Service::Config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

// Null for an unknown id. The pointer refers into groups_, so use it only while mu_ is held and
// the entry exists.
Group* Service::groupLocked(const std::string& id) {
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace lunvar::client
