// Socket.IO sessions: namespace joins, per-session ordered delivery to workers, emits and acks.
#include "socketio/server_core.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "socketio/socketio_parser.h"
#include "socketio/worker_pool.h"

namespace sio {
namespace core_detail {

struct Client;

// One namespace connection of a client.
struct Socket {
  // A socket leaves `connecting` only in run_connect, under `mutex`, once the CONNECT reply is
  // sent; close can move it to `closed` from either state.
  enum class State { connecting, connected, closed };

  std::string id;
  std::string engine_sid;
  Namespace::Impl* nsp = nullptr;
  std::weak_ptr<Client> client;

  std::atomic<State> state{State::connecting};
  std::mutex mutex;                    // guards leaving `connecting`, pending and acks
  std::vector<EngineMessage> pending;  // emitted while the connect handler ran
  std::map<std::uint64_t, std::function<void(Json)>> acks;
  std::uint64_t next_ack_id = 0;
  // Set by run_connect and read by run_event and the leave and disconnect tasks, all of which run
  // on the client's serial job, so no lock is needed.
  bool accepted = false;  // touched by the session's drain only

  // Exactly one caller wins and runs the clean-up; `was` tells whether CONNECT had been sent.
  bool close(State* was = nullptr) {
    // The check and the store happen under the same mutex that run_connect holds while flushing
    // `pending`, so a close either precedes the flush or waits for it; buffered messages are
    // dropped because they can no longer be delivered.
    std::lock_guard lock(mutex);
    auto previous = state.load();
    if (was) *was = previous;
    if (previous == State::closed) return false;
    state.store(State::closed, std::memory_order_release);
    pending.clear();
    return true;
  }
};

namespace {

// Builds a 20-character id from 64 symbols, so each character is one 6-bit slice of a random word.
std::string random_id() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  thread_local std::random_device source;  // the system's cryptographic source
  std::string id(20, ' ');
  // i takes 0, 5, 10, 15: four draws, each giving five characters from its low 30 bits, e.g. bits
  // 0–5 for id[i], bits 6–11 for id[i+1].
  for (std::size_t i = 0; i < id.size(); i += 5) {
    auto bits = source();  // 32 bits give five 6-bit digits
    for (std::size_t j = i; j < i + 5 && j < id.size(); ++j, bits >>= 6)
      id[j] = alphabet[bits & 63];
  }
  return id;
}

}  // namespace

// One step of a session's work, queued on its Client and run in order by run_task on a worker.
struct Task {
  // leave: the client's DISCONNECT, applied in order with the events before it
  enum class Kind { connect, event, ack, leave, disconnect } kind;
  std::shared_ptr<Socket> socket;
  Packet packet;  // CONNECT auth in data; EVENT and ACK still undecoded
  std::string reason;

  static Task with_packet(Kind kind, std::shared_ptr<Socket> socket, Packet&& packet) {
    return Task{kind, std::move(socket), std::move(packet), {}};
  }
  static Task ending(Kind kind, std::shared_ptr<Socket> socket, std::string reason) {
    return Task{kind, std::move(socket), Packet{}, std::move(reason)};
  }
};

}  // namespace core_detail

using core_detail::Client;
using core_detail::random_id;
using core_detail::Socket;
using core_detail::Task;

// `sockets` holds a socket from the moment run_connect admits it until detach removes it, so emit,
// broadcast and size only see sockets that reached their connect step.
struct Namespace::Impl {
  std::string name;
  ServerCore::State* core = nullptr;

  std::shared_mutex handlers_mutex;
  // Shared so that dispatch copies a pointer, not the callable.
  std::unordered_map<std::string, std::shared_ptr<const EventHandler>> handlers;
  ConnectHandler connect_handler;
  DisconnectHandler disconnect_handler;

  mutable std::shared_mutex sockets_mutex;
  std::unordered_map<std::string, std::shared_ptr<Socket>> sockets;

