// Socket.IO v5 server on top of the Engine.IO layer: namespaces, events, acks, binary attachments,
// emits and broadcasts from any thread, handlers on worker threads in per-session order.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Told about a handler that threw; the session goes on. Called on the worker thread.
  std::function<void(const std::string& what)> on_error;
};

struct Handshake {
  EngineHandshake engine;
  Json auth;  // the CONNECT payload, an empty object when the client sent none
};

// Replies to an event that asked for an acknowledgement; args is a JSON array.
using Ack = std::function<void(Json args)>;
// sid is the Socket.IO session id of the namespace connection; args is a JSON array;
// ack is empty when the client asked for none.
using EventHandler = std::function<void(const std::string& sid, Json args, Ack ack)>;
// Return false to refuse the connection (CONNECT_ERROR). Emits to this sid made before it returns
// reach the client right after the CONNECT reply.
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
  // Asks the client for an acknowledgement; `on_reply` gets its arguments (an array) on a worker,
  // in order with the session's events. Never called when the session ends first.
  bool emit_with_ack(const std::string& sid, std::string_view event, Json args,
                     std::function<void(Json args)> on_reply);
  // Encoded once for all sessions of the namespace.
  void broadcast(std::string_view event, Json args = Json::array());
  // Sends DISCONNECT; the disconnect handler follows with "server namespace disconnect".
  void disconnect(const std::string& sid);
  std::size_t size() const;  // connected sessions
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
