#include "client/service.hpp"


namespace lunvar::client {

std::unique_ptr<Service> Service::New(std::filesystem::path path, config::Config cfg,
                                      Options options) {
  return std::unique_ptr<Service>(new Service(std::move(path), std::move(cfg), options));
}

Service::Service(std::filesystem::path path, config::Config cfg, Options options)
    : timings_(options.timings),
      work_(io_.get_executor()),
      cfg_(std::move(cfg)),
      path_(std::move(path)) {
  for (const auto& server : cfg_.Servers) groups_[server.ID] = Group{server};
  for (int i = 0; i < std::max(1, options.networkThreads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Service::~Service() {
  Close();
  running_.Wait();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, current] : runners_) current.runner->Wait();
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  runners_.clear();  // before the network goes
}

void Service::Log(const std::string& level, const std::string& group, const std::string& message) {
  std::lock_guard lock(mu_);
  logLocked(level, group, message);
}

std::string Service::redactLocked(std::string text) const { return Redact(std::move(text), cfg_.Token); }

Status Service::saveLocked(const config::Config& cfg) {
  std::string notice;
  Status s = config::Save(path_, cfg, &notice);
  if (!notice.empty()) logLocked("warn", "system", notice);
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
  stats_.Tick();
}

client::Snapshot Service::Snapshot() {
  std::lock_guard lock(mu_);
  client::Snapshot s;
  for (const auto& server : cfg_.Servers) {
    if (auto it = groups_.find(server.ID); it != groups_.end()) s.Groups.push_back(it->second);
  }
  stats_.Fill(s);
  return s;
}

void Service::ClearLogs() {
  std::lock_guard lock(mu_);
  stats_.ClearLogs();
}

config::Config Service::Config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

Group* Service::groupLocked(const std::string& id) {
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace lunvar::client
