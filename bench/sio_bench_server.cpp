// Load-test server on the Socket.IO library with the control page's event set and trivial handlers
// (a clamped pointer position on a fixed 1920x1080 screen, no input injection).
// Usage: sio_bench_server [--port 5000] [--host 127.0.0.1] [--workers N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <unistd.h>

#include "socketio/http_host.h"
#include "socketio/server.h"

namespace {

using sio::Json;

// Fixed screen bounds: move clamps x to 0..1919 and y to 0..1079, and get_screen_info reports the
// same size.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Scans flag and value pairs; the bound i + 1 < argc means a flag given as the last argument has
// no value and yields the fallback, and the first match wins.
const char* arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

// Coerces a payload field to a number: a string goes through atof, so "3.5" gives 3.5 and "abc"
// gives 0; true gives 1; null, arrays and objects give 0.
double number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::atof(v.get_ref<const std::string&>().c_str());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// Null, false, zero and the empty string are false; any array or object, even an empty one, is
// true.
bool truthy(const Json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// State shared by every worker thread that runs handlers; one mutex guards all fields, so each
// call reads or changes them as a unit.
class BenchState {
 public:
  // Payload fields are parsed before the lock is taken, so the lock covers only the update.
  // Relative from x_ = 960 with x = 3 gives 963; absolute x = -50 clamps to 0; a non-object
  // payload moves to (0, 0).
  void move(const Json& d) {
    double x = d.is_object() ? number(d.value("x", Json(0))) : 0;
    double y = d.is_object() ? number(d.value("y", Json(0))) : 0;
    bool relative = d.is_object() && truthy(d.value("relative", Json(false)));
    std::lock_guard lock(mutex_);
    x_ = std::clamp(static_cast<int>(std::lround(relative ? x_ + x : x)), 0, kWidth - 1);
    y_ = std::clamp(static_cast<int>(std::lround(relative ? y_ + y : y)), 0, kHeight - 1);
  }
  Json position() {
    std::lock_guard lock(mutex_);
    return {{"x", x_}, {"y", y_}};
  }
  Json settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  // Shallow merge: each top-level key overwrites or adds, nested objects are replaced whole, and a
  // non-object payload changes nothing but still returns the current settings.
  Json merge_settings(const Json& d) {
    std::lock_guard lock(mutex_);
    if (d.is_object())
      for (auto it = d.begin(); it != d.end(); ++it) settings_[it.key()] = it.value();
    return settings_;
  }
  bool cursor() {
    std::lock_guard lock(mutex_);
    return cursor_;
  }
  // Flips and returns the new value under one lock, so two concurrent toggles broadcast two
  // different states.
  bool toggle_cursor() {
    std::lock_guard lock(mutex_);
    return cursor_ = !cursor_;
  }

 private:
  std::mutex mutex_;
  int x_ = kWidth / 2;
  int y_ = kHeight / 2;
  bool cursor_ = false;
  Json settings_ = {
      {"theme_mode", "auto"}, {"custom_cursor_mode", "auto"}, {"custom_cursor_size", 22}};
};

// Handlers take their data from the first argument; an empty argument list gives null.
Json first(const Json& args) { return args.empty() ? Json() : args[0]; }

// Every handler captures io and state by reference, so both must live as long as the handlers can
// run.
void add_handlers(sio::Namespace& io, BenchState& state) {
  // Sends the same three status events the control page expects on connect, then returns true.
  io.on_connect([&](const std::string& sid, const sio::Handshake&) {
    io.emit(sid, "connection_status", Json::array({{{"status", "connected"}}}));
    io.emit(sid, "custom_cursor_status", Json::array({{{"enabled", state.cursor()}}}));
    io.emit(sid, "settings", Json::array({state.settings()}));
    return true;
  });
  io.on("mouse_move", [&](const std::string&, Json args, sio::Ack) { state.move(first(args)); });
  // Accepted but ignored, so these events cost only decoding and dispatch.
  for (const char* quiet : {"mouse_click", "mouse_scroll", "key_press", "hotkey"})
    io.on(quiet, [](const std::string&, Json, sio::Ack) {});
  io.on("text_input", [&](const std::string& sid, Json args, sio::Ack) {
    auto d = first(args);
    std::size_t length = 0;
    // A string counts its UTF-8 bytes, not code points; any other value counts its JSON text, so
    // 123 gives 3; a missing text field gives 0.
    if (d.is_object() && d.contains("text")) {
      const auto& t = d["text"];
      length = t.is_string() ? t.get_ref<const std::string&>().size() : t.dump().size();
    }
    io.emit(sid, "text_status", Json::array({{{"status", "ok"}, {"length", length}}}));
  });
  io.on("get_mouse_position", [&](const std::string& sid, Json, sio::Ack) {
    io.emit(sid, "mouse_position", Json::array({state.position()}));
  });
  io.on("get_screen_info", [&](const std::string& sid, Json, sio::Ack) {
    io.emit(sid, "screen_info", Json::array({{{"width", kWidth}, {"height", kHeight}}}));
  });
  io.on("get_settings", [&](const std::string& sid, Json, sio::Ack) {
    io.emit(sid, "settings", Json::array({state.settings()}));
  });
  io.on("set_settings", [&](const std::string&, Json args, sio::Ack) {
    // Broadcasts the whole merged settings object, not just the changed keys.
    io.broadcast("settings_changed", Json::array({state.merge_settings(first(args))}));
  });
  io.on("toggle_custom_cursor", [&](const std::string&, Json, sio::Ack) {
    io.broadcast("custom_cursor_status", Json::array({{{"enabled", state.toggle_cursor()}}}));
  });
}

}  // namespace

int main(int argc, char** argv) {
  sio::ServerOptions options;
  // The same 25 and 60 second ping timing as the program's config.
  options.engine.ping_interval = std::chrono::milliseconds(25000);
  options.engine.ping_timeout = std::chrono::milliseconds(60000);
  options.engine.origins = sio::OriginPolicy::any;
  // atoi turns a non-numeric value into 0 workers.
  options.worker_threads = static_cast<unsigned>(std::atoi(arg(argc, argv, "--workers", "2")));
  sio::Server server(options);
  BenchState state;
  add_handlers(server.of("/"), state);

  sio::HttpHostOptions host_options;
  host_options.host = arg(argc, argv, "--host", "127.0.0.1");
  // The value is truncated to 16 bits, so 70000 becomes 4464.
  host_options.port = static_cast<std::uint16_t>(std::atoi(arg(argc, argv, "--port", "5000")));
  host_options.worker_threads = 1;  // no HTTP routes here
  // Any request outside the mounted Socket.IO path gets a plain 404.
  sio::HttpHost host(host_options, [](const sio::HttpRequest&) {
    return sio::HttpResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"};
  });
  host.mount("/socket.io/", server.engine());

  // serve blocks until the host stops; the callback prints host.port(), the port actually bound,
  // rather than the requested text.
  int status = sio::serve(host, [&] {
    std::printf("sio_bench_server listening on %s:%u pid %d\n", host_options.host.c_str(),
                static_cast<unsigned>(host.port()), static_cast<int>(getpid()));
    std::fflush(stdout);
  });
  // The Socket.IO server is shut down only after the host has stopped serving, and serve's status
  // becomes the exit code.
  server.shutdown();
  return status;
}
