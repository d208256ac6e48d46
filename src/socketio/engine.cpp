// Engine.IO sessions on Asio: polling exchanges, WebSocket connections, heartbeat and upgrade.
#include <algorithm>
#include <cerrno>
#include <exception>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "socketio/engine_io.h"
#include "socketio/engine_protocol.h"

namespace sio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using eio::Packet;
using eio::PacketType;

namespace {

// The handler is called while this mutex is held, so a handler that calls log or set_log_handler
// would block on it.
std::mutex g_log_mutex;
std::function<void(int, std::string_view)> g_log_handler;

constexpr const char* kTextPlain = "text/plain; charset=UTF-8";
constexpr const char* kJson = "application/json";

// Status and JSON body both come from the protocol's error code, so each refusal below is a single
// call.
detail::Reply error_reply(eio::ErrorCode code) {
  return {eio::error_status(code), kJson, eio::error_body(code)};
}

detail::Reply text_reply(std::string body) { return {200, kTextPlain, std::move(body)}; }

}  // namespace

void set_log_handler(std::function<void(int level, std::string_view message)> handler) {
  std::lock_guard lock(g_log_mutex);
  g_log_handler = std::move(handler);
}

namespace detail {

// Does nothing until a handler is set.
void log(int level, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_handler) g_log_handler(level, message);
}

// One WebSocket, as the active transport of a session or as its upgrade probe. Reading and
// the session link are used on the socket's own executor; the write side may be entered from
// any thread through send(), under `mutex_`.
struct WsConnection : std::enable_shared_from_this<WsConnection> {
  // The descriptor is copied once here so that send() can write to it from another thread without
  // touching the socket object.
  WsConnection(tcp::socket s, std::size_t max_message, std::size_t max_buffered)
      : socket(std::move(s)),
        parser(max_message),
        max_buffered(max_buffered),
        fd_(socket.native_handle()) {}

  void start(std::string first_bytes, std::string leftover);
  // Any thread. Bytes go out in call order.
  void send(std::string bytes);
  void close(std::uint16_t code);

  tcp::socket socket;
  eio::ws::FrameParser parser;
  std::size_t max_buffered;
  std::shared_ptr<Session> session;

 private:
  void close_here(std::uint16_t code);
  void start_write_locked();
  void on_written(const boost::system::error_code& ec);
  void do_read();
  bool process(std::string_view bytes);
  void fail(const char* reason);

  // Starts at 16 KiB and doubles on each full read while below 256 KiB: 16, 32, 64, 128, 256 KiB,
  // then it stays.
  std::vector<char> buffer_ = std::vector<char>(16 * 1024);
  std::vector<eio::ws::Event> events_;

  // Closing the socket frees its descriptor number for reuse, so it happens under this mutex
  // with `dead_` set, and a send from another thread never reaches someone else's socket.
  std::mutex mutex_;
  // Stays set after the socket closes; dead_ is what tells send not to use it.
  tcp::socket::native_handle_type fd_;
  std::string writing_;
  std::string queued_;
  // An async write runs or is about to start, or start() has not run yet: queue behind it.
  bool write_active_ = true;
  bool closing_ = false;  // a close frame is queued; nothing more is sent or read
  bool dead_ = false;
};

// One Engine.IO session. `state` decides heartbeat, upgrade and closing. `out` holds packets not
// yet sent. At most one held polling GET, one active WebSocket and one probe exist at a time.
// Methods change these under `mutex`, move out what must be answered, and call replies,
// connections and the listener only after releasing it.
struct Session : std::enable_shared_from_this<Session> {
  using Transport = eio::SessionState::Transport;

  Session(Engine::Impl& engine, std::string sid, asio::any_io_executor executor,
          Transport transport)
      : engine(engine),
        sid(std::move(sid)),
        executor(executor),
        timer(executor),
        state(transport,
              {engine.options.ping_interval, engine.options.ping_timeout,
               engine.options.upgrade_timeout},
              eio::Clock::now()) {}

