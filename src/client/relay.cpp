// Work connections: one relay per announced visitor, between a new TLS work
// connection to the server and a TCP or UDP connection to the local service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <unordered_set>

#include "client/dial.hpp"
#include "client/local_dial.hpp"
#include "client/runner_state.hpp"
#include "client/work_dial.hpp"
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

// A relay over TCP runs in two stages per direction, each on its own strand:
// the wire's (TLS: decrypt and encrypt, frames) and the local connection's.
// A stage hands its items to the next one ahead at most, so the next chunk is
// read (and decrypted) while the previous one is written, in order, and a
// slow writer holds the reader back.
template <class T>
using Handoff = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

const boost::system::error_code NoError{};

void Stop(auto& handoff) {
  handoff.cancel();  // a pending hand-off fails
  handoff.close();   // and so does every later one
}

// A payload for the local service, or the end of them.
struct ToLocal {
  protocol::Payload data;
  bool end = false;
};

// Server → local service (TCP), on the local connection's strand.
asio::awaitable<void> writeLocal(std::shared_ptr<RelayContext> r,
                                 std::shared_ptr<LocalConn<asio::ip::tcp>> local,
                                 std::shared_ptr<Wire> work, std::shared_ptr<TunnelMeter> meter,
                                 std::shared_ptr<Handoff<ToLocal>> in,
                                 std::shared_ptr<Event> done) {
  ScopeExit finish([&] { done->Set(); });
  for (;;) {
    auto [ec, item] = co_await in->async_receive(use_tuple);
    if (ec || item.end) co_return;
    if (!co_await local->WriteAll(item.data.span(), r->timings.writeDeadline)) {
      Stop(*in);
      work->Close();  // ends the relay: the wire's reader fails
      co_return;
    }
    meter->Traffic(0, item.data.size());
  }
}

// A frame for the server: a payload frame in buffer `buffer`, or the frame
// of type `end` that ends the upload (TypeClose, TypeBlocked).
struct ToWire {
  int buffer = 0;
  size_t size = 0;     // bytes of the frame
  size_t payload = 0;  // of them payload
  int32_t end = 0;
};

// The upload's two frame buffers (the second one only once it is needed),
// each with the header and the relay's metadata in front of the payload.
class UploadBuffers {
 public:
  explicit UploadBuffers(const std::string& metaJson)
      : metaJson_(metaJson), head_(protocol::HeaderSize + metaJson.size()) {}
  uint8_t* Get(int i) {
    if (!frames_[i]) {
      frames_[i].reset(new uint8_t[head_ + ReadBufferSize]);
      std::memcpy(frames_[i].get() + protocol::HeaderSize, metaJson_.data(), metaJson_.size());
    }
    return frames_[i].get();
  }
  size_t head() const { return head_; }

 private:
  std::string metaJson_;
  size_t head_;
  std::unique_ptr<uint8_t[]> frames_[2];
};

// Local service → server (TCP), second stage, on the wire's strand: writes
// the frames the local stage read, then the ending one, and gives every
// buffer back once written.
asio::awaitable<void> sendFrames(std::shared_ptr<Wire> work, std::shared_ptr<TunnelMeter> meter,
                                 std::shared_ptr<UploadBuffers> buffers, Meta meta,
                                 std::shared_ptr<Handoff<ToWire>> in,
                                 std::shared_ptr<Handoff<int>> free, std::shared_ptr<Event> done) {
  ScopeExit finish([&] {
    Stop(*in);
    Stop(*free);
    work->Close();
    done->Set();
  });
  for (;;) {
    auto [ec, item] = co_await in->async_receive(use_tuple);
    if (ec) co_return;
    if (item.end != 0) {
      (void)co_await work->sendMeta(item.end, meta);
      co_return;
    }
    if (!co_await work->sendEncoded({buffers->Get(item.buffer), item.size})) co_return;
    meter->Traffic(item.payload, 0);
    auto [fec] = co_await free->async_send(NoError, item.buffer, use_tuple);
    if (fec) co_return;
  }
}

