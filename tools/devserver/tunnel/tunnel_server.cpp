/*
 * Runs a tunnel server inside the process: clients connect over TLS, and a connection's first
 * frame makes it a control session or the work connection of one channel. A visitor on a tunnel
 * port creates a channel, which is announced on the account's newest online session; the client
 * answers with a work connection naming that channel id, and a relay carries the traffic.
 * Sessions, channels and links sit in tables under one mutex, whereas a link's queue and a paired
 * visitor belong to the link's strand, so other threads post their work there. Start binds the
 * ports before any thread runs; Stop joins the threads before closing sockets.
 */
#include "tunnel_server.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/build_settings.hpp"
#include "common/hostport.hpp"
#include "link.hpp"
#include "protocol/stream.hpp"

namespace lunvar::devserver {

#ifdef _WIN32
constexpr bool kSocketsStayOnTheirContext = true;
#else
constexpr bool kSocketsStayOnTheirContext = false;
#endif

namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using protocol::Message;
using protocol::Meta;
using protocol::RemoteConfig;

// Lays the frame out as header, encoded metadata, payload, in one allocation of exactly that size.
// An encoder error is returned instead of a buffer, and Link::Send(const Message&) then queues
// nothing.
Result<Bytes> EncodeFrame(const Message& message) {
  const std::string meta = protocol::EncodeMeta(message.Meta);
  const size_t payload = message.Data.size();
  Bytes b = Bytes::Allocate(protocol::HeaderSize + meta.size() + payload);
  if (Status s = protocol::EncodeHeader(message.Type, meta.size(), payload, b.data.get()); !s) {
    return s.error();
  }
  std::memcpy(b.data.get() + protocol::HeaderSize, meta.data(), meta.size());
  if (payload > 0) {
    std::memcpy(b.data.get() + protocol::HeaderSize + meta.size(), message.Data.data(), payload);
  }
  // Allocate sets only the capacity. The size must be set here, because the link counts queued
  // bytes by it.
  b.size = protocol::HeaderSize + meta.size() + payload;
  return b;
}

// ---- frames and plans ------------------------------------------------------

namespace {

// A reason can travel in three places of a frame, and the caller picks which one to exercise.
// KickReason and the payload are replaced, whereas RemoteResult is appended to, so texts already
// in that list stay.
void PutReason(Message& m, ReasonIn where, std::string reason) {
  switch (where) {
    case ReasonIn::KickReason:
      m.Meta.KickReason = std::move(reason);
      break;
    case ReasonIn::Payload:
      m.Data = protocol::Payload::Copy(reason);
      break;
    case ReasonIn::RemoteResult:
      m.Meta.RemoteResult.push_back(std::move(reason));
      break;
  }
}

// Compares without regard to case: setting bit 0x20 turns 'U' (0x55) into 'u' (0x75) and leaves
// 'u' as it is. BindTunnels opens a TCP port for every type that fails this test.
bool IsUdp(std::string_view proxyType) {
  return proxyType.size() == 3 && (proxyType[0] | 0x20) == 'u' && (proxyType[1] | 0x20) == 'd' &&
         (proxyType[2] | 0x20) == 'p';
}

// Gives address and port in one string, which serves as the channel's remoteIp. ChannelOf
// therefore has to be asked for the visitor's port as well as its address.
std::string Endpoint(const asio::ip::address& a, uint16_t port) {
  return JoinHostPort(a.to_string(), std::to_string(port));
}

}  // namespace

namespace frames {
Message AuthResult(bool accepted, std::vector<RemoteConfig> tunnels,
                   std::vector<std::string> remoteResult) {
  Message m;
  m.Type = protocol::TypeAuthResult;
  m.Meta.Connection = accepted;
  m.Meta.RemoteConfigList = std::move(tunnels);
  m.Meta.RemoteResult = std::move(remoteResult);
  return m;
}
Message Refusal(ReasonIn where, std::string reason) {
  Message m = AuthResult(false);
  PutReason(m, where, std::move(reason));
  return m;
}
Message Kick(ReasonIn where, std::string reason) {
  Message m;
  m.Type = protocol::TypeKick;
  PutReason(m, where, std::move(reason));
  return m;
}
// The tunnel list holds exactly the one tunnel that was hit. The caller keeps this frame's
// metadata in the channel, and VisitorToClient sends it again in the closing frame.
Message Announcement(const RemoteConfig& tunnel, std::string channelId, std::string remoteIp,
                     std::string serverId) {
  Message m;
  m.Type = protocol::TypeNewConn;
  m.Meta.ChannelID = std::move(channelId);
  m.Meta.ServerID = std::move(serverId);
  m.Meta.RemoteConfigList = {tunnel};
  m.Meta.RemoteIP = std::move(remoteIp);
  return m;
}
Message Heartbeat() {
  return OfType(protocol::TypeHeartbeat);
}
Message Data(std::string_view payload, std::string remoteIp) {
  Message m;
  m.Type = protocol::TypeData;
  m.Meta.RemoteIP = std::move(remoteIp);
  m.Data = protocol::Payload::Copy(payload);
  return m;
}
Message OfType(int32_t type) {
  Message m;
  m.Type = type;
  return m;
}
}  // namespace frames

namespace plans {
Plan Accept() {
  return {plan::Accept{}};
}
Plan Refuse(ReasonIn where, std::string reason) {
  return {plan::Send{frames::Refusal(where, std::move(reason))}};
}
// An empty plan runs no step: the client gets no answer, yet the session stays registered and its
// frames are still read.
Plan Silent() {
  return {};
}
Plan DropAtAuth() {
  return {plan::Drop{}};
}
// The accepting frame still reaches the socket, because a Drop step closes the link only after its
// queue is written. Steps that send after a Drop queue nothing, since a closing link ignores Send.
Plan AcceptThenDrop() {
  return {plan::Accept{}, plan::Drop{}};
}
}  // namespace plans

bool IsControl(const Record& r, int32_t type) {
  return r.kind == ConnKind::Control && r.message.Type == type;
}
bool IsWork(const Record& r, int32_t type) {
  return r.kind == ConnKind::Work && r.message.Type == type;
}
std::string ToString(ConnKind kind) {
  switch (kind) {
    case ConnKind::Control:
      return "control";
    case ConnKind::Work:
      return "work";
    default:
      return "unknown";
  }
}

// ---- server state ----------------------------------------------------------

namespace {

struct ChannelState;

// One bound tunnel port. Depending on `udp`, either the acceptor or the socket is set and the
// other stays null. Both are closed only in StopAll, after the threads have ended.
struct PortState {
  RemoteConfig config;  // with the port actually bound
  size_t account = 0;
  bool udp = false;
  std::unique_ptr<tcp::acceptor> tcpAcceptor;
  std::unique_ptr<udp::socket> udpSocket;
  // Finds the channel of a UDP sender by its address and port, since datagrams carry no
  // connection. An entry is removed when its channel closes, so the next datagram from that sender
  // opens a new channel.
  std::map<udp::endpoint, std::shared_ptr<ChannelState>> peers;  // under mu
};

// One control connection from its first frame on. The flags change under mu: `open` holds while
// its frames are being read, and `online` follows the last authentication result sent. Visitors
// are announced only to a session with both set.
struct SessionState {
  int number = 0;
  std::shared_ptr<Link> link;
  std::string token;
  // Index into Impl::accounts, or -1 when the token matched no account; -1 never equals a port's
  // account index, so such a session gets no visitors.
  int account = -1;
  bool clientCert = false;
  bool online = false;
  bool open = true;
};

// One visitor, or one announcement made by hand, and the work connection that serves it. Before
// pairing, everything here is handled under mu; after pairing, the sockets belong to the work
// link's strand, while `info` stays under mu.
struct ChannelState {
  ChannelInfo info;  // under mu, except the counters below
  std::shared_ptr<PortState> port;
  Meta announcement;
  // TCP: owned under mu until paired, then only on the work link's strand.
  std::unique_ptr<tcp::socket> visitor;
  // Atomic because the strand clears it without mu while Open() reads it under mu. Its exchange in
  // CloseVisitor also makes sure that the socket is shut down once.
  std::atomic<bool> visitorOpen{false};
  udp::endpoint peer;
  std::deque<Bytes> pending;  // UDP frames waiting for the work connection; under mu
  // Null until WorkConnection assigns it under mu. Whether it is set decides how a channel may be
  // ended: directly under mu, or by a post to the link's strand.
  std::shared_ptr<Link> work;
  std::atomic<uint64_t> toClient{0};
  std::atomic<uint64_t> fromClient{0};
  std::atomic<int> heartbeatsSent{0};
  std::atomic<int> heartbeatsAnswered{0};