  std::shared_ptr<Socket> find(const std::string& sid) const {
    std::shared_lock lock(sockets_mutex);
    auto it = sockets.find(sid);
    return it == sockets.end() ? nullptr : it->second;
  }
  void add(const std::shared_ptr<Socket>& socket) {
    std::unique_lock lock(sockets_mutex);
    sockets.emplace(socket->id, socket);
  }
  void remove(const Socket& socket) {
    std::unique_lock lock(sockets_mutex);
    auto it = sockets.find(socket.id);
    // Compares the pointer, not just the id, so only this socket's own entry is erased.
    if (it != sockets.end() && it->second.get() == &socket) sockets.erase(it);
  }
};

struct ServerCore::State {
  CoreOptions options;
  EngineLink& link;
  WorkerPool pool;

  std::shared_mutex namespaces_mutex;
  std::map<std::string, std::unique_ptr<Namespace>> namespaces;
  // Lets handle look up a namespace's Impl by name without going through the public Namespace
  // object.
  std::map<std::string, Namespace::Impl*> namespace_impls;

  std::shared_mutex clients_mutex;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;

  std::mutex timer_mutex;
  std::condition_variable timer_wake;
  // Appended by on_open with a fixed timeout added to the clock, so it stays in time order and the
  // timer and expire only ever look at the front; the weak pointer lets a closed session's entry
  // expire harmlessly.
  std::deque<std::pair<SteadyClock::time_point, std::weak_ptr<Client>>> deadlines;
  std::thread timer;
  bool timer_stop = false;

  std::mutex shutdown_mutex;
  std::atomic<bool> stopping{false};
  bool stopped = false;

  State(CoreOptions o, EngineLink& l)
      : options(std::move(o)), link(l), pool(options.worker_threads) {
    // An empty clock falls back to the real steady clock.
    if (!options.clock) options.clock = [] { return SteadyClock::now(); };
  }

  Namespace::Impl* find_namespace(const std::string& name);
  std::shared_ptr<Client> find_client(const std::string& sid);
  void report(const std::string& what);
  bool send(Socket& socket, std::vector<EngineMessage>&& messages);
  void fail(Client& client, const std::string& reason);
  void handle(Client& client, Packet&& packet, std::vector<Task>& tasks);
  // Takes the socket out of its namespace and client; true when this call closed it.
  bool detach(const std::shared_ptr<Socket>& socket, Socket::State* was = nullptr);
  void run_task(Client& client, Task& task);
  void run_connect(Task& task);
  void run_event(Task& task);
  void timer_loop();
};

namespace core_detail {

// One Engine.IO session and the namespaces it joined; as a job, it drains the session's events.
struct Client final : Job {
  std::string sid;
  EngineHandshake handshake;
  ServerCore::State* core = nullptr;
  std::weak_ptr<Client> self;

  // on_messages holds this while feeding the decoder and building tasks, so packets split across
  // binary attachments are reassembled and handled in arrival order.
  std::mutex decode_mutex;  // keeps decoding in message order whichever thread delivers
  PacketDecoder decoder{true};

  std::mutex mutex;
  std::vector<std::shared_ptr<Socket>> sockets;  // one per joined namespace
  std::string close_reason;                      // set when we close the session ourselves
  bool closed = false;
  // Set by fail; on_messages stops handling further packets and run_task skips events and acks
  // once it is true.
  std::atomic<bool> failing{false};  // being closed by us: ignore what follows
  std::atomic<bool> joined{false};   // a valid CONNECT came: no connect timeout

  std::mutex queue_mutex;
  std::vector<Task> queue;
  // True from the moment a run is posted until a run finds the queue empty; it keeps at most one
  // worker on this client, which gives per-session ordering.
  bool scheduled = false;

