// HttpHost and Engine in process over loopback: limits, threads, origin check, stop and rebinding.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "socketio/echo.h"
#include "socketio/engine.h"
#include "socketio/http_host.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Status 0 with an empty head and body also comes back when the connection ends before the whole
// body has arrived.
struct Response {
  int status = 0;  // 0: the connection ended first
  std::string head;
  std::string body;
};

// A TCP connection to the host with a read buffer, under the hand-written clients below.
class RawConnection {
 protected:
  // The receive buffer size is set on the open socket before connect, so the smaller window
  // applies from the handshake on; 0 keeps the system default.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Appends one read of up to 64 KiB to buffer_; any error, end of stream included, returns false
  // and leaves the buffer unchanged.
  bool fill() {
    char chunk[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) return false;
    buffer_.append(chunk, n);
    return true;
  }
  // Every read and write here is a blocking call, so this context is only needed to construct the
  // socket and is never run.
  asio::io_context io_;
  tcp::socket socket_;
  // Bytes received but not yet consumed; a response or frame is parsed from the front and erased,
  // so the bytes of the next one stay queued.
  std::string buffer_;
};

// A deliberately plain HTTP/1.1 client, so that malformed input can be sent too.
class Client : public RawConnection {
 public:
  explicit Client(std::uint16_t port) : RawConnection(port) {}
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Sends and then reads in one step; the next call on the same client reuses the keep-alive
  // connection.
  Response request(std::string_view bytes) {
    send(bytes);
    return read_response();
  }
  // Reads up to the blank line that ends the head, then exactly Content-Length body bytes; a
  // response without that header, like an interim 100 Continue, gets an empty body.
  Response read_response() {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    r.head = buffer_.substr(0, end);
    // The three status digits follow "HTTP/1.1 " at offset 9; for "HTTP/1.1 403 Forbidden" this
    // yields 403.
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    // 16 is the length of "Content-Length: "; the header name is matched in exactly this case.
    if (auto pos = r.head.find("Content-Length: "); pos != std::string::npos)
      length = std::stoul(r.head.substr(pos + 16));
    while (buffer_.size() < end + 4 + length)
      if (!fill()) return Response{};
    r.body = buffer_.substr(end + 4, length);
    // Only this response is erased, so any bytes the server sent after it stay for the next call.
    buffer_.erase(0, end + 4 + length);
    return r;
  }
  // True when the server closed the connection (reads until then).
  bool closed_by_server() {
    // Returns only once a read fails, so it blocks for as long as the server keeps the connection
    // open; the result is always true.
    while (fill()) {
    }
    return true;
  }
};

// extra must end each header with its own CRLF; the final CRLF closes the head, and no body is
// sent.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// Content-Length is the byte size of body, so the host reads exactly that many bytes after the
// head.
std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Runs a host on its own thread for the life of the fixture object.
class RunningHost {
 public:
  // Mounts are added before run starts on the thread, and the constructor waits up to 5 s for
  // listening, so port() is usable once it returns.
  RunningHost(sio::HttpHostOptions options, sio::HttpHandler handler,
              std::vector<std::pair<std::string, sio::Engine*>> mounts = {})
      : host_(with_loopback(options), std::move(handler)) {
    for (auto& [path, engine] : mounts) host_.mount(path, *engine);
    thread_ = std::thread([this] {
      // Recorded on the run thread itself, so tests can check that handlers ran on other threads.
      run_thread_ = std::this_thread::get_id();
      host_.run();
    });
    EXPECT_TRUE(host_.wait_listening(5s));
  }
  // stop makes run return, and join waits for that; the host is destroyed only after its thread
  // has ended.
  ~RunningHost() {
    host_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return host_.port(); }
  std::thread::id run_thread() const { return run_thread_; }
  sio::HttpHost& host() { return host_; }

 private:
  // Every fixture host binds loopback, whatever host the caller passed in.
  static sio::HttpHostOptions with_loopback(sio::HttpHostOptions o) {
    o.host = "127.0.0.1";
    return o;
  }
  sio::HttpHost host_;
  std::thread thread_;
  std::thread::id run_thread_;
};