  // Call under mu, which protects `info`. The counters are loaded one after another while relays
  // may be running, so they need not belong to the same instant.
  ChannelInfo Snapshot() const {
    ChannelInfo c = info;
    c.announcement = announcement;
    c.toClient = toClient;
    c.fromClient = fromClient;
    c.heartbeatsSent = heartbeatsSent;
    c.heartbeatsAnswered = heartbeatsAnswered;
    return c;
  }
};

// Bounds on buffering: 1024 frames wait per UDP channel before pairing, 8 MiB (8 << 20) may be
// queued on a paired UDP link before datagrams are dropped, and reading from a TCP visitor pauses
// above 1 MiB. TCP waits where UDP drops, because a stream must not lose bytes.
constexpr size_t kUdpPendingLimit = 1024;
constexpr size_t kUdpQueueLimit = 8 << 20;
constexpr size_t kVisitorHighWater = 1 << 20;

}  // namespace

// All state behind the public class. Methods ending in Locked expect the caller to hold mu;
// several others take it themselves and must not be called with it held, since std::mutex is not
// recursive. Coroutines use a plain `this`, which stays valid because the server joins its threads
// before this object can go away.
struct TunnelServer::Impl : std::enable_shared_from_this<TunnelServer::Impl> {
  explicit Impl(Options o)
      : options(std::move(o)),
        contexts(MakeContexts(options.threads)),
        io(*contexts[0]),
        controlAcceptor(io) {}

  // One io_context per thread: a connection and the visitor paired with it
  // live on one context, so their completions never wake another thread.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads) {
    // At least one context is made even for a thread count of zero or less, because the
    // constructor binds `io` to contexts[0].
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < std::max(1, threads); ++i)
      v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  // The order of these members matters: contexts is built from options.threads, and io refers to
  // the first context, so each must be initialised after the one it needs.
  Options options;
  ssl::context tls{ssl::context::tls_server};
  // Declared before every socket so that they outlive them all.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& io;  // acceptors and tunnel ports
  // Keep run() from returning while a context has nothing to do; a context beyond the first has no
  // work until a link is assigned to it. StopAll drops them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t nextContext = 0;
  tcp::acceptor controlAcceptor;
  uint16_t controlPort = 0;
  std::vector<std::thread> threads;
  // Set once by StopAll. The accept and receive loops check it to tell shutdown from an error they
  // can ignore.
  std::atomic<bool> stopped{false};

  // Guards the tables below and the `info` of channels. It is held briefly and never across a
  // co_await.
  mutable std::mutex mu;
  mutable std::condition_variable stateCv;  // sessions and channels changed
  std::vector<Account> accounts;            // tunnels with their bound ports
  std::vector<std::vector<std::shared_ptr<PortState>>> ports;
  std::map<int, std::shared_ptr<SessionState>> sessions;
  // An id that is announced again after its channel closed points to the new channel here, while
  // allChannels keeps both in the order they were made.
  std::map<std::string, std::shared_ptr<ChannelState>> channels;  // latest channel per id
  std::vector<std::shared_ptr<ChannelState>> allChannels;
  // Weak, so that this table does not keep a link alive; the coroutines, sessions and channels own
  // it. Unregister removes the entry when the connection ends, and StopAll uses the table to close
  // what is left.
  std::map<uint64_t, std::weak_ptr<Link>> links;
  uint64_t nextLink = 0;
  int nextSession = 0;
  uint64_t nextChannel = 0;
  std::function<Plan(const SessionStart&)> planner;
  std::atomic<bool> stall{false};
  std::atomic<int> stalled{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> resumed{0};

  // Separate from mu, so that recording a frame or searching the history does not hold up pairing
  // and visitors. RecordFrame is called with mu released.
  mutable std::mutex recMu;
  mutable std::condition_variable recCv;
  std::vector<Record> records;

  // ---- set-up ----

  Status Init();
  Status BindTunnels();

  // The callback runs on the server's threads, possibly several at once, and in places with mu
  // held. It must do its own locking and must not call server methods that take mu.
  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void Changed() { stateCv.notify_all(); }

  // Evaluates `pred` under mu on every change, and every few milliseconds for
  // the counters that change without a notification.
  bool WaitState(Duration timeout, const std::function<bool()>& pred) const {
    // The predicate is tried before the deadline is looked at, so even a zero timeout gives it one
    // chance. It runs under mu and must not call methods that lock it.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu);
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      stateCv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  void RecordFrame(ConnKind kind, int session, uint64_t conn, const std::string& channel,
                   const Message& m) {
    // Data frames can be left out altogether or kept without their bytes. The record's size is
    // taken before the payload is cleared: a 1000-byte frame recorded without payloads still
    // reports 1000.
    const bool data = m.Type == protocol::TypeData || m.Type == protocol::TypeDataAlt;
    if (!options.keepHistory || (data && !options.recordDataFrames)) return;
    Record r{kind, session, conn, channel, m, m.Data.size(), Clock::now()};
    if (data && !options.recordPayloads) r.message.Data = {};
    {
      std::lock_guard lock(recMu);
      records.push_back(std::move(r));
    }
    recCv.notify_all();
  }

  // The counter is raised before use and padded to six digits, so the first id is ch-000001.
  // Larger numbers simply get longer: the millionth id is ch-1000000, and the buffer holds even
  // the largest 64-bit value.
  std::string NewChannelIdLocked() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "ch-%06llu", static_cast<unsigned long long>(++nextChannel));
    return buf;
  }