  std::shared_ptr<Socket> find(const std::string& nsp) {
    std::lock_guard lock(mutex);
    for (auto& s : sockets)
      if (s->nsp->name == nsp) return s;
    return nullptr;
  }
  void forget(const Socket& socket) {
    std::lock_guard lock(mutex);
    std::erase_if(sockets, [&](const auto& s) { return s.get() == &socket; });
  }
  std::size_t socket_count() {
    std::lock_guard lock(mutex);
    return sockets.size();
  }

  // Wakes a worker only when the queue goes from empty to non-empty: a burst costs one wake-up.
  void enqueue(std::vector<Task>&& tasks) {
    if (tasks.empty()) return;
    bool post = false;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty())
        queue = std::move(tasks);
      else
        for (auto& t : tasks) queue.push_back(std::move(t));
      if (!scheduled) post = scheduled = true;
    }
    // When the pool refuses the job, the tasks run on the calling thread instead of being lost.
    if (post && !core->pool.post(self.lock())) run();  // pool stopped: finish here
  }

  void run() override {
    std::vector<Task> batch;
    {
      std::lock_guard lock(queue_mutex);
      // Takes the whole queue; tasks enqueued while the batch runs land in a fresh queue and, with
      // `scheduled` still true, are picked up by the re-post below.
      batch.swap(queue);
    }
    for (auto& task : batch) core->run_task(*this, task);
    bool again = false;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty())
        scheduled = false;
      else
        again = true;
    }
    // Back of the line rather than looping, so one busy session cannot hold a worker.
    if (again && !core->pool.post(self.lock())) run();
  }
};

}  // namespace core_detail

Namespace::Impl* ServerCore::State::find_namespace(const std::string& name) {
  std::shared_lock lock(namespaces_mutex);
  auto it = namespace_impls.find(name);
  return it == namespace_impls.end() ? nullptr : it->second;
}

std::shared_ptr<Client> ServerCore::State::find_client(const std::string& sid) {
  std::shared_lock lock(clients_mutex);
  auto it = clients.find(sid);
  return it == clients.end() ? nullptr : it->second;
}

void ServerCore::State::report(const std::string& what) {
  if (!options.on_error) return;
  try {
    options.on_error(what);
  } catch (...) {
  }
}

// Connected sockets go straight to the engine without locking. Otherwise the state is rechecked
// under the lock: closed returns false, connecting buffers into `pending` for run_connect to flush
// after the CONNECT reply, and a socket that became connected in between falls through to the
// engine.
bool ServerCore::State::send(Socket& socket, std::vector<EngineMessage>&& messages) {
  if (socket.state.load(std::memory_order_acquire) != Socket::State::connected) {
    std::lock_guard lock(socket.mutex);
    auto state = socket.state.load();
    if (state == Socket::State::closed) return false;
    if (state == Socket::State::connecting) {
      for (auto& m : messages) socket.pending.push_back(std::move(m));
      return true;
    }
  }
  return link.send(socket.engine_sid, std::move(messages));
}

// Only the first reason is kept; on_close prefers it over the engine's reason when it reports the
// disconnect.
void ServerCore::State::fail(Client& client, const std::string& reason) {
  {
    std::lock_guard lock(client.mutex);
    if (client.close_reason.empty()) client.close_reason = reason;
  }
  client.failing = true;
  link.close(client.sid);
}

// Only the caller whose close succeeds removes the socket from its namespace and client, so those
// removals and any disconnect task follow at most once per socket.
bool ServerCore::State::detach(const std::shared_ptr<Socket>& socket, Socket::State* was) {
  if (!socket->close(was)) return false;
  socket->nsp->remove(*socket);
  if (auto client = socket->client.lock()) client->forget(*socket);
  return true;
}

