// Server on a real HttpHost on loopback, with handlers the harness lacks, driven by
// socket.io-client.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socketio/http_host.h"
#include "socketio/server.h"

namespace sio {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();

// Runs the client script for one scenario and returns the JSON line it prints.
Json run_client(std::uint16_t port, const std::string& scenario) {
  auto script = kSourceDir / "tests/integration/socketio_live_client.mjs";
  // The port and the scenario name are passed to the script as its two arguments.
  auto command = "node '" + script.string() + "' " + std::to_string(port) + " " + scenario;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return Json{{"error", "popen failed"}};
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  // Parsing without exceptions yields a discarded value on bad JSON; the raw output is kept in the
  // error so a failing test prints what node wrote.
  auto parsed = Json::parse(out, nullptr, false);
  return parsed.is_discarded() ? Json{{"error", "bad output: " + out}} : parsed;
}

class SocketioLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check runs through the shell with /dev/null, so it assumes a POSIX shell.
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
    ServerOptions options;
    // Any origin is accepted, so the node client's requests are not refused for their Origin
    // header.
    options.engine.origins = OriginPolicy::any;
    server_ = std::make_unique<Server>(options);
    auto& root = server_->of("/");
    // Maps each Socket.IO sid to its engine sid, so the "drop" handler can close the underlying
    // engine session; returning true accepts the connection.
    root.on_connect([this](const std::string& sid, const Handshake& hs) {
      std::lock_guard lock(mutex_);
      engine_sids_[sid] = hs.engine.sid;
      ++connects_;
      return true;
    });
    root.on_disconnect([this](const std::string&, const std::string& reason) {
      std::lock_guard lock(mutex_);
      reasons_.push_back(reason);
    });
    // Broadcasts to every socket in the namespace, the sender included, with the same arguments.
    root.on("shout", [&root](const std::string&, Json args, Ack) { root.broadcast("news", args); });
    root.on("drop", [this](const std::string& sid, Json, Ack) {
      std::string engine_sid;
      {
        std::lock_guard lock(mutex_);
        engine_sid = engine_sids_[sid];
      }
      // The lookup holds mutex_ only briefly and releases it before close, so a disconnect
      // callback that locks mutex_ can't wait on this handler if it runs during close.
      server_->engine().close(engine_sid);
    });
    root.on("ping",
            [&root](const std::string& sid, Json args, Ack) { root.emit(sid, "pong", args); });
    root.on("go", [&root](const std::string& sid, Json, Ack) {
      // The server sends "ask" and waits for the client's reply, then echoes that reply back as
      // "answer" so the client can report it.
      root.emit_with_ack(sid, "ask", Json::array({"a", 2}), [&root, sid](Json reply) {
        root.emit(sid, "answer", Json::array({reply}));
      });
    });

    HttpHostOptions host_options;
    host_options.host = "127.0.0.1";
    // Any request outside the mounted Socket.IO path gets a 404.
    host_ = std::make_unique<HttpHost>(host_options, [](const HttpRequest&) {
      return HttpResponse{404, {}, ""};
    });
    host_->mount("/socket.io/", server_->engine());
    // run blocks, so it has its own thread; wait_listening must succeed before port() is read by
    // the tests.
    thread_ = std::thread([this] { host_->run(); });
    ASSERT_TRUE(host_->wait_listening(std::chrono::seconds(5)));
  }

  // The host stops and its thread is joined before the server shuts down, so no request is still
  // being served by a server that is shutting down.
  void TearDown() override {
    if (host_) host_->stop();
    if (thread_.joinable()) thread_.join();
    if (server_) server_->shutdown();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpHost> host_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> engine_sids_;
  std::vector<std::string> reasons_;
  int connects_ = 0;
};

TEST_F(SocketioLive, BroadcastReachesEveryClientOnceOnBothTransports) {
  auto result = run_client(host_->port(), "broadcast");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  const Json expected = Json::array({Json::array({{{"from", 5}}, {{"bytes", {7, 8}}}})});
  // Six arrivals must come in, each equal to the same argument list.
  ASSERT_EQ(result["news"].size(), 6u);
  for (const auto& got : result["news"]) EXPECT_EQ(got, expected);
}

TEST_F(SocketioLive, ClientReconnectsAfterTheServerDropsItsSession) {
  auto result = run_client(host_->port(), "drop");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  // The client sees "transport close", while the server records "forced close" for the session it
  // closed itself.
  EXPECT_EQ(result["reason"], "transport close");
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["echo"], "again");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(connects_, 2);
  // The dropped session's end comes first; the client's exit may already have ended the second.
  ASSERT_GE(reasons_.size(), 1u);
  EXPECT_EQ(reasons_[0], "forced close") << ::testing::PrintToString(reasons_);
}

TEST_F(SocketioLive, ServerAsksTheClientForAnAck) {
  auto result = run_client(host_->port(), "serverAck");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  // The client replied (b, a, <bytes 1>): the binary reply came back as a binary value.
  ASSERT_EQ(result["reply"].size(), 3u);
  EXPECT_EQ(result["reply"][0], 2);
  EXPECT_EQ(result["reply"][1], "a");
  // Node prints the Buffer it got back as {type, data}.
  EXPECT_EQ(result["reply"][2], (Json{{"type", "Buffer"}, {"data", {1}}}));
}

}  // namespace
}  // namespace sio
