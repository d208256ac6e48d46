// The application object: server thread, tray and overlay hand-offs, watchdog, restart and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace talvanix {

// What the application starts and stops. The program fills the server pair from the web server;
// the tray and the custom cursor attach here when the desktop shell and the overlay are built in,
// and while one is absent its steps are skipped.
struct AppParts {
  std::function<void()> start_server;  // runs on the server thread until stopped
  std::function<void()> stop_server;
  std::function<void(std::function<void()> restart, std::function<void()> stop)> start_tray;
  std::function<void()> stop_tray;
  std::function<void()> start_cursor;
  std::function<void()> stop_cursor;
};

struct AppTimings {
  std::chrono::milliseconds startup_pause{3000};
  std::chrono::milliseconds watchdog_interval{1000};
  std::chrono::milliseconds restart_pause{2000};
};

// Thrown by signal_handler to unwind run() and end the process with `code`; not an error.
struct ExitRequest {
  int code = 0;
};

class TalvanixApp {
 public:
  explicit TalvanixApp(AppParts parts, AppTimings timings = {});
  ~TalvanixApp();
  TalvanixApp(const TalvanixApp&) = delete;
  TalvanixApp& operator=(const TalvanixApp&) = delete;

  // Starts the threads and runs the watchdog on the calling (main) thread until stopped.
  // An ExitRequest from the signal handling passes through after the final clean-up.
  void run();
  void start_server_thread();
  void start_tray_thread();
  void restart_server();
  void stop_application();
  // Runs on the main thread once run() has seen SIGINT or SIGTERM; throws ExitRequest{0}.
  void signal_handler(int signum);

  // Hands a signal to the main thread as the signal waiter does; wakes any pause of run().
  void deliver_signal(int signum);

  bool is_running() const { return is_running_.load(); }
  // True while the last started server thread has not ended.
  bool server_thread_alive() const;

 private:
  struct ThreadState {
    std::atomic<bool> ended{false};
  };

  void install_signal_handling();
  // Waits up to `duration`; a delivered signal is handled at once, and `wake_on_stop` also ends
  // the wait when the application stops.
  void pause(std::chrono::milliseconds duration, bool wake_on_stop);
  void watchdog_loop();

  AppParts parts_;
  AppTimings timings_;

  mutable std::mutex
      server_thread_mutex_;  // held from the liveness check to the new thread's start
  std::shared_ptr<ThreadState> server_thread_;
  std::shared_ptr<ThreadState> tray_thread_;
  std::atomic<bool> is_running_{false};

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::optional<int> pending_signal_;
};

}  // namespace talvanix