  // Answers false when the session is closed or closing, or when this batch pushed the buffer over
  // the limit.
  bool enqueue(std::vector<EngineMessage>&& messages);
  void request_close();
  void on_poll_get(ReplyFn reply);
  void on_poll_post(const std::string& body, ReplyFn reply);
  // Answers and releases the lock when the session cannot take a polling request now.
  bool refuse_poll_locked(std::unique_lock<std::mutex>& lock, ReplyFn& reply);
  std::shared_ptr<WsConnection> begin_probe(tcp::socket& socket);
  void on_ws_packets(WsConnection* from, std::vector<Packet>& packets);
  void on_ws_closed(WsConnection* from, const char* reason);
  void finalize(const char* reason, PacketType pending_get_answer = PacketType::close);
  void flush();
  void rearm();  // from any thread, after a deadline moved earlier

  Engine::Impl& engine;
  const std::string sid;
  asio::any_io_executor executor;
  asio::steady_timer timer;  // used on `executor` only
  eio::TimePoint timer_expiry = eio::TimePoint::max();

  std::mutex mutex;  // everything below
  eio::SessionState state;
  std::vector<Packet> out;
  std::size_t out_bytes = 0;
  bool flush_posted = false;
  bool closed = false;
  bool noop_owed = false;  // an upgrade is under way: end the current or next poll at once
  ReplyFn pending_get;
  std::shared_ptr<WsConnection> ws;
  std::shared_ptr<WsConnection> probe;

 private:
  void arm_locked();
  void take_poll_payload_locked(std::string& body);
  void on_timer(const boost::system::error_code& ec);
  void close_now();
  bool handle_packet_locked(Packet& packet, std::vector<EngineMessage>& messages,
                            const char*& close_reason, bool& need_flush);
  void deliver(std::vector<EngineMessage>& messages);
};

// ---- Session

bool Session::enqueue(std::vector<EngineMessage>&& messages) {
  std::lock_guard lock(mutex);
  if (closed || state.closing()) return false;
  // Only when `out` is empty: sending directly while older packets wait would put these ahead of
  // them.
  if (state.transport() == Transport::websocket && ws && out.empty()) {
    // Nothing waits before these: hand them to the connection now, in order, under the lock.
    std::string bytes;
    for (auto& m : messages)
      eio::ws::append_packet_frame(bytes, Packet{PacketType::message, m.binary, std::move(m.data)});
    ws->send(std::move(bytes));
    return true;
  }
  for (auto& m : messages) {
    // Each packet counts its data plus one byte, so messages of 10 and 4 bytes add 16. The limit
    // is checked after queuing, and finalize later clears the batch.
    out_bytes += m.data.size() + 1;
    out.push_back(Packet{PacketType::message, m.binary, std::move(m.data)});
  }
  if (out_bytes > engine.options.max_buffered_bytes) {
    // The peer does not keep up: end it rather than buffer without bound.
    asio::post(executor, [self = shared_from_this()] { self->finalize("transport error"); });
    return false;
  }
  // With neither a WebSocket nor a held GET, packets stay in `out` until the next GET takes them.
  // flush_posted makes many enqueues before one flush post a single task.
  bool writable = ws || pending_get;
  if (writable && !flush_posted) {
    flush_posted = true;
    asio::post(executor, [self = shared_from_this()] { self->flush(); });
  }
  return true;
}

// Runs on the executor. It drains `out` to the active WebSocket, or answers the held GET when
// there is data or an owed noop; otherwise it leaves everything in place.
void Session::flush() {
  ReplyFn reply;
  std::string bytes;
  {
    std::lock_guard lock(mutex);
    flush_posted = false;
    if (closed) return;
    if (state.transport() == Transport::websocket && ws && !out.empty()) {
      // Under the lock, so that a later enqueue cannot overtake these.
      for (const auto& p : out) eio::ws::append_packet_frame(bytes, p);
      ws->send(std::move(bytes));
    } else if (state.transport() == Transport::polling && pending_get &&
               (!out.empty() || noop_owed)) {
      reply = std::move(pending_get);
      pending_get = nullptr;
      // Moves the whole buffer, plus any owed noop, into one payload for this GET.
      take_poll_payload_locked(bytes);
    } else {
      return;
    }
    out.clear();
    out_bytes = 0;
  }
  // Called after the lock is released, since a reply may call back into the engine.
  if (reply) reply(text_reply(std::move(bytes)));
}

