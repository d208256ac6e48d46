// The web server in-process on loopback ports: routes, refused paths, start failure, stop,
// the current instance, restart through the application, and freeing of finished servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "server/local_ip.h"
#include "server/web_server.h"
#include "settings_store.h"
#include "talvanix_app.h"

using namespace talvanix;
using namespace talvanix::server;
using namespace std::chrono_literals;
using talvanix::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// The store is process-wide: point it at a throw-away profile before anything reaches it.
const fs::path kAppData = [] {
  // This runs during static initialization of this file; the folder is per process id so
  // concurrent runs keep separate profiles.
  auto dir = fs::temp_directory_path() / ("talvanix-web-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("APPDATA", dir.c_str(), 1);
  return dir;
}();

// status stays 0 when no connection was made or the reply did not start with "HTTP/1.1 ".
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Returns -1 if the connection fails. The 5-second receive timeout keeps the read loop in send_raw
// from waiting forever on a server that never closes.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends raw bytes, reads until the server closes.
Reply send_raw(std::uint16_t port, const std::string& raw) {
  Reply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // Reads until recv returns 0 when the server closes, or fails on error or timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, n);
  ::close(fd);
  // The head excludes the blank line; with no separator the head is everything and the body is
  // empty.
  auto split = all.find("\r\n\r\n");
  reply.head = all.substr(0, split);
  reply.body = split == std::string::npos ? "" : all.substr(split + 4);
  // atoi reads the digits after the prefix, e.g. "HTTP/1.1 404 Not Found" gives 404.
  if (all.starts_with("HTTP/1.1 ")) reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

// Connection: close makes the server end the connection, which is what lets send_raw stop reading.
Reply get(std::uint16_t port, const std::string& target) {
  return send_raw(port,
                  "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  // Binding to port 0 lets the kernel pick a port; getsockname reads it back and close releases it
  // for the test to use.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Listening sockets of this process on `port`, from the kernel's table.
int listeners_on(std::uint16_t port) {
  // The first line is a column header and is skipped. Each row starts with slot, local
  // address:port in hex, remote address and state, where 0A means listening.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  char wanted[8];
  // The port is matched as four upper-case hex digits, e.g. 8080 gives ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(wanted) && state == "0A") ++count;
  }
  return count;
}

// Resources as the build stages them beside the test executables' parent folder.
WebServerOptions options_on(std::uint16_t port) {
  WebServerOptions options;
  options.http.host = "127.0.0.1";
  options.http.port = port;
  options.http.worker_threads = 1;
  // The root comes from TALVANIX_BUILD_DIR or the current folder; without a templates folder
  // there, the parent of the current folder is used instead.
  options.root = fs::path(std::getenv("TALVANIX_BUILD_DIR") ? std::getenv("TALVANIX_BUILD_DIR")
                                                            : fs::current_path().string());
  if (!fs::exists(options.root / "templates")) options.root = fs::current_path().parent_path();
  options.event_workers = 1;
  return options;
}

// The server runs on its own thread. The constructor waits up to 10s for listening, so port() is
// usable right after it. The lambda holds its own shared_ptr, so the server stays alive while run
// executes. The destructor stops the server and waits, so no server thread outlives the test.
struct Running {
  std::shared_ptr<WebServer> server;
  std::future<void> done;
  explicit Running(WebServerOptions options) : server(std::make_shared<WebServer>(options)) {
    done = std::async(std::launch::async, [s = server] { s->run(); });
    EXPECT_TRUE(server->wait_listening(10s));
  }
  ~Running() {
    server->stop();
    if (done.valid()) done.wait();
  }
  std::uint16_t port() const { return server->port(); }
};

}  // namespace

TEST(WebServer, RoutesAnswerAsThePageExpects) {
  Running running(options_on(0));
  auto page = get(running.port(), "/");
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The page comes from the template, so the version must be filled in and no "{{" may be left
  // unexpanded.
  EXPECT_NE(page.body.find("v1.1.0"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);

  auto status = get(running.port(), "/api/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.head.find("Content-Type: application/json"), std::string::npos);
  // No live clients are connected during this test, so the count is 0.
  EXPECT_EQ(status.body, R"({"status":"running","connected_clients":0,"server_ip":")" +
                             get_local_ip() + R"("})");

  auto script = get(running.port(), "/static/js/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
  EXPECT_NE(script.head.find("ETag: "), std::string::npos);
  EXPECT_EQ(get(running.port(), "/static/js/socket.io.min.js").status, 200);

  // A trailing slash is a different route and gives 404, while a query string on a static file is
  // ignored.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/nothing", 404},
      {"/api/status/", 404},
      {"/static/", 404},
      {"/static/js", 404},
      {"/static/../templates/index.html", 404},
      {"/static/js/../../templates/index.html", 404},
      {"/static/%2e%2e/templates/index.html", 404},
      {"/static/js%2fapp.js", 404},
      {"/static/..%5ctemplates%5cindex.html", 404},
      {"/static/..\\templates\\index.html", 404},
      {"/static//etc/passwd", 404},
      {"/static/%2fetc%2fpasswd", 404},
      {"/static/js/app.js%00.png", 404},
      {"/static/js/app.js?v=1", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(get(running.port(), c.target).status, c.status) << c.target;

  auto post = send_raw(running.port(),
                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\n{}");
  // The page route accepts GET only.
  EXPECT_EQ(post.status, 405);
}

TEST(WebServer, BadRequestsGet4xxAndServingGoesOn) {
  Running running(options_on(0));
  // A 64 KiB header line must be refused with a client error rather than served or dropped.
  auto huge = send_raw(running.port(),
                       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') +
                           "\r\nConnection: close\r\n\r\n");
  EXPECT_GE(huge.status, 400);
  EXPECT_LT(huge.status, 500);
  // The body is declared as 50 MB but never sent, so a 4xx that arrives before the 5s timeout
  // shows the length was refused up front.
  auto body = send_raw(running.port(),
                       "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000"
                       "\r\nConnection: close\r\n\r\n");
  EXPECT_GE(body.status, 400);
  EXPECT_LT(body.status, 500);
  // Replies to junk are not checked; the only requirement is that the status route still answers
  // afterwards.
  for (const char* junk :
       {"\x01\x02\x03\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9\r\nHost x\r\n\r\n"})
    send_raw(running.port(), junk);
  EXPECT_EQ(get(running.port(), "/api/status").status, 200);
}

TEST(WebServer, TakenPortLogsStartThenTwoErrorsAndPassesTheErrorOn) {
  // Hold the port the way another program would.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and listening holds a real port, so the server's own bind on it must fail.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);

  auto server = std::make_shared<WebServer>(options_on(port));
  std::weak_ptr<WebServer> watch = server;
  LogCapture capture;
  EXPECT_THROW(server->run(), std::system_error);
  auto lines = capture.messages();
  // The three start lines are logged before the failure, then come two error lines: the failure
  // with its reason and the exception type.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "INFO - Web服务器启动成功!");
  EXPECT_EQ(lines[1], "INFO - 本地访问: http://localhost:" + std::to_string(port));
  EXPECT_EQ(lines[2], "INFO - 局域网访问: http://" + get_local_ip() + ":" + std::to_string(port));
  EXPECT_TRUE(lines[3].starts_with("ERROR - Web服务器启动失败: ")) << lines[3];
  EXPECT_NE(lines[3].find("in use"), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("ERROR - std::system_error: ")) << lines[4];
  ::close(holder);

  // The settings listener it registered must not keep a server that never ran alive, and a
  // change announced afterwards reaches only live servers.
  server.reset();
  // An expired weak pointer shows that no listener or other holder kept the server alive.
  EXPECT_TRUE(watch.expired());
  // Two different values make sure a real change is announced after the server is gone.
  get_settings_store().update({{"custom_cursor_size", 30}});
  get_settings_store().update({{"custom_cursor_size", 22}});
}

TEST(WebServer, StopIsPromptSafeTwiceAndBeforeRun) {
  // Stopping twice before run is allowed, and run must then return within 10s instead of serving.
  auto early = std::make_shared<WebServer>(options_on(0));
  early->stop();
  early->stop();
  auto ended = std::async(std::launch::async, [&] { early->run(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  // get rethrows any exception run raised, so a failure there fails the test.
  ended.get();

  const auto port = free_port();
  {
    Running running(options_on(port));
    // Exactly one listening row while running, and none once the scope has stopped and joined it.
    EXPECT_EQ(listeners_on(port), 1);
    running.server->stop();
    ASSERT_EQ(running.done.wait_for(10s), std::future_status::ready);
    running.server->stop();
  }
  EXPECT_EQ(listeners_on(port), 0);
  // The address can be bound again at once.
  Running again(options_on(port));
  EXPECT_EQ(get(port, "/api/status").status, 200);
}

TEST(WebServer, CurrentInstanceIsReplacedAndFinishedOnesAreFreed) {
  stop_server();  // nothing current yet: nothing happens
  const auto options = options_on(free_port());
  // start_server blocks until its server ends, so it runs on another thread; web_server() is then
  // polled for up to 5s until an instance appears.
  auto first = std::async(std::launch::async, [&] { start_server(options); });
  std::shared_ptr<WebServer> current;
  for (int i = 0; i < 500 && !(current = web_server()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(current);
  ASSERT_TRUE(current->wait_listening(10s));
  std::weak_ptr<WebServer> old = current;
  // The local reference is dropped so that only the global slot still holds the first server.
  current.reset();
  stop_server();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);

  auto second = std::async(std::launch::async, [&] { start_server(options); });
  // Waits until the current instance is no longer the old one; old.lock() is null once that server
  // has been freed.
  for (int i = 0; i < 500 && web_server() == old.lock(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(old.expired()) << "a replaced server is kept alive";
  ASSERT_TRUE(web_server()->wait_listening(10s));
  EXPECT_EQ(get(options.http.port, "/api/status").status, 200);
  stop_server();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(WebServer, RestartThroughTheApplicationLeavesOneListenerServing) {
  const auto options = options_on(free_port());
  AppParts parts;
  parts.start_server = [options] { start_server(options); };
  parts.stop_server = [] { stop_server(); };
  // Short pauses keep startup and restart quick; the watchdog checks every 100ms.
  TalvanixApp app(parts, {.startup_pause = 10ms, .watchdog_interval = 100ms, .restart_pause = 2s});
  LogCapture capture;
  auto run = std::async(std::launch::async, [&] { app.run(); });
  // Polls for up to 5s until the server answers.
  for (int i = 0; i < 500 && get(options.http.port, "/api/status").status != 200; ++i)
    std::this_thread::sleep_for(10ms);
  auto before = web_server();
  // The restart runs on a separate thread and is joined, so it has finished before the checks
  // below.
  std::thread([&] { app.restart_server(); }).join();
  EXPECT_EQ(get(options.http.port, "/api/status").status, 200);
  // Only the new server is listening, so the old listener was closed.
  EXPECT_EQ(listeners_on(options.http.port), 1);
  EXPECT_NE(web_server(), before);
  EXPECT_TRUE(capture.contains("INFO - 服务器重启完成"));
  app.stop_application();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // The server thread can outlive run, so it is polled for up to 10s before the final check.
  for (int i = 0; i < 1000 && app.server_thread_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(app.server_thread_alive());
}
