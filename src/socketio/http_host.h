// An HTTP/1.1 and WebSocket listener on Boost.Beast: Engine.IO endpoints by path, the rest to the
// application's handler on worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sio {

class Engine;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoding is left to the handler
  std::string query;   // without the '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string remote_address;
  std::string header(std::string_view name) const;  // "" when absent
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpHostOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 0;  // 0 picks a free port; see port()
  unsigned io_threads = 1;
  unsigned worker_threads = 2;  // run the application's handler
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1'000'000;         // for the application's routes
  std::chrono::milliseconds idle_timeout{30000};  // a connection that sends nothing is dropped
};

class HttpHost {
 public:
  HttpHost(HttpHostOptions options, HttpHandler handler);
  ~HttpHost();
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  // Before run: requests under `path` (e.g. "/socket.io/") go to `engine`, which must outlive
  // run(); when run() returns, every session of the engine has been ended.
  void mount(std::string path, Engine& engine);

  // Binds and serves on the calling thread until stop(). Throws std::system_error when binding
  // fails (port taken). The address can be bound again at once after a stop.
  void run();
  // Thread-safe, idempotent, callable before run: closes the listener and every connection and
  // makes run return promptly.
  void stop();
  // The bound port once listening (useful with port 0); 0 before.
  std::uint16_t port() const;
  // Blocks until listening or failed/stopped; true when listening.
  bool wait_listening(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For small tools: runs `host` until stopped and calls `on_listening` once it listens. Answers
// an exit status: 1, with the reason on standard error, when it could not bind.
int serve(HttpHost& host, const std::function<void()>& on_listening);

}  // namespace sio
