// Diagnostics: a fixed sequence of probes for one server group, each bounded
// by its own time limit, reported as Check results in order.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <set>

#include "client/dial.hpp"
#include "client/service.hpp"
#include "common/hostport.hpp"

namespace lunvar::client {

namespace {

using ProbeResult = Result<std::string>;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// `host` and `token` are references used across suspensions, so the caller must keep them alive
// until the coroutine ends. Diagnose does so by blocking on the result.
asio::awaitable<ProbeResult> Resolve(const std::string& host, Duration limit, const CancelToken& token) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // On a time limit or cancellation the guard cancels the lookup, which resumes the wait below
  // with an error. Declared after `resolver`, it is destroyed first and its abort cannot touch a
  // dead resolver.
  AbortGuard guard(ex, limit, token, [&] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(host, "", use_tuple);
  // The guard is asked before `ec`: an aborted lookup also sets `ec` and would otherwise read as
  // an ordinary failure.
  if (guard.TimedOut()) co_return Error("lookup " + host + ": i/o timeout");
  if (guard.Cancelled()) co_return Canceled();
  if (ec) co_return Error("lookup " + host + ": " + ec.message());
  std::vector<std::string> seen;
  for (const auto& entry : results) {
    std::string a = entry.endpoint().address().to_string();
    // Repeated addresses are shown once, in the order the resolver gave them.
    if (std::find(seen.begin(), seen.end(), a) == seen.end()) seen.push_back(std::move(a));
  }
  std::string joined;
  for (const auto& a : seen) joined += (joined.empty() ? "" : ", ") + a;
  co_return joined;
}

// A TCP connection to `address` through `dialer`, closed at once. The pass
// text is `passText`, or "连接成功：" and the remote end (the proxy, named
// as such, when one was used).
asio::awaitable<ProbeResult> ConnectTCP(const std::string& address, Duration limit,
                                        const CancelToken& token, const std::string& passText,
                                        const Dialer& dialer) {
  auto split = SplitHostPort(address);
  if (!split) co_return split.error();
  Strand strand(co_await asio::this_coro::executor);
  auto socket = co_await dialer.Dial(strand, split->host, split->port, limit, token);
  if (!socket) co_return socket.error();
  boost::system::error_code ec;
  // Read before close, because a closed socket has no remote endpoint. An error here does not fail
  // the probe, since the connection was already made.
  auto remote = socket->remote_endpoint(ec);
  socket->close(ec);
  if (!passText.empty()) co_return passText;
  const std::string via = dialer.Via(split->host);
  if (!via.empty()) co_return "连接成功：经代理 " + via;
  co_return "连接成功：" + EndpointText(remote);
}

// A plain TCP connection to the proxy `via` ("scheme://host:port").
asio::awaitable<ProbeResult> ProxyReachable(const std::string& via, Duration limit,
                                            const CancelToken& token) {
  const std::string address = via.substr(via.find("://") + 3);
  const std::string passed = "代理 " + via + " 可达";
  // Dialled directly, since a dial through the proxy could not tell whether the proxy itself is
  // reachable.
  auto r = co_await ConnectTCP(address, limit, token, passed, DirectDialer());
  // A cancellation is passed on unwrapped, so that it does not read as an unreachable proxy.
  if (!r && !r.error().Has(ErrorKind::Canceled)) {
    co_return Error::Wrap("代理 " + address + " 不可达: ", r.error());
  }
  co_return r;
}

asio::awaitable<ProbeResult> Handshake(const std::string& address, const Timings& timings,
                                       const CancelToken& token, const Dialer& dialer) {
  auto tls = security::TLSConfig();
  if (!tls) co_return tls.error();
  Strand strand(co_await asio::this_coro::executor);
  // The one probe limit covers both TCP and TLS. The wire is closed right after the handshake, so
  // this probe does not log in.
  auto wire = co_await DialServer(strand, address, *tls, timings, timings.probe, token, nullptr, dialer);
  if (!wire) co_return wire.error();
  (*wire)->Close();
  co_return std::string("TLS 握手通过，服务端公钥匹配");
}

}  // namespace

std::string HostOf(const std::string& address);

// Blocks the calling thread until the last probe ends. It must not be called from the network
// threads, where it could wait for work that needs its own thread.
std::vector<Check> Service::Diagnose(const std::string& id) {
  const config::Config cfg = Config();
  // Stays empty for an unknown id. The first probe then fails, but the sequence goes on, since no
  // probe's result stops the next.
  std::string address;
  for (const auto& s : cfg.Servers) {
    if (s.ID == id) address = s.Address;
  }
  std::vector<Check> checks;
  const Duration limit = timings_.probe;
  auto probe = [&](std::string name, auto run) {
    const auto start = std::chrono::steady_clock::now();
    // A child of ctx_ for each probe, so that Close can end a running one and cancelling one
    // probe's token leaves the others alone.
    CancelToken token = ctx_.Child();
    ProbeResult r = run(token);
    token.Cancel();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    checks.push_back(r ? Check{std::move(name), "pass", *r, ms.count()}
                       : Check{std::move(name), "fail", r.error().text(), ms.count()});
  };
  // Network probes run on the service's threads; this thread waits for each.
  auto onNetwork = [&](auto makeTask) {
    return [this, makeTask](const CancelToken& token) -> ProbeResult {
      // A new strand for each probe. AbortGuard runs its abort on the same strand, so the abort
      // and the probe never touch a socket or resolver at once.
      auto strand = asio::make_strand(network_.Next());
      return asio::co_spawn(strand, makeTask(token), asio::use_future).get();  // token outlives it
    };
  };

  probe("客户端配置", [&](const CancelToken&) -> ProbeResult {
    if (address.empty()) return Error("未选择服务器");
    if (cfg.Token.empty()) return Error("尚未填写 Token");
    return "Token 已填写；目标 " + address;
  });
  // `noText` is a named string because ConnectTCP keeps a reference to it while suspended; a
  // temporary would be gone once the lambda returned.
  const std::string host = HostOf(address), noText;
  std::shared_ptr<const Dialer> dialer;
  {
    // mu_ is held only to choose the dialer. Waiting for the network under it would block the
    // runners' hooks, which need the same lock.
    std::lock_guard lock(mu_);
    dialer = dialerLocked();
  }
  // With a proxy for this server: can it be reached at all.
  if (const std::string via = dialer->Via(host); !via.empty()) {
    probe("代理", onNetwork([&](const CancelToken& t) { return ProxyReachable(via, limit, t); }));
  }
  probe("DNS 解析", onNetwork([&](const CancelToken& t) { return Resolve(host, limit, t); }));
  probe("服务器 TCP", onNetwork([&](const CancelToken& t) {
          return ConnectTCP(address, limit, t, noText, *dialer);
        }));
  probe("TLS 与证书公钥", onNetwork([&](const CancelToken& t) {
          return Handshake(address, timings_, t, *dialer);
        }));

  // Taken after the network probes, so the session and tunnel checks use the state at this point
  // and not at the start.
  const client::Snapshot snap = Snapshot();
  auto group = std::find_if(snap.Groups.begin(), snap.Groups.end(),
                            [&](const Group& g) { return g.Server.ID == id; });
  // Without a group there are no session or tunnels to report, so the list ends with the network
  // checks.
  if (group == snap.Groups.end()) return checks;

  // An error text counts as a failure only when the group is not online; with neither, the check
  // is skipped.
  if (group->Status == "online") {
    checks.push_back({"当前登录会话", "pass",
                      "当前会话在线，" + std::to_string(group->Tunnels.size()) + " 条隧道", 0});
  } else if (!group->Error.empty()) {
    checks.push_back({"当前登录会话", "fail", group->Error, 0});
  } else {
    checks.push_back({"当前登录会话", "skip", "尚未登录；诊断不会额外发起认证", 0});
  }
  std::set<std::string> locals;  // ascending byte order
  for (const auto& t : group->Tunnels) {
    if (t.Protocol == "UDP") {
      checks.push_back({"本地 UDP 服务", "skip", t.Local + "：UDP 不通过 TCP 探测判断", 0});
    } else {
      // Being a set, it has several tunnels to one local address probed once.
      locals.insert(t.Local);
    }
  }
  const std::string passed = "TCP 连接通过";
  int probed = 0;
  for (const auto& local : locals) {
    // The count is compared before it is raised: ten addresses pass with 0 to 9, and the eleventh
    // stops the loop. The probes run one after another, so this also bounds the total wait.
    if (probed++ == 10) break;
    probe("本地服务 " + local,
          onNetwork([&](const CancelToken& t) {
            // Local services are dialled directly; the proxy setting applies to the tunnel server.
            return ConnectTCP(local, limit, t, passed, DirectDialer());
          }));
  }
  return checks;
}

}  // namespace lunvar::client
