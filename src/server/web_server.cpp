// WebServer: routes, the Socket.IO endpoint and its connection handlers, the current instance.
#include "server/web_server.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "config.h"
#include "logging.h"
#include "resource_path.h"
#include "server/local_ip.h"
#include "server/page_template.h"
#include "server/static_files.h"
#include "settings_store.h"

namespace talvanix::server {
namespace {

using Json = nlohmann::ordered_json;

logging::Logger& log() { return logging::get_logger(); }

// The settings store keeps its listeners for ever; one forwarder, registered by every server and
// deduplicated by the store, reaches whichever servers are alive, so a server that never ran or
// has stopped is freed rather than kept by its registration.
struct LiveServers {
  // Held while the forwarder calls into the servers, so unregister_live waits for a broadcast in
  // progress before a server can be destroyed.
  std::mutex mutex;
  std::vector<WebServer*> servers;
  // Created once by the first registering server and kept; every later registration hands the
  // store this same pointer.
  SettingsStore::ListenerHandle forwarder;
};

LiveServers& live_servers() {
  // Never destroyed: a server still current at exit unregisters during static destruction.
  static auto* live = new LiveServers;
  return *live;
}

// The store's add_listener runs after the live mutex is released, so registration never holds both
// locks; add_listener ignores a handle it already holds, so each store keeps a single forwarder.
void register_live(WebServer* server, SettingsStore& store) {
  auto& live = live_servers();
  SettingsStore::ListenerHandle handle;
  {
    std::lock_guard lock(live.mutex);
    live.servers.push_back(server);
    if (!live.forwarder) {
      // The forwarder captures nothing and finds the servers through live_servers(), so it stays
      // valid whichever servers come and go.
      live.forwarder = std::make_shared<const SettingsStore::Listener>([](const Json& snapshot) {
        auto& all = live_servers();
        std::lock_guard inner(all.mutex);
        for (auto* s : all.servers) s->on_settings_change(snapshot);
      });
    }
    handle = live.forwarder;
  }
  store.add_listener(handle);
}

void unregister_live(WebServer* server) {
  auto& live = live_servers();
  std::lock_guard lock(live.mutex);
  // After this returns the forwarder no longer reaches this server; std::erase removes every copy
  // of the pointer.
  std::erase(live.servers, server);
}

std::string random_secret() {
  std::random_device device;
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  // 32 characters, each from the low four bits of a random_device draw, give 128 random bits.
  for (int i = 0; i < 32; ++i) out += hex[device() & 15];
  return out;
}

std::string type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
#if defined(__GNUC__)
  int status = 0;
  // The buffer is allocated by __cxa_demangle and released with std::free, which also accepts
  // null; on failure the mangled name is used.
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : raw;
  std::free(demangled);
  return name;
#else
  return raw;
#endif
}

// The error with its type, its system code and whatever it was nested in, one line each.
std::string error_trace(const std::exception& e, int depth = 0) {
  // Example output: "std::runtime_error: outer" then "\n  caused by std::system_error: ...
  // [generic 2]"; a nested exception not derived from std::exception ends the chain silently.
  std::ostringstream out;
  out << (depth == 0 ? "" : "\n  caused by ") << type_name(e) << ": " << e.what();
  if (auto* system = dynamic_cast<const std::system_error*>(&e))
    out << " [" << system->code().category().name() << " " << system->code().value() << "]";
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out << error_trace(inner, depth + 1);
  } catch (...) {
  }
  return out.str();
}

sio::HttpResponse text_response(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::mutex g_current_mutex;
std::shared_ptr<WebServer> g_current;

}  // namespace

WebServerOptions default_web_server_options() {
  WebServerOptions options;
  options.http.host = std::string(config::SERVER_HOST);
  options.http.port = static_cast<std::uint16_t>(config::SERVER_PORT);
  options.root = get_program_dir();
  return options;
}

