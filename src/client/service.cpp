#include "client/service.hpp"

#include "common/clock.hpp"

namespace lunvar::client {

std::unique_ptr<Service> Service::New(std::filesystem::path path, config::Config cfg,
                                      Options options) {
  return std::unique_ptr<Service>(new Service(std::move(path), std::move(cfg), options));
}

Service::Service(std::filesystem::path path, config::Config cfg, Options options)
    : cfg_(std::move(cfg)),
      path_(std::move(path)),
      timings_(options.timings),
      work_(io_.get_executor()) {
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
}

void Service::Log(const std::string& level, const std::string& group, const std::string& message) {
  std::lock_guard lock(mu_);
  logLocked(level, group, message);
}

std::string Service::redactLocked(std::string text) const {
  const std::string& token = cfg_.Token;
  if (!token.empty()) {
    static constexpr std::string_view mark = "[TOKEN]";
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + mark.size())) {
      text.replace(at, token.size(), mark);
    }
  }
  if (text.size() > MaxMessageBytes) text.resize(MaxMessageBytes);
  return text;
}

void Service::logLocked(const std::string& level, const std::string& group,
                        const std::string& message) {
  logs_.push_back(client::Log{++seq_, RFC3339Now(), level, group, redactLocked(message)});
  while (logs_.size() > MaxLogs) logs_.pop_front();
}

void Service::recordVisitLocked(const std::string& address, const std::string& target,
                                const std::string& group, bool blocked) {
  ++visitCount_;
  const std::string ip = normalizeIP(address);
  if (!address.empty()) ips_.insert(ip);
  visits_.push_back(Visit{RFC3339Now(), ip, target, group, blocked});
  while (visits_.size() > MaxVisits) visits_.pop_front();
}

void Service::Tick() {
  std::lock_guard lock(mu_);
  uploadRate_ = upload_ - lastUp_;
  downloadRate_ = download_ - lastDown_;
  lastUp_ = upload_;
  lastDown_ = download_;
  history_.push_back(Point{ClockNow(), uploadRate_, downloadRate_});
  while (history_.size() > MaxPoints) history_.pop_front();
}

client::Snapshot Service::Snapshot() {
  std::lock_guard lock(mu_);
  client::Snapshot s;
  for (const auto& server : cfg_.Servers) {
    if (auto it = groups_.find(server.ID); it != groups_.end()) s.Groups.push_back(it->second);
  }
  s.Logs.assign(logs_.begin(), logs_.end());
  s.Visits.assign(visits_.begin(), visits_.end());
  s.History.assign(history_.begin(), history_.end());
  s.Upload = upload_;
  s.Download = download_;
  s.UploadRate = uploadRate_;
  s.DownloadRate = downloadRate_;
  s.VisitCount = visitCount_;
  s.UniqueIPs = static_cast<int64_t>(ips_.size());
  return s;
}

void Service::ClearLogs() {
  std::lock_guard lock(mu_);
  logs_.clear();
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