// Answers 200 with "METHOD PATH ? QUERY | x-test | BODY", e.g. "GET /api/status ? x=1 | Yes | "
// for the first request below; the header is looked up lowercase although it was sent as X-Test.
sio::HttpResponse echo_request(const sio::HttpRequest& r) {
  return {200,
          {{"Content-Type", "text/plain"}},
          r.method + " " + r.path + " ? " + r.query + " | " + r.header("x-test") + " | " + r.body};
}

TEST(HttpHost, ApplicationHandlerRunsOnWorkersOverKeepAlive) {
  std::mutex m;
  std::set<std::thread::id> handler_threads;
  // Each call records its thread under a mutex, because calls may come from several worker
  // threads.
  RunningHost host({}, [&](const sio::HttpRequest& r) {
    std::lock_guard lock(m);
    handler_threads.insert(std::this_thread::get_id());
    return echo_request(r);
  });
  Client client(host.port());
  auto first = client.request(get("/api/status?x=1", "X-Test: Yes\r\n"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /api/status ? x=1 | Yes | ");
  auto second = client.request(post("/echo", "payload"));  // same connection
  EXPECT_EQ(second.status, 200);
  // With no query, x-test header or body, those fields stay empty, hence the doubled spaces.
  EXPECT_EQ(second.body, "POST /echo ?  |  | payload");
  std::lock_guard lock(m);
  ASSERT_FALSE(handler_threads.empty());
  // No handler call ran on the thread inside run(), so handlers are dispatched off the I/O loop.
  EXPECT_EQ(handler_threads.count(host.run_thread()), 0u);
}

TEST(HttpHost, LimitsAndMalformedRequestsAnswerWithoutHarm) {
  sio::HttpHostOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 100;
  RunningHost host(options, echo_request);
  // Each case gets its own client because an error answer may end the connection: a 2000-byte
  // header exceeds 1024 (431), a 101-byte body exceeds 100 (413), a huge Content-Length is refused
  // from the header alone (413), and a bad request line, a header without a colon or a non-numeric
  // length give 400.
  const std::pair<std::string, int> cases[] = {
      {get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
      {post("/", std::string(101, 'b')), 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"HELLO THERE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    Client client(host.port());
    EXPECT_EQ(client.request(request).status, status) << request.substr(0, 40);
  }
  Client client(host.port());
  // A body of exactly max_body_bytes is accepted, so the limit is inclusive.
  EXPECT_EQ(client.request(post("/", std::string(100, 'b'))).status, 200);
  // A client that waits for "100 Continue" before sending its body gets it.
  auto interim = client.request(
      "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim answer has no Content-Length, so request() returns it with an empty body while the
  // server still waits for the 5 body bytes.
  EXPECT_EQ(interim.status, 100);
  // Sending the body alone completes the pending request, and its final answer comes back on the
  // same connection.
  EXPECT_EQ(client.request("hello").body, "POST /x ?  |  | hello");
}

TEST(HttpHost, SilentAndStalledClientsAreDroppedAfterTheIdleTimeout) {
  sio::HttpHostOptions options;
  options.idle_timeout = 150ms;
  RunningHost host(options, echo_request);
  // One connection sends nothing at all; the host must close both it and the stalled one after
  // about 150 ms, well inside the 3 s bound.
  Client silent(host.port());
  Client stalled(host.port());
  stalled.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finishes its headers
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A client that keeps asking is not cut off in the middle of its work.
  Client busy(host.port());
  // Four requests 60 ms apart span about 240 ms, longer than the 150 ms timeout, so the idle timer
  // must restart on each request rather than count from the connection's start.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(busy.request(get("/")).status, 200);
    std::this_thread::sleep_for(60ms);
  }
}

TEST(HttpHost, PortTakenThrowsAndStopLetsTheAddressBeBoundAgainAtOnce) {
  std::uint16_t port;
  {
    RunningHost first({}, echo_request);
    port = first.port();
    sio::HttpHostOptions same;
    same.host = "127.0.0.1";
    same.port = port;
    // A second host on the same port: its run must fail to bind and throw std::system_error.
    sio::HttpHost second(same, echo_request);
    EXPECT_THROW(second.run(), std::system_error);

    Client lingering(port);  // a connection open while the host stops
    EXPECT_EQ(lingering.request(get("/")).status, 200);
  }
  // No host is set here because RunningHost forces loopback; the same port must bind again right
  // after the first host stopped.
  sio::HttpHostOptions again;
  again.port = port;
  RunningHost rebound(again, echo_request);
  EXPECT_EQ(rebound.port(), port);
  Client client(port);
  EXPECT_EQ(client.request(get("/")).status, 200);
}

TEST(HttpHost, StopBeforeOrDuringRunReturnsPromptly) {
  // Port 0 lets the system pick; stop called before run, even twice, makes the later run return at
  // once without serving.
  sio::HttpHost idle({"127.0.0.1", 0}, echo_request);
  idle.stop();
  idle.stop();
  auto start = std::chrono::steady_clock::now();
  idle.run();  // returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  sio::HttpHost busy({"127.0.0.1", 0}, echo_request);
  std::thread runner([&] { busy.run(); });
  ASSERT_TRUE(busy.wait_listening(5s));
  // An idle open connection must not hold up stop: run has to return within 1 s, and the server
  // must then close that connection.
  Client open_connection(busy.port());
  start = std::chrono::steady_clock::now();
  busy.stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(open_connection.closed_by_server());
}

// ---- Engine through the host

class RecordingListener : public sio::EngineListener {
 public:
  // Each callback appends under the mutex and wakes the waiters; callbacks may run on host threads
  // while the test thread reads these vectors.
  void on_open(const std::string& sid, const sio::EngineHandshake& hs) override {
    std::lock_guard lock(mutex);
    opened.push_back(sid);
    handshakes.push_back(hs);
    cv.notify_all();
  }
  void on_messages(const std::string&, std::vector<sio::EngineMessage>&& messages) override {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(messages));
    cv.notify_all();
  }
  void on_close(const std::string& sid, const std::string& reason) override {
    std::lock_guard lock(mutex);
    closed.emplace_back(sid, reason);
    cv.notify_all();
  }
  // Waits up to 5 s for pred, checked under the mutex, and returns pred's final value, so false
  // means the wait timed out.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, pred);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> opened;
  std::vector<sio::EngineHandshake> handshakes;
  std::vector<std::vector<sio::EngineMessage>> batches;
  std::vector<std::pair<std::string, std::string>> closed;
};

// 7 skips the text "sid":" including its opening quote; the id runs up to the next quote.
std::string sid_of(const Response& handshake) {
  auto start = handshake.body.find("\"sid\":\"") + 7;
  return handshake.body.substr(start, handshake.body.find('"', start) - start);
}

TEST(EngineHost, SameOriginPolicyRefusesForeignPagesOnBothTransports) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::same_origin;
  sio::Engine engine(options, listener);
  RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
  // A Host header carrying the real port, which the origin check compares against.
  const std::string host_header = "127.0.0.1:" + std::to_string(host.port());
  const std::string handshake = "/engine.io/?EIO=4&transport=polling";
  auto with_headers = [&](std::string_view origin) {
    std::string req = "GET " + handshake + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
    if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
    return req + "\r\n";
  };
  Client client(host.port());
  // All three handshakes share one keep-alive connection: no Origin is allowed, an Origin equal to
  // the Host is allowed, and a foreign one gets 403 with error code 4.
  EXPECT_EQ(client.request(with_headers("")).status, 200);
  EXPECT_EQ(client.request(with_headers("http://" + host_header)).status, 200);
  auto refused = client.request(with_headers("http://evil.example"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"code\":4,\"message\":\"Forbidden\"}");

  Client ws(host.port());
  // A WebSocket upgrade with a foreign Origin is refused with 403 in the same way, and no switch
  // to 101 happens.
  auto upgrade =
      ws.request("GET /engine.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: " + host_header +
                 "\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\n"
                 "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(upgrade.status, 403);
  EXPECT_EQ(engine.session_count(), 2u);  // only the two accepted handshakes
}

TEST(EngineHost, OnePostIsOneBatchAndSendWorksFromAnyThread) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  sio::Engine engine(options, listener);
  RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
  Client client(host.port());
  // token is percent-encoded and must reach the listener decoded; header names reach it
  // lowercased.
  auto hs = client.request(get("/engine.io/?EIO=4&transport=polling&token=a%20b", "X-Test: 1\r\n"));
  ASSERT_EQ(hs.status, 200);
  std::string sid = sid_of(hs);
  {
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.opened, std::vector<std::string>{sid});
    EXPECT_EQ(listener.handshakes[0].query["token"], "a b");
    EXPECT_EQ(listener.handshakes[0].headers["x-test"], "1");
    EXPECT_EQ(listener.handshakes[0].transport, "polling");
  }

  std::string body;
  // Fifty text packets, "4m0" through "4m49", joined by the 0x1e separator in one POST body.
  for (int i = 0; i < 50; ++i) body += (i ? "\x1e" : "") + std::string("4m") + std::to_string(i);
  EXPECT_EQ(client.request(post("/engine.io/?EIO=4&transport=polling&sid=" + sid, body)).body,
            "ok");
  // One POST must arrive as exactly one on_messages call that holds all 50 messages, with the type
  // digit stripped from each.
  ASSERT_TRUE(listener.wait([&] { return !listener.batches.empty(); }));
  {
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.batches.size(), 1u);
    ASSERT_EQ(listener.batches[0].size(), 50u);
    EXPECT_EQ(listener.batches[0][49].data, "m49");
  }

  // A poll waits; a send from another thread answers it with text and base64 binary.
  Client poller(host.port());
  poller.send(get("/engine.io/?EIO=4&transport=polling&sid=" + sid));
  // The pause lets the poll reach the engine and wait, so the send below meets a poll that is
  // already pending.
  std::this_thread::sleep_for(50ms);
  std::thread([&] {
    // Sent from a thread that is not a host thread; it returns true when the session takes the
    // messages.
    EXPECT_TRUE(engine.send(sid, {{false, "hi"}, {true, std::string("\x01\x02", 2)}}));
  }).join();
  // The text goes out as "4hi" and the two binary bytes as "b" plus their base64, joined by 0x1e
  // in one poll answer.
  EXPECT_EQ(poller.read_response().body,
            "4hi\x1e"
            "bAQI=");

  // A server close answers the next poll with the close packet, then the sid is unknown.
  poller.send(get("/engine.io/?EIO=4&transport=polling&sid=" + sid));
  std::this_thread::sleep_for(50ms);
  engine.close(sid);
  // The pending poll receives the close packet "1"; after that the listener sees "forced close",
  // later sends fail, and the old sid gets 400.
  EXPECT_EQ(poller.read_response().body, "1");
  ASSERT_TRUE(listener.wait([&] { return !listener.closed.empty(); }));
  EXPECT_EQ(listener.closed[0], (std::pair<std::string, std::string>{sid, "forced close"}));
  EXPECT_FALSE(engine.send(sid, {{false, "late"}}));
  EXPECT_EQ(client.request(get("/engine.io/?EIO=4&transport=polling&sid=" + sid)).status, 400);
}

TEST(EngineHost, AClientThatDoesNotReadIsDisconnectedNotBuffered) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  // Ten 1000-byte messages fill the 10 000-byte limit while no poll drains them.
  options.max_buffered_bytes = 10'000;
  sio::Engine engine(options, listener);
  RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
  Client client(host.port());
  std::string sid = sid_of(client.request(get("/engine.io/?EIO=4&transport=polling")));
  // accepted < 100 only stops the loop if sends never fail; with the limit, at most ten sends may
  // succeed before one is refused.
  int accepted = 0;
  while (engine.send(sid, {{false, std::string(1000, 'x')}}) && accepted < 100) ++accepted;
  EXPECT_LT(accepted, 11);
  ASSERT_TRUE(listener.wait([&] { return !listener.closed.empty(); }));
  // Overflow ends the session with "transport error" and removes it instead of keeping the
  // backlog.
  EXPECT_EQ(listener.closed[0].second, "transport error");
  EXPECT_EQ(engine.session_count(), 0u);
}