// Runs on the delivering thread under decode_mutex; it only validates and builds tasks, leaving
// handlers and payload parsing to the worker.
void ServerCore::State::handle(Client& client, Packet&& packet, std::vector<Task>& tasks) {
  auto socket = client.find(packet.nsp);
  switch (packet.type) {
    case PacketType::connect: {
      // A second CONNECT for a namespace this client already joined closes the whole session.
      if (socket) return fail(client, "parse error");  // already joined
      auto* nsp = find_namespace(packet.nsp);
      // An unknown namespace gets CONNECT_ERROR but the session stays open; `joined` stays false,
      // so the connect timeout can still close it.
      if (!nsp) {
        std::vector<EngineMessage> out;
        encode_packet(make_packet(PacketType::connect_error, packet.nsp,
                                  Json{{"message", "Invalid namespace"}}),
                      out);
        link.send(client.sid, std::move(out));
        return;
      }
      socket = std::make_shared<Socket>();
      socket->id = random_id();
      socket->engine_sid = client.sid;
      socket->nsp = nsp;
      socket->client = client.self;
      {
        std::lock_guard lock(client.mutex);
        // on_close has already taken its snapshot of sockets, so a socket added now would never be
        // detached.
        if (client.closed) return;
        client.sockets.push_back(socket);
      }
      client.joined = true;
      // Matches the Handshake contract: auth is an empty object when the client sent none or sent
      // a non-object.
      if (!packet.data.is_object()) packet.data = Json::object();
      tasks.push_back(Task::with_packet(Task::Kind::connect, std::move(socket), std::move(packet)));
      return;
    }
    case PacketType::disconnect:
      if (!socket) return fail(client, "parse error");
      // Removed from the client at once so a CONNECT for the same namespace later in this batch is
      // not rejected; the leave task does the rest of the detach in order.
      client.forget(*socket);  // the namespace may be joined again at once
      tasks.push_back(Task::ending(Task::Kind::leave, socket, "client namespace disconnect"));
      // A client that left its last namespace has no use for the session.
      if (client.socket_count() == 0) fail(client, "client namespace disconnect");
      return;
    case PacketType::event:
    case PacketType::binary_event:
      if (!socket) return fail(client, "parse error");
      tasks.push_back(Task::with_packet(Task::Kind::event, std::move(socket), std::move(packet)));
      return;
    case PacketType::ack:
    case PacketType::binary_ack:
      if (!socket) return fail(client, "parse error");
      // An ACK without an id cannot match a request and is dropped.
      if (packet.id)
        tasks.push_back(Task::with_packet(Task::Kind::ack, std::move(socket), std::move(packet)));
      return;
    case PacketType::connect_error:
      return fail(client, "parse error");  // only a server sends it
  }
}

// Runs on a worker inside the client's serial job; any exception, including one from a handler,
// goes to on_error and the session carries on.
void ServerCore::State::run_task(Client& client, Task& task) {
  try {
    if (task.kind == Task::Kind::event || task.kind == Task::Kind::ack) {
      if (client.failing) return;  // the session is closing over an earlier bad packet
      // Payloads are parsed here rather than on the I/O thread, which stays free to read.
      if (!resolve_packet(task.packet)) return fail(client, "parse error");
    }
    switch (task.kind) {
      case Task::Kind::connect:
        return run_connect(task);
      case Task::Kind::event:
        return run_event(task);
      case Task::Kind::ack: {
        std::function<void(Json)> callback;
        {
          std::lock_guard lock(task.socket->mutex);
          // handle queues ack tasks only when the packet has an id, so the dereference is safe;
          // each id fires at most once because the entry is erased here.
          auto it = task.socket->acks.find(*task.packet.id);
          if (it == task.socket->acks.end()) return;  // unknown or already answered
          callback = std::move(it->second);
          task.socket->acks.erase(it);
        }
        if (callback) callback(std::move(task.packet.data));
        return;
      }
      case Task::Kind::leave:
        // False when the server already closed this socket, through Namespace::disconnect or
        // on_close, which queued their own disconnect task; this keeps the handler to one call.
        if (!detach(task.socket)) return;
        [[fallthrough]];
      case Task::Kind::disconnect: {
        {
          std::lock_guard lock(task.socket->mutex);
          // Outstanding emit_with_ack callbacks are discarded, so none runs after the session
          // ends.
          task.socket->acks.clear();
        }
        if (!task.socket->accepted) return;  // refused or never got to its connect handler
        DisconnectHandler handler;
        {
          std::shared_lock lock(task.socket->nsp->handlers_mutex);
          handler = task.socket->nsp->disconnect_handler;
        }
        if (handler) handler(task.socket->id, task.reason);
        return;
      }
    }
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown error");
  }
}

