// The application's lifecycle with fake parts: start-up order, watchdog, restart, signals, stop;
// the facility check's report and the resource lookup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dependencies.h"
#include "log_capture.h"
#include "resource_path.h"
#include "talvanix_app.h"

using namespace talvanix;
using namespace std::chrono_literals;
using talvanix::testing::LogCapture;

namespace {

// A server that serves until told to stop; the first `failures` starts end at once, like a
// server whose port is taken.
struct FakeServer {
  // One mutex guards every counter, and `changed` is notified on each change so waiters can
  // re-check.
  std::mutex mutex;
  std::condition_variable changed;
  int starts = 0;
  int stops = 0;
  int running = 0;
  int failures = 0;

  // The start is counted before the failure check, so failed starts show in `starts`. The throw
  // ends the server thread, and the watchdog then starts another.
  void start() {
    std::unique_lock lock(mutex);
    ++starts;
    changed.notify_all();
    if (failures > 0) {
      --failures;
      throw std::runtime_error("port taken");
    }
    ++running;
    // Waits for `stops` to move past the value seen at entry. A stop issued earlier does not end
    // this run, and one stop ends every server running at that moment.
    int stops_seen = stops;
    changed.wait(lock, [&] { return stops != stops_seen; });
    --running;
    changed.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex);
    ++stops;
    changed.notify_all();
  }
  // The member pointer picks the counter, which is read under the lock:
  // server.read(&FakeServer::stops).
  int read(int FakeServer::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    // Returns false after 10 s, so a test fails instead of hanging.
    return changed.wait_for(lock, 10s, [&] { return pred(*this); });
  }
};

// Only the server pair is set; tray and cursor stay empty, so run() skips those steps.
AppParts parts_for(FakeServer& server) {
  AppParts parts;
  parts.start_server = [&server] { server.start(); };
  parts.stop_server = [&server] { server.stop(); };
  return parts;
}

// The 20 ms watchdog is far shorter than the 300 ms restart pause, which the restart test relies
// on.
AppTimings quick(std::chrono::milliseconds watchdog = 20ms) {
  return {.startup_pause = 10ms, .watchdog_interval = watchdog, .restart_pause = 300ms};
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& text) {
  std::erase_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return lines;
}

// Polls for a state that another thread reaches shortly.
template <class Pred>
bool eventually(Pred pred) {
  // Up to 1000 polls of 10 ms, about 10 s; the final call gives the verdict.
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// The banner rule as messages() returns it: level prefix, then 50 '='.
const std::string kRule = "INFO - " + std::string(50, '=');
// Each stop_application call logs this pair.
const std::vector<std::string> kStopLines{"INFO - 正在停止应用程序...", "INFO - 应用程序已停止"};

}  // namespace

TEST(TalvanixApp, RunStartsEverythingInOrderAndEndsAfterStop) {
  LogCapture capture;
  FakeServer server;
  auto parts = parts_for(server);
  std::vector<std::string> calls;
  std::mutex calls_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(what));
  };
  std::promise<std::pair<std::function<void()>, std::function<void()>>> tray_callbacks;
  // The tray's start only hands its callbacks to the test and returns; stop_tray is still called
  // by each stop.
  parts.start_tray = [&](std::function<void()> restart, std::function<void()> stop) {
    tray_callbacks.set_value({restart, stop});
  };
  parts.stop_tray = [&] { note("stop tray"); };
  parts.start_cursor = [&] { note("cursor"); };
  parts.stop_cursor = [&] { note("stop cursor"); };
  TalvanixApp app(parts, quick());
  EXPECT_FALSE(app.is_running());

  // run() blocks in the watchdog loop, so it runs on its own thread.
  auto run = std::async(std::launch::async, [&] { app.run(); });
  auto callbacks = tray_callbacks.get_future();
  ASSERT_EQ(callbacks.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(app.is_running());
  EXPECT_TRUE(app.server_thread_alive());
  // start_cursor is called only after the tray thread is started, so a recorded call means run()
  // is inside its watchdog.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(calls_mutex);
    return !calls.empty();
  }));
  // The tray's quit entry: its stop routine ends the watchdog.
  callbacks.get().second();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !app.server_thread_alive(); }));
  run.get();
  EXPECT_FALSE(app.is_running());
  ASSERT_TRUE(server.wait([](auto& s) { return s.running == 0; }));

  const std::vector<std::string> start{kRule, "INFO - Talvanix v1.1.0", kRule,
                                       "INFO - 服务器线程启动成功", "INFO - 系统托盘线程启动成功"};
  auto lines = capture.messages();
  // Five start lines plus the stop pair from two stop_application calls: 5 + 4 = 9.
  ASSERT_EQ(lines.size(), start.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), start);
  // The tray's stop and run's final clean-up may interleave; each runs the whole sequence.
  for (const auto& line : kStopLines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
  EXPECT_EQ(calls.front(), "cursor");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop tray"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop cursor"), 2);
  // One stop comes from the tray's quit callback and one from run()'s final clean-up.
  EXPECT_EQ(server.read(&FakeServer::stops), 2);
}