  // The account's latest online session; under mu.
  std::shared_ptr<SessionState> CurrentSessionLocked(size_t account) {
    // Session numbers only grow and the map is ordered by them, so walking backwards finds the
    // newest match first. When a client has reconnected, its new session wins even if the old one
    // has not ended yet.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      const auto& s = it->second;
      if (s->open && s->online && s->account == static_cast<int>(account)) return s;
    }
    return nullptr;
  }

  // Enters the channel in both tables and wakes waiters at once, before the caller has filled in
  // port, visitor or announcement. Nobody sees the half-filled channel, because the caller holds
  // mu until it is done.
  std::shared_ptr<ChannelState> NewChannelLocked(ChannelInfo::Kind kind, int session,
                                                 const RemoteConfig& tunnel, std::string id,
                                                 std::string remoteIp) {
    auto ch = std::make_shared<ChannelState>();
    ch->info.id = std::move(id);
    ch->info.session = session;
    ch->info.kind = kind;
    ch->info.tunnel = tunnel;
    ch->info.remoteIp = std::move(remoteIp);
    ch->info.announcedAt = Clock::now();
    channels[ch->info.id] = ch;
    allChannels.push_back(ch);
    Changed();
    return ch;
  }

  // ---- connections ----

  awaitable<void> AcceptControl();
  awaitable<void> Stall(std::shared_ptr<Link> link);
  awaitable<void> ServeLink(std::shared_ptr<Link> link);
  awaitable<void> ControlSession(std::shared_ptr<Link> link, Message auth);
  awaitable<void> WorkConnection(std::shared_ptr<Link> link, Message registration);
  awaitable<void> RecordOnly(std::shared_ptr<Link> link, int session, std::string channel);
  awaitable<void> TcpRelay(std::shared_ptr<ChannelState> ch);
  awaitable<void> VisitorToClient(std::shared_ptr<ChannelState> ch);
  awaitable<void> UdpRelay(std::shared_ptr<ChannelState> ch);
  awaitable<void> VirtualRelay(std::shared_ptr<ChannelState> ch);
  awaitable<void> WorkHeartbeats(std::shared_ptr<ChannelState> ch);
  awaitable<void> ControlKeepalive(std::shared_ptr<Link> link);
  awaitable<void> AcceptVisitors(std::shared_ptr<PortState> port);
  awaitable<void> ReadDatagrams(std::shared_ptr<PortState> port);

  void Unregister(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mu);
    links.erase(link->id);
    Changed();
  }

  // Sends on a session's control connection; on its strand.
  void SendOnControl(const std::shared_ptr<SessionState>& s, const Message& m) {
    {
      std::lock_guard lock(mu);
      if (m.Type == protocol::TypeAuthResult) {
        s->online = m.Meta.Connection && s->open;
        Changed();
      }
      if (m.Type == protocol::TypeNewConn && !m.Meta.ChannelID.empty()) {
        auto it = channels.find(m.Meta.ChannelID);
        // An announcement with an unused id needs a channel, or the work connection answering it
        // would find nothing to pair with. If a live channel already has the id, the frame is sent
        // again without creating a second one.
        if (it == channels.end() || it->second->info.closed) {
          RemoteConfig tunnel =
              m.Meta.RemoteConfigList.empty() ? RemoteConfig{} : m.Meta.RemoteConfigList.front();
          auto ch = NewChannelLocked(ChannelInfo::Kind::Virtual, s->number, tunnel,
                                     m.Meta.ChannelID, m.Meta.RemoteIP);
          ch->announcement = m.Meta;
        }
      }
    }
    s->link->Send(m);
  }

  std::shared_ptr<SessionState> FindSession(int number) const {
    std::lock_guard lock(mu);
    auto it = sessions.find(number);
    if (it == sessions.end() || !it->second->open) return nullptr;
    return it->second;
  }

  // Success means that the session was open and `fn` was posted, not that anything was sent. If
  // the link closes before `fn` runs, its Send does nothing.
  Status OnSession(int number, std::function<void(const std::shared_ptr<SessionState>&)> fn) {
    auto s = FindSession(number);
    if (!s) return Error("no open session " + std::to_string(number));
    asio::post(s->link->strand, [s, fn = std::move(fn)] { fn(s); });
    return {};
  }

  // Requires a paired channel, as there is no strand to post to before that. As with OnSession,
  // success only says that the call was posted.
  Status OnWork(const std::string& id,
                std::function<void(const std::shared_ptr<ChannelState>&)> fn) {
    std::shared_ptr<ChannelState> ch;
    {
      std::lock_guard lock(mu);
      auto it = channels.find(id);
      if (it == channels.end() || !it->second->work) return Error("channel not paired: " + id);
      ch = it->second;
    }
    asio::post(ch->work->strand, [ch, fn = std::move(fn)] { fn(ch); });
    return {};
  }

  // Ends a channel: closes its visitor and, when paired, its work connection.
  void EndChannel(const std::string& id, const std::string& why) {
    std::shared_ptr<ChannelState> ch;
    {
      std::lock_guard lock(mu);
      auto it = channels.find(id);
      if (it == channels.end() || it->second->info.closed) return;
      ch = it->second;
      // An unpaired channel is closed here under mu. For a paired one the work is posted: closing
      // the link makes the relay's read fail, and WorkConnection then marks the channel closed
      // through FinishChannel.
      if (!ch->work) {
        CloseUnpairedLocked(*ch);
        Log(id + ": closed (" + why + ")");
        return;
      }
    }
    asio::post(ch->work->strand, [this, ch, why] {
      CloseVisitor(*ch);
      ch->work->Close();
      Log(ch->info.id + ": closed (" + why + ")");
    });
  }

  // Under mu, for a channel without a work connection.
  void CloseUnpairedLocked(ChannelState& ch) {
    ch.info.closed = true;
    if (ch.visitor) {
      boost::system::error_code ec;
      ch.visitor->close(ec);
      ch.visitorOpen = false;
    }
    if (ch.port && ch.port->udp) {
      auto it = ch.port->peers.find(ch.peer);
      // The entry goes only if it still belongs to this channel, so that a newer channel of the
      // same sender would keep its own.
      if (it != ch.port->peers.end() && it->second.get() == &ch) ch.port->peers.erase(it);
    }
    ch.pending.clear();
    // May erase the channel from both tables, so the caller needs its own shared_ptr to `ch` and
    // must not be iterating over those tables.
    ForgetLocked(ch);
    Changed();
  }

  // Without history, an ended channel is dropped from every table.
  void ForgetLocked(ChannelState& ch) {
    if (options.keepHistory) return;
    auto it = channels.find(ch.info.id);
    if (it != channels.end() && it->second.get() == &ch) channels.erase(it);
    std::erase_if(allChannels, [&](const auto& c) { return c.get() == &ch; });
  }

  // On the work strand of a paired channel.
  static void CloseVisitor(ChannelState& ch) {
    if (ch.visitor && ch.visitorOpen.exchange(false)) {
      boost::system::error_code ec;
      ch.visitor->shutdown(tcp::socket::shutdown_both, ec);
      ch.visitor->close(ec);
    }
  }

  // The counterpart of CloseUnpairedLocked for a channel that had a work connection. It leaves the
  // visitor alone, since TcpRelay has closed it on the strand before this is called. Takes mu
  // itself.
  void FinishChannel(const std::shared_ptr<ChannelState>& ch) {
    std::lock_guard lock(mu);
    ch->info.closed = true;
    if (ch->port && ch->port->udp) {
      auto it = ch->port->peers.find(ch->peer);
      if (it != ch->port->peers.end() && it->second == ch) ch->port->peers.erase(it);
    }
    ForgetLocked(*ch);
    Changed();
  }

  void OnTcpVisitor(const std::shared_ptr<PortState>& port, std::unique_ptr<tcp::socket> sock);
  void OnDatagram(const std::shared_ptr<PortState>& port, const udp::endpoint& from,
                  const uint8_t* data, size_t size);

  void StopAll();
};

// ---- set-up ------------------------------------------------------------------

Status TunnelServer::Impl::Init() {
  namespace e = boost::system;
  e::error_code ec;
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With the server-side cache off, a session can be resumed only from a ticket. The
  // sessionTickets option below therefore decides whether Resumed() can count anything.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (options.sessionTickets) {
    // Stateless tickets (the key lives in this context); one per handshake.
    static const unsigned char sessionContext[] = "lunvar-tunnel";
    // OpenSSL refuses to resume a session when the peer is asked for a certificate and no session
    // id context is set, so resumption depends on this call. The -1 leaves out the string's
    // terminating zero.
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_num_tickets(ctx, 1);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  // Ask for the client certificate, accept any (or none), and remember whether one came.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  const std::string cert =
      options.certPEM.empty() ? std::string(build::ClientCertPEM) : options.certPEM;
  const std::string key =
      options.keyPEM.empty() ? std::string(build::ClientKeyPEM) : options.keyPEM;
  tls.use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return Error("certificate: " + ec.message());
  tls.use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) return Error("private key: " + ec.message());

  auto hp = SplitHostPort(options.listen);
  if (!hp) return Error("listen address: " + hp.error().text());
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) return Error("listen address: " + ec.message());
  int port = 0;
  try {
    port = std::stoi(hp->port);
  } catch (...) {
    return Error("listen port: " + hp->port);
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is reported below.
  controlAcceptor.open(ep.protocol(), ec);
  if (!ec) controlAcceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) controlAcceptor.bind(ep, ec);
  if (!ec) controlAcceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on " + options.listen + ": " + ec.message());
  // Read back from the socket because a configured port 0 lets the system choose one.
  controlPort = controlAcceptor.local_endpoint().port();
  planner = options.planner;
  accounts = options.accounts;
  return BindTunnels();
}