// Admits the socket to its namespace, asks the connect handler, then either refuses with
// CONNECT_ERROR or sends the CONNECT reply followed by anything emitted meanwhile.
void ServerCore::State::run_connect(Task& task) {
  auto& socket = task.socket;
  if (socket->state.load() != Socket::State::connecting) return;  // session ended meanwhile
  auto* nsp = socket->nsp;
  {
    // Under the socket's lock so that a concurrent close cannot miss the entry.
    std::lock_guard lock(socket->mutex);
    if (socket->state.load() != Socket::State::connecting) return;
    // close takes the same mutex, so either it ran first and we return, or the socket is in the
    // map before any close and detach's remove will find it.
    nsp->add(socket);
  }
  ConnectHandler handler;
  {
    std::shared_lock lock(nsp->handlers_mutex);
    handler = nsp->connect_handler;
  }
  bool accept = true;
  if (handler) {
    Handshake handshake;
    if (auto client = socket->client.lock()) handshake.engine = client->handshake;
    handshake.auth = std::move(task.packet.data);
    try {
      accept = handler(socket->id, handshake);
    } catch (const std::exception& e) {
      report(e.what());
      // A connect handler that throws refuses the connection.
      accept = false;
    }
  }
  if (!accept) {
    // Only the call that closes the socket sends the refusal; if something else closed it first,
    // no reply is sent.
    if (detach(socket)) {
      std::vector<EngineMessage> out;
      encode_packet(make_packet(PacketType::connect_error, nsp->name,
                                Json{{"message", "Connection refused"}}),
                    out);
      link.send(socket->engine_sid, std::move(out));
    }
    return;
  }
  // Set before the state check so that a disconnect task queued by Namespace::disconnect during
  // the handler still calls the disconnect handler.
  socket->accepted = true;
  std::lock_guard lock(socket->mutex);
  if (socket->state.load() != Socket::State::connecting) {
    // Disconnected during its own handler: the client still waits for an answer.
    std::vector<EngineMessage> out;
    encode_packet(
        make_packet(PacketType::connect_error, nsp->name, Json{{"message", "Connection refused"}}),
        out);
    link.send(socket->engine_sid, std::move(out));
    return;
  }
  std::vector<EngineMessage> out;
  out.reserve(1 + socket->pending.size());
  // The reply carries the namespace session id, e.g. {"sid":"<20 chars>"}.
  encode_packet(make_packet(PacketType::connect, nsp->name, Json{{"sid", socket->id}}), out);
  for (auto& m : socket->pending) out.push_back(std::move(m));
  socket->pending.clear();
  // Under the lock, so that no emit overtakes the CONNECT reply.
  link.send(socket->engine_sid, std::move(out));
  // Stored after the send while the lock is still held: a send waiting on the lock then sees
  // `connected` and goes to the engine behind the reply.
  socket->state.store(Socket::State::connected, std::memory_order_release);
}