TEST(TalvanixApp, WatchdogReplacesAServerThreadThatEndedOncePerLook) {
  LogCapture capture;
  FakeServer server;
  // Starts 1 to 3 throw and the fourth keeps serving; each watchdog look replaces one ended
  // thread.
  server.failures = 3;
  TalvanixApp app(parts_for(server), quick());
  auto run = std::async(std::launch::async, [&] { app.run(); });
  ASSERT_TRUE(server.wait([](auto& s) { return s.running == 1; }));
  app.stop_application();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !app.server_thread_alive(); }));
  EXPECT_EQ(server.read(&FakeServer::starts), 4);

  // The banner lines are removed so the list starts at the first server start.
  auto lines = without(without(capture.messages(), "="), "Talvanix v");
  std::vector<std::string> expected{"INFO - 服务器线程启动成功"};
  for (int i = 0; i < 3; ++i) {
    expected.push_back("WARNING - 服务器线程意外停止，尝试重启...");
    expected.push_back("INFO - 服务器线程启动成功");
  }
  // Truncated because the stop lines follow the expected prefix.
  lines.resize(std::min(lines.size(), expected.size()));
  EXPECT_EQ(lines, expected);
}

TEST(TalvanixApp, StartServerThreadLeavesALiveOneAlone) {
  LogCapture capture;
  FakeServer server;
  TalvanixApp app(parts_for(server), quick());
  app.start_server_thread();
  ASSERT_TRUE(server.wait([](auto& s) { return s.running == 1; }));
  // The second start finds a live thread and only warns, so `starts` stays 1.
  app.start_server_thread();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO - 服务器线程启动成功", "WARNING - 服务器已在运行中"}));
  // Concurrent starts from several threads still leave one server.
  std::vector<std::thread> racers;
  // The liveness check and the launch share one lock, so every racer sees the live thread.
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { app.start_server_thread(); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(server.read(&FakeServer::starts), 1);
  app.stop_application();
  app.stop_application();
  EXPECT_TRUE(eventually([&] { return !app.server_thread_alive(); }));
}

TEST(TalvanixApp, RestartStopsWaitsAndLeavesExactlyOneServer) {
  LogCapture capture;
  FakeServer server;
  TalvanixApp app(parts_for(server), quick());
  auto run = std::async(std::launch::async, [&] { app.run(); });
  ASSERT_TRUE(server.wait([](auto& s) { return s.running == 1; }));
  ASSERT_TRUE(eventually([&] { return capture.contains("服务器线程启动成功"); }));
  capture.clear();
  // restart_server stops the server and waits 300 ms. Meanwhile the 20 ms watchdog sees the ended
  // thread and starts a new one, and the restart's own start then only warns.
  std::thread([&] { app.restart_server(); }).join();
  EXPECT_EQ(server.read(&FakeServer::starts), 2);
  EXPECT_EQ(server.read(&FakeServer::running), 1);
  // The watchdog looks more often than the restart waits, so it starts the new server first.
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{
          "INFO - 正在重启服务器...", "WARNING - 服务器线程意外停止，尝试重启...",
          "INFO - 服务器线程启动成功", "WARNING - 服务器已在运行中", "INFO - 服务器重启完成"}));
  app.stop_application();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !app.server_thread_alive(); }));

  // With the watchdog asleep for the whole pause, the restart starts the server itself.
  FakeServer second;
  // `slow` never runs run(), so no watchdog looks and restart_server starts the second server
  // itself.
  TalvanixApp slow(parts_for(second), quick(1h));
  slow.start_server_thread();
  ASSERT_TRUE(second.wait([](auto& s) { return s.running == 1; }));
  ASSERT_TRUE(eventually([&] { return capture.contains("服务器线程启动成功"); }));
  capture.clear();
  slow.restart_server();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO - 正在重启服务器...", "INFO - 服务器线程启动成功",
                                      "INFO - 服务器重启完成"}));
  EXPECT_TRUE(second.wait([](auto& s) { return s.running == 1 && s.starts == 2; }));
  slow.stop_application();
  ASSERT_TRUE(eventually([&] { return !slow.server_thread_alive(); }));
}