// The noop goes first, so a poll ended for an upgrade carries it ahead of any queued messages.
void Session::take_poll_payload_locked(std::string& body) {
  if (noop_owed) {
    out.insert(out.begin(), Packet{PacketType::noop, false, {}});
    noop_owed = false;
  }
  eio::append_payload(body, out);
  out.clear();
  out_bytes = 0;
}

// dispatch runs the lambda inline when already on the executor, so callers there arm the timer
// without a hop.
void Session::rearm() {
  asio::dispatch(executor, [self = shared_from_this()] {
    std::lock_guard lock(self->mutex);
    if (!self->closed) self->arm_locked();
  });
}

// The timer is only ever moved earlier. A wait set for t+25 s is replaced by a new deadline of
// t+20 s, but not by t+30 s. expires_at cancels the pending wait, and its handler returns on
// operation_aborted.
void Session::arm_locked() {
  eio::TimePoint deadline = state.deadline();
  if (deadline >= timer_expiry) return;
  timer_expiry = deadline;
  timer.expires_at(deadline);
  timer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void Session::on_timer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  std::shared_ptr<WsConnection> dropped_probe;
  const char* close_reason = nullptr;
  bool ping = false;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // Reset first, so arm_locked below always schedules the next deadline the state reports.
    timer_expiry = eio::TimePoint::max();
    auto actions = state.on_timer(eio::Clock::now());
    if (actions.abort_probe) dropped_probe = std::move(probe);
    if (actions.close_session) {
      close_reason = actions.close_reason;
    } else {
      if (actions.send_ping) {
        out.push_back(Packet{PacketType::ping, false, {}});
        ping = true;
      }
      arm_locked();
    }
  }
  // After the lock is released; close only dispatches onto the connection's executor and takes the
  // connection's own mutex.
  if (dropped_probe) dropped_probe->close(1000);
  if (close_reason) {
    finalize(close_reason);
  } else if (ping) {
    // Sends the ping at once rather than waiting for a posted flush.
    flush();
  }
}

// Posted rather than run here, so any thread, including one inside a listener callback, may ask
// for a close.
void Session::request_close() {
  std::lock_guard lock(mutex);
  if (closed) return;
  asio::post(executor, [self = shared_from_this()] { self->close_now(); });
}

void Session::close_now() {
  ReplyFn reply;
  std::string bytes;
  {
    std::lock_guard lock(mutex);
    // A close already begun on polling waits for the next GET, so a second request does nothing.
    if (closed || state.closing()) return;
    if (state.transport() == Transport::websocket && ws) {
      for (const auto& p : out) eio::ws::append_packet_frame(bytes, p);
      if (!bytes.empty()) ws->send(std::move(bytes));
    } else if (pending_get) {
      reply = std::move(pending_get);
      pending_get = nullptr;
      // The close packet follows whatever was still queued, in the same payload.
      out.push_back(Packet{PacketType::close, false, {}});
      eio::append_payload(bytes, out);
    } else {
      // Polling with no request waiting: the next GET carries the close packet.
      state.begin_close(eio::Clock::now());
      arm_locked();
      return;
    }
    out.clear();
    out_bytes = 0;
  }
  if (reply) reply(text_reply(std::move(bytes)));
  // Both the WebSocket and held-GET branches end the session here; its listener then sees "forced
  // close".
  finalize("forced close");
}

// A closed session answers unknown_sid. A session on WebSocket refuses polling with bad_request.
// The lock is released before replying so the reply never runs under the session mutex.
bool Session::refuse_poll_locked(std::unique_lock<std::mutex>& lock, ReplyFn& reply) {
  eio::ErrorCode code;
  if (closed) {
    code = eio::ErrorCode::unknown_sid;
  } else if (state.transport() != Transport::polling) {
    code = eio::ErrorCode::bad_request;
  } else {
    return false;
  }
  lock.unlock();
  reply(error_reply(code));
  return true;
}