// Connections are spread over the I/O threads, so one session's requests arrive on several.
TEST(EngineHost, SessionsWorkAcrossSeveralIoThreads) {
  // The engine takes the listener at construction and the echo listener is given the engine
  // afterwards through this pointer, which it needs in order to send replies.
  sio::EchoListener echo;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  sio::Engine engine(options, echo);
  echo.engine = &engine;
  sio::HttpHostOptions host_options;
  // Two I/O threads; each round opens three connections, which the host spreads over them.
  host_options.io_threads = 2;
  RunningHost host(host_options, echo_request, {{"/engine.io/", &engine}});
  for (int round = 0; round < 6; ++round) {
    Client opener(host.port());
    Client poller(host.port());
    Client pusher(host.port());
    std::string sid = sid_of(opener.request(get("/engine.io/?EIO=4&transport=polling")));
    std::string target = "/engine.io/?EIO=4&transport=polling&sid=" + sid;
    // The poll is sent first and left pending; the POST on another connection must be answered
    // "ok", and its echoed packets must arrive on that pending poll in order.
    poller.send(get(target));
    EXPECT_EQ(pusher
                  .request(post(target,
                                "4x\x1e"
                                "bAQI="))
                  .body,
              "ok");
    EXPECT_EQ(poller.read_response().body,
              "4x\x1e"
              "bAQI=");
  }
}