WebServer::WebServer(WebServerOptions options)
    : settings_store(get_settings_store()), listen_port_(options.http.port) {
  app.template_folder = options.root / "templates";
  app.static_folder = options.root / "static";
  app.secret_key = random_secret();
  // Every HTTP request goes to handle(), except the "/socket.io/" paths mounted on the event
  // engine below.
  host_ = std::make_unique<sio::HttpHost>(
      options.http, [this](const sio::HttpRequest& request) { return handle(request); });

  sio::ServerOptions sio_options;
  sio_options.engine.ping_timeout = std::chrono::seconds(config::WEBSOCKET_PING_TIMEOUT);
  sio_options.engine.ping_interval = std::chrono::seconds(config::WEBSOCKET_PING_INTERVAL);
  sio_options.engine.origins = sio::OriginPolicy::same_origin;
  // An event_workers of 0 still yields one handler thread.
  sio_options.worker_threads = std::max(1u, options.event_workers);
  sio_options.on_error = [](const std::string& what) { log().debug("事件处理失败: {}", what); };
  event_server = std::make_unique<sio::Server>(sio_options);
  host_->mount("/socket.io/", event_server->engine());

  // The mouse and keyboard controllers, the custom cursor and its change listener join here.

  settings_store.ensure_loaded();
  // Registered after the store is loaded, so notifications come only from later updates.
  register_live(this, settings_store);

  setup_routes();
  setup_event_handlers();
}

WebServer::~WebServer() {
  // Unregistering first keeps settings broadcasts away from a server being torn down; stop then
  // ends run(), and host_ is released before the event server shuts down.
  unregister_live(this);
  stop();
  host_.reset();
  if (event_server) event_server->shutdown();
}

void WebServer::setup_routes() {
  routes_.emplace_back("/", [this](const sio::HttpRequest&) -> sio::HttpResponse {
    // The template is read on every request, so edits to index.html show without a restart; a
    // missing file throws, which handle() turns into a 500.
    std::ifstream in(app.template_folder / "index.html", std::ios::binary);
    if (!in) throw std::runtime_error("template not found: index.html");
    std::ostringstream source;
    source << in.rdbuf();
    // Only "version" is supplied; any other name in the template renders as empty.
    auto page = render_template(source.str(), {{"version", std::string(config::VERSION)}});
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
  });
  routes_.emplace_back("/api/status", [this](const sio::HttpRequest&) -> sio::HttpResponse {
    Json status = {{"status", "running"},
                   {"connected_clients", connected_count()},
                   {"server_ip", get_local_ip()}};
    return {200, {{"Content-Type", "application/json"}}, status.dump()};
  });
}

sio::HttpResponse WebServer::handle(const sio::HttpRequest& request) {
  try {
    const bool is_get = request.method == "GET";
    static constexpr std::string_view static_prefix = "/static/";
    // Checked before the routes; the remainder is passed still percent-encoded, since serve_static
    // decodes it, and "/static" without the slash falls through to 404.
    if (request.path.starts_with(static_prefix)) {
      if (!is_get) return {405, {{"Allow", "GET"}}, {}};
      return serve_static(app.static_folder,
                          std::string_view(request.path).substr(static_prefix.size()), request);
    }
    for (const auto& [path, route] : routes_) {
      if (path != request.path) continue;
      // A known path with any other method gets 405 with Allow: GET, while an unknown path gets
      // 404 whatever its method.
      if (!is_get) return {405, {{"Allow", "GET"}}, {}};
      return route(request);
    }
    return text_response(404, "Not Found");
  } catch (const std::exception& e) {
    logging::get_http_logger().error("Exception on {} [{}]: {}", request.path, request.method,
                                     error_trace(e));
    return text_response(500, "Internal Server Error");
  }
}