// Answers at once when there is something to send, a close to deliver or an owed noop. Otherwise
// it holds this reply until flush or finalize uses it.
void Session::on_poll_get(ReplyFn reply) {
  ReplyFn overlapped;
  std::string body;
  bool finish = false;
  {
    std::unique_lock lock(mutex);
    if (refuse_poll_locked(lock, reply)) return;
    // A second GET while one is held: both are ended below and the session is closed.
    if (pending_get) {
      overlapped = std::move(pending_get);
      pending_get = nullptr;
    } else if (!out.empty() || state.closing() || noop_owed) {
      if (state.closing()) {
        out.push_back(Packet{PacketType::close, false, {}});
        finish = true;
      }
      take_poll_payload_locked(body);
    } else {
      pending_get = std::move(reply);
      return;
    }
  }
  if (overlapped) {
    // Two polls at once are a broken or hostile client.
    overlapped(text_reply("1"));
    reply(error_reply(eio::ErrorCode::bad_request));
    finalize("transport error");
    return;
  }
  reply(text_reply(std::move(body)));
  // The close packet has now reached the client, so the session ends.
  if (finish) finalize("forced close");
}

// A payload that fails to decode ends the session before any of its packets are acted on.
void Session::on_poll_post(const std::string& body, ReplyFn reply) {
  std::vector<Packet> packets;
  if (!eio::decode_payload(body, packets)) {
    reply(error_reply(eio::ErrorCode::bad_request));
    finalize("parse error");
    return;
  }
  std::vector<EngineMessage> messages;
  const char* close_reason = nullptr;
  bool need_flush = false;
  {
    std::unique_lock lock(mutex);
    if (refuse_poll_locked(lock, reply)) return;
    for (auto& p : packets)
      if (!handle_packet_locked(p, messages, close_reason, need_flush)) break;
  }
  // The POST is answered before its messages reach the listener or any pong is flushed.
  reply({200, "text/html", "ok"});
  deliver(messages);
  if (need_flush) flush();
  // When the close came from the peer's own packets, a held GET ends with a noop packet instead of
  // a close packet.
  if (close_reason) finalize(close_reason, PacketType::noop);
}

// Answers false to stop the batch: packets after a close or an unknown type are dropped.
bool Session::handle_packet_locked(Packet& packet, std::vector<EngineMessage>& messages,
                                   const char*& close_reason, bool& need_flush) {
  switch (packet.type) {
    case PacketType::message:
      messages.push_back(EngineMessage{packet.binary, std::move(packet.data)});
      return true;
    case PacketType::pong:
      state.on_pong(eio::Clock::now());
      return true;
    case PacketType::ping:  // answered for clients that probe the line themselves
      out.push_back(Packet{PacketType::pong, false, std::move(packet.data)});
      need_flush = true;
      return true;
    case PacketType::noop:
      return true;
    case PacketType::close:
      close_reason = "transport close";
      return false;
    default:
      close_reason = "parse error";
      return false;
  }
}

// Listener exceptions are logged at level 3 and never reach the transport code.
void Session::deliver(std::vector<EngineMessage>& messages) {
  if (messages.empty()) return;
  try {
    engine.listener.on_messages(sid, std::move(messages));
  } catch (const std::exception& e) {
    log(3, std::string("engine listener failed: ") + e.what());
  }
}

// The socket is moved only when the state accepts a probe; otherwise it stays with the caller,
// which still answers on it with an error.
std::shared_ptr<WsConnection> Session::begin_probe(tcp::socket& socket) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mutex);
    if (closed || !state.begin_probe(eio::Clock::now())) return nullptr;
    conn = std::make_shared<WsConnection>(std::move(socket), engine.options.max_payload,
                                          engine.options.max_buffered_bytes);
    conn->session = shared_from_this();
    probe = conn;
  }
  // The probe start changes the state's deadline, so the upgrade timeout is armed here.
  rearm();
  return conn;
}

