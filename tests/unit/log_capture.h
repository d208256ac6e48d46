// Collects the formatted log lines written while it lives, for assertions in tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging.h"

namespace talvanix::testing {

class LogCapture {
 public:
  // The sink is registered for exactly this object's lifetime. Lines logged before construction or
  // after destruction are not captured.
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
  ~LogCapture() { logging::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers iterate without holding it while other threads
  // log.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // The messages only, each prefixed by its level name: "WARNING - text".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      // Everything up to and including the first " - " is dropped; a line without one is kept
      // whole.
      auto pos = line.find(" - ");
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 3));
    }
    return out;
  }
  bool contains(const std::string& text) const {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  // base_sink locks its own mutex around sink_it_, but readers never take it, so lines_mutex
  // guards the vector for them.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace talvanix::testing