void WebServer::setup_event_handlers() {
  auto& ns = events();
  ns.on_connect([this](const std::string& sid, const sio::Handshake&) {
    {
      // The client joins the set before it is greeted, so /api/status already counts it.
      std::lock_guard lock(clients_mutex_);
      connected_clients_.insert(sid);
    }
    events().emit(sid, "connection_status",
                  Json::array({Json{{"status", "connected"}, {"client_id", sid}}}));
    // The custom cursor's status follows here once the overlay is attached.
    events().emit(sid, "settings", Json::array({settings_payload()}));
    log().info("客户端连接: {}", sid);
    return true;
  });
  ns.on_disconnect([this](const std::string& sid, const std::string&) {
    {
      std::lock_guard lock(clients_mutex_);
      connected_clients_.erase(sid);
    }
    log().info("客户端断开: {}", sid);
  });
  ns.on("get_settings", [this](const std::string& sid, Json, sio::Ack) {
    events().emit(sid, "settings", Json::array({settings_payload()}));
  });
  ns.on("set_settings", [this](const std::string&, Json args, sio::Ack) {
    // Event arguments arrive as an array whose first element is the payload; no arguments means
    // null, which apply_settings treats as no changes.
    Json data = args.empty() ? Json() : args[0];
    apply_settings(data);
    // The replace handler keeps invalid UTF-8 from throwing while logging; indent -1 keeps the
    // dump on one line, with non-ASCII text left unescaped.
    log().info("更新配置: {}", data.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  // The input events and the custom cursor's events register here with their controllers.
}

Json WebServer::settings_payload() const {
  Json payload = settings_store.known_dict();
  payload["version"] = std::string(config::VERSION);
  return payload;
}

void WebServer::apply_settings(Json data) {
  // Falsy payloads (absent, null, false, 0, "", [], {}) mean "no changes".
  bool falsy = data.is_null() || (data.is_boolean() && !data.get<bool>()) ||
               (data.is_number() && data == 0) ||
               (data.is_string() && data.get_ref<const std::string&>().empty()) ||
               ((data.is_array() || data.is_object()) && data.empty());
  // Example: false, 0, "" and [] become {}, so nothing changes or is saved, while "x" or [1] is
  // not falsy and throws on the next line.
  if (falsy) data = Json::object();
  if (!data.is_object()) throw std::invalid_argument("settings payload is not an object");
  // update saves and notifies only if a value changed, which broadcasts "settings_changed" to
  // every page including the sender; apply_to_config runs either way.
  settings_store.update(data);
  settings_store.apply_to_config();
  // Applying a new cursor mode or size to the overlay joins here with the custom cursor.
}

void WebServer::on_settings_change(const Json&) {
  try {
    // Failures are logged at debug level and swallowed so the store's notify loop carries on.
    events().broadcast("settings_changed", Json::array({settings_payload()}));
  } catch (const std::exception& e) {
    log().debug("广播配置状态失败: {}", e.what());
  }
}

std::size_t WebServer::connected_count() const {
  std::lock_guard lock(clients_mutex_);
  return connected_clients_.size();
}

std::uint16_t WebServer::port() const { return host_ ? host_->port() : 0; }

bool WebServer::wait_listening(std::chrono::milliseconds timeout) const {
  return host_ && host_->wait_listening(timeout);
}

void WebServer::run() {
  auto local_ip = get_local_ip();
  log().info("Web服务器启动成功!");
  log().info("本地访问: http://localhost:{}", listen_port_);
  log().info("局域网访问: http://{}:{}", local_ip, listen_port_);
  try {
    host_->run();
  } catch (const std::exception& e) {
    log().error("Web服务器启动失败: {}", e.what());
    log().error("{}", error_trace(e));
    throw;
  }
}

void WebServer::stop() {
  // One request suffices (it also holds before run); a second could race run()'s own clean-up.
  if (stop_requested_.exchange(true)) return;
  try {
    if (host_) host_->stop();
  } catch (const std::exception& e) {
    log().debug("停止服务器: {}", e.what());
  } catch (...) {
    log().debug("停止服务器: {}", "unknown error");
  }
}

std::shared_ptr<WebServer> web_server() {
  std::lock_guard lock(g_current_mutex);
  // Returns a copy, so the caller keeps the instance alive even if start_server replaces it.
  return g_current;
}

void start_server(const WebServerOptions& options) {
  // Built outside the lock, since construction loads settings and sets up the host and event
  // server.
  auto server = std::make_shared<WebServer>(options);
  std::shared_ptr<WebServer> replaced;  // freed outside the lock: its destructor joins threads
  {
    std::lock_guard lock(g_current_mutex);
    replaced = std::exchange(g_current, server);
  }
  // Drops the previous instance; if no other copy from web_server() remains, its destructor stops
  // and tears it down here, before the new server runs.
  replaced.reset();
  // Blocks the calling thread until stop().
  server->run();
}

void start_server() { start_server(default_web_server_options()); }

void stop_server() {
  // The copy keeps the server alive while stop() runs, even if start_server replaces it meanwhile.
  if (auto server = web_server()) server->stop();
}

}  // namespace talvanix::server