// Local service → server (TCP), first stage, on the local connection's
// strand: one TypeData frame per local read, built in place in a free buffer.
asio::awaitable<void> uploadStream(std::shared_ptr<RelayContext> r, std::shared_ptr<Wire> work,
                                   std::shared_ptr<LocalConn<asio::ip::tcp>> local, Meta meta,
                                   std::shared_ptr<TunnelMeter> meter, Strand localStrand,
                                   std::shared_ptr<Event> done) {
  const std::string metaJson = protocol::EncodeMeta(meta);
  auto buffers = std::make_shared<UploadBuffers>(metaJson);
  auto out = std::make_shared<Handoff<ToWire>>(localStrand, 2);
  auto free = std::make_shared<Handoff<int>>(localStrand, 2);
  auto sent = std::make_shared<Event>(localStrand);
  for (int i : {0, 1}) free->try_send(NoError, i);
  asio::co_spawn(work->strand(), sendFrames(work, meter, buffers, meta, out, free, sent),
                 asio::detached);
  ScopeExit finish([&] { done->Set(); });
  int32_t end = protocol::TypeClose;
  for (;;) {
    auto [fec, index] = co_await free->async_receive(use_tuple);
    if (fec) break;  // the wire's stage has ended
    uint8_t* frame = buffers->Get(index);
    auto [ec, n] =
        co_await local->ReadSome(frame + buffers->head(), ReadBufferSize, r->timings.idleRead);
    if (n > 0) {
      if (r->hooks.Blocked(meta.RemoteIP)) {
        end = protocol::TypeBlocked;
        break;
      }
      if (!protocol::EncodeHeader(protocol::TypeData, metaJson.size(), n, frame)) {
        end = 0;
        break;
      }
      ToWire item{index, buffers->head() + n, n, 0};
      auto [sec] = co_await out->async_send(NoError, item, use_tuple);
      if (sec) break;
    }
    if (ec) break;
  }
  if (end != 0) {
    ToWire last{0, 0, 0, end};
    (void)co_await out->async_send(NoError, last, use_tuple);
  } else {
    Stop(*out);
  }
  co_await sent->Wait();
}

// Local service → server: one TypeData frame per local read. The frame is
// built in place: header and the relay's metadata sit in front of the bytes
// just read, so nothing is copied.
template <class Local>
asio::awaitable<void> upload(std::shared_ptr<RelayContext> r, std::shared_ptr<Wire> work,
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
asio::awaitable<void> relay(std::shared_ptr<RelayContext> r, CancelToken token,
                            std::shared_ptr<Wire> control, Meta meta, std::string target,
                            std::shared_ptr<TunnelMeter> meter,
                            std::shared_ptr<WorkDial> workDial) {
  const Strand strand = workDial->strand();
  // Unless it was taken, the work connection is closed unregistered.
  ScopeExit unused([&] { workDial->Discard(); });
  using Local = LocalConn<Protocol>;
  const protocol::RemoteConfig& tunnel = meta.RemoteConfigList.front();
  // TCP: the local connection on a strand of its own (see Handoff), on the
  // same network thread: a hand-off between the stages then wakes no other
  // thread, which costs more than running them on two cores at once gains;
  // relays spread over the threads instead. UDP: one strand.
  const Strand localStrand = Local::Datagram ? strand : asio::make_strand(strand.get_inner_executor());
  auto local = Local::Create(localStrand);
  const std::string localPort = std::to_string(tunnel.LocalPort);
  Status reached =
      co_await asio::co_spawn(localStrand,
                              local->Dial(tunnel.LocalIP, localPort, r->timings.localDial, token),
                              asio::use_awaitable);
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

  auto dialed = co_await workDial->Take();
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
  std::shared_ptr<Handoff<ToLocal>> toLocal;
  std::shared_ptr<Event> written;
  if constexpr (Local::Datagram) {
    asio::co_spawn(strand, upload(r, work, local, meta, meter, done), asio::detached);
  } else {
    toLocal = std::make_shared<Handoff<ToLocal>>(localStrand, 1);
    written = std::make_shared<Event>(strand);
    asio::co_spawn(localStrand, writeLocal(r, local, work, meter, toLocal, written),
                   asio::detached);
    asio::co_spawn(localStrand, uploadStream(r, work, local, meta, meter, localStrand, done),
                   asio::detached);
  }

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
        if constexpr (Local::Datagram) {
          if (visitors.insert(address).second) {
            meter->Accepted();
            r->hooks.Visit(address, target, VisitResult::Accepted);
          }
          if (!co_await local->WriteAll(m.Data.span(), r->timings.writeDeadline)) {
            running = false;
            break;
          }
          meter->Traffic(0, m.Data.size());
        } else {
          // Named, not a temporary: GCC 12 mishandles temporaries across a co_await.
          ToLocal item{std::move(m.Data), false};
          auto [ec] = co_await toLocal->async_send(NoError, std::move(item), use_tuple);
          running = !ec;
        }
        break;
      }
      default:
        break;
    }
  }
  if constexpr (!Local::Datagram) {
    // What was read before the end is written first (unless the writer stopped).
    ToLocal end{{}, true};
    (void)co_await toLocal->async_send(NoError, std::move(end), use_tuple);
    co_await written->Wait();
  }
  local->Close();
  work->Close();
  co_await done->Wait();
}