// Events for a socket whose connect was refused, or not yet run, are dropped; an event with no
// registered handler is ignored.
void ServerCore::State::run_event(Task& task) {
  auto& socket = task.socket;
  if (!socket->accepted) return;
  auto* nsp = socket->nsp;
  auto& data = task.packet.data;
  std::shared_ptr<const EventHandler> handler;
  {
    std::shared_lock lock(nsp->handlers_mutex);
    // get_ref throws when the first element is not a string; run_task catches and reports it.
    auto it = nsp->handlers.find(data[0].get_ref<const std::string&>());
    if (it == nsp->handlers.end()) return;
    handler = it->second;
  }
  // The event name is removed so the handler sees only arguments, e.g. ["chat","hi"] becomes
  // ["hi"].
  data.erase(0);
  Ack ack;
  if (task.packet.id) {
    // Shared by every copy of the Ack, so only the first call sends a reply.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Holds the socket weakly so a stored Ack does not keep an ended socket alive; send then
    // returns false for a closed socket.
    ack = [this, weak = std::weak_ptr<Socket>(socket), id = *task.packet.id, answered](Json args) {
      if (answered->exchange(true)) return;  // one reply per request
      auto s = weak.lock();
      if (!s) return;
      std::vector<EngineMessage> out;
      encode_ack(s->nsp->name, id, args, out);
      send(*s, std::move(out));
    };
  }
  (*handler)(socket->id, std::move(data), std::move(ack));
}

// Sleeps until the earliest deadline, or indefinitely while there are none, and fails clients that
// have not joined; it reads the real steady clock, not options.clock.
void ServerCore::State::timer_loop() {
  std::unique_lock lock(timer_mutex);
  while (!timer_stop) {
    if (deadlines.empty()) {
      timer_wake.wait(lock);
      continue;
    }
    auto next = deadlines.front().first;
    // Also proceeds when woken early by a notify that arrives at or after the deadline.
    if (timer_wake.wait_until(lock, next) == std::cv_status::timeout ||
        SteadyClock::now() >= next) {
      auto now = SteadyClock::now();
      std::vector<std::shared_ptr<Client>> due;
      while (!deadlines.empty() && deadlines.front().first <= now) {
        if (auto c = deadlines.front().second.lock()) due.push_back(std::move(c));
        deadlines.pop_front();
      }
      // Unlocked while failing so on_open can add deadlines while link.close runs.
      lock.unlock();
      for (auto& c : due)
        if (!c->joined) fail(*c, "connect timeout");
      lock.lock();
    }
  }
}

// ---- ServerCore ----

ServerCore::ServerCore(CoreOptions options, EngineLink& link)
    : state_(std::make_shared<State>(std::move(options), link)) {
  // The default namespace always exists.
  of("/");
  // The thread uses a raw pointer to the state; shutdown joins it before the state can be
  // destroyed.
  if (state_->options.timer_thread)
    state_->timer = std::thread([s = state_.get()] { s->timer_loop(); });
}

ServerCore::~ServerCore() { shutdown(); }

// Repeated calls with the same name return the same Namespace; it is held by unique_ptr, so the
// reference stays valid.
Namespace& ServerCore::of(const std::string& name) {
  std::unique_lock lock(state_->namespaces_mutex);
  auto& slot = state_->namespaces[name];
  if (!slot) {
    auto impl = std::make_unique<Namespace::Impl>();
    impl->name = name;
    impl->core = state_.get();
    state_->namespace_impls[name] = impl.get();
    slot = std::make_unique<Namespace>(std::move(impl));
  }
  return *slot;
}

// Once shutdown has begun, new sessions are closed at once. Otherwise the client is registered and
// given a connect deadline.
void ServerCore::on_open(const std::string& sid, const EngineHandshake& handshake) {
  auto& s = *state_;
  if (s.stopping) return s.link.close(sid);
  auto client = std::make_shared<Client>();
  client->sid = sid;
  client->handshake = handshake;
  client->core = &s;
  // A weak self-reference lets the client post itself to the pool and lets its sockets reach it
  // without an ownership cycle.
  client->self = client;
  {
    std::unique_lock lock(s.clients_mutex);
    s.clients[sid] = client;
  }
  bool was_empty;
  {
    std::lock_guard lock(s.timer_mutex);
    was_empty = s.deadlines.empty();
    s.deadlines.emplace_back(s.options.clock() + s.options.connect_timeout, client);
  }
  // Deadlines only grow, so only a first one changes what the timer waits for.
  if (was_empty) s.timer_wake.notify_one();
}