// Opens one IPv4 loopback port per configured tunnel, in the accounts' order, and stops at the
// first failure. It runs before any server thread exists, so it changes the tables without mu.
Status TunnelServer::Impl::BindTunnels() {
  boost::system::error_code ec;
  const auto loopback = asio::ip::address_v4::loopback();
  ports.resize(accounts.size());
  for (size_t a = 0; a < accounts.size(); ++a) {
    for (auto& rc : accounts[a].tunnels) {
      auto port = std::make_shared<PortState>();
      port->account = a;
      port->udp = IsUdp(rc.ProxyType);
      const auto wanted = static_cast<uint16_t>(rc.RemotePort);
      if (port->udp) {
        port->udpSocket = std::make_unique<udp::socket>(io);
        port->udpSocket->open(udp::v4(), ec);
        if (!ec) port->udpSocket->bind({loopback, wanted}, ec);
        if (ec) return Error("udp port " + std::to_string(wanted) + ": " + ec.message());
        // Writes the bound port back into the account: a tunnel configured with port 0 is
        // announced to the client, logged and returned by Tunnels() with the port the system
        // picked.
        rc.RemotePort = port->udpSocket->local_endpoint().port();
      } else {
        port->tcpAcceptor = std::make_unique<tcp::acceptor>(io);
        tcp::endpoint ep(loopback, wanted);
        port->tcpAcceptor->open(ep.protocol(), ec);
        if (!ec) port->tcpAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) port->tcpAcceptor->bind(ep, ec);
        if (!ec) port->tcpAcceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return Error("tcp port " + std::to_string(wanted) + ": " + ec.message());
        rc.RemotePort = port->tcpAcceptor->local_endpoint().port();
      }
      port->config = rc;
      ports[a].push_back(port);
    }
  }
  return {};
}

// ---- control port ------------------------------------------------------------

awaitable<void> TunnelServer::Impl::AcceptControl() {
  for (;;) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mu);
      // Contexts are taken in turn: with three of them, successive links go to 0, 1, 2, 0. The
      // link is made before the accept because a socket belongs to its context from the start,
      // while the acceptor itself stays on the first context.
      auto& context = *contexts[nextContext++ % contexts.size()];
      link = std::make_shared<Link>(++nextLink, asio::make_strand(context), tls.native_handle());
    }
    auto [ec] = co_await controlAcceptor.async_accept(link->conn.socket(), kTuple);
    if (ec) {
      // A failed accept ends the loop only at shutdown. After any other error, such as a client
      // that left early, a fresh link is made and accepting goes on.
      if (!controlAcceptor.is_open() || stopped) break;
      continue;
    }
    ++accepted;
    boost::system::error_code ignored;
    link->conn.socket().set_option(tcp::no_delay(true), ignored);
    {
      std::lock_guard lock(mu);
      links[link->id] = link;
      Changed();
    }
    // Tested once per connection, so switching the flag affects connections accepted later; those
    // already stalled stay so until their client leaves.
    if (stall) {
      asio::co_spawn(link->strand, Stall(link), asio::detached);
    } else {
      asio::co_spawn(link->strand, ServeLink(link), asio::detached);
    }
  }
}