std::string TargetOf(const Meta& meta) {
  const protocol::RemoteConfig& tunnel = meta.RemoteConfigList.front();
  return JoinHostPort(tunnel.LocalIP, std::to_string(tunnel.LocalPort));
}

// A visitor the blacklist refuses: nothing is dialled.
asio::awaitable<void> refuse(std::shared_ptr<RelayContext> r, std::shared_ptr<Wire> control,
                             Meta meta) {
  r->hooks.Visit(meta.RemoteIP, TargetOf(meta), VisitResult::Blocked);
  (void)co_await control->sendMeta(protocol::TypeBlocked, meta);
}

// Runs on the work connection's strand.
asio::awaitable<void> forward(std::shared_ptr<RelayContext> r, CancelToken token,
                              std::shared_ptr<Wire> control, Meta meta,
                              std::shared_ptr<WorkDial> work) {
  std::string target = TargetOf(meta);
  const protocol::RemoteConfig& tunnel = meta.RemoteConfigList.front();
  const bool udp = EqualFold(tunnel.ProxyType, "udp");
  std::shared_ptr<TunnelMeter> meter = r->hooks.Meter(tunnel);
  if (udp) {
    co_await relay<asio::ip::udp>(r, token, control, std::move(meta), std::move(target),
                                  std::move(meter), std::move(work));
  } else {
    co_await relay<asio::ip::tcp>(r, token, control, std::move(meta), std::move(target),
                                  std::move(meter), std::move(work));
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
  auto ended = [self = shared_from_this(), channel = meta.ChannelID](std::exception_ptr) {
    self->runner_->freeSlot();
    self->release(channel);
    self->runner_->workers.Done();
  };
  std::shared_ptr<RelayContext> context = runner_;  // a relay sees no more of its runner
  if (runner_->hooks.Blocked(meta.RemoteIP)) {
    asio::co_spawn(runner_->relayStrand(), refuse(std::move(context), control_, meta),
                   std::move(ended));
    return;
  }
  std::shared_ptr<WorkDial> work = workFor();
  asio::co_spawn(work->strand(), forward(std::move(context), session_, control_, meta, work),
                 std::move(ended));
}

// The spare when there is one, else a dial of the visitor's own that starts
// now, beside its local dial. Either way a new spare follows, for the next
// visitor (unless warmIdle is zero).
std::shared_ptr<WorkDial> AnnouncementHandler::workFor() {
  std::shared_ptr<WorkDial> work = std::move(spare_);
  auto start = [&](WorkDial::Kind kind) {
    return WorkDial::Start(runner_, session_, runner_->relayStrand(), kind, runner_->workers);
  };
  if (!work || !work->Usable()) work = start(WorkDial::Kind::Own);
  if (runner_->timings.warmIdle > Duration::zero()) spare_ = start(WorkDial::Kind::Spare);
  return work;
}

void AnnouncementHandler::release(const std::string& channel) {
  std::lock_guard lock(channelsMu_);
  channels_.erase(channel);
}

}  // namespace lunvar::client
