// Noise filter for the HTTP server's logger.
#include "server/log_filters.h"

#include <memory>
#include <mutex>

namespace talvanix::server {

const std::vector<std::string>& ServerNoiseFilter::noise_markers() {
  // Reported when a response body is written before the response was started, which happens
  // each time a WebSocket session ends after the Socket.IO layer took it over.
  static const std::vector<std::string> markers{"write() before start_response"};
  return markers;
}

bool ServerNoiseFilter::filter(const logging::LogRecord& record) {
  for (const auto& marker : noise_markers())
    if (record.message.find(marker) != std::string::npos) return false;
  return true;
}

logging::Logger& install_server_noise_filter(logging::Logger* target) {
  static std::mutex install_mutex;  // the check and the attach must not interleave
  logging::Logger& logger = target ? *target : logging::get_http_logger();
  std::lock_guard lock(install_mutex);
  for (const auto& f : logger.filters())
    if (dynamic_cast<ServerNoiseFilter*>(f.get())) return logger;
  logger.add_filter(std::make_shared<ServerNoiseFilter>());
  return logger;
}

}  // namespace talvanix::server