// Holds a connection without ever starting the handshake, until the client gives up.
awaitable<void> TunnelServer::Impl::Stall(std::shared_ptr<Link> link) {
  ++stalled;
  Log("connection " + std::to_string(link->id) + ": accepted, handshake stalled");
  char sink[4096];
  for (;;) {
    // What the client sends is read and thrown away. Keeping a read pending is how its disconnect
    // is noticed, as an error or end of stream.
    auto [ec, n] = co_await link->conn.socket().async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  link->Close();
  --stalled;
  Unregister(link);
}

// Runs a connection from handshake to removal. One timer guards first the handshake and then the
// first frame; when it fires it closes the link, which makes the pending operation fail. The relay
// or session runs inside this coroutine, so the link is unregistered only after that has finished.
awaitable<void> TunnelServer::Impl::ServeLink(std::shared_ptr<Link> link) {
  const std::string name = "connection " + std::to_string(link->id);
  asio::steady_timer deadline(link->strand);
  deadline.expires_after(options.handshakeTimeout);
  deadline.async_wait([link](boost::system::error_code ec) {
    if (!ec) link->Close();
  });
  Status hs = co_await link->conn.Handshake();
  deadline.cancel();
  if (!hs) {
    Log(name + ": TLS handshake failed: " + hs.error().text());
    link->Close();
    Unregister(link);
    co_return;
  }
  const bool clientCert = SSL_get0_peer_certificate(link->conn.ssl()) != nullptr;
  if (SSL_session_reused(link->conn.ssl())) ++resumed;
  ++handshakes;  // after resumed: a test that saw this count sees that one
  // The writer starts once the handshake is done, so that queued frames are never encrypted on a
  // connection still being set up.
  asio::co_spawn(link->strand, link->WriterLoop(), asio::detached);

  Message first;
  deadline.expires_after(options.firstFrameTimeout);
  deadline.async_wait([link](boost::system::error_code ec) {
    if (!ec) link->Close();
  });
  Status s = co_await link->conn.ReadFrame(first);
  // A read failing because the timer closed the link looks like any other failure. Comparing the
  // expiry time with the clock tells the two apart for the log, and has to use the expiry set for
  // this wait.
  const bool late = deadline.expiry() <= Clock::now();
  deadline.cancel();
  if (!s && late) {
    Log(name + ": no first frame in time, closed");
  } else if (!s) {
    Log(name + ": closed before its first frame: " + s.error().text());
  } else if (first.Type == protocol::TypeAuth) {
    Log(name + ": control, client certificate " + (clientCert ? "presented" : "absent"));
    // The kind is stored before `identified`, because Open() reads them in the opposite order:
    // once it sees `identified`, the kind is already valid.
    link->kind = ConnKind::Control;
    link->identified = true;
    {
      std::lock_guard lock(mu);
      // Notifying under mu keeps a waiter from missing the change between testing its predicate
      // and going to sleep.
      Changed();
    }
    co_await ControlSession(link, std::move(first));
  } else if (first.Type == protocol::TypeNewConn) {
    link->kind = ConnKind::Work;
    link->identified = true;
    co_await WorkConnection(link, std::move(first));
  } else {
    RecordFrame(ConnKind::Unknown, 0, link->id, "", first);
    Log(name + ": unexpected first frame of type " + std::to_string(first.Type));
  }
  link->Close();
  Unregister(link);
}

// Registers the session, carries out the plan chosen for it, then reads control frames until the
// connection ends. A refusal does not end the session by itself: frames are read on until the
// client leaves or the link is closed.
awaitable<void> TunnelServer::Impl::ControlSession(std::shared_ptr<Link> link, Message auth) {
  auto s = std::make_shared<SessionState>();
  s->link = link;
  s->token = auth.Meta.ClientKey;
  s->clientCert = SSL_get0_peer_certificate(link->conn.ssl()) != nullptr;
  SessionStart start;
  std::function<Plan(const SessionStart&)> choose;
  {
    std::lock_guard lock(mu);
    s->number = ++nextSession;
    // The first account with the token wins. Without a match, start.account stays unset and the
    // default plan refuses. The pointer stays valid because the accounts are not changed after
    // start-up.
    for (size_t a = 0; a < accounts.size(); ++a) {
      if (accounts[a].token == s->token) {
        s->account = static_cast<int>(a);
        start.account = &accounts[a];
        break;
      }
    }
    sessions[s->number] = s;
    // The planner is copied so that it can be called without mu, which lets it use server methods
    // that lock. It runs on the link's strand, so a slow planner holds up every connection of that
    // context.
    choose = planner;
    Changed();
  }
  start.session = s->number;
  start.auth = auth;
  const std::string name = "session " + std::to_string(s->number);
  RecordFrame(ConnKind::Control, s->number, link->id, "", auth);
  Log(name + ": authentication, token \"" + s->token + "\", client id \"" + auth.Meta.ClientID +
      "\"");

  Plan steps;
  if (choose) {
    steps = choose(start);
  } else if (start.account) {
    steps = plans::Accept();
  } else {
    steps = plans::Refuse(ReasonIn::KickReason, "token 无效");
  }
  // There is no co_await in this loop, so the steps' frames are queued together, in order, before
  // anything posted to the strand can run.
  for (Step& step : steps) {
    if (auto* send = std::get_if<plan::Send>(&step)) {
      SendOnControl(s, send->message);
    } else if (std::holds_alternative<plan::Accept>(step)) {
      std::vector<RemoteConfig> tunnels;
      std::vector<std::string> texts;
      if (start.account) {
        tunnels = start.account->tunnels;
        texts = start.account->remoteResult;
      }
      Log(name + ": accepted with " + std::to_string(tunnels.size()) + " tunnel(s)");
      SendOnControl(s, frames::AuthResult(true, std::move(tunnels), std::move(texts)));
    } else if (std::holds_alternative<plan::Drop>(step)) {
      Log(name + ": dropping the connection");
      link->CloseAfterFlush();
    }
  }

  if (options.controlKeepalive.count() > 0) {
    asio::co_spawn(link->strand, ControlKeepalive(link), asio::detached);
  }

  for (;;) {
    Message m;
    Status st = co_await link->conn.ReadFrame(m);
    if (!st) {
      Log(name + ": ended: " + st.error().text());
      break;
    }
    RecordFrame(ConnKind::Control, s->number, link->id, "", m);
    switch (m.Type) {
      case protocol::TypeHeartbeat:
        if (options.answerControlHeartbeats) link->Send(frames::Heartbeat());
        break;
      case protocol::TypeClose:
      case protocol::TypeUnreachable:
      case protocol::TypeBlocked: {
        static const std::map<int32_t, std::string> names = {
            {protocol::TypeClose, "TypeClose"},
            {protocol::TypeUnreachable, "TypeUnreachable"},
            {protocol::TypeBlocked, "TypeBlocked"}};
        if (!m.Meta.ChannelID.empty()) {
          // A channel can also be ended from the control connection, whether or not it has been
          // paired. EndChannel ignores ids that are unknown or already closed.
          EndChannel(m.Meta.ChannelID, names.at(m.Type) + " on control");
        }
        break;
      }
      default:
        break;
    }
  }

  // Held to the end of the coroutine, so no co_await may be added below. Channels already paired
  // are left running on their own work connections.
  std::lock_guard lock(mu);
  s->open = false;
  s->online = false;
  // Collected first, because without history CloseUnpairedLocked erases from `channels` and would
  // invalidate the iterator of this loop. The copies also keep the channels alive meanwhile.
  std::vector<std::shared_ptr<ChannelState>> unpaired;
  for (auto& [id, ch] : channels) {
    if (ch->info.session == s->number && !ch->work && !ch->info.closed) unpaired.push_back(ch);
  }
  for (auto& ch : unpaired) CloseUnpairedLocked(*ch);
  if (!options.keepHistory) sessions.erase(s->number);
  Changed();
}

// ---- work connections ----------------------------------------------------------

awaitable<void> TunnelServer::Impl::WorkConnection(std::shared_ptr<Link> link,
                                                   Message registration) {
  const std::string id = registration.Meta.ChannelID;
  std::shared_ptr<ChannelState> ch;
  int session = 0;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(id);
    if (it != channels.end()) {
      session = it->second->info.session;
      // Under mu, this settles which connection gets a channel: the first to name an open id takes
      // it. A second one for the same id, or one for a closed or unknown id, is left without `ch`
      // and only recorded below.
      if (!it->second->work && !it->second->info.closed) {
        ch = it->second;
        ch->work = link;
        ch->info.paired = true;
        ch->info.pairedAt = Clock::now();
        ch->info.workConnection = link->id;
        // From here on the channel's sockets are used only on the work link's
        // strand; the visitor moves to the link's context (it has no pending
        // operation). On Windows a socket keeps the completion port of the
        // context it was accepted on: it stays there, its handlers still run
        // on the link's strand.
        if (ch->visitor && ch->visitorOpen && !kSocketsStayOnTheirContext) {
          boost::system::error_code ec;
          // Has to be read before release(), after which the socket no longer has an endpoint, and
          // the new socket object needs the protocol to adopt the descriptor.
          const auto protocol = ch->visitor->local_endpoint(ec).protocol();
          const auto fd = ch->visitor->release(ec);
          if (!ec) ch->visitor = std::make_unique<tcp::socket>(link->strand, protocol, fd);
        }
      }
    }
    Changed();
  }
  RecordFrame(ConnKind::Work, session, link->id, id, registration);
  if (!ch) {
    Log("connection " + std::to_string(link->id) + ": work connection for unknown channel \"" + id +
        "\"");
    co_await RecordOnly(link, session, id);
    co_return;
  }
  Log(id + ": work connection " + std::to_string(link->id) + " paired");
  if (options.workHeartbeat.count() > 0) {
    asio::co_spawn(link->strand, WorkHeartbeats(ch), asio::detached);
  }
  // The kind is fixed when the channel is created, so it is read here without mu. The relays
  // return only after closing the work link.
  switch (ch->info.kind) {
    case ChannelInfo::Kind::Tcp:
      co_await TcpRelay(ch);
      break;
    case ChannelInfo::Kind::Udp:
      co_await UdpRelay(ch);
      break;
    case ChannelInfo::Kind::Virtual:
      co_await VirtualRelay(ch);
      break;
  }
  FinishChannel(ch);
  Log(id + ": ended, " + std::to_string(ch->toClient) + " bytes to the client, " +
      std::to_string(ch->fromClient) + " from it");
}

// Reads and records until the client gives up, so that a test can see what a client does on a work
// connection that leads nowhere. Nothing is sent back.
awaitable<void> TunnelServer::Impl::RecordOnly(std::shared_ptr<Link> link, int session,
                                               std::string channel) {
  for (;;) {
    Message m;
    if (!co_await link->conn.ReadFrame(m)) break;
    RecordFrame(ConnKind::Work, session, link->id, channel, m);
  }
}

// Sends the first heartbeat after one full interval. Nothing cancels the timer when the link
// closes, so the coroutine, and with it the link object, can outlive the connection by up to one
// interval.
awaitable<void> TunnelServer::Impl::ControlKeepalive(std::shared_ptr<Link> link) {
  asio::steady_timer timer(link->strand);
  while (!link->closed()) {
    timer.expires_after(options.controlKeepalive);
    co_await timer.async_wait(kTuple);
    if (link->closed()) break;
    link->Send(frames::Heartbeat());
  }
}

awaitable<void> TunnelServer::Impl::WorkHeartbeats(std::shared_ptr<ChannelState> ch) {
  auto link = ch->work;
  asio::steady_timer timer(link->strand);
  while (!link->closed()) {
    timer.expires_after(options.workHeartbeat);
    co_await timer.async_wait(kTuple);
    // The link may have closed during the wait, so it is checked again before a heartbeat is sent
    // and counted.
    if (link->closed()) break;
    link->Send(frames::Heartbeat());
    ++ch->heartbeatsSent;
  }
}

namespace {
// Frame types by which a client ends a channel on its work connection; the relays stop at the
// first of them.
bool EndsRelay(int32_t type) {
  return type == protocol::TypeClose || type == protocol::TypeUnreachable ||
         type == protocol::TypeBlocked || type == protocol::TypeKick;
}
std::string TypeName(int32_t type) {
  switch (type) {
    case protocol::TypeClose:
      return "TypeClose";
    case protocol::TypeUnreachable:
      return "TypeUnreachable";
    case protocol::TypeBlocked:
      return "TypeBlocked";
    case protocol::TypeKick:
      return "TypeKick";
    default:
      return "type " + std::to_string(type);
  }
}
}  // namespace

