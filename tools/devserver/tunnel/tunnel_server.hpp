// A substitute tunnel server on loopback for tests, demos and benchmarks.
//
// It speaks the client's frame protocol over TLS: accounts are tokens with
// tunnel lists, every tunnel port is a real TCP or UDP listener, each visitor
// is announced on the control connection of the account's current session
// and paired with the work connection that echoes its channel identifier,
// and payload is relayed both ways. Every frame received is recorded. Tests
// steer it with session plans (what to answer to the authentication) and with
// calls that act on a live session or channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "protocol/message.hpp"

namespace lunvar::devserver {

using Clock = std::chrono::steady_clock;

// Where a refusal, withdrawal or kick carries its reason.
enum class ReasonIn { KickReason, Payload, RemoteResult };

// Frames the server sends, built the way the client expects them.
namespace frames {
protocol::Message AuthResult(bool accepted, std::vector<protocol::RemoteConfig> tunnels = {},
                             std::vector<std::string> remoteResult = {});
// A TypeAuthResult with connection false and `reason` in `where`.
protocol::Message Refusal(ReasonIn where, std::string reason);
// A TypeKick with `reason` in `where`.
protocol::Message Kick(ReasonIn where, std::string reason);
// A TypeNewConn announcing a visitor of `tunnel`.
protocol::Message Announcement(const protocol::RemoteConfig& tunnel, std::string channelId,
                               std::string remoteIp, std::string serverId = {});
protocol::Message Heartbeat();
protocol::Message Data(std::string_view payload, std::string remoteIp = {});
protocol::Message OfType(int32_t type);  // empty metadata, no payload
}  // namespace frames

// One step of the server's answer to an authentication frame.
namespace plan {
struct Send {  // send this frame on the control connection
  protocol::Message message;
};
struct Accept {};  // the account's result: connection true, its tunnels and remoteResult texts
struct Drop {};    // close the control connection once everything before is written
}  // namespace plan
using Step = std::variant<plan::Send, plan::Accept, plan::Drop>;
// Steps run in order right after TypeAuth arrives. An empty plan never answers.
// A TypeAuthResult sent by any step puts the session online (connection true)
// or offline (false); only online sessions get announcements for visitors.
using Plan = std::vector<Step>;

namespace plans {
Plan Accept();
Plan Refuse(ReasonIn where, std::string reason);
Plan Silent();
Plan DropAtAuth();
Plan AcceptThenDrop();
}  // namespace plans

struct Account {
  std::string token;
  // RemotePort 0 picks a free port; Tunnels() reports the ports in use.
  // ProxyType "UDP" (any case) makes a UDP listener, anything else a TCP one.
  std::vector<protocol::RemoteConfig> tunnels;
  std::vector<std::string> remoteResult;  // informational texts of the result
};

// What the planner sees of a new session.
struct SessionStart {
  int session = 0;  // 1, 2, 3... in the order of the authentication frames
  protocol::Message auth;
  const Account* account = nullptr;  // the account of the token, or nullptr
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::vector<Account> accounts;
  // PEM texts of the certificate (leaf first) and key presented; empty: the build's pair.
  std::string certPEM;
  std::string keyPEM;
  int threads = DefaultNetworkThreads();  // one per core, at least two, at most a cap
  // Issue TLS session tickets, so that clients can resume on their next
  // connection; off: every handshake is a full one.
  bool sessionTickets = true;
  // Chooses the answer per session; empty: accept known tokens, refuse others.
  std::function<Plan(const SessionStart&)> planner;
  std::string serverId = "dev-1";  // serverId of announcements (the client echoes it)
  Duration workHeartbeat{0};       // periodic heartbeats on work connections; 0: only on request
  // Periodic heartbeats on control connections, which the client ignores but
  // which reset its read deadline there; 0: none.
  Duration controlKeepalive{0};
  // Answers every client heartbeat on a control connection with one of its
  // own, as a real server does, so that an idle session stays up; tests of
  // the client's silence rule turn it off.
  bool answerControlHeartbeats = true;
  Duration handshakeTimeout = std::chrono::seconds(10);
  // A connection that sends no first frame (authentication or registration)
  // within this after its handshake is closed, as a real server does.
  Duration firstFrameTimeout = std::chrono::seconds(10);
  Duration linger = std::chrono::seconds(5);  // wait for the client to close after our TypeClose
  // Keep records, ended sessions and ended channels for inspection; a
  // long-running server turns this off so that memory stays flat.
  bool keepHistory = true;
  bool recordDataFrames = true;   // record TypeData frames at all
  bool recordPayloads = false;    // keep payload bytes in records (sizes are always kept)
  size_t chunkSize = 256 * 1024;  // bytes read from a TCP visitor per frame
  std::function<void(const std::string&)> log;  // what the server does, one line per event
};

enum class ConnKind { Control, Work, Unknown };

// One frame received from the client.
struct Record {
  ConnKind kind = ConnKind::Unknown;
  int session = 0;          // control: its number; work: the session that announced the channel
  uint64_t connection = 0;  // server-wide number of the TLS connection
  std::string channelId;    // work: the channel the connection registered for
  protocol::Message message;
  size_t payloadSize = 0;
  Clock::time_point at;
};

struct SessionInfo {
  int session = 0;
  uint64_t connection = 0;
  std::string token;
  bool clientCert = false;  // the client presented a certificate
  bool online = false;
  bool open = true;
};

struct ChannelInfo {
  std::string id;
  int session = 0;
  enum class Kind { Tcp, Udp, Virtual } kind = Kind::Virtual;  // Virtual: announced by hand
  protocol::RemoteConfig tunnel;
  std::string remoteIp;
  protocol::Meta announcement;  // as sent on the control connection
  bool paired = false;
  bool closed = false;
  uint64_t workConnection = 0;
  uint64_t toClient = 0;    // payload bytes sent to the client
  uint64_t fromClient = 0;  // payload bytes received from the client
  int heartbeatsSent = 0;
  int heartbeatsAnswered = 0;
  Clock::time_point announcedAt;  // when the server announced it
  Clock::time_point pairedAt;     // when its work connection registered
};

struct OpenCounts {
  int control = 0;
  int work = 0;
  int pending = 0;   // in the handshake, stalled, or before their first frame
  int visitors = 0;  // open TCP visitor connections and live UDP visitor channels
  int total() const { return control + work + pending + visitors; }
};

class TunnelServer {
 public:
  // Binds the control listener and every tunnel port, then serves on its own threads.
  static Result<std::unique_ptr<TunnelServer>> Start(Options options);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:port", for config::Server::Address
  // The account's tunnels with the ports actually bound.
  std::vector<protocol::RemoteConfig> Tunnels(const std::string& token) const;
  uint16_t TunnelPort(const std::string& token, size_t index) const;