// On the probe, the only packets accepted are ping "probe" (answered with pong "probe") and then
// upgrade, which makes the probe the active transport. Anything else aborts the probe and drops
// the rest of the batch.
void Session::on_ws_packets(WsConnection* from, std::vector<Packet>& packets) {
  std::vector<EngineMessage> messages;
  std::shared_ptr<WsConnection> probe_conn;
  std::string probe_answer;
  std::shared_ptr<WsConnection> dropped_probe;
  ReplyFn stale_get;
  const char* close_reason = nullptr;
  bool need_flush = false;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto& p : packets) {
      if (probe && probe.get() == from) {
        if (p.type == PacketType::ping && p.data == "probe" && state.on_probe_ping()) {
          probe_conn = probe;
          eio::ws::append_packet_frame(probe_answer, Packet{PacketType::pong, false, "probe"});
          // Ends the pending poll, or the next one, so the client can finish the upgrade.
          noop_owed = true;
          need_flush = true;
          continue;
        }
        if (p.type == PacketType::upgrade && state.on_upgrade()) {
          ws = std::move(probe);
          probe = nullptr;
          noop_owed = false;  // nothing of it goes over the new transport
          // A GET still held at upgrade is ended with a noop packet ("6") after the lock is
          // released.
          stale_get = std::move(pending_get);
          pending_get = nullptr;
          need_flush = true;
          continue;
        }
        state.abort_probe();
        dropped_probe = std::move(probe);
        probe = nullptr;
        break;
      }
      // Packets from a connection that is neither the probe nor the active WebSocket are ignored.
      if (!ws || ws.get() != from) break;
      if (!handle_packet_locked(p, messages, close_reason, need_flush)) break;
    }
  }
  if (probe_conn) probe_conn->send(std::move(probe_answer));
  // 1002 is the WebSocket protocol-error close code.
  if (dropped_probe) dropped_probe->close(1002);
  if (stale_get) stale_get(text_reply("6"));
  deliver(messages);
  if (need_flush) flush();
  if (close_reason) finalize(close_reason, PacketType::noop);
}

// A closing probe only aborts the upgrade and the session keeps polling. Losing the active
// WebSocket ends the session.
void Session::on_ws_closed(WsConnection* from, const char* reason) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    if (probe && probe.get() == from) {
      probe = nullptr;
      state.abort_probe();
      return;
    }
    if (!ws || ws.get() != from) return;
  }
  finalize(reason);
}

// Runs once: `closed` makes later calls return at once. Everything that must be answered or closed
// is moved out under the lock, then handled outside it.
void Session::finalize(const char* reason, PacketType pending_get_answer) {
  ReplyFn get;
  std::shared_ptr<WsConnection> active, probing;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    get = std::move(pending_get);
    pending_get = nullptr;
    active = std::move(ws);
    probing = std::move(probe);
    out.clear();
    out_bytes = 0;
  }
  // Removed first, so find() and Engine::send no longer reach this session.
  engine.remove(sid);
  // Posted because the timer is used only on its executor.
  asio::post(executor, [self = shared_from_this()] { self->timer.cancel(); });
  // The held GET receives a single packet-type character: close by default, noop when the peer
  // ended the session itself.
  if (get) get(text_reply(std::string(1, static_cast<char>(pending_get_answer))));
  if (active) active->close(1000);
  if (probing) probing->close(1000);
  try {
    engine.listener.on_close(sid, reason);
  } catch (const std::exception& e) {
    log(3, std::string("engine listener failed: ") + e.what());
  }
}

// ---- WsConnection

void WsConnection::start(std::string first_bytes, std::string leftover) {
  {
    // send() queues while write_active_ is still true, so the handshake bytes are inserted ahead
    // of anything sent before start.
    std::lock_guard lock(mutex_);
    queued_.insert(0, first_bytes);
    write_active_ = false;
    start_write_locked();
  }
  // Bytes read along with the HTTP upgrade request are parsed before the first socket read. A
  // failure there closes the connection and no read is started.
  if (!leftover.empty() && !process(leftover)) return;
  do_read();
}

void WsConnection::send(std::string bytes) {
  std::unique_lock lock(mutex_);
  if (closing_ || dead_) return;
  // The limit counts bytes queued and in flight. For example, 900 queued plus 200 new against a
  // limit of 1000 fails the connection and drops these bytes.
  if (queued_.size() + writing_.size() + bytes.size() > max_buffered) {
    lock.unlock();
    // The peer does not read fast enough.
    // Posted: the caller may hold its session's lock, which fail() takes.
    asio::post(socket.get_executor(),
               [self = shared_from_this()] { self->fail("transport error"); });
    return;
  }
  // Bytes join the queue behind a running write so their order is kept.
  if (write_active_) {
    queued_ += bytes;
    return;
  }
  std::size_t sent = 0;
#ifndef _WIN32
  // Nothing in flight: write from this thread and spare the I/O thread a wake-up and a hop.
  // A short write or an error leaves the rest to the async path, which reports errors.
  while (sent < bytes.size()) {
    // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL stops a closed peer from raising
    // SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (sent == bytes.size()) return;
#endif
  // Only the unsent tail is queued: of 100 bytes with 60 written, the last 40.
  queued_.append(bytes, sent);
  write_active_ = true;
  // write_active_ stays true until this task runs on the executor, so sends arriving meanwhile
  // queue behind the tail.
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    self->write_active_ = false;
    self->start_write_locked();
  });
}