// Messages for an unknown session are ignored. Decoding stops at the first error or failure, and
// the tasks built are queued after the decode lock is released.
void ServerCore::on_messages(const std::string& sid, std::vector<EngineMessage>&& messages) {
  auto& s = *state_;
  auto client = s.find_client(sid);
  if (!client) return;
  std::vector<Task> tasks;
  tasks.reserve(messages.size());
  {
    std::lock_guard lock(client->decode_mutex);
    for (auto& m : messages) {
      Packet packet;
      auto status = m.binary ? client->decoder.feed_binary(std::move(m.data), packet)
                             : client->decoder.feed_text(std::move(m.data), packet);
      if (status == PacketDecoder::Status::pending) continue;
      // Packets decoded earlier in this batch are still queued, but run_task skips their events
      // and acks because `failing` is now set.
      if (status == PacketDecoder::Status::error) {
        s.fail(*client, "parse error");
        break;
      }
      s.handle(*client, std::move(packet), tasks);
      if (client->failing) break;
    }
  }
  client->enqueue(std::move(tasks));
}

// The client is removed from the map first, so messages still in flight find no client.
void ServerCore::on_close(const std::string& sid, const std::string& reason) {
  auto& s = *state_;
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(s.clients_mutex);
    auto it = s.clients.find(sid);
    if (it == s.clients.end()) return;
    client = std::move(it->second);
    s.clients.erase(it);
  }
  std::vector<std::shared_ptr<Socket>> sockets;
  std::string why;
  {
    std::lock_guard lock(client->mutex);
    // With `closed` set under the client lock, handle adds no socket after this snapshot is taken.
    client->closed = true;
    sockets = client->sockets;
    why = client->close_reason.empty() ? reason : client->close_reason;
  }
  std::vector<Task> tasks;
  for (auto& socket : sockets)
    if (s.detach(socket)) tasks.push_back(Task::ending(Task::Kind::disconnect, socket, why));
  client->enqueue(std::move(tasks));
}

// Does the timer thread's work with a caller-supplied time, for use when timer_thread is off.
void ServerCore::expire(SteadyClock::time_point now) {
  auto& s = *state_;
  std::vector<std::shared_ptr<Client>> due;
  {
    std::lock_guard lock(s.timer_mutex);
    while (!s.deadlines.empty() && s.deadlines.front().first <= now) {
      if (auto c = s.deadlines.front().second.lock()) due.push_back(std::move(c));
      s.deadlines.pop_front();
    }
  }
  for (auto& c : due)
    if (!c->joined) s.fail(*c, "connect timeout");
}

// Blocks new sessions, ends each existing session directly, and closes the engine's sessions. It
// then stops the timer and the pool; `stopped` makes any later call return at once.
void ServerCore::shutdown() {
  auto& s = *state_;
  std::lock_guard guard(s.shutdown_mutex);
  if (s.stopped) return;
  s.stopping = true;
  std::vector<std::string> sids;
  {
    std::shared_lock lock(s.clients_mutex);
    for (auto& [sid, client] : s.clients) sids.push_back(sid);
  }
  // Ended here rather than waiting for the engine, which may no longer be serving.
  for (auto& sid : sids) {
    if (auto c = s.find_client(sid)) {
      std::lock_guard lock(c->mutex);
      // A reason already set by fail is kept; otherwise the shutdown reason is recorded before the
      // session ends.
      if (c->close_reason.empty()) c->close_reason = "server shutting down";
    }
    on_close(sid, "server shutting down");
  }
  s.link.close_all();
  {
    std::lock_guard lock(s.timer_mutex);
    s.timer_stop = true;
  }
  s.timer_wake.notify_all();
  if (s.timer.joinable()) s.timer.join();
  s.pool.stop();
  s.stopped = true;
}

// ---- Namespace ----

Namespace::Namespace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Namespace::~Namespace() = default;

