// The Socket.IO session logic behind Server, driven through EngineListener and talking to the
// engine through EngineLink, so it runs against a recording fake as well as the real engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socketio/engine.h"
#include "socketio/server.h"

namespace sio {

// What the session logic needs of the Engine.IO layer.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual bool send(const std::string& sid, std::vector<EngineMessage> messages) = 0;
  virtual void close(const std::string& sid) = 0;
  virtual void close_all() = 0;
};

using SteadyClock = std::chrono::steady_clock;

struct CoreOptions {
  std::chrono::milliseconds connect_timeout{45000};
  unsigned worker_threads = 2;
  // Without it the owner calls expire() itself, e.g. with a fake clock.
  bool timer_thread = true;
  std::function<SteadyClock::time_point()> clock;  // SteadyClock::now when empty
  std::function<void(const std::string& what)> on_error;
};

class ServerCore final : public EngineListener {
 public:
  ServerCore(CoreOptions options, EngineLink& link);
  ~ServerCore() override;
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  Namespace& of(const std::string& name);

  void on_open(const std::string& sid, const EngineHandshake& handshake) override;
  void on_messages(const std::string& sid, std::vector<EngineMessage>&& messages) override;
  void on_close(const std::string& sid, const std::string& reason) override;

  // Closes the sessions that joined no namespace within the connect timeout.
  void expire(SteadyClock::time_point now);
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sio