// dispatch runs close_here inline when already on the socket's executor.
void WsConnection::close(std::uint16_t code) {
  asio::dispatch(socket.get_executor(),
                 [self = shared_from_this(), code] { self->close_here(code); });
}

// Clearing `session` stops later reads and failures from reporting to it. The close frame goes
// after everything already queued.
void WsConnection::close_here(std::uint16_t code) {
  std::lock_guard lock(mutex_);
  if (closing_ || dead_) return;
  closing_ = true;
  session = nullptr;
  eio::ws::append_close_frame(queued_, code);
  if (!write_active_) start_write_locked();
}

// On the executor, with `mutex_` held and no write active.
void WsConnection::start_write_locked() {
  // After fail() the socket is closed; nothing more is written.
  if (dead_) return;
  if (queued_.empty()) {
    if (closing_) {
      boost::system::error_code ignored;
      // The socket closes only once the queue, close frame included, has been written.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      dead_ = true;
    }
    return;
  }
  write_active_ = true;
  // The swap gives async_write a buffer that send() never touches. Meanwhile new bytes collect in
  // queued_.
  writing_.swap(queued_);
  queued_.clear();
  asio::async_write(socket, asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->on_written(ec);
                    });
}

void WsConnection::on_written(const boost::system::error_code& ec) {
  {
    std::lock_guard lock(mutex_);
    write_active_ = false;
    writing_.clear();
    if (!ec) {
      start_write_locked();
      return;
    }
  }
  // Called after the lock is released, since fail takes the same mutex.
  fail("transport error");
}

void WsConnection::do_read() {
  // Asio reads speculatively only until a read comes up short; after that it waits for the
  // reactor, so a read loop here would save nothing.
  socket.async_read_some(
      asio::buffer(buffer_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        // A read finishing after fail or a completed close is dropped.
        if (self->dead_) return;
        if (ec) {
          self->fail("transport close");
          return;
        }
        if (!self->process(std::string_view(self->buffer_.data(), n))) return;
        // A full buffer means a burst: read more per call next time.
        if (n == self->buffer_.size() && self->buffer_.size() < 256 * 1024)
          self->buffer_.resize(self->buffer_.size() * 2);
        self->do_read();
      });
}

// Answers false when the connection is closing, so the caller stops reading. Decoded packets are
// passed on before the error that followed them is acted on.
bool WsConnection::process(std::string_view bytes) {
  if (closing_) return true;  // draining until the socket closes
  events_.clear();
  auto error = parser.feed(bytes, events_);
  std::vector<Packet> packets;
  bool bad_packet = false;
  bool peer_closed = false;
  for (auto& e : events_) {
    if (e.kind == eio::ws::Event::text) {
      auto packet = eio::decode_packet_in_place(std::move(e.data));
      if (!packet) {
        bad_packet = true;
        break;
      }
      packets.push_back(std::move(*packet));
    } else if (e.kind == eio::ws::Event::binary) {
      packets.push_back(Packet{PacketType::message, true, std::move(e.data)});
    } else if (e.kind == eio::ws::Event::ping) {
      // WebSocket-level pings are answered here with a pong frame and never reach the session.
      std::lock_guard lock(mutex_);
      eio::ws::append_frame(queued_, eio::ws::Opcode::pong, e.data);
      if (!write_active_) start_write_locked();
    } else if (e.kind == eio::ws::Event::close) {
      peer_closed = true;
      break;
    }
  }
  // Copied because close_here below clears `session`.
  auto owner = session;
  if (owner && !packets.empty()) owner->on_ws_packets(this, packets);
  if (error != eio::ws::ParseError::none || bad_packet || peer_closed) {
    // 1000 for a peer close, 1009 for an oversized message, and 1002 for any other parse failure
    // or undecodable packet.
    std::uint16_t code = peer_closed ? 1000 : error == eio::ws::ParseError::too_big ? 1009 : 1002;
    const char* reason = peer_closed                             ? "transport close"
                         : error == eio::ws::ParseError::too_big ? "transport error"
                                                                 : "parse error";
    close_here(code);
    if (owner) owner->on_ws_closed(this, reason);
    return false;
  }
  return true;
}

