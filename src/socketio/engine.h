// Engine.IO v4 server: sessions over HTTP long-polling and WebSocket, heartbeat and upgrade.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sio {

enum class OriginPolicy {
  same_origin,  // an Origin header must equal the scheme, host and port the request reached
  any,
};

struct EngineOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1'000'000;  // bytes: bigger polling bodies get 413, bigger frames close
  bool allow_polling = true;
  bool allow_websocket = true;
  bool allow_upgrades = true;
  OriginPolicy origins = OriginPolicy::same_origin;
  // A session whose unsent output grows past this is closed rather than buffered without bound.
  std::size_t max_buffered_bytes = 16 * 1024 * 1024;
  // A WebSocket probe that has not sent "5" by then is dropped; the session stays on polling.
  std::chrono::milliseconds upgrade_timeout{10000};
};

// The library logs nothing by itself; the program may route its few lines (0 debug, 1 info,
// 2 warning, 3 error) to its own log. Not called on a hot path.
void set_log_handler(std::function<void(int level, std::string_view message)> handler);

// One Engine.IO message: text, or binary bytes.
struct EngineMessage {
  bool binary = false;
  std::string data;
};

// What the opening request of a session carried.
struct EngineHandshake {
  std::string sid;
  std::string transport;                       // "polling" or "websocket"
  std::string url;                             // request target, query included
  std::string remote_address;                  // peer IP as text
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names lower-cased
};

// The layer above (Socket.IO, or an echo). Calls come on I/O threads and must not block.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual void on_open(const std::string& sid, const EngineHandshake& handshake) = 0;
  // Every message of one read, in arrival order.
  virtual void on_messages(const std::string& sid, std::vector<EngineMessage>&& messages) = 0;
  // Once per session, after which the sid is unknown.
  virtual void on_close(const std::string& sid, const std::string& reason) = 0;
};

class HttpHost;

class Engine {
 public:
  Engine(EngineOptions options, EngineListener& listener);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Thread-safe; never blocks on the peer. False when the session is unknown or closing.
  bool send(const std::string& sid, std::vector<EngineMessage> messages);
  // Thread-safe; the listener's on_close follows.
  void close(const std::string& sid);
  void close_all();
  std::size_t session_count() const;
  const EngineOptions& options() const;

  struct Impl;

 private:
  friend class HttpHost;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sio
