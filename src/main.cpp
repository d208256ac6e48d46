// Entry point: console and log, facility check, settings, then the application until it stops.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "dependencies.h"
#include "logging.h"
#include "server/log_filters.h"
#include "server/web_server.h"
#include "settings_store.h"
#include "talvanix_app.h"

namespace {

using namespace talvanix;

void use_utf8_console() {
#ifdef _WIN32
  // Failure leaves the console as it was, which only garbles the Chinese lines.
  SetConsoleOutputCP(CP_UTF8);
#endif
}

AppParts program_parts() {
  AppParts parts;
  parts.start_server = [] { server::start_server(); };
  parts.stop_server = [] { server::stop_server(); };
  return parts;
}

void report_start_failure(const std::string& what) {
  try {
    logging::get_logger().error("程序启动失败: {}", what);
  } catch (...) {
    // The log itself may be what failed; the console line below still tells the user.
  }
  std::cout << "程序启动失败: " << what << std::endl;
}

// Background threads may still run, so the process ends here without unwinding static state.
[[noreturn]] void finish(int code) {
  logging::flush();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  use_utf8_console();
  try {
    logging::init_logging("talvanix.log");
    logging::get_http_logger().set_level(logging::Level::error);
    server::install_server_noise_filter();
    if (!check_dependencies()) finish(1);
#ifndef _WIN32
    std::cout << "警告: 此程序主要为Windows系统设计" << std::endl;
#endif
    try {
      auto& store = get_settings_store();
      store.load();
      store.apply_to_config();
    } catch (const std::exception& e) {
      logging::get_logger().error("加载用户配置失败，使用默认配置: {}", e.what());
    }
    TalvanixApp app(program_parts());
    app.run();
    finish(0);
  } catch (const ExitRequest& request) {
    finish(request.code);
  } catch (const std::exception& e) {
    report_start_failure(e.what());
  } catch (...) {
    report_start_failure("unknown error");
  }
  finish(1);
}