// Marks the connection dead and closes the socket under the mutex, so a concurrent send sees dead_
// before the descriptor is freed.
void WsConnection::fail(const char* reason) {
  {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  // Moved out, so a second report of the same close finds no session.
  auto owner = std::move(session);
  session = nullptr;
  if (owner) owner->on_ws_closed(this, reason);
}

}  // namespace detail

// ---- Engine::Impl

Engine::Impl::Impl(EngineOptions options, EngineListener& listener)
    : options(std::move(options)), listener(listener) {}

// Answers a shared copy, so a session keeps living through a call even if it is removed meanwhile.
std::shared_ptr<detail::Session> Engine::Impl::find(const std::string& sid) const {
  std::lock_guard lock(sessions_mutex);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

void Engine::Impl::remove(const std::string& sid) {
  std::lock_guard lock(sessions_mutex);
  sessions.erase(sid);
}

// The transport must be named and enabled, and the origin allowed. Requests with a sid then need
// only the right upgrade flag. A handshake also needs GET and EIO=4, and must come over HTTP for
// polling or as an upgrade for websocket.
std::optional<detail::Reply> Engine::Impl::check_request(
    const HttpRequest& request, const std::map<std::string, std::string>& query,
    bool upgrade) const {
  using eio::ErrorCode;
  auto get = [&](const char* name) -> const std::string* {
    auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* transport = get("transport");
  bool polling = transport && *transport == "polling" && options.allow_polling;
  bool websocket = transport && *transport == "websocket" && options.allow_websocket;
  if (!polling && !websocket) return error_reply(ErrorCode::unknown_transport);
  if (options.origins == OriginPolicy::same_origin &&
      !eio::same_origin(request.header("origin"), request.header("host")))
    return error_reply(ErrorCode::forbidden);
  if (get("sid")) {
    if (upgrade != websocket) return error_reply(ErrorCode::bad_request);
    return std::nullopt;
  }
  if (request.method != "GET") return error_reply(ErrorCode::bad_handshake_method);
  const std::string* version = get("EIO");
  if (!version || *version != "4") return error_reply(ErrorCode::unsupported_protocol_version);
  if (upgrade != websocket) return error_reply(ErrorCode::bad_request);
  return std::nullopt;
}

namespace {

EngineHandshake make_handshake(const HttpRequest& request, std::string sid, const char* transport,
                               std::map<std::string, std::string> query) {
  EngineHandshake hs;
  hs.sid = std::move(sid);
  hs.transport = transport;
  hs.url = request.target;
  hs.remote_address = request.remote_address;
  hs.query = std::move(query);
  for (const auto& [name, value] : request.headers) hs.headers.emplace(name, value);
  return hs;
}

}  // namespace

void Engine::Impl::handle_http(HttpRequest&& request, const asio::any_io_executor& executor,
                               detail::ReplyFn reply) {
  // Polling requests with a known sid go to their session. Requests without one open a new polling
  // session.
  auto query = eio::parse_query(request.query);
  if (auto error = check_request(request, query, false)) {
    reply(std::move(*error));
    return;
  }
  if (auto it = query.find("sid"); it != query.end()) {
    auto session = find(it->second);
    if (!session) {
      reply(error_reply(eio::ErrorCode::unknown_sid));
    } else if (request.method == "GET") {
      session->on_poll_get(std::move(reply));
    } else if (request.method == "POST") {
      session->on_poll_post(request.body, std::move(reply));
    } else {
      reply(error_reply(eio::ErrorCode::bad_request));
    }
    return;
  }

  std::string sid = eio::random_sid();
  auto session =
      std::make_shared<detail::Session>(*this, sid, executor, detail::Session::Transport::polling);
  // Registered before the reply goes out, so the client's first request with this sid finds the
  // session.
  open_session(session, make_handshake(request, sid, "polling", std::move(query)));
  // Upgrades are advertised only when both WebSocket and upgrades are allowed.
  std::string body =
      eio::handshake_body(sid, options.allow_websocket && options.allow_upgrades,
                          options.ping_interval, options.ping_timeout, options.max_payload);
  reply(text_reply(std::move(body)));
}

// The session is added to the map before on_open runs, so the listener can already send to it.
// rearm then starts the heartbeat.
void Engine::Impl::open_session(const std::shared_ptr<detail::Session>& session,
                                const EngineHandshake& handshake) {
  {
    std::lock_guard lock(sessions_mutex);
    sessions.emplace(handshake.sid, session);
  }
  try {
    listener.on_open(handshake.sid, handshake);
  } catch (const std::exception& e) {
    detail::log(3, std::string("engine listener failed: ") + e.what());
  }
  session->rearm();
}

// An answer means refusal, written by the caller on the socket it still holds. nullopt means the
// socket now belongs to a connection.
std::optional<detail::Reply> Engine::Impl::handle_upgrade(HttpRequest&& request,
                                                          tcp::socket& socket,
                                                          std::string leftover) {
  auto query = eio::parse_query(request.query);
  if (auto error = check_request(request, query, true)) return error;
  std::string key = request.header("sec-websocket-key");
  if (key.empty() || request.header("sec-websocket-version") != "13")
    return error_reply(eio::ErrorCode::bad_request);
  // The 101 response is sent as the first bytes of the connection, ahead of any frames.
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      eio::ws::accept_key(key) + "\r\n\r\n";

  if (auto it = query.find("sid"); it != query.end()) {
    auto session = find(it->second);
    if (!session) return error_reply(eio::ErrorCode::unknown_sid);
    if (!options.allow_upgrades) return error_reply(eio::ErrorCode::bad_request);
    auto conn = session->begin_probe(socket);
    if (!conn) return error_reply(eio::ErrorCode::bad_request);
    conn->start(std::move(response), std::move(leftover));
    return std::nullopt;
  }

  std::string sid = eio::random_sid();
  auto conn = std::make_shared<detail::WsConnection>(std::move(socket), options.max_payload,
                                                     options.max_buffered_bytes);
  // The session runs on the connection's executor, so its timer and posted tasks share that
  // thread.
  auto session = std::make_shared<detail::Session>(*this, sid, conn->socket.get_executor(),
                                                   detail::Session::Transport::websocket);
  session->ws = conn;
  conn->session = session;
  open_session(session, make_handshake(request, sid, "websocket", std::move(query)));
  // The first character of the handshake body is dropped, since the frame gets its open type from
  // the Packet.
  eio::ws::append_packet_frame(
      response, Packet{PacketType::open, false,
                       eio::handshake_body(sid, false, options.ping_interval, options.ping_timeout,
                                           options.max_payload)
                           .substr(1)});
  conn->start(std::move(response), std::move(leftover));
  return std::nullopt;
}

// Sessions are copied out first, because finalize calls remove, which takes sessions_mutex.
void Engine::Impl::detach() {
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [sid, session] : sessions) all.push_back(session);
  }
  for (auto& session : all) session->finalize("forced close");
}

// ---- Engine

Engine::Engine(EngineOptions options, EngineListener& listener)
    : impl_(std::make_unique<Impl>(std::move(options), listener)) {}

Engine::~Engine() = default;

// False for an unknown sid, or when the session refuses the messages.
bool Engine::send(const std::string& sid, std::vector<EngineMessage> messages) {
  auto session = impl_->find(sid);
  return session && session->enqueue(std::move(messages));
}

void Engine::close(const std::string& sid) {
  if (auto session = impl_->find(sid)) session->request_close();
}

// Copied out under the lock. request_close only posts, so each close happens later on its
// session's executor.
void Engine::close_all() {
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    for (auto& [sid, session] : impl_->sessions) all.push_back(session);
  }
  for (auto& session : all) session->request_close();
}

std::size_t Engine::session_count() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

const EngineOptions& Engine::options() const { return impl_->options; }

}  // namespace sio