TEST(TalvanixApp, SignalEndsAnyPauseAtOnceAndStopsTwice) {
  // The signal lands once in the startup pause and once in the watchdog pause; both are an hour
  // long, so only the signal can end them.
  for (auto pauses : {AppTimings{.startup_pause = 1h},
                      AppTimings{.startup_pause = 1ms, .watchdog_interval = 1h}}) {
    LogCapture capture;
    FakeServer server;
    TalvanixApp app(parts_for(server), pauses);
    auto run = std::async(std::launch::async, [&] { app.run(); });
    ASSERT_TRUE(server.wait([](auto& s) { return s.running == 1; }));
    // Gives run() time to enter the pause before the signal arrives.
    std::this_thread::sleep_for(20ms);  // into the pause
    // pause() hands the signal to signal_handler, which stops and throws ExitRequest. run()
    // catches it, stops again and rethrows, so the stop pair appears twice.
    app.deliver_signal(SIGTERM);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the pause was not cut short";
    ASSERT_TRUE(eventually([&] { return !app.server_thread_alive(); }));
    int code = -1;
    try {
      run.get();
    } catch (const ExitRequest& request) {
      code = request.code;
    }
    EXPECT_EQ(code, 0);
    // SIGTERM is 15 on Linux.
    std::vector<std::string> tail{"INFO - 接收到信号 15，正在退出..."};
    for (int i = 0; i < 2; ++i) tail.insert(tail.end(), kStopLines.begin(), kStopLines.end());
    auto lines = capture.messages();
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
  }
}

TEST(TalvanixApp, FailuresOfSingleStepsAreLoggedAndTheRestGoesOn) {
  LogCapture capture;
  FakeServer server;
  auto parts = parts_for(server);
  // Both cursor steps throw: the start failure is logged as an error and run() continues, while
  // the stop failure only reaches DEBUG.
  parts.start_cursor = [] { throw std::runtime_error("no overlay"); };
  parts.stop_cursor = [] { throw std::runtime_error("overlay stuck"); };
  TalvanixApp app(parts, quick());
  auto run = std::async(std::launch::async, [&] { app.run(); });
  ASSERT_TRUE(server.wait([](auto& s) { return s.running == 1; }));
  // Lets run() get past start_cursor before the log is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(capture.contains("ERROR - 启动自定义指针失败: no overlay"));
  EXPECT_TRUE(app.is_running());
  app.stop_application();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !app.server_thread_alive(); }));
  // The cursor's stop failure is a DEBUG line, so only the two stop lines show, twice.
  auto lines = capture.messages();
  // Once from the explicit stop and once from run()'s final clean-up.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - 应用程序已停止"), 2);

  capture.clear();
  // A throwing stop_server aborts the rest of stop_application. restart_server also fails at that
  // step, before it can start any server.
  parts.stop_server = [] { throw std::runtime_error("busy"); };
  TalvanixApp failing(parts, quick());
  failing.stop_application();
  failing.restart_server();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO - 正在停止应用程序...",
                                      "ERROR - 停止应用程序时发生错误: busy",
                                      "INFO - 正在重启服务器...", "ERROR - 重启服务器失败: busy"}));
}

TEST(CheckDependencies, ReportsMissingFacilitiesAsTheUserSeesThem) {
  auto yes = [] { return true; };
  auto no = [] { return false; };
  auto throws = []() -> bool { throw std::runtime_error("cannot load"); };
  struct Case {
    FacilityList list;
    bool result;
    std::string output;
  } cases[] = {
      {{{{"A", yes}, {"B", yes}}, {{"O", yes}}, "install"}, true, ""},
      {{{{"A", no}, {"B", yes}, {"C", throws}}, {{"O", no}}, "install it"},
       false,
       "缺少以下必需依赖模块:\n  - A\n  - C\n\n请运行以下命令安装依赖:\ninstall it\n"},
      {{{{"A", yes}}, {{"O", no}, {"P", {}}}, "install it"},
       true,
       "缺少以下推荐依赖模块（程序仍可运行，但功能可能受限）:\n  - O\n  - P\n\n"
       "建议运行以下命令安装以获得更好的兼容性:\ninstall it\n\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(check_dependencies(c.list, out), c.result);
    EXPECT_EQ(out.str(), c.output);
  }
}

TEST(CheckDependencies, TheDisplayDecidesOnThisMachine) {
  auto list = default_facilities();
  ASSERT_GE(list.required.size(), 6u);
  const char* saved = std::getenv("DISPLAY");
  std::string saved_value = saved ? saved : "";
  ::setenv("DISPLAY", ":9999", 1);  // nothing listens there
  std::ostringstream out;
  EXPECT_FALSE(check_dependencies(default_facilities(), out));
  EXPECT_NE(out.str().find("XTest"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(default_facilities().install_command), std::string::npos);
  if (saved)
    ::setenv("DISPLAY", saved_value.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

TEST(ResourcePath, FollowsTheWorkingDirectoryOfEachCall) {
  auto saved = std::filesystem::current_path();
  // The canonical form keeps the comparison exact when the temp directory is reached through a
  // symlink.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  std::filesystem::current_path(dir);
  EXPECT_EQ(get_resource_path(std::filesystem::path("static") / "icon.ico"),
            (dir / "static" / "icon.ico").string());
  std::filesystem::current_path(saved);
  EXPECT_EQ(get_resource_path("static/icon.ico"), (saved / "static/icon.ico").string());
  // The program directory is expected to hold this test binary, unit_test_app.
  EXPECT_TRUE(std::filesystem::exists(get_program_dir() / "unit_test_app"));
}