// Replaces any earlier handler for the event; a dispatch already holding the old shared_ptr
// finishes with it.
void Namespace::on(std::string event, EventHandler handler) {
  std::unique_lock lock(impl_->handlers_mutex);
  impl_->handlers[std::move(event)] = std::make_shared<const EventHandler>(std::move(handler));
}

void Namespace::on_connect(ConnectHandler handler) {
  std::unique_lock lock(impl_->handlers_mutex);
  impl_->connect_handler = std::move(handler);
}

void Namespace::on_disconnect(DisconnectHandler handler) {
  std::unique_lock lock(impl_->handlers_mutex);
  impl_->disconnect_handler = std::move(handler);
}

// Returns false for a sid this namespace does not know; emits to a socket still connecting are
// buffered until its CONNECT reply.
bool Namespace::emit(const std::string& sid, std::string_view event, Json args) {
  auto socket = impl_->find(sid);
  if (!socket) return false;
  std::vector<EngineMessage> out;
  encode_event(impl_->name, event, args, std::nullopt, out);
  return impl_->core->send(*socket, std::move(out));
}

// The callback is registered before the packet is sent, so even an immediate reply finds it; it is
// removed again if the send fails. Ids count up from 0 per socket.
bool Namespace::emit_with_ack(const std::string& sid, std::string_view event, Json args,
                              std::function<void(Json args)> on_reply) {
  auto socket = impl_->find(sid);
  if (!socket) return false;
  std::uint64_t id;
  {
    std::lock_guard lock(socket->mutex);
    if (socket->state.load() == Socket::State::closed) return false;
    id = socket->next_ack_id++;
    socket->acks.emplace(id, std::move(on_reply));
  }
  std::vector<EngineMessage> out;
  encode_event(impl_->name, event, args, id, out);
  if (impl_->core->send(*socket, std::move(out))) return true;
  std::lock_guard lock(socket->mutex);
  socket->acks.erase(id);
  return false;
}

// The event is encoded once and each socket gets its own copy of the messages; sockets still
// connecting buffer it like an emit.
void Namespace::broadcast(std::string_view event, Json args) {
  std::vector<EngineMessage> out;
  encode_event(impl_->name, event, args, std::nullopt, out);
  std::vector<std::shared_ptr<Socket>> targets;
  {
    std::shared_lock lock(impl_->sockets_mutex);
    targets.reserve(impl_->sockets.size());
    for (auto& [sid, socket] : impl_->sockets) targets.push_back(socket);
  }
  // Sent outside the lock: the engine may end a slow session from inside send.
  for (auto& socket : targets) impl_->core->send(*socket, std::vector<EngineMessage>(out));
}

// Only the call that closes the socket sends DISCONNECT, and only if CONNECT had been sent; the
// disconnect task runs after any tasks already queued for the client.
void Namespace::disconnect(const std::string& sid) {
  auto socket = impl_->find(sid);
  if (!socket) return;
  auto was = Socket::State::closed;
  if (!impl_->core->detach(socket, &was)) return;
  // Still connecting: the CONNECT reply is not out yet and run_connect answers with an error.
  if (was == Socket::State::connected) {
    std::vector<EngineMessage> out;
    encode_packet(make_packet(PacketType::disconnect, impl_->name, Json(Json::value_t::discarded)),
                  out);
    impl_->core->link.send(socket->engine_sid, std::move(out));
  }
  if (auto client = socket->client.lock()) {
    std::vector<Task> tasks;
    tasks.push_back(Task::ending(Task::Kind::disconnect, socket, "server namespace disconnect"));
    client->enqueue(std::move(tasks));
  }
}

// Sockets still in their connect step are in the map but not counted.
std::size_t Namespace::size() const {
  std::shared_lock lock(impl_->sockets_mutex);
  std::size_t n = 0;
  for (auto& [sid, socket] : impl_->sockets)
    if (socket->state.load() == Socket::State::connected) ++n;
  return n;
}

const std::string& Namespace::name() const { return impl_->name; }

}  // namespace sio
