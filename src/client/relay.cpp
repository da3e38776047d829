// Work connections: one relay per announced visitor, between a new TLS work
// connection to the server and a TCP or UDP connection to the local service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <unordered_set>

#include "client/dial.hpp"
#include "client/local_dial.hpp"
#include "client/runner_state.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "protocol/codec.hpp"

namespace lunvar::client {

using protocol::Message;
using protocol::Meta;

namespace {

constexpr size_t ReadBufferSize = 65535;

// The connection to the local service, over TCP (a byte stream) or UDP
// (one datagram per read and per write).
template <class Protocol>
class LocalConn : public Closer, public std::enable_shared_from_this<LocalConn<Protocol>> {
 public:
  static constexpr bool Datagram = std::is_same_v<Protocol, asio::ip::udp>;

  static std::shared_ptr<LocalConn> Create(Strand strand) {
    std::shared_ptr<LocalConn> c(new LocalConn(strand));
    std::weak_ptr<LocalConn> weak = c;
    auto expire = [weak] {
      if (auto self = weak.lock()) self->CloseHere();
    };
    c->readDeadline_ = std::make_shared<Deadline>(strand, expire);
    c->writeDeadline_ = std::make_shared<Deadline>(strand, expire);
    return c;
  }

  asio::awaitable<Status> Dial(const std::string& host, const std::string& port, Duration limit,
                               const CancelToken& token) {
    Status s = co_await ConnectWithin<Protocol>(socket_, host, port, limit, token);
    if constexpr (!Datagram) {
      if (s) {
        TuneLocalSocket(socket_);
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);  // reads and writes first try without waiting
        nonBlocking_ = !ec;
      }
    }
    co_return s;
  }

  // One read (for UDP one datagram, under the idle limit).
  asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(uint8_t* buf, size_t size,
                                                                       Duration idle) {
    if constexpr (Datagram) {
      readDeadline_->Set(idle);
      auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf, size), use_tuple);
      readDeadline_->Clear();
      co_return std::pair{ec, n};
    } else {
      // Bytes already there are taken at once; the asynchronous read is for
      // waiting, and for when the budget of direct calls is spent.
      boost::system::error_code ec = asio::error::would_block;
      size_t n = 0;
      if (nonBlocking_ && readBudget_.Available()) {
        n = socket_.read_some(asio::buffer(buf, size), ec);
        readBudget_.Spend(n);
      }
      if (ec == asio::error::would_block) {
        readBudget_.Renew();
        std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buf, size), use_tuple);
      }
      co_return std::pair{ec, n};
    }
  }

  // Writes the whole payload (for UDP, exactly one datagram) under the limit.
  asio::awaitable<bool> WriteAll(std::span<const uint8_t> data, Duration limit) {
    if constexpr (!Datagram) {
      if (data.empty()) co_return true;
    }
    writeDeadline_->Set(limit);
    boost::system::error_code ec;
    size_t n = 0;
    if constexpr (Datagram) {
      std::tie(ec, n) = co_await socket_.async_send(asio::buffer(data.data(), data.size()), use_tuple);
    } else {
      ec = asio::error::would_block;
      if (nonBlocking_ && writeBudget_.Available()) {
        n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
        writeBudget_.Spend(n);
        if (!ec && n < data.size()) ec = asio::error::would_block;
      }
      if (ec == asio::error::would_block) {
        writeBudget_.Renew();
        size_t rest = 0;
        std::tie(ec, rest) = co_await asio::async_write(
            socket_, asio::buffer(data.data() + n, data.size() - n), use_tuple);
        n += rest;
      }
    }
    writeDeadline_->Clear();
    co_return !ec && n == data.size();
  }

  void Close() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->CloseHere(); });
  }

 private:
  explicit LocalConn(Strand strand) : strand_(strand), socket_(strand) {}
  void CloseHere() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (readDeadline_) readDeadline_->Stop();
    if (writeDeadline_) writeDeadline_->Stop();
  }

  Strand strand_;
  typename Protocol::socket socket_;
  // TCP: direct (non-blocking) socket calls, within a budget per direction.
  bool nonBlocking_ = false;
  InlineBudget readBudget_;
  InlineBudget writeBudget_;
  std::shared_ptr<Deadline> readDeadline_;
  std::shared_ptr<Deadline> writeDeadline_;
};

