// TalvanixApp: the life of the server, tray and overlay threads, and the main thread's watchdog.
#include "talvanix_app.h"

#include <csignal>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "config.h"
#include "logging.h"

namespace talvanix {
namespace {

logging::Logger& log() { return logging::get_logger(); }

// Signals reach whichever application is running; the waiter outlives any one of them.
std::mutex g_app_mutex;
TalvanixApp* g_app = nullptr;

void deliver_to_app(int signum) {
  std::lock_guard lock(g_app_mutex);
  if (g_app) g_app->deliver_signal(signum);
}

#ifdef _WIN32
// Windows runs console control handlers on a thread of their own, so the hand-over is safe here.
void on_signal(int signum) {
  deliver_to_app(signum);
  std::signal(signum, on_signal);
}

void start_signal_waiter() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}
#else
// SIGINT and SIGTERM stay blocked in every thread; one waiter takes them synchronously and hands
// them to the main thread, so nothing runs in the asynchronous signal context.
void start_signal_waiter() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static std::once_flag once;
  std::call_once(once, [set] {
    std::thread([set] {
      for (;;) {
        int signum = 0;
        if (sigwait(&set, &signum) == 0) deliver_to_app(signum);
      }
    }).detach();
  });
}
#endif

// Lets a new thread begin once its start has been logged, so the log reads in order.
struct ReleaseOnExit {
  std::shared_ptr<std::promise<void>> go;
  ~ReleaseOnExit() { go->set_value(); }
};

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A detached background thread (it never holds the process open) that waits for `go`, so the
// caller's start line is logged before anything the thread logs. `State::ended` turns true
// when `body` returns or throws.
template <class State>
std::shared_ptr<State> launch_gated(const char* name, std::function<void()> body,
                                    std::shared_ptr<std::promise<void>>& go) {
  auto state = std::make_shared<State>();
  go = std::make_shared<std::promise<void>>();
  std::thread([state, name, ready = go->get_future(), body = std::move(body)] {
    ready.wait();
    try {
      body();
    } catch (...) {
      std::cerr << name << " thread ended: " << what_of(std::current_exception()) << std::endl;
    }
    state->ended = true;
  }).detach();
  return state;
}

}  // namespace

TalvanixApp::TalvanixApp(AppParts parts, AppTimings timings)
    : parts_(std::move(parts)), timings_(timings) {}

TalvanixApp::~TalvanixApp() {
  std::lock_guard lock(g_app_mutex);
  if (g_app == this) g_app = nullptr;
}

void TalvanixApp::run() {
  try {
    const std::string rule(50, '=');
    log().info("{}", rule);
    log().info("Talvanix v{}", config::VERSION);
    log().info("{}", rule);
    install_signal_handling();
    is_running_ = true;
    start_server_thread();
    pause(timings_.startup_pause, false);
    start_tray_thread();
    if (parts_.start_cursor) {
      try {
        parts_.start_cursor();
      } catch (...) {
        log().error("启动自定义指针失败: {}", what_of(std::current_exception()));
      }
    }
    watchdog_loop();
  } catch (const ExitRequest&) {
    stop_application();
    throw;
  } catch (...) {
    log().error("程序运行时发生错误: {}", what_of(std::current_exception()));
  }
  stop_application();
}

void TalvanixApp::install_signal_handling() {
  {
    std::lock_guard lock(g_app_mutex);
    g_app = this;
  }
  start_signal_waiter();
}

void TalvanixApp::watchdog_loop() {
  while (is_running_) {
    pause(timings_.watchdog_interval, true);
    if (!is_running_) break;
    bool ended;
    {
      std::lock_guard lock(server_thread_mutex_);
      ended = server_thread_ && server_thread_->ended;
    }
    if (ended) {
      log().warning("服务器线程意外停止，尝试重启...");
      start_server_thread();
    }
  }
}

void TalvanixApp::pause(std::chrono::milliseconds duration, bool wake_on_stop) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, duration,
                 [&] { return pending_signal_.has_value() || (wake_on_stop && !is_running_); });
  if (!pending_signal_) return;
  int signum = *pending_signal_;
  pending_signal_.reset();
  lock.unlock();
  signal_handler(signum);
}

void TalvanixApp::deliver_signal(int signum) {
  {
    std::lock_guard lock(wake_mutex_);
    pending_signal_ = signum;
  }
  wake_.notify_all();
}

void TalvanixApp::signal_handler(int signum) {
  log().info("接收到信号 {}，正在退出...", signum);
  stop_application();
  throw ExitRequest{0};
}

bool TalvanixApp::server_thread_alive() const {
  std::lock_guard lock(server_thread_mutex_);
  return server_thread_ && !server_thread_->ended;
}

void TalvanixApp::start_server_thread() {
  std::lock_guard lock(server_thread_mutex_);
  try {
    if (server_thread_ && !server_thread_->ended) {
      log().warning("服务器已在运行中");
      return;
    }
    std::shared_ptr<std::promise<void>> go;
    // The server logs its own failure; the watchdog replaces the ended thread.
    server_thread_ = launch_gated<ThreadState>(
        "server", [start = parts_.start_server] { if (start) start(); }, go);
    ReleaseOnExit release{go};
    log().info("服务器线程启动成功");
  } catch (...) {
    log().error("启动服务器线程失败: {}", what_of(std::current_exception()));
  }
}

void TalvanixApp::start_tray_thread() {
  if (!parts_.start_tray) return;  // no tray facility attached
  try {
    std::shared_ptr<std::promise<void>> go;
    tray_thread_ = launch_gated<ThreadState>(
        "tray",
        [this, start = parts_.start_tray] {
          start([this] { restart_server(); }, [this] { stop_application(); });
        },
        go);
    ReleaseOnExit release{go};
    log().info("系统托盘线程启动成功");
  } catch (...) {
    log().error("启动系统托盘线程失败: {}", what_of(std::current_exception()));
  }
}

void TalvanixApp::restart_server() {
  try {
    log().info("正在重启服务器...");
    if (parts_.stop_server) parts_.stop_server();
    std::this_thread::sleep_for(timings_.restart_pause);
    start_server_thread();
    log().info("服务器重启完成");
  } catch (...) {
    log().error("重启服务器失败: {}", what_of(std::current_exception()));
  }
}

void TalvanixApp::stop_application() {
  try {
    log().info("正在停止应用程序...");
    {
      std::lock_guard lock(wake_mutex_);
      is_running_ = false;
    }
    wake_.notify_all();
    if (parts_.stop_server) parts_.stop_server();
    if (parts_.stop_tray) parts_.stop_tray();
    if (parts_.stop_cursor) {
      try {
        parts_.stop_cursor();
      } catch (...) {
        log().debug("停止自定义指针: {}", what_of(std::current_exception()));
      }
    }
    log().info("应用程序已停止");
  } catch (...) {
    log().error("停止应用程序时发生错误: {}", what_of(std::current_exception()));
  }
}

}  // namespace talvanix