// Client to visitor on this coroutine, visitor to client on another; both on
// the work link's strand.
awaitable<void> TunnelServer::Impl::TcpRelay(std::shared_ptr<ChannelState> ch) {
  auto link = ch->work;
  asio::co_spawn(link->strand, VisitorToClient(ch), asio::detached);
  for (;;) {
    Message m;
    Status s = co_await link->conn.ReadFrame(m);
    if (!s) break;
    RecordFrame(ConnKind::Work, ch->info.session, link->id, ch->info.id, m);
    if (m.Type == protocol::TypeData || m.Type == protocol::TypeDataAlt) {
      // Counted even when the visitor is already gone. Frames are then still read and dropped, so
      // that heartbeats and the client's closing frame are still seen.
      ch->fromClient += m.Data.size();
      if (!m.Data.empty() && ch->visitorOpen) {
        // Waiting for the write slows the client down to the visitor's pace, because the next
        // frame is not read until this one is delivered. `m` lives in the coroutine, so its bytes
        // stay valid until then.
        auto [ec, n] = co_await asio::async_write(
            *ch->visitor, asio::buffer(m.Data.data(), m.Data.size()), kTuple);
        if (ec) CloseVisitor(*ch);
      }
    } else if (m.Type == protocol::TypeHeartbeat) {
      ++ch->heartbeatsAnswered;
    } else if (EndsRelay(m.Type)) {
      Log(ch->info.id + ": " + TypeName(m.Type) + " from the client");
      break;
    }
  }
  // These two calls also end VisitorToClient: its pending read fails, or its wait for queue space
  // returns because the link is closed.
  CloseVisitor(*ch);
  link->Close();
}

// Reads the visitor's bytes straight into the buffer that will be sent, leaving room in front for
// header and metadata, so the payload is not copied into a frame. The metadata is the same empty
// one each time and is encoded once.
awaitable<void> TunnelServer::Impl::VisitorToClient(std::shared_ptr<ChannelState> ch) {
  auto link = ch->work;
  const std::string meta = protocol::EncodeMeta(Meta{});
  const size_t prefix = protocol::HeaderSize + meta.size();
  // Limits a read so that payload and metadata fit into one frame of at most MaxFrameLength. This
  // is why the header encoder's result can be ignored below.
  const size_t chunk =
      std::min<size_t>(options.chunkSize, protocol::MaxFrameLength - 12 - meta.size());
  bool visitorEnded = false;
  while (!link->closed() && ch->visitorOpen) {
    // When the client reads slowly, the visitor is not read either, and TCP passes the pressure on
    // to it. The queue can pass the mark by one chunk, as the test comes before the read.
    co_await link->WaitBelow(kVisitorHighWater);
    if (link->closed() || !ch->visitorOpen) break;
    Bytes buf = link->TakeBuffer(prefix + chunk);
    auto [ec, n] =
        co_await ch->visitor->async_read_some(asio::buffer(buf.data.get() + prefix, chunk), kTuple);
    // The header can be written only now that the length is known. After a read of 100 bytes it
    // states a payload of 100 and the buffer's size becomes prefix + 100, however large its
    // capacity is.
    if (n > 0) {
      (void)protocol::EncodeHeader(protocol::TypeData, meta.size(), n, buf.data.get());
      std::memcpy(buf.data.get() + protocol::HeaderSize, meta.data(), meta.size());
      buf.size = prefix + n;
      ch->toClient += n;
      link->Send(std::move(buf));
    }
    if (ec) {
      // CloseVisitor clears the flag before it closes the socket. A read that fails with the flag
      // still set therefore means that the visitor's side ended, and only then is the client told.
      visitorEnded = ch->visitorOpen;
      break;
    }
  }
  if (visitorEnded && !link->closed()) {
    // The visitor went away: tell the client and give it a moment to close its side.
    Message close;
    close.Type = protocol::TypeClose;
    close.Meta = ch->announcement;
    link->Send(close);
    // The link stays open for a while so that the client can finish, and TcpRelay keeps reading
    // meanwhile. If the client does not close in time, the timer does.
    link->CloseAfter(options.linger);
    Log(ch->info.id + ": visitor closed");
  }
}

namespace {

// Sends one datagram from the tunnel port's socket, straight from the relaying
// strand (the port's own strand may be waiting in a receive on it); a full
// socket buffer drops it, as UDP does.
void SendDatagram(udp::socket::native_handle_type fd, const void* data, size_t size,
                  const udp::endpoint& to) {
#ifdef _WIN32
  // Winsock has no per-call MSG_DONTWAIT: a full buffer makes the send wait (briefly, on loopback).
  (void)::sendto(fd, static_cast<const char*>(data), static_cast<int>(size), 0, to.data(),
                 static_cast<int>(to.size()));
#else
  (void)::sendto(fd, data, size, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
#endif
}

}  // namespace

awaitable<void> TunnelServer::Impl::UdpRelay(std::shared_ptr<ChannelState> ch) {
  auto link = ch->work;
  {
    // Sends what arrived before pairing. Datagrams arriving since then are posted to this strand,
    // which is busy here, so they follow the waiting ones and the order is kept.
    std::lock_guard lock(mu);
    for (Bytes& frame : ch->pending) link->Send(std::move(frame));
    ch->pending.clear();
  }
  // Can be kept for the whole relay, as the port's socket is not closed before the threads have
  // ended. All channels of the port send through it, so replies come from the address the visitor
  // wrote to.
  const auto fd = ch->port->udpSocket->native_handle();
  for (;;) {
    Message m;
    Status s = co_await link->conn.ReadFrame(m);
    if (!s) break;
    RecordFrame(ConnKind::Work, ch->info.session, link->id, ch->info.id, m);
    if (m.Type == protocol::TypeData || m.Type == protocol::TypeDataAlt) {
      ch->fromClient += m.Data.size();
      // Datagrams back to the visitor; a full socket buffer drops them, as UDP does.
      SendDatagram(fd, m.Data.data(), m.Data.size(), ch->peer);
    } else if (m.Type == protocol::TypeHeartbeat) {
      ++ch->heartbeatsAnswered;
    } else if (EndsRelay(m.Type)) {
      Log(ch->info.id + ": " + TypeName(m.Type) + " from the client");
      break;
    }
  }
  link->Close();
}

// Serves channels that a test announced itself. There is no visitor, so data is only counted and
// recorded; anything going to the client comes from SendWork, KickWork or the heartbeats.
awaitable<void> TunnelServer::Impl::VirtualRelay(std::shared_ptr<ChannelState> ch) {
  auto link = ch->work;
  for (;;) {
    Message m;
    Status s = co_await link->conn.ReadFrame(m);
    if (!s) break;
    RecordFrame(ConnKind::Work, ch->info.session, link->id, ch->info.id, m);
    if (m.Type == protocol::TypeData || m.Type == protocol::TypeDataAlt) {
      ch->fromClient += m.Data.size();
    } else if (m.Type == protocol::TypeHeartbeat) {
      ++ch->heartbeatsAnswered;
    } else if (EndsRelay(m.Type)) {
      break;
    }
  }
  link->Close();
}

// ---- visitors ----------------------------------------------------------------

awaitable<void> TunnelServer::Impl::AcceptVisitors(std::shared_ptr<PortState> port) {
  for (;;) {
    // The socket starts on the acceptors' context, because the work link that will serve it is not
    // known yet. WorkConnection moves it when the client has answered.
    auto sock = std::make_unique<tcp::socket>(io);
    auto [ec] = co_await port->tcpAcceptor->async_accept(*sock, kTuple);
    if (ec) {
      if (!port->tcpAcceptor->is_open() || stopped) break;
      continue;
    }
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    OnTcpVisitor(port, std::move(sock));
  }
}

// Turns a new connection into a channel and announces it. The visitor is not read until pairing,
// so what it sends early waits in the system's socket buffer. Without an online session there is
// nobody to announce to, and it is closed at once.
void TunnelServer::Impl::OnTcpVisitor(const std::shared_ptr<PortState>& port,
                                      std::unique_ptr<tcp::socket> sock) {
  boost::system::error_code ec;
  auto remote = sock->remote_endpoint(ec);
  const std::string remoteIp = ec ? "" : Endpoint(remote.address(), remote.port());
  std::lock_guard lock(mu);
  auto s = CurrentSessionLocked(port->account);
  if (!s) {
    Log("visitor " + remoteIp + " on port " + std::to_string(port->config.RemotePort) +
        ": no online session, closed");
    sock->close(ec);
    return;
  }
  auto ch = NewChannelLocked(ChannelInfo::Kind::Tcp, s->number, port->config, NewChannelIdLocked(),
                             remoteIp);
  ch->port = port;
  ch->visitor = std::move(sock);
  ch->visitorOpen = true;
  Message ann = frames::Announcement(port->config, ch->info.id, remoteIp, options.serverId);
  ch->announcement = ann.Meta;
  Log("visitor " + remoteIp + " on port " + std::to_string(port->config.RemotePort) + ": " +
      ch->info.id + " announced on session " + std::to_string(s->number));
  // Posted because the link's queue belongs to its strand. The handler takes its own reference to
  // the link, so it may run after the session has ended.
  asio::post(s->link->strand, [link = s->link, ann = std::move(ann)] { link->Send(ann); });
}

awaitable<void> TunnelServer::Impl::ReadDatagrams(std::shared_ptr<PortState> port) {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short. One
  // buffer is enough, as OnDatagram copies the bytes before the next receive.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await port->udpSocket->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) {
      if (!port->udpSocket->is_open() || stopped) break;
      continue;
    }
    OnDatagram(port, from, buf.data(), n);
  }
}