Message WithMeta(int32_t type, const Meta& meta) { return Message{type, meta, {}}; }

// Heartbeat answers carry no metadata. A named object, not a temporary: GCC 12
// mishandles temporaries that live across a co_await.
const Meta NoMeta{};

// Local service → server: one TypeData frame per local read. The frame is
// built in place: header and the relay's metadata sit in front of the bytes
// just read, so nothing is copied.
template <class Local>
asio::awaitable<void> upload(std::shared_ptr<Runner::State> r, std::shared_ptr<Wire> work,
                             std::shared_ptr<Local> local, Meta meta,
                             std::shared_ptr<TunnelMeter> meter, std::shared_ptr<Event> done) {
  ScopeExit finish([&] {
    work->Close();
    done->Set();
  });
  const std::string metaJson = protocol::EncodeMeta(meta);
  const size_t head = protocol::HeaderSize + metaJson.size();
  std::unique_ptr<uint8_t[]> frame(new uint8_t[head + ReadBufferSize]);
  std::memcpy(frame.get() + protocol::HeaderSize, metaJson.data(), metaJson.size());
  for (;;) {
    auto [ec, n] = co_await local->ReadSome(frame.get() + head, ReadBufferSize, r->timings.idleRead);
    if (n > 0) {
      if (r->hooks.Blocked(meta.RemoteIP)) {
        (void)co_await work->sendMeta(protocol::TypeBlocked, meta);
        co_return;
      }
      if (!protocol::EncodeHeader(protocol::TypeData, metaJson.size(), n, frame.get())) co_return;
      if (!co_await work->sendEncoded({frame.get(), head + n})) co_return;
      meter->Traffic(n, 0);
    }
    if (ec) break;
  }
  (void)co_await work->sendMeta(protocol::TypeClose, meta);
}

// The relay once the announcement passed the blacklist: local dial, work
// connection, registration, then server → local until either side ends.
template <class Protocol>
asio::awaitable<void> relay(std::shared_ptr<Runner::State> r, CancelToken token,
                            std::shared_ptr<Wire> control, Meta meta, std::string target,
                            std::shared_ptr<TunnelMeter> meter, Strand strand) {
  using Local = LocalConn<Protocol>;
  const protocol::RemoteConfig& tunnel = meta.RemoteConfigList.front();
  auto local = Local::Create(strand);
  Status reached = co_await local->Dial(tunnel.LocalIP, std::to_string(tunnel.LocalPort),
                                        r->timings.localDial, token);
  if (!reached && token.Cancelled()) co_return;  // the session is ending: nobody is at fault
  meter->LocalDial(reached.ok(), reached.ok() ? std::string() : reached.error().text());
  if (!reached) {
    r->hooks.Visit(meta.RemoteIP, target, VisitResult::Unreachable);
    r->hooks.Log("warn", LocalDialLog(target, reached.error()));
    (void)co_await control->sendMeta(protocol::TypeUnreachable, meta);
    co_return;
  }
  if (!Local::Datagram) {
    meter->Accepted();
    r->hooks.Visit(meta.RemoteIP, target, VisitResult::Accepted);
  }
  if (!r->track(token, local)) co_return;
  ScopeExit untrackLocal([&] { r->untrack(local); });

  auto dialed = co_await r->dial(token, strand);
  if (!dialed) {
    (void)co_await control->sendMeta(protocol::TypeClose, meta);
    co_return;
  }
  std::shared_ptr<Wire> work = *dialed;
  ScopeExit untrackWork([&] { r->untrack(work); });

  if (!co_await work->sendMeta(protocol::TypeNewConn, meta)) co_return;
  r->hooks.Active(+1);
  meter->Active(+1);
  ScopeExit inactive([&] {
    meter->Active(-1);
    r->hooks.Active(-1);
  });

  auto done = std::make_shared<Event>(strand);
  asio::co_spawn(strand, upload(r, work, local, meta, meter, done), asio::detached);

  std::unordered_set<std::string> visitors;  // UDP: addresses already reported
  for (bool running = true; running;) {
    work->SetReadDeadline(r->timings.idleRead);
    Message m;
    if (!co_await work->read(m)) break;
    switch (m.Type) {
      case protocol::TypeClose:
      case protocol::TypeUnreachable:
      case protocol::TypeKick:
        running = false;
        break;
      case protocol::TypeHeartbeat:
        running = bool(co_await work->sendMeta(protocol::TypeHeartbeat, NoMeta));
        break;
      case protocol::TypeData:
      case protocol::TypeDataAlt: {
        const std::string& address = m.Meta.RemoteIP.empty() ? meta.RemoteIP : m.Meta.RemoteIP;
        if (r->hooks.Blocked(address)) {
          if (Local::Datagram) r->hooks.Visit(address, target, VisitResult::Blocked);
          (void)co_await work->sendMeta(protocol::TypeBlocked, m.Meta);
          running = false;
          break;
        }
        if (Local::Datagram && visitors.insert(address).second) {
          meter->Accepted();
          r->hooks.Visit(address, target, VisitResult::Accepted);
        }
        if (!co_await local->WriteAll(m.Data.span(), r->timings.writeDeadline)) {
          running = false;
          break;
        }
        meter->Traffic(0, m.Data.size());
        break;
      }
      default:
        break;
    }
  }
  local->Close();
  work->Close();
  co_await done->Wait();
}

