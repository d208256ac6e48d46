// Socket.IO v5 server on top of the Engine.IO layer: namespaces, events, acks, binary attachments,
// emits and broadcasts from any thread, handlers on worker threads in per-session order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "socketio/engine.h"

namespace sio {

using Json = nlohmann::ordered_json;  // binary arguments are Json binary values

struct ServerOptions {
  EngineOptions engine;
  std::chrono::milliseconds connect_timeout{45000};  // no CONNECT in time closes the session
  unsigned worker_threads = 2;
};

struct Handshake {
  EngineHandshake engine;
  Json auth;  // the CONNECT payload, or null
};

// Replies to an event that asked for an acknowledgement; args is a JSON array.
using Ack = std::function<void(Json args)>;
// sid is the Socket.IO session id of the namespace connection; args is a JSON array;
// ack is empty when the client asked for none.
using EventHandler = std::function<void(const std::string& sid, Json args, Ack ack)>;
// Return false to refuse the connection (CONNECT_ERROR).
using ConnectHandler = std::function<bool(const std::string& sid, const Handshake& handshake)>;
using DisconnectHandler = std::function<void(const std::string& sid, const std::string& reason)>;

class Server;

class Namespace {
 public:
  // Register before the server runs.
  void on(std::string event, EventHandler handler);
  void on_connect(ConnectHandler handler);
  void on_disconnect(DisconnectHandler handler);

  // Thread-safe, never block on a slow client. False when the session is unknown.
  bool emit(const std::string& sid, std::string_view event, Json args = Json::array());
  void broadcast(std::string_view event, Json args = Json::array());
  void disconnect(const std::string& sid);
  const std::string& name() const;

  struct Impl;
  explicit Namespace(std::unique_ptr<Impl> impl);
  ~Namespace();

 private:
  std::unique_ptr<Impl> impl_;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "/" is the default namespace; a namespace not created here is refused.
  Namespace& of(const std::string& name = "/");
  // Mount this on an HttpHost under the endpoint's path.
  Engine& engine();
  // Ends every session and waits for running handlers; safe to call twice.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sio
