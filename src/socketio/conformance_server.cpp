// Protocol test harness on localhost: Socket.IO at /socket.io/ and a bare Engine.IO echo at /engine.io/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "socketio/echo.h"
#include "socketio/engine.h"
#include "socketio/http_host.h"
#include "socketio/server.h"

namespace {

// Both engines call this separately, so each gets its own copy. The 300 ms ping interval and 200
// ms ping timeout keep heartbeat cases short, and any Origin header is accepted.
sio::EngineOptions harness_options() {
  sio::EngineOptions options;
  options.ping_interval = std::chrono::milliseconds(300);
  options.ping_timeout = std::chrono::milliseconds(200);
  options.max_payload = 1'000'000;
  options.origins = sio::OriginPolicy::any;
  return options;
}

// "--port N"; 0 picks a free port, which is printed once listening.
std::uint16_t parse_port(int argc, char** argv) {
  // The loop stops one short of argc, so argv[i + 1] always exists and a trailing "--port" with no
  // value is ignored. atoi gives 0 for a non-number, which picks a free port. The cast wraps large
  // values: "--port 70000" becomes 4464.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0)
      return static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  // Used when no "--port N" pair is given.
  return 3000;
}

// Main namespace: `auth` on connect, `message` echoed as `message-back`, `message-with-ack`
// acknowledged with its own arguments. `/custom` only reports its auth.
void add_socketio_handlers(sio::Server& server) {
  // The auth object is wrapped in a one-element array because emit takes the event's argument
  // list, as the echo handlers below pass their args straight through.
  auto& root = server.of("/");
  root.on_connect([&root](const std::string& sid, const sio::Handshake& handshake) {
    root.emit(sid, "auth", sio::Json::array({handshake.auth}));
    return true;
  });
  root.on("message", [&root](const std::string& sid, sio::Json args, sio::Ack) {
    root.emit(sid, "message-back", std::move(args));
  });
  // An empty Ack means the client asked for no acknowledgement, so nothing is sent back.
  root.on("message-with-ack", [](const std::string&, sio::Json args, sio::Ack ack) {
    if (ack) ack(std::move(args));
  });
  auto& custom = server.of("/custom");
  custom.on_connect([&custom](const std::string& sid, const sio::Handshake& handshake) {
    custom.emit(sid, "auth", sio::Json::array({handshake.auth}));
    return true;
  });
}

// Fallback for any request outside the two mounted prefixes.
sio::HttpResponse not_found(const sio::HttpRequest&) {
  return {404, {{"Content-Type", "text/plain"}}, "Not Found"};
}

}  // namespace

int main(int argc, char** argv) {
  sio::HttpHostOptions host_options;
  host_options.host = "127.0.0.1";
  host_options.port = parse_port(argc, argv);

  // The listener and the engine refer to each other. The engine takes the listener by reference,
  // then its own address is stored back, before serve lets any request arrive.
  sio::EchoListener echo;
  sio::Engine echo_engine(harness_options(), echo);
  echo.engine = &echo_engine;

  sio::ServerOptions sio_options;
  sio_options.engine = harness_options();
  sio_options.connect_timeout = std::chrono::milliseconds(1000);
  sio::Server sio_server(sio_options);
  add_socketio_handlers(sio_server);

  sio::HttpHost host(host_options, not_found);
  host.mount("/engine.io/", echo_engine);
  host.mount("/socket.io/", sio_server.engine());

  // serve runs until the host stops and its result is the exit status. stdout is flushed so a
  // parent reading through a pipe sees the port at once.
  int status = sio::serve(host, [&host] {
    std::printf("listening on port %u\n", static_cast<unsigned>(host.port()));
    std::fflush(stdout);
  });
  // Runs after serve returns, before the host, server and engines are destroyed in reverse order
  // of declaration.
  sio_server.shutdown();
  return status;
}