// The first datagram of a sender creates and announces a channel; later ones find it through
// `peers`. Each datagram becomes one data frame, so its boundaries survive the tunnel. The frame
// waits in `pending` or goes to the work link, depending on whether the channel is paired.
void TunnelServer::Impl::OnDatagram(const std::shared_ptr<PortState>& port,
                                    const udp::endpoint& from, const uint8_t* data, size_t size) {
  const std::string remoteIp = Endpoint(from.address(), from.port());
  std::lock_guard lock(mu);
  std::shared_ptr<ChannelState> ch;
  if (auto it = port->peers.find(from); it != port->peers.end() && !it->second->info.closed) {
    ch = it->second;
  } else {
    auto s = CurrentSessionLocked(port->account);
    if (!s) return;  // nobody to relay to: dropped
    ch = NewChannelLocked(ChannelInfo::Kind::Udp, s->number, port->config, NewChannelIdLocked(),
                          remoteIp);
    ch->port = port;
    ch->peer = from;
    Message ann = frames::Announcement(port->config, ch->info.id, remoteIp, options.serverId);
    ch->announcement = ann.Meta;
    port->peers[from] = ch;
    Log("visitor " + remoteIp + " on udp port " + std::to_string(port->config.RemotePort) + ": " +
        ch->info.id + " announced on session " + std::to_string(s->number));
    asio::post(s->link->strand, [link = s->link, ann = std::move(ann)] { link->Send(ann); });
  }
  Message m;
  m.Type = protocol::TypeData;
  m.Meta.RemoteIP = remoteIp;
  m.Data = protocol::Payload::Copy(std::span(data, size));
  auto frame = EncodeFrame(m);
  if (!frame) return;
  // Counted before the limits below are applied, so the total also includes datagrams that are
  // then dropped.
  ch->toClient += size;
  if (!ch->work) {
    if (ch->pending.size() < kUdpPendingLimit) ch->pending.push_back(std::move(frame.value()));
    return;
  }
  // The limit is tested inside the handler because the queue's size may be read only on the
  // strand. The shared_ptr lets the handler, whose captures are const, still move the buffer out.
  asio::post(ch->work->strand, [link = ch->work, f = std::make_shared<Bytes>(std::move(*frame))] {
    if (link->queued() < kUdpQueueLimit) link->Send(std::move(*f));
  });
}

// ---- shutdown ----------------------------------------------------------------

void TunnelServer::Impl::StopAll() {
  // Only the first call does the work; later ones return at once, so Stop() followed by the
  // destructor is fine. It must not run on a server thread, for instance from the planner or the
  // log callback, because a thread cannot join itself.
  if (stopped.exchange(true)) return;
  guards.clear();
  // run() returns without finishing queued handlers, so frames still waiting are not sent. The
  // joins then guarantee that no strand is active, which is what allows the code below to touch
  // sockets and links directly.
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // No thread runs now: close everything directly.
  boost::system::error_code ec;
  controlAcceptor.close(ec);
  std::lock_guard lock(mu);
  for (auto& list : ports) {
    for (auto& p : list) {
      if (p->tcpAcceptor) p->tcpAcceptor->close(ec);
      if (p->udpSocket) p->udpSocket->close(ec);
      p->peers.clear();
    }
  }
  for (auto& [id, weak] : links) {
    if (auto l = weak.lock()) l->Close();
  }
  for (auto& ch : allChannels) {
    if (ch->visitor) ch->visitor->close(ec);
    ch->visitorOpen = false;
    ch->info.closed = true;
    // Releases the links held by channels, as the loop below does for sessions. From now on OnWork
    // and OnSession return an error instead of posting to a stopped context.
    ch->work.reset();
    ch->pending.clear();
  }
  for (auto& [n, s] : sessions) {
    s->open = false;
    s->online = false;
    s->link.reset();
  }
  Changed();
}

// ---- public API ----------------------------------------------------------------

Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  if (Status s = impl->Init(); !s) return s.error();
  // Must come before the threads: run() on a context without work returns at once, and that thread
  // would be gone when its first link arrives.
  for (auto& c : impl->contexts) impl->guards.push_back(asio::make_work_guard(*c));
  asio::co_spawn(impl->io, impl->AcceptControl(), asio::detached);
  for (auto& list : impl->ports) {
    for (auto& p : list) {
      if (p->udp) {
        asio::co_spawn(asio::make_strand(impl->io), impl->ReadDatagrams(p), asio::detached);
      } else {
        asio::co_spawn(asio::make_strand(impl->io), impl->AcceptVisitors(p), asio::detached);
      }
    }
  }
  impl->Log("listening on " + JoinHostPort("127.0.0.1", std::to_string(impl->controlPort)));
  for (size_t a = 0; a < impl->accounts.size(); ++a) {
    for (const auto& rc : impl->accounts[a].tunnels) {
      impl->Log("tunnel " + std::string(IsUdp(rc.ProxyType) ? "udp" : "tcp") +
                " 127.0.0.1:" + std::to_string(rc.RemotePort) + " -> " +
                JoinHostPort(rc.LocalIP, std::to_string(rc.LocalPort)) + " for token \"" +
                impl->accounts[a].token + "\"");
    }
  }
  for (auto& c : impl->contexts) {
    // Every context's reactor (its descriptors) exists from the start, not
    // from its first connection: what a test counts then stays put.
    { asio::steady_timer warm(*c); }
    impl->threads.emplace_back([io = c.get()] {
      pthread_setname_np(pthread_self(), "tunnel-server");
      io->run();
    });
  }
  return std::unique_ptr<TunnelServer>(new TunnelServer(std::move(impl)));
}

TunnelServer::~TunnelServer() {
  Stop();
}

void TunnelServer::Stop() {
  impl_->StopAll();
}

uint16_t TunnelServer::port() const {
  return impl_->controlPort;
}

std::string TunnelServer::address() const {
  return "127.0.0.1:" + std::to_string(impl_->controlPort);
}

// Needs no lock, as the accounts are not changed once Start has returned. The ports are the bound
// ones; an unknown token gives an empty list.
std::vector<RemoteConfig> TunnelServer::Tunnels(const std::string& token) const {
  for (const auto& a : impl_->accounts) {
    if (a.token == token) return a.tunnels;
  }
  return {};
}

// Returns 0, which is never a bound port, for an unknown token or an index past the end.
uint16_t TunnelServer::TunnelPort(const std::string& token, size_t index) const {
  auto list = Tunnels(token);
  return index < list.size() ? static_cast<uint16_t>(list[index].RemotePort) : 0;
}

