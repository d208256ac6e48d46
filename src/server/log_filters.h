// The HTTP server's log noise filter.
#pragma once

#include <string>
#include <vector>

#include "logging.h"

namespace talvanix::server {

// Drops the one harmless error report the HTTP layer writes after a taken-over WebSocket ends.
class ServerNoiseFilter : public logging::LogFilter {
 public:
  static const std::vector<std::string>& noise_markers();
  bool filter(const logging::LogRecord& record) override;
};

// Attaches one ServerNoiseFilter to `target` (the HTTP server's logger when null), however often
// it is called, and returns the target.
logging::Logger& install_server_noise_filter(logging::Logger* target = nullptr);

}  // namespace talvanix::server
