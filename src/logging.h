// The process-wide log: one file and standard output, two loggers (the program's and the HTTP server's).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace talvanix::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

struct LogRecord {
  std::string logger;
  Level level;
  std::string message;
};

// A filter decides per record whether it is written; true lets it pass.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual bool filter(const LogRecord& record) = 0;
};

class Logger {
 public:
  Logger(std::string name, Level level);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void set_level(Level level);
  Level level() const;
  bool enabled(Level level) const { return level >= this->level(); }

  void add_filter(std::shared_ptr<LogFilter> filter);
  std::vector<std::shared_ptr<LogFilter>> filters() const;

  // Writes the record through the shared outputs when its level and every filter let it pass.
  void log(Level level, std::string message);

  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::warning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::error, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string name_;
  mutable std::mutex mutex_;
  Level level_;
  std::vector<std::shared_ptr<LogFilter>> filters_;
};

// The program's logger, level INFO.
Logger& get_logger();
// The HTTP server's logger, level ERROR; it has no outputs of its own.
Logger& get_http_logger();

// Opens `file` for appending and adds standard output when the process has one.
// Safe to call again: the earlier outputs are replaced.
void init_logging(const std::filesystem::path& file = "talvanix.log");

// Extra outputs, used by tests to read what was logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void flush();

// "DEBUG", "INFO", "WARNING" or "ERROR".
const char* level_name(Level level);

}  // namespace talvanix::logging