// Takes effect for sessions that authenticate afterwards; an empty function brings back the
// default of accepting known tokens and refusing others.
void TunnelServer::SetPlanner(std::function<Plan(const SessionStart&)> planner) {
  std::lock_guard lock(impl_->mu);
  impl_->planner = std::move(planner);
}

void TunnelServer::SetStallHandshakes(bool on) {
  impl_->stall = on;
}

Status TunnelServer::SendControl(int session, Message message) {
  return impl_->OnSession(session, [impl = impl_.get(), m = std::move(message)](const auto& s) {
    impl->SendOnControl(s, m);
  });
}

// Sent through SendOnControl, a refusal also takes the session offline: new visitors are turned
// away while the connection and running channels stay.
Status TunnelServer::Withdraw(int session, ReasonIn where, std::string reason) {
  return SendControl(session, frames::Refusal(where, std::move(reason)));
}

// Changes only what the client is told and puts the session back online. The server's bound ports
// and account tables stay as they are.
Status TunnelServer::Reauthorize(int session, std::vector<RemoteConfig> tunnels) {
  return SendControl(session, frames::AuthResult(true, std::move(tunnels)));
}

// Unlike Withdraw, this leaves the session online on the server's side; it goes offline when the
// connection ends.
Status TunnelServer::Kick(int session, ReasonIn where, std::string reason) {
  return SendControl(session, frames::Kick(where, std::move(reason)));
}

Status TunnelServer::DropSession(int session) {
  return impl_->OnSession(session, [](const auto& s) { s->link->CloseAfterFlush(); });
}

// With an unused, non-empty channel id, this also creates a virtual channel that a work connection
// can pair with. NewChannelId supplies such ids without creating anything.
Status TunnelServer::Announce(int session, Meta meta) {
  Message m;
  m.Type = protocol::TypeNewConn;
  m.Meta = std::move(meta);
  return SendControl(session, std::move(m));
}

std::string TunnelServer::NewChannelId() {
  std::lock_guard lock(impl_->mu);
  return impl_->NewChannelIdLocked();
}

Status TunnelServer::SendWork(const std::string& channelId, Message message) {
  return impl_->OnWork(channelId, [m = std::move(message)](const auto& ch) { ch->work->Send(m); });
}

Status TunnelServer::Heartbeat(const std::string& channelId) {
  return impl_->OnWork(channelId, [](const auto& ch) {
    ch->work->Send(frames::Heartbeat());
    ++ch->heartbeatsSent;
  });
}

Status TunnelServer::KickWork(const std::string& channelId, ReasonIn where, std::string reason) {
  return SendWork(channelId, frames::Kick(where, std::move(reason)));
}

Status TunnelServer::DropWork(const std::string& channelId) {
  return impl_->OnWork(channelId, [](const auto& ch) { ch->work->CloseAfterFlush(); });
}

Status TunnelServer::CloseVisitor(const std::string& channelId) {
  std::shared_ptr<ChannelState> ch;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(channelId);
    if (it == impl_->channels.end()) return Error("no channel " + channelId);
    ch = it->second;
    // Without a work connection the whole channel is closed under mu. After pairing, the socket
    // belongs to the strand, so only its closing is posted there.
    if (!ch->work) {
      if (!ch->info.closed) impl_->CloseUnpairedLocked(*ch);
      return {};
    }
  }
  asio::post(ch->work->strand, [ch] { Impl::CloseVisitor(*ch); });
  return {};
}

std::vector<Record> TunnelServer::Records() const {
  std::lock_guard lock(impl_->recMu);
  return impl_->records;
}

// The predicate runs under recMu and must not call Records() or WaitFor. With keepHistory off
// nothing is ever recorded, so only a predicate that accepts an empty list succeeds.
bool TunnelServer::WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
                           Duration timeout) const {
  std::unique_lock lock(impl_->recMu);
  return impl_->recCv.wait_for(lock, timeout, [&] { return pred(impl_->records); });
}

namespace {
// The link id becomes 0 after Stop, which releases the sessions' links.
SessionInfo InfoOf(const SessionState& s) {
  return {s.number, s.link ? s.link->id : 0, s.token, s.clientCert, s.online, s.open};
}
}  // namespace

std::vector<SessionInfo> TunnelServer::Sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SessionInfo> out;
  for (const auto& [n, s] : impl_->sessions) out.push_back(InfoOf(*s));
  return out;
}

std::optional<SessionInfo> TunnelServer::Session(int session) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end()) return std::nullopt;
  return InfoOf(*it->second);
}

bool TunnelServer::WaitSession(const std::function<bool(const std::vector<SessionInfo>&)>& pred,
                               Duration timeout) const {
  return impl_->WaitState(timeout, [&] {
    std::vector<SessionInfo> out;
    for (const auto& [n, s] : impl_->sessions) out.push_back(InfoOf(*s));
    return pred(out);
  });
}

std::vector<ChannelInfo> TunnelServer::Channels() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ChannelInfo> out;
  for (const auto& ch : impl_->allChannels) out.push_back(ch->Snapshot());
  return out;
}

std::optional<ChannelInfo> TunnelServer::Channel(const std::string& channelId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->channels.find(channelId);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second->Snapshot();
}

// Searches from the newest, so when an address and port were used again, the latest channel is
// returned.
std::optional<ChannelInfo> TunnelServer::ChannelOf(const std::string& remoteIp) const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->allChannels.rbegin(); it != impl_->allChannels.rend(); ++it) {
    if ((*it)->info.remoteIp == remoteIp) return (*it)->Snapshot();
  }
  return std::nullopt;
}

bool TunnelServer::WaitChannels(const std::function<bool(const std::vector<ChannelInfo>&)>& pred,
                                Duration timeout) const {
  return impl_->WaitState(timeout, [&] {
    std::vector<ChannelInfo> out;
    for (const auto& ch : impl_->allChannels) out.push_back(ch->Snapshot());
    return pred(out);
  });
}

// Unlike the other waits, this calls the predicate without mu, so it may use methods such as
// Open() or Sessions(). It is tried again after a change or at the latest about every 5 ms, which
// also covers counters that change without a notification.
bool TunnelServer::WaitUntil(const std::function<bool()>& pred, Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mu);
    impl_->stateCv.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

OpenCounts TunnelServer::Open() const {
  std::lock_guard lock(impl_->mu);
  OpenCounts c;
  for (const auto& [id, weak] : impl_->links) {
    auto l = weak.lock();
    // A link can be closed and still be in the table until its coroutine unregisters it, so closed
    // ones are skipped.
    if (!l || l->closed()) continue;
    if (!l->identified) {
      ++c.pending;
    } else if (l->kind == ConnKind::Control) {
      ++c.control;
    } else if (l->kind == ConnKind::Work) {
      ++c.work;
    } else {
      ++c.pending;
    }
  }
  for (const auto& ch : impl_->allChannels) {
    // A TCP visitor counts while its socket is open, a UDP one while its channel is, as it has no
    // connection of its own. Virtual channels have no visitor and are not counted.
    if (ch->info.kind == ChannelInfo::Kind::Tcp && ch->visitorOpen) ++c.visitors;
    if (ch->info.kind == ChannelInfo::Kind::Udp && !ch->info.closed) ++c.visitors;
  }
  return c;
}

uint64_t TunnelServer::Accepted() const {
  return impl_->accepted;
}

uint64_t TunnelServer::Handshakes() const { return impl_->handshakes; }

uint64_t TunnelServer::Resumed() const { return impl_->resumed; }

// Sums the processor time of the server's own threads, leaving out the caller's. A thread whose
// clock cannot be read is skipped, and after Stop the result is zero, because joined threads no
// longer have one.
std::chrono::nanoseconds TunnelServer::CpuTime() const {
  std::chrono::nanoseconds total{0};
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    clockid_t clock;
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) != 0) continue;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) continue;
    total += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return total;
}

}  // namespace lunvar::devserver
