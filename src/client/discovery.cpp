// Tunnel discovery: the account's tunnels from the management service, shown
// in the groups that are not online.
#include <boost/json.hpp>

#include "client/service.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "http/client.hpp"

namespace lunvar::client {
namespace json = boost::json;

namespace {

constexpr size_t MaxDiscoveryBody = 4u << 20;

// Query-component escaping: blank as "+", everything but unreserved bytes as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Record {
  std::string protocol, subdomain, hostname, localAddress, homeServer, remark;
  int64_t remotePort = 0;
};

bool ReadText(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool ReadRecord(const json::value& v, Record& r) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.get_object()) {
    bool ok = true;
    if (EqualFold(key, "protocol")) ok = ReadText(val, r.protocol);
    else if (EqualFold(key, "subdomain")) ok = ReadText(val, r.subdomain);
    else if (EqualFold(key, "hostname")) ok = ReadText(val, r.hostname);
    else if (EqualFold(key, "localAddress")) ok = ReadText(val, r.localAddress);
    else if (EqualFold(key, "homeServer")) ok = ReadText(val, r.homeServer);
    else if (EqualFold(key, "remark")) ok = ReadText(val, r.remark);
    else if (EqualFold(key, "remotePort")) {
      if (val.is_int64()) r.remotePort = val.get_int64();
      else if (val.is_uint64() && val.get_uint64() <= uint64_t(INT64_MAX)) r.remotePort = int64_t(val.get_uint64());
      else ok = val.is_null();
    }
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<Record>> DecodeRecords(std::string_view body) {
  const Error bad("隧道列表格式异常，请检查 Token 是否有效");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return bad;
  std::vector<Record> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return bad;
  for (const auto& item : v.get_array()) {
    Record r;
    if (!ReadRecord(item, r)) return bad;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string HostOf(const std::string& address);

Tunnel discoveredTunnel(const std::string& key, const std::string& serverAddress, size_t index,
                        const Record& r) {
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
  std::lock_guard serial(discovery_);
  const std::string token = Config().Token;
  if (token.empty()) return Error("请先保存 Token");

  CancelToken cancel = ctx_.Child();
  http::Client client({.timeout = timings_.discovery, .redirects = http::Redirects::Off});
  http::Request request;
  request.url = http::ApiBaseURL() + "/prod-api/system/tunnel/listByToken?token=" + QueryEscape(token);
  request.maxBody = MaxDiscoveryBody;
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
  auto records = DecodeRecords(response->body);
  if (!records) return records.error();

  std::lock_guard lock(mu_);
  if (cfg_.Token != token) return Error("Token 已变更，请重新刷新");
  std::map<std::string, std::vector<Tunnel>> found;
  for (size_t n = 0; n < records->size(); ++n) {
    const Record& r = (*records)[n];
    const std::string key = ToLower(std::string(TrimSpace(r.homeServer)));
    Group* g = groupLocked(key);
    if (g == nullptr) continue;
    found[key].push_back(discoveredTunnel(key, g->Server.Address, n, r));
  }
  for (auto& [id, g] : groups_) {
    if (g.Status != "online") g.Tunnels = std::move(found[id]);
  }
  logLocked("info", "system",
            "隧道发现完成，共 " + std::to_string(records->size()) + " 条；公网域名以认证下发为准");
  return {};
}

}  // namespace lunvar::client