// A WebSocket session opened directly; reads the server's (unmasked) frames.
class WsClient : public RawConnection {
 public:
  // A small window makes the server's writes come up short, so that queueing is exercised.
  explicit WsClient(std::uint16_t port) : RawConnection(port, 8192) {
    // The upgrade request uses a fixed key; the frames that follow are read with next_frame.
    asio::write(socket_, asio::buffer(std::string(
                             "GET /engine.io/?EIO=4&transport=websocket HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
    // 101 confirms the switch; only the HTTP head is erased, so any frame bytes already read stay
    // buffered.
    EXPECT_EQ(buffer_.substr(9, 3), "101");
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
  }
  // Opcode and payload of the next frame; opcode 0 when the connection ended.
  std::pair<int, std::string> next_frame() {
    // Waits for the two fixed bytes plus any extended length bytes that the second byte announces;
    // server frames carry no mask key.
    std::size_t header = 2;
    while (buffer_.size() < 2 || buffer_.size() < header + length_bytes())
      if (!fill()) return {0, {}};
    // The low seven bits of the second byte hold the length itself up to 125; 126 means a 16-bit
    // length follows and 127 a 64-bit one, both big-endian, e.g. 0x7e 0x01 0x2c gives 300.
    std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    if (length >= 126) {
      std::size_t n = length_bytes();
      length = 0;
      for (std::size_t i = 0; i < n; ++i)
        length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      header += n;
    }
    while (buffer_.size() < header + length)
      if (!fill()) return {0, {}};
    // The opcode is the low four bits of the first byte; FIN is not checked, so each fragment
    // comes back as its own frame.
    int opcode = static_cast<unsigned char>(buffer_[0]) & 0x0f;
    std::string payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return {opcode, payload};
  }

 private:
  // Number of extended length bytes for the frame at the front, or 0 while fewer than two bytes
  // are buffered.
  std::size_t length_bytes() const {
    if (buffer_.size() < 2) return 0;
    auto l = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    return l == 127 ? 8 : l == 126 ? 2 : 0;
  }
};

// Sends from several threads go straight to the socket when nothing waits before them; each
// thread's order must hold, and a close racing the senders must end the stream cleanly.
TEST(EngineHost, WebSocketSendsFromManyThreadsKeepOrderAndEndCleanlyOnClose) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  sio::Engine engine(options, listener);
  RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
  WsClient client(host.port());
  auto open = client.next_frame();
  ASSERT_EQ(open.first, 1);
  // The first frame is the open packet, type digit 0, sent as text.
  ASSERT_EQ(open.second[0], '0');
  std::string sid;
  {
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.opened.size(), 1u);
    sid = listener.opened[0];
  }

  // Four senders of 400 messages each; the receiver checks order within each sender only, since
  // the senders interleave freely.
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Binary and text alternate, and some frames exceed a small socket write.
        std::string data = std::to_string(t) + ":" + std::to_string(i);
        // Every 50th message carries 100 000 extra bytes, far more than the 8 KiB receive window,
        // so writes stall and later sends must queue behind them.
        if (i % 50 == 0) data += std::string(100'000, '.');
        // Odd i are sent as binary and even i as text.
        EXPECT_TRUE(engine.send(sid, {{i % 2 == 1, data}}));
      }
    });
  std::vector<int> next(kThreads, 0);
  // Text payloads carry the message type digit 4 before the data; binary payloads are the raw
  // data.
  for (int received = 0; received < kThreads * kEach; ++received) {
    auto [opcode, payload] = client.next_frame();
    ASSERT_TRUE(opcode == 1 || opcode == 2) << opcode;
    if (opcode == 1) {
      ASSERT_EQ(payload[0], '4');
      payload.erase(0, 1);
    }
    int t = std::stoi(payload.substr(0, payload.find(':')));
    int i = std::stoi(payload.substr(payload.find(':') + 1));
    // Each sender's messages must arrive with i counting up from 0 without gaps.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(opcode, i % 2 == 1 ? 2 : 1);
    ++next[t];
  }
  for (auto& s : senders) s.join();

  std::atomic<bool> refused{false};
  std::vector<std::thread> racers;
  // Each racer keeps sending until the engine refuses, so it can only end if close makes later
  // sends fail.
  for (int t = 0; t < kThreads; ++t)
    racers.emplace_back([&] {
      while (engine.send(sid, {{false, "late"}})) std::this_thread::yield();
      refused = true;
    });
  // The pause lets the racers start, so the close lands among their sends.
  std::this_thread::sleep_for(5ms);
  engine.close(sid);
  for (auto& r : racers) r.join();
  EXPECT_TRUE(refused);
  std::pair<int, std::string> frame;
  // Skips the "late" messages that were accepted before the close took effect.
  do frame = client.next_frame();
  while (frame.first == 1 && frame.second == "4late");
  EXPECT_EQ(frame.first, 8);                // the close frame follows the last message
  EXPECT_EQ(client.next_frame().first, 0);  // and nothing after it
  ASSERT_TRUE(listener.wait([&] { return !listener.closed.empty(); }));
  EXPECT_EQ(listener.closed[0].second, "forced close");
}