  // Plan for the sessions that start from now on (replaces Options::planner).
  void SetPlanner(std::function<Plan(const SessionStart&)> planner);
  // While on, new TCP connections are accepted but their TLS handshake never starts.
  void SetStallHandshakes(bool on);

  // On a live session: any frame, the usual ones, or closing it after what is queued.
  Status SendControl(int session, protocol::Message message);
  Status Withdraw(int session, ReasonIn where, std::string reason);
  Status Reauthorize(int session, std::vector<protocol::RemoteConfig> tunnels);
  Status Kick(int session, ReasonIn where, std::string reason);
  Status DropSession(int session);
  // Announces a visitor by hand; a new channel without a visitor (Virtual) is
  // registered for a non-empty channelId that is not live yet.
  Status Announce(int session, protocol::Meta meta);
  std::string NewChannelId();

  // On a paired channel: any frame on its work connection, a heartbeat, a
  // kick, closing the work connection or the visitor.
  Status SendWork(const std::string& channelId, protocol::Message message);
  Status Heartbeat(const std::string& channelId);
  Status KickWork(const std::string& channelId, ReasonIn where, std::string reason);
  Status DropWork(const std::string& channelId);
  Status CloseVisitor(const std::string& channelId);

  std::vector<Record> Records() const;
  // Waits until `pred` holds for the records so far; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
               Duration timeout = std::chrono::seconds(20)) const;
  std::vector<SessionInfo> Sessions() const;
  std::optional<SessionInfo> Session(int session) const;
  bool WaitSession(const std::function<bool(const std::vector<SessionInfo>&)>& pred,
                   Duration timeout = std::chrono::seconds(20)) const;
  std::vector<ChannelInfo> Channels() const;
  std::optional<ChannelInfo> Channel(const std::string& channelId) const;
  // The latest channel whose visitor has this address ("127.0.0.1:port").
  std::optional<ChannelInfo> ChannelOf(const std::string& remoteIp) const;
  bool WaitChannels(const std::function<bool(const std::vector<ChannelInfo>&)>& pred,
                    Duration timeout = std::chrono::seconds(20)) const;
  // Polls `pred`, which may call any accessor above, until it holds; false on timeout.
  bool WaitUntil(const std::function<bool()>& pred,
                 Duration timeout = std::chrono::seconds(20)) const;
  OpenCounts Open() const;
  uint64_t Accepted() const;  // TCP connections accepted on the control port
  uint64_t Handshakes() const;  // TLS handshakes completed
  uint64_t Resumed() const;     // of them, those that resumed a session

  // CPU time used by the server's threads so far.
  std::chrono::nanoseconds CpuTime() const;

  // Stops serving and closes everything; the destructor does it too.
  void Stop();

  struct Impl;

 private:
  explicit TunnelServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Matching helpers for records.
bool IsControl(const Record& r, int32_t type);
bool IsWork(const Record& r, int32_t type);
std::string ToString(ConnKind kind);

}  // namespace lunvar::devserver
