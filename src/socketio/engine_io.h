// Internal seam between the HTTP host and the Engine.IO sessions: how requests and sockets are
// handed over. Not part of the library's public surface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socketio/engine.h"
#include "socketio/http_host.h"

namespace sio {

namespace detail {

void log(int level, std::string_view message);

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Answers one request; callable once, from the I/O thread of the session.
using ReplyFn = std::function<void(Reply)>;

struct Session;

}  // namespace detail

struct Engine::Impl {
  Impl(EngineOptions options, EngineListener& listener);

  // A polling request (or a stray non-upgrade request) under the mount path. On an I/O thread.
  void handle_http(HttpRequest&& request, const boost::asio::any_io_executor& executor,
                   detail::ReplyFn reply);
  // A WebSocket upgrade under the mount path: takes the socket when it accepts, otherwise
  // returns the error answer and leaves the socket alone.
  std::optional<detail::Reply> handle_upgrade(HttpRequest&& request,
                                              boost::asio::ip::tcp::socket& socket,
                                              std::string leftover);
  // The host is stopping: end every session now, on the host's thread, with no I/O thread running.
  void detach();

  std::shared_ptr<detail::Session> find(const std::string& sid) const;
  void remove(const std::string& sid);
  // Registers a new session, tells the listener and starts its heartbeat.
  void open_session(const std::shared_ptr<detail::Session>& session,
                    const EngineHandshake& handshake);

  EngineOptions options;
  EngineListener& listener;
  mutable std::mutex sessions_mutex;
  std::unordered_map<std::string, std::shared_ptr<detail::Session>> sessions;

 private:
  std::optional<detail::Reply> check_request(const HttpRequest& request,
                                             const std::map<std::string, std::string>& query,
                                             bool upgrade) const;
};

}  // namespace sio
