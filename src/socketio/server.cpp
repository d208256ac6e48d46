// Server: the session logic of server_core wired to a real Engine.IO engine.
#include "socketio/server.h"

#include "socketio/server_core.h"

namespace sio {
namespace {

// Forwards each call to the engine; the pointer is filled in by Impl only after the engine exists,
// because the core needs this link before the engine can be built.
class EngineAdapter final : public EngineLink {
 public:
  Engine* engine = nullptr;
  bool send(const std::string& sid, std::vector<EngineMessage> messages) override {
    return engine->send(sid, std::move(messages));
  }
  void close(const std::string& sid) override { engine->close(sid); }
  void close_all() override { engine->close_all(); }
};

CoreOptions core_options(const ServerOptions& o) {
  CoreOptions c;
  c.connect_timeout = o.connect_timeout;
  c.worker_threads = o.worker_threads;
  c.on_error = o.on_error;
  return c;
}

}  // namespace

// Members are built in declaration order, link then core then engine, since core keeps a reference
// to link and engine to core; they are destroyed in reverse, so the engine goes before the core it
// calls.
struct Server::Impl {
  EngineAdapter link;
  ServerCore core;
  Engine engine;

  explicit Impl(const ServerOptions& options)
      : core(core_options(options), link), engine(options.engine, core) {
    link.engine = &engine;
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

// ServerCore::shutdown returns early on a second call, so the core's own destructor calling it
// again is harmless.
Server::~Server() { shutdown(); }

Namespace& Server::of(const std::string& name) { return impl_->core.of(name); }

Engine& Server::engine() { return impl_->engine; }

void Server::shutdown() { impl_->core.shutdown(); }

}  // namespace sio
