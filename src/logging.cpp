// Process-wide log outputs on spdlog, with the program's own line format and level names.
#include "logging.h"

#include <cstdio>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace talvanix::logging {
namespace {

// Out-of-range enum values fall through the switch and are treated as info.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// spdlog names its levels "warning" and "error" differently; this flag writes ours.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  // spdlog's trace shares DEBUG; levels not listed, such as off, keep the INFO default.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    // Appends the name's bytes without a terminator.
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  // spdlog copies formatters through clone; the flag holds no state, so a fresh one is equivalent.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Each sink gets its own formatter. The '*' flag must be registered before set_pattern so the
// pattern can use it; %e writes milliseconds after the comma, and the logger name is not in the
// line.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
  return formatter;
}

// dist_sink fans each record out to every sink it holds; standard remembers which sinks
// init_logging added, so a later call removes only those and leaves add_sink extras in place.
struct Outputs {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> standard;  // file and stdout, replaced by init
  spdlog::logger writer{"talvanix", all};

  // The writer passes and flushes every level; level filtering happens earlier in Logger, so each
  // written line reaches disk at once.
  Outputs() {
    writer.set_level(spdlog::level::trace);
    writer.flush_on(spdlog::level::trace);
  }
};

// Function-local static, built on first use even if init_logging was never called.
Outputs& outputs() {
  static Outputs instance;
  return instance;
}

// Tests whether descriptor 1 is open; a process started without a console fails this and logs to
// the file only.
bool has_stdout() {
#ifdef _WIN32
  return _get_osfhandle(1) >= 0;
#else
  return fcntl(STDOUT_FILENO, F_GETFL) != -1;
#endif
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}

void Logger::set_level(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::add_filter(std::shared_ptr<LogFilter> filter) {
  std::lock_guard lock(mutex_);
  filters_.push_back(std::move(filter));
}

std::vector<std::shared_ptr<LogFilter>> Logger::filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

// Order: level first, then a copy of the filters taken under the lock, so filters run without it
// held; the first filter returning false drops the record.
void Logger::log(Level level, std::string message) {
  if (!enabled(level)) return;
  LogRecord record{name_, level, std::move(message)};
  for (const auto& f : filters()) {
    bool pass = true;
    try {
      pass = f->filter(record);
    } catch (...) {
      pass = true;  // a broken filter must not hide the record
    }
    if (!pass) return;
  }
  try {
    // Both loggers write through the same writer, so their lines share one file and format.
    outputs().writer.log(to_spdlog(level), record.message);
  } catch (...) {
    // Logging never takes the caller down.
  }
}

Logger& get_logger() {
  static Logger logger("talvanix", Level::info);
  return logger;
}

Logger& get_http_logger() {
  static Logger logger("http", Level::error);
  return logger;
}

// The file is opened without truncation, so earlier runs' lines stay; the old standard sinks are
// removed first, so a second call does not write each line twice.
void init_logging(const std::filesystem::path& file) {
  auto& out = outputs();
  for (const auto& sink : out.standard) out.all->remove_sink(sink);
  out.standard.clear();
  auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  file_sink->set_formatter(make_formatter());
  out.standard.push_back(file_sink);
  if (has_stdout()) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(make_formatter());
    out.standard.push_back(console);
  }
  for (const auto& sink : out.standard) out.all->add_sink(sink);
}

// Gives extra sinks the same line format as the file.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  outputs().all->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  outputs().all->remove_sink(sink);
}

void flush() {
  try {
    outputs().writer.flush();
  } catch (...) {
  }
}

}  // namespace talvanix::logging
