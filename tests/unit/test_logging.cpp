// Line format, level names, per-logger levels and filters of the process-wide log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log_capture.h"
#include "logging.h"

using namespace talvanix;
using talvanix::testing::LogCapture;

// Logs one line per level through the shared logger. Only the three at INFO or above may reach the
// capture, and each must start with a date, a time with comma-separated milliseconds and " - ",
// then the level name and the formatted message, non-ASCII text included.
TEST(Logging, LineFormatAndLevelNames) {
  LogCapture capture;
  auto& log = logging::get_logger();
  log.debug("hidden {}", 1);
  log.info("配置已加载 {}", 2);
  log.warning("w");
  log.error("e: {}", "boom");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u) << "DEBUG must not be written at level INFO";
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO - 配置已加载 2", "WARNING - w", "ERROR - e: boom"}));
}

// Test filter. Returning false drops the record, so any message containing the marker is discarded
// before it is written.
struct DropContaining : logging::LogFilter {
  std::string marker;
  explicit DropContaining(std::string m) : marker(std::move(m)) {}
  bool filter(const logging::LogRecord& r) override {
    return r.message.find(marker) == std::string::npos;
  }
};

// The ERROR level drops the warning and the filter drops the noisy error, which leaves exactly one
// line.
TEST(Logging, HttpLoggerLevelAndFilter) {
  LogCapture capture;
  logging::Logger http("http-test", logging::Level::error);
  http.add_filter(std::make_shared<DropContaining>("noise"));
  http.warning("below level");
  http.error("some noise here");
  http.error("real failure");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"ERROR - real failure"}));
  EXPECT_EQ(logging::get_http_logger().level(), logging::Level::error);
}

TEST(Logging, FileIsAppendedInUtf8) {
  auto dir = std::filesystem::temp_directory_path() / "talvanix-log-test";
  std::filesystem::create_directories(dir);
  auto file = dir / "talvanix.log";
  {
    // Truncating and writing a line first lets the checks below show that init_logging appends
    // rather than overwrites.
    std::ofstream pre(file, std::ios::binary | std::ios::trunc);
    pre << "earlier line\n";
  }
  logging::init_logging(file);
  logging::get_logger().info("Web服务器启动成功!");
  logging::flush();
  logging::init_logging(dir / "other.log");  // release the file
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  // rfind from position 0 can only match at the start, so the earlier line must still open the
  // file.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find(" - INFO - Web服务器启动成功!"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}
