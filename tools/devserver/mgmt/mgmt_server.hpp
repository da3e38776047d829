// Substitute management service for tests and the demo: HTTPS (or plain HTTP)
// on loopback with its own test CA, answering tunnel discovery, the version
// check and package downloads as configured, and recording every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lunvar::devserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view DiscoveryPath = "/prod-api/system/tunnel/listByToken";
inline constexpr std::string_view CheckVersionPath = "/prod-api/system/upgradeconfig/checkVersion";

// One configured answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  HeaderList headers;                  // further response headers
  std::string location;                // a Location header when not empty (absolute or relative)
  bool contentLength = true;           // false: chunked, no declared length
  std::chrono::milliseconds delay{0};  // wait before the response head is sent
  // Send the head and only this many body bytes, then stay silent until the
  // client goes away or the server stops (a stalled transfer).
  std::optional<std::size_t> stallAfter;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // percent-encoded, as sent
  std::string query;   // percent-encoded, without "?"
  HeaderList headers;  // in the order sent, names as sent
  std::string body;

  // The first header of that name (ignoring letter case), or empty.
  std::string Header(std::string_view name) const;
  // The decoded value of a query key ("+" read as a blank), or none.
  std::optional<std::string> Query(std::string_view key) const;
};

// One tunnel of the discovery answer; keys as the client reads them.
struct TunnelRecord {
  std::string protocol;
  int remotePort = 0;
  std::string subdomain;
  std::string hostname;
  std::string localAddress;
  std::string homeServer;
  std::string remark;
};

// One package of the version-check answer.
struct PackageRecord {
  std::string appId;
  std::string os;
  std::string arch;
  std::string version;
  std::string upgradeType;
  std::string pkgUrl;
  std::string pkgHash;
};

// 200 with the JSON array of `tunnels`.
Reply DiscoveryReply(const std::vector<TunnelRecord>& tunnels);
// 200 with a JSON text of exactly `size` bytes (at least 2) that decodes as an empty array.
Reply PaddedArrayReply(std::size_t size);
// 200 with {"code":code,"msg":msg,"data":{"packages":[...]}}.
Reply VersionReply(int code, std::string msg, const std::vector<PackageRecord>& packages);

struct PackageOptions {
  int status = 200;
  bool contentLength = true;              // false: chunked, no declared length
  int redirects = 0;                      // hops of 302 redirects before the package
  std::optional<std::size_t> stallAfter;  // see Reply::stallAfter
};

struct MgmtServerOptions {
  bool tls = true;  // false: plain HTTP
  // When not empty, the CA certificate (PEM) is written to this file, for SSL_CERT_FILE.
  std::filesystem::path caCertFile;
};

// Serves on 127.0.0.1 on an ephemeral port from its own thread until
// destroyed. As a test tool, the constructor throws std::runtime_error when it
// cannot make its keys or listen. All methods are safe to call from any thread.
class MgmtServer {
 public:
  explicit MgmtServer(MgmtServerOptions options = {});
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  std::uint16_t port() const;
  std::string Host() const;     // "127.0.0.1:<port>", e.g. for LUNVAR_API_HOST
  std::string BaseURL() const;  // "https://127.0.0.1:<port>" (or "http://")
  // The test CA's certificate; empty in plain-HTTP mode. The server
  // certificate it signed covers 127.0.0.1 and localhost.
  std::string CACertPEM() const;

  // Discovery answer for every token, or for one token (which wins).
  // Default: 200 with "[]".
  void SetDiscovery(Reply reply);
  void SetDiscovery(std::string token, Reply reply);
  // Version-check answer. Default: code 200 with no packages.
  void SetVersionAnswer(Reply reply);
  // The answer for `path` (percent-encoded, without query) for any method.
  void SetRoute(std::string path, Reply reply);
  // Serves `bytes` at `path`, behind `options.redirects` 302 hops; returns the
  // full address of the first hop.
  std::string AddPackage(std::string path, std::string bytes, PackageOptions options = {});

  // Called on the server thread for each request before it is answered.
  void OnRequest(std::function<void(const RecordedRequest&)> hook);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of `bytes` as lower-case hexadecimal text.
std::string Sha256Hex(std::string_view bytes);

}  // namespace lunvar::devserver