asio::awaitable<void> forward(std::shared_ptr<Runner::State> r, CancelToken token,
                              std::shared_ptr<Wire> control, Meta meta, Strand strand) {
  const protocol::RemoteConfig& tunnel = meta.RemoteConfigList.front();
  std::string target = JoinHostPort(tunnel.LocalIP, std::to_string(tunnel.LocalPort));
  const bool udp = EqualFold(tunnel.ProxyType, "udp");
  const std::string visitor = meta.RemoteIP;
  if (r->hooks.Blocked(visitor)) {
    r->hooks.Visit(visitor, target, VisitResult::Blocked);
    (void)co_await control->sendMeta(protocol::TypeBlocked, meta);
    co_return;
  }
  std::shared_ptr<TunnelMeter> meter = r->hooks.Meter(tunnel);
  if (udp) {
    co_await relay<asio::ip::udp>(r, token, control, std::move(meta), std::move(target),
                                  std::move(meter), strand);
  } else {
    co_await relay<asio::ip::tcp>(r, token, control, std::move(meta), std::move(target),
                                  std::move(meter), strand);
  }
}

}  // namespace

void AnnouncementHandler::handle(const Message& announcement) {
  const Meta& meta = announcement.Meta;
  if (meta.RemoteConfigList.empty() || meta.ChannelID.empty()) return;
  {
    std::lock_guard lock(channelsMu_);
    if (!channels_.emplace(meta.ChannelID, true).second) return;
  }
  if (!runner_->tryTakeSlot()) {
    release(meta.ChannelID);
    sendDetached(control_, WithMeta(protocol::TypeClose, meta));
    runner_->hooks.Log("warn", "并发连接达到 128，拒绝新连接");
    return;
  }
  runner_->workers.Add();
  Strand strand = asio::make_strand(runner_->executor);
  asio::co_spawn(strand, forward(runner_, session_, control_, meta, strand),
                 [self = shared_from_this(), channel = meta.ChannelID](std::exception_ptr) {
                   self->runner_->freeSlot();
                   self->release(channel);
                   self->runner_->workers.Done();
                 });
}

void AnnouncementHandler::release(const std::string& channel) {
  std::lock_guard lock(channelsMu_);
  channels_.erase(channel);
}

}  // namespace lunvar::client
