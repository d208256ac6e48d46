// The program's web face: the page, the status route, static files and the Socket.IO endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socketio/http_host.h"
#include "socketio/server.h"

namespace talvanix {
class SettingsStore;
}

namespace talvanix::server {

struct WebServerOptions {
  sio::HttpHostOptions http;   // SERVER_HOST:SERVER_PORT for the program
  std::filesystem::path root;  // holds templates/ and static/
  unsigned event_workers = 2;  // Socket.IO handler threads
};

// The program's options: 0.0.0.0:8876, resources beside the executable.
WebServerOptions default_web_server_options();

class WebServer {
 public:
  explicit WebServer(WebServerOptions options = default_web_server_options());
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Serves on the calling thread until stop(). A start failure is logged and passed on.
  void run();
  // Makes run() return promptly; never throws.
  void stop();

  std::uint16_t port() const;  // the bound port once listening
  bool wait_listening(std::chrono::milliseconds timeout) const;
  std::size_t connected_count() const;

  struct App {
    std::filesystem::path template_folder;
    std::filesystem::path static_folder;
    std::string secret_key;  // signs sessions; no route uses one, so it is random per server
  };

  App app;
  std::unique_ptr<sio::Server> event_server;
  // The mouse and keyboard controllers and the custom cursor are attached beside these by the
  // input and overlay code; their listener and event handlers register in the steps marked below.
  SettingsStore& settings_store;

  // Broadcast to this server's pages; registered on the settings store through a shared
  // forwarder so that the store never holds this object.
  void on_settings_change(const nlohmann::ordered_json& snapshot);

 private:
  void setup_routes();
  void setup_event_handlers();
  sio::HttpResponse handle(const sio::HttpRequest& request);
  nlohmann::ordered_json settings_payload() const;
  void apply_settings(nlohmann::ordered_json data);

  sio::Namespace& events() { return event_server->of("/"); }

  std::uint16_t listen_port_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex clients_mutex_;
  std::set<std::string> connected_clients_;

  using Route = std::function<sio::HttpResponse(const sio::HttpRequest&)>;
  std::vector<std::pair<std::string, Route>> routes_;
  // Last, so that it stops before the event server and the routes go away.
  std::unique_ptr<sio::HttpHost> host_;
};

// The current instance, read and replaced atomically; empty until the first server is built.
std::shared_ptr<WebServer> web_server();

// The server thread's entry: builds a WebServer, makes it current, runs it.
void start_server();
void start_server(const WebServerOptions& options);
// Stops the current instance, if any.
void stop_server();

}  // namespace talvanix::server
