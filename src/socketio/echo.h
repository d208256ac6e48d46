// An Engine.IO listener that sends every message back unchanged: the bare endpoint of the
// conformance harness, and a peer for tests of the engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "socketio/engine.h"

namespace sio {

class EchoListener : public EngineListener {
 public:
  Engine* engine = nullptr;  // set once the engine built on this listener exists
  void on_open(const std::string&, const EngineHandshake&) override {}
  void on_messages(const std::string& sid, std::vector<EngineMessage>&& messages) override {
    engine->send(sid, std::move(messages));
  }
  void on_close(const std::string&, const std::string&) override {}
};

}  // namespace sio