TEST(EngineHost, AWebSocketClientThatDoesNotReadIsDisconnectedNotBuffered) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  options.max_buffered_bytes = 100'000;
  sio::Engine engine(options, listener);
  RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
  WsClient client(host.port());
  ASSERT_EQ(client.next_frame().first, 1);
  std::string sid;
  {
    std::lock_guard lock(listener.mutex);
    sid = listener.opened.at(0);
  }
  // The kernel's buffers take the first megabytes; what the peer leaves unread beyond them and
  // the limit ends the session.
  int accepted = 0;
  // Sends 10 000-byte messages with a cap of 100 000; the loop stops at the first failed send,
  // which must come well before the cap.
  while (accepted < 100'000 && engine.send(sid, {{false, std::string(10'000, 'x')}})) {
    ++accepted;
    if (accepted % 100 == 0) std::this_thread::sleep_for(1ms);  // lets the I/O thread catch up
  }
  EXPECT_LT(accepted, 100'000);
  ASSERT_TRUE(listener.wait([&] { return !listener.closed.empty(); }));
  EXPECT_EQ(listener.closed[0].second, "transport error");
  EXPECT_EQ(engine.session_count(), 0u);
}

// The engine outlives the host, which is scoped inside the block; stopping the host must close
// both polling sessions and report each of them to the listener.
TEST(EngineHost, StoppingTheHostEndsEverySession) {
  RecordingListener listener;
  sio::EngineOptions options;
  options.origins = sio::OriginPolicy::any;
  sio::Engine engine(options, listener);
  {
    RunningHost host({}, echo_request, {{"/engine.io/", &engine}});
    Client a(host.port());
    Client b(host.port());
    a.request(get("/engine.io/?EIO=4&transport=polling"));
    b.request(get("/engine.io/?EIO=4&transport=polling"));
    EXPECT_EQ(engine.session_count(), 2u);
  }
  EXPECT_EQ(engine.session_count(), 0u);
  std::lock_guard lock(listener.mutex);
  EXPECT_EQ(listener.closed.size(), 2u);
}

}  // namespace
