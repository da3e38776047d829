// Tunnel discovery: the account's tunnels from the management service, shown
// in the groups that are not online.
#include <cctype>

#include "client/discovery_records.hpp"
#include "client/service.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "http/client.hpp"

namespace lunvar::client {
namespace {

// 4 MiB; a longer body makes the request fail instead of being cut short.
constexpr size_t MaxDiscoveryBody = 4u << 20;

// Query-component escaping: blank as "+", everything but unreserved bytes as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // isalnum is undefined for negative values, which bytes of UTF-8 text have where char is
    // signed.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F, giving "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string HostOf(const std::string& address);

Tunnel discoveredTunnel(const std::string& key, const std::string& serverAddress, size_t index,
                        const DiscoveryRecord& r) {
  const std::string protocol = ToUpper(r.protocol);
  std::string publicAddress = JoinHostPort(HostOf(serverAddress), std::to_string(r.remotePort));
  if (protocol == "HTTP" || protocol == "HTTPS") {
    if (!r.hostname.empty()) {
      publicAddress = ToLower(protocol) + "://" + r.hostname;
    } else if (!r.subdomain.empty()) {
      publicAddress = r.subdomain + "（域名待连接确认）";
    }
  }
  return Tunnel{key + "-api-" + std::to_string(index), key, r.remark, protocol, r.localAddress,
                publicAddress, false};
}

Status Service::Discover() {
  // Lets one discovery run at a time. It is held across the network request, whereas mu_ is taken
  // only afterwards to store the result.
  std::lock_guard serial(discovery_);
  const std::string token = Config().Token;
  if (token.empty()) return Error("请先保存 Token");

  CancelToken cancel = ctx_.Child();
  // With redirects off, a 3xx answer counts as a failure like any other status but 200.
  http::Client client({.timeout = timings_.discovery,
                       .redirects = http::Redirects::Off,
                       .proxy = [proxy = Config().Proxy] { return proxy; }});
  http::Request request;
  request.url = http::ApiBaseURL() + "/prod-api/system/tunnel/listByToken?token=" + QueryEscape(token);
  request.maxBody = MaxDiscoveryBody;
  if (!http::ValidURL(request.url)) return Error("无法创建隧道查询");
  // Stays 0 until a response head arrives, which lets the failure branch tell an unreachable
  // service from a refused or broken answer.
  long status = 0;
  request.onHead = [&](const http::Head& head) -> Status {
    status = head.status;
    if (status != 200) return Error("隧道发现接口返回 HTTP " + std::to_string(status));
    return {};
  };
  auto response = client.Perform(request, cancel);
  if (!response) {
    if (status == 0) return Error("隧道发现失败，请检查网络或管理后台可用性");
    if (status != 200) return Error("隧道发现接口返回 HTTP " + std::to_string(status));
    return Error("隧道列表读取失败或超过大小限制");
  }
  auto records = DecodeDiscoveryRecords(response->body);
  if (!records) return records.error();

  std::lock_guard lock(mu_);
  // The token may have been changed while the request ran; the list would then belong to the
  // former one.
  if (cfg_.Token != token) return Error("Token 已变更，请重新刷新");
  std::map<std::string, std::vector<Tunnel>> found;
  for (size_t n = 0; n < records->size(); ++n) {
    const DiscoveryRecord& r = (*records)[n];
    // Trimmed and lower-cased, since the same key must find the group here and its tunnels in the
    // loop below.
    const std::string key = ToLower(std::string(TrimSpace(r.homeServer)));
    Group* g = groupLocked(key);
    // Records for servers without a group are skipped, yet still count in the index and in the
    // logged total.
    if (g == nullptr) continue;
    found[key].push_back(discoveredTunnel(key, g->Server.Address, n, r));
  }
  for (auto& [id, g] : groups_) {
    // Online groups keep their tunnels. For the others, found[id] yields an empty list when
    // nothing was found, which clears stale entries.
    if (g.Status != "online") g.Tunnels = std::move(found[id]);
  }
  logLocked("info", "system",
            "隧道发现完成，共 " + std::to_string(records->size()) + " 条；公网域名以认证下发为准");
  return {};
}

}  // namespace lunvar::client
