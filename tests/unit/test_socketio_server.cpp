// Socket.IO session logic against a recording engine: joins, ordering, acks, broadcast, timeouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "socketio/server_core.h"

namespace sio {
namespace {

using namespace std::chrono_literals;

// Records what the session logic sends and closes; a closed session reports on_close like the
// engine does, from another thread.
class FakeLink final : public EngineLink {
 public:
  // Set by Fixture::make after each core is built, so closes report to the current core.
  ServerCore* core = nullptr;

  // A closed sid refuses sends, as the engine would. Each call counts as one send whatever the
  // number of messages, so tests can check that messages were batched.
  bool send(const std::string& sid, std::vector<EngineMessage> messages) override {
    std::lock_guard lock(mutex_);
    if (closed_.count(sid)) return false;
    auto& log = sent_[sid];
    for (auto& m : messages) log.push_back(std::move(m));
    ++sends_[sid];
    changed_.notify_all();
    return true;
  }
  // Only the first close of a sid acts. on_close runs on a new thread, so the core never sees the
  // close report on the caller's stack; the threads are collected until join.
  void close(const std::string& sid) override {
    {
      std::lock_guard lock(mutex_);
      // insert returns false when the sid was already closed, which makes a repeated close a
      // no-op.
      if (!closed_.insert(sid).second) return;
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closers_.emplace_back([c = core, sid] { c->on_close(sid, "forced close"); });
  }
  // The list is swapped out under the lock and joined outside it, so a closer that calls send or
  // close on this link can't deadlock against a join holding mutex_.
  void join() {
    std::vector<std::thread> closers;
    {
      std::lock_guard lock(mutex_);
      closers.swap(closers_);
    }
    for (auto& t : closers) t.join();
  }
  // Only counted: open sessions are not marked closed by it.
  void close_all() override { ++close_all_calls; }

  std::vector<EngineMessage> sent(const std::string& sid) {
    std::lock_guard lock(mutex_);
    return sent_[sid];
  }
  // Binary messages are shown as "<bin:...>", so a whole session's traffic can be compared as one
  // list of strings.
  std::vector<std::string> texts(const std::string& sid) {
    std::vector<std::string> out;
    for (auto& m : sent(sid)) out.push_back(m.binary ? "<bin:" + m.data + ">" : m.data);
    return out;
  }
  int sends(const std::string& sid) {
    std::lock_guard lock(mutex_);
    return sends_[sid];
  }
  bool closed(const std::string& sid) {
    std::lock_guard lock(mutex_);
    return closed_.count(sid) > 0;
  }
  // Waits until `sid` has at least n messages.
  bool wait_sent(const std::string& sid, std::size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock lock(mutex_);
    // operator[] creates an empty entry for an unseen sid; the result is false if the count is
    // still short when the timeout ends.
    return changed_.wait_for(lock, t, [&] { return sent_[sid].size() >= n; });
  }
  bool wait_closed(const std::string& sid, std::chrono::milliseconds t = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, t, [&] { return closed_.count(sid) > 0; });
  }

  std::atomic<int> close_all_calls{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<EngineMessage>> sent_;
  std::map<std::string, int> sends_;
  std::set<std::string> closed_;
  std::vector<std::thread> closers_;
};

// Collects strings from handlers on worker threads and lets the test wait for them.
class Recorder {
 public:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
    changed_.notify_all();
  }
  // Returns false if fewer than n items arrived within the timeout.
  bool wait(std::size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, t, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

// State that settles just after the send the test waited for.
template <class F>
bool eventually(F f) {
  // Polls up to 300 times, sleeping 10 ms after each failed check, so it gives up after about 3 s.
  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return false;
}

struct Fixture : ::testing::Test {
  // What handlers write to lives here, not in the test body: a worker may still run a handler
  // until TearDown has shut the server down.
  Recorder log, second;
  std::mutex m;
  std::map<std::string, std::vector<int>> order;
  std::atomic<int> total{0};
  std::mutex gate;

  // link is declared before core, so core is destroyed first and never outlives the link it refers
  // to.
  FakeLink link;
  // A fake clock the tests move by hand; o.clock reads it, and it starts at the clock's epoch.
  SteadyClock::time_point now{};
  // Filled from on_error. Tests read it once the handler that follows a failing one has run.
  std::vector<std::string> errors;
  std::unique_ptr<ServerCore> core;

  void SetUp() override { make(); }
  // When a core already exists, pending close threads are joined and the old core is shut down
  // before it is replaced. With timer_thread off, connect timeouts fire only when a test calls
  // expire.
  void make(unsigned workers = 2) {
    if (core) {
      link.join();
      core->shutdown();
    }
    CoreOptions o;
    o.connect_timeout = 1000ms;
    o.worker_threads = workers;
    o.timer_thread = false;
    o.clock = [this] { return now; };
    o.on_error = [this](const std::string& e) { errors.push_back(e); };
    core = std::make_unique<ServerCore>(o, link);
    // Repoints the link, so closes from now on reach the new core.
    link.core = core.get();
  }
  // Closers are joined before shutdown so pending on_close calls reach a live core, and again
  // after, since closing the sessions at shutdown may have started more of them.
  void TearDown() override {
    link.join();
    core->shutdown();
    link.join();
  }

  void open(const std::string& esid, std::map<std::string, std::string> query = {}) {
    EngineHandshake hs;
    hs.sid = esid;
    hs.transport = "websocket";
    hs.query = std::move(query);
    hs.headers = {{"user-agent", "test"}};
    // The engine session is open but joins no namespace until a CONNECT packet is fed.
    core->on_open(esid, hs);
  }
  void feed(const std::string& esid, std::vector<EngineMessage> messages) {
    core->on_messages(esid, std::move(messages));
  }
  void feed(const std::string& esid, const std::string& text) { feed(esid, {{false, text}}); }
  // Opens a session, joins `nsp` and returns the Socket.IO sid from the CONNECT reply.
  std::string join(const std::string& esid, const std::string& nsp = "/") {
    open(esid);
    auto before = link.sent(esid).size();
    feed(esid, nsp == "/" ? "0" : "0" + nsp + ",");
    EXPECT_TRUE(link.wait_sent(esid, before + 1));
    auto reply = link.sent(esid)[before].data;
    auto prefix = nsp == "/" ? std::string("0") : "0" + nsp + ",";
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
    return Json::parse(reply.substr(prefix.size())).at("sid").get<std::string>();
  }
};

using SocketioServer = Fixture;

TEST_F(SocketioServer, ConnectRepliesWithOwnSidAfterHandlerAndFlushesItsEmits) {
  auto& root = core->of("/");
  root.on_connect([&](const std::string& sid, const Handshake& hs) {
    log.add(hs.auth.dump() + " " + hs.engine.sid + " " + hs.engine.query.at("k"));
    root.emit(sid, "first", Json::array({1}));
    root.emit(sid, "second");
    return true;
  });
  open("e1", {{"k", "v"}});
  feed("e1", R"(0{"token":"123"})");
  // The CONNECT reply comes first, then the two emits made inside the connect handler.
  ASSERT_TRUE(link.wait_sent("e1", 3));
  auto texts = link.texts("e1");
  // substr(1) drops the packet type digit "0".
  auto handshake = Json::parse(texts[0].substr(1));
  ASSERT_EQ(handshake.size(), 1u);  // only sid
  auto sid = handshake.at("sid").get<std::string>();
  // The Socket.IO sid is generated for this connection, 20 characters long, and is not the engine
  // sid.
  EXPECT_EQ(sid.size(), 20u);
  EXPECT_NE(sid, "e1");
  EXPECT_EQ(texts[1], R"(2["first",1])");
  EXPECT_EQ(texts[2], R"(2["second"])");
  EXPECT_EQ(link.sends("e1"), 1);  // CONNECT and the held emits leave in one send
  EXPECT_EQ(log.items(), std::vector<std::string>{R"({"token":"123"} e1 v)"});
  // The namespace counts the socket only shortly after the reply is sent, so this is polled.
  EXPECT_TRUE(eventually([&] { return root.size() == 1; }));

  // Without a payload the handshake carries an empty object; sids differ per connection.
  root.on_connect([&](const std::string&, const Handshake& hs) {
    // With no CONNECT payload the auth dump is "{}".
    second.add(hs.auth.dump());
    return true;
  });
  EXPECT_NE(join("e2"), sid);
  ASSERT_TRUE(second.wait(1));
  EXPECT_EQ(second.items()[0], "{}");
}

TEST_F(SocketioServer, NamespacesUnknownRefusedAndRejected) {
  core->of("/custom").on_connect(
      [](const std::string&, const Handshake& hs) { return hs.auth.value("ok", true); });
  open("e1");
  // An unknown namespace gets CONNECT_ERROR, but the session itself stays open.
  feed("e1", "0/random");
  ASSERT_TRUE(link.wait_sent("e1", 1));
  EXPECT_EQ(link.texts("e1")[0], R"(4/random,{"message":"Invalid namespace"})");
  EXPECT_FALSE(link.closed("e1"));

  // Refused by the connect handler: CONNECT_ERROR, and events sent meanwhile are dropped.
  core->of("/custom").on("ev", [&](const std::string&, Json, Ack) { log.add("ev"); });
  // Both packets arrive in one feed; the event sent while the connect was refused must not reach
  // the handler, which the final count of 1 confirms.
  feed("e1", {{false, R"(0/custom,{"ok":false})"}, {false, R"(2/custom,["ev"])"}});
  ASSERT_TRUE(link.wait_sent("e1", 2));
  EXPECT_EQ(link.texts("e1")[1], R"(4/custom,{"message":"Connection refused"})");

  // The same namespace can then be joined.
  feed("e1", R"(0/custom,{"ok":true})");
  ASSERT_TRUE(link.wait_sent("e1", 3));
  EXPECT_EQ(link.texts("e1")[2].rfind("0/custom,{\"sid\":", 0), 0u);
  feed("e1", R"(2/custom,["ev"])");
  ASSERT_TRUE(log.wait(1));
  EXPECT_EQ(log.items().size(), 1u);
  EXPECT_FALSE(link.closed("e1"));
}

TEST_F(SocketioServer, EventsOfOneSessionArriveInOrderAcrossBursts) {
  // Four workers raise the chance that events of one session would be reordered if per-session
  // order were not kept.
  make(4);
  core->of("/").on("n", [&](const std::string& sid, Json args, Ack) {
    if (args[0].get<int>() % 7 == 0) std::this_thread::sleep_for(50us);  // vary the timing
    std::lock_guard lock(m);
    order[sid].push_back(args[0].get<int>());
    ++total;
  });
  std::vector<std::string> esids = {"a", "b", "c"}, sids;
  for (auto& e : esids) sids.push_back(join(e));
  constexpr int kPerSession = 600;
  std::vector<std::thread> feeders;
  for (auto& e : esids)
    feeders.emplace_back([&, e] {
      for (int i = 0; i < kPerSession;) {
        std::vector<EngineMessage> burst;
        // The condition reads i as it moves, so each burst holds 13 messages until the last, which
        // has 2 (600 = 46 × 13 + 2).
        for (int j = 0; j < 1 + i % 13 && i < kPerSession; ++j, ++i)
          burst.push_back({false, "2[\"n\"," + std::to_string(i) + "]"});
        feed(e, std::move(burst));
      }
    });
  for (auto& t : feeders) t.join();
  // All 1800 events across the three sessions must be handled.
  ASSERT_TRUE(eventually([&] { return total == 3 * kPerSession; })) << total;
  std::vector<int> expected(kPerSession);
  for (int i = 0; i < kPerSession; ++i) expected[i] = i;
  // Each session's handler saw its own numbers exactly in sending order.
  for (auto& sid : sids) EXPECT_EQ(order[sid], expected);
}

TEST_F(SocketioServer, AcksBothWays) {
  auto& root = core->of("/");
  root.on("echo", [](const std::string&, Json args, Ack ack) {
    ASSERT_TRUE(ack);
    ack(args);
    // The second call must send nothing: only one ack goes out per id.
    ack(Json::array({"again"}));  // only the first reply counts
  });
  root.on("noack", [](const std::string&, Json, Ack ack) { EXPECT_FALSE(ack); });
  auto sid = join("e1");
  // Event with ack id 456, so the reply is "3456" with the same arguments.
  feed("e1", R"(2456["echo",1,"2",{"3":[false]}])");
  // A binary event with id 789 is acknowledged with a binary ack that sends the attachment again.
  feed("e1", {{false, R"(51-789["echo",{"_placeholder":true,"num":0}])"}, {true, "\x01\x02"}});
  feed("e1", R"(2["noack"])");
  // The four messages are the CONNECT reply, the ack, the binary ack header and its attachment;
  // "noack" adds nothing.
  ASSERT_TRUE(link.wait_sent("e1", 4));
  auto texts = link.texts("e1");
  EXPECT_EQ(texts[1], R"(3456[1,"2",{"3":[false]}])");
  EXPECT_EQ(texts[2], R"(61-789[{"_placeholder":true,"num":0}])");
  EXPECT_EQ(texts[3], "<bin:\x01\x02>");

  // Server to client: the reply reaches the callback; unknown or repeated ids are ignored.
  ASSERT_TRUE(
      root.emit_with_ack(sid, "ask", Json::array({"q"}), [&](Json args) { log.add(args.dump()); }));
  ASSERT_TRUE(
      root.emit_with_ack(sid, "ask", Json::array(), [&](Json args) { log.add(args.dump()); }));
  ASSERT_TRUE(link.wait_sent("e1", 6));
  texts = link.texts("e1");
  // The server numbers its own acks from 0 per session, so the two asks carry ids 0 and 1.
  EXPECT_EQ(texts[4], R"(20["ask","q"])");
  EXPECT_EQ(texts[5], R"(21["ask"])");
  // Replies come in reverse order, with an unknown id 99 and a second reply for id 0.
  feed("e1", {{false, R"(31["second"])"},
              {false, R"(399[])"},
              {false, R"(30["first"])"},
              {false, R"(30["dup"])"}});
  ASSERT_TRUE(log.wait(2));
  // The pause lets any wrongly delivered extra callback show up before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.items(), (std::vector<std::string>{R"(["second"])", R"(["first"])"}));
  EXPECT_FALSE(link.closed("e1"));
  // emit_with_ack reports false for a sid that is not connected.
  EXPECT_FALSE(root.emit_with_ack("nobody", "ask", Json::array(), [](Json) {}));
}

TEST_F(SocketioServer, BroadcastEncodesOnceForTheNamespaceOnly) {
  auto& root = core->of("/");
  auto& other = core->of("/other");
  join("a");
  join("b");
  join("c", "/other");
  auto gone = join("d");
  // The server disconnecting a socket sends a DISCONNECT "1" to it.
  root.disconnect(gone);
  ASSERT_TRUE(link.wait_sent("d", 2));
  EXPECT_EQ(link.texts("d")[1], "1");
  EXPECT_TRUE(eventually([&] { return root.size() == 2 && other.size() == 1; }));

  // Each receiver gets index 1 and 2 because index 0 is its CONNECT reply.
  root.broadcast("news", Json::array({{{"x", 1}}, Json::binary({7})}));
  for (auto e : {"a", "b"}) {
    ASSERT_TRUE(link.wait_sent(e, 3));
    EXPECT_EQ(link.texts(e)[1], R"(51-["news",{"x":1},{"_placeholder":true,"num":0}])");
    EXPECT_EQ(link.texts(e)[2], "<bin:\x07>");
  }
  // The socket in "/other" and the disconnected socket get nothing more from the root broadcast.
  EXPECT_EQ(link.sent("c").size(), 1u);
  EXPECT_EQ(link.sent("d").size(), 2u);
  other.broadcast("solo");
  ASSERT_TRUE(link.wait_sent("c", 2));
  // A broadcast in another namespace carries its "/other," prefix.
  EXPECT_EQ(link.texts("c")[1], R"(2/other,["solo"])");
}

TEST_F(SocketioServer, InvalidInputClosesTheSession) {
  core->of("/").on("m", [&](const std::string&, Json, Ack) { log.add("m"); });
  core->of("/custom");
  // Each case runs in its own freshly joined session, and each must end in a close of that
  // session.
  const std::vector<std::vector<EngineMessage>> cases = {
      {{false, "abc"}},
      {{false, "2{}"}},
      {{false, R"(2abc["m"])"}},
      {{false, "0[]"}},                // CONNECT payload not an object
      {{false, "0"}},                  // second CONNECT to the same namespace
      {{false, R"(2/custom,["m"])"}},  // namespace not joined
      {{false, "1/custom,"}},
      {{false, R"(4{"message":"x"})"}},  // only a server sends CONNECT_ERROR
      {{true, "\x01"}},                  // attachment nobody announced
      {{false, R"(52-["m",{"_placeholder":true,"num":0}])"}, {true, "a"}, {false, R"(2["m"])"}},
      {{false, R"(51-["m",{"_placeholder":true,"num":3}])"}, {true, "a"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto esid = "bad" + std::to_string(n++);
    SCOPED_TRACE(c.front().data);
    join(esid);
    auto with_tail = c;
    with_tail.push_back({false, R"(2["m"])"});  // never delivered: the session is closing
    feed(esid, with_tail);
    EXPECT_TRUE(link.wait_closed(esid));
  }
  // The pause gives a wrongly delivered event time to reach the handler before the check that none
  // did.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log.items().empty());
}

TEST_F(SocketioServer, ConnectTimeoutClosesOnlySessionsThatJoinedNothing) {
  open("idle");
  open("wrong");
  join("good");
  // "wrong" sent CONNECT to an unknown namespace, so it still counts as having joined nothing.
  feed("wrong", "0/nope,");  // an unknown namespace does not count as joining
  now += 999ms;
  // At 999 ms nothing has timed out yet.
  core->expire(now);
  EXPECT_FALSE(link.closed("idle"));
  now += 1ms;
  open("late");
  // At exactly 1000 ms the sessions opened at time zero that never joined are closed; "late" was
  // opened at 1000 ms, so its own time only starts then.
  core->expire(now);
  EXPECT_TRUE(link.closed("idle"));
  EXPECT_TRUE(link.closed("wrong"));
  EXPECT_FALSE(link.closed("good"));
  EXPECT_FALSE(link.closed("late"));
  now += 1000ms;
  core->expire(now);
  // "late" expires 1000 ms after its own open.
  EXPECT_TRUE(link.closed("late"));
}

TEST_F(SocketioServer, DisconnectReasonsAndOrder) {
  auto& root = core->of("/");
  auto& custom = core->of("/custom");
  for (auto* nsp : {&root, &custom}) {
    nsp->on("m", [&, nsp](const std::string&, Json args, Ack) {
      log.add(nsp->name() + " m " + args[0].get<std::string>());
    });
    nsp->on_disconnect([&, nsp](const std::string& sid, const std::string& reason) {
      log.add(nsp->name() + " bye " + reason);
      // Inside on_disconnect the socket is already gone from the namespace, so emitting to it
      // fails.
      EXPECT_FALSE(nsp->emit(sid, "late"));
    });
  }
  // Client leaves a namespace; its events before that are delivered first.
  open("e1");
  // The event sent before leaving "/custom" is handled before that namespace's disconnect handler,
  // and the root stays joined, so "y" still arrives.
  feed("e1", {{false, "0"},
              {false, "0/custom,"},
              {false, R"(2/custom,["m","x"])"},
              {false, "1/custom,"},
              {false, R"(2["m","y"])"}});
  ASSERT_TRUE(log.wait(3));
  EXPECT_FALSE(link.closed("e1"));
  // Leaving the last namespace ends the session.
  feed("e1", "1");
  ASSERT_TRUE(link.wait_closed("e1"));
  ASSERT_TRUE(log.wait(4));
  // The engine ends a session.
  auto sid = join("e2");
  // An engine-side close passes its reason to the disconnect handler of each joined namespace.
  core->on_close("e2", "transport close");
  ASSERT_TRUE(log.wait(5));
  EXPECT_FALSE(root.emit(sid, "x"));
  EXPECT_EQ(log.items(), (std::vector<std::string>{
                             "/custom m x", "/custom bye client namespace disconnect", "/ m y",
                             "/ bye client namespace disconnect", "/ bye transport close"}));
}

TEST_F(SocketioServer, SlowConnectHandlerHoldsEventsAndEmitsBehindIt) {
  // Locked before the handler is registered, so the connect handler blocks on a worker until the
  // test unlocks it.
  gate.lock();
  auto& root = core->of("/");
  root.on_connect([&](const std::string&, const Handshake&) {
    std::lock_guard wait(gate);
    log.add("connect");
    return true;
  });
  root.on("m", [&](const std::string&, Json, Ack) { log.add("m"); });
  open("e1");
  feed("e1", {{false, "0"}, {false, R"(2["m"])"}});
  // Not yet connected: a broadcast now is held for it, and nothing is sent.
  std::this_thread::sleep_for(20ms);
  // The broadcast happens while the connect is pending; it must be held and sent after the CONNECT
  // reply, not dropped.
  root.broadcast("early");
  EXPECT_TRUE(link.sent("e1").empty());
  gate.unlock();
  ASSERT_TRUE(log.wait(2));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"connect", "m"}));
  ASSERT_TRUE(link.wait_sent("e1", 2));
  EXPECT_EQ(link.texts("e1")[0].rfind("0{", 0), 0u);
  EXPECT_EQ(link.texts("e1")[1], R"(2["early"])");
}

TEST_F(SocketioServer, HandlerErrorsAreReportedAndShutdownEndsSessions) {
  auto& root = core->of("/");
  root.on("boom", [](const std::string&, Json, Ack) { throw std::runtime_error("kaput"); });
  root.on("m", [&](const std::string&, Json, Ack) { log.add("m"); });
  root.on_disconnect([&](const std::string&, const std::string& reason) { log.add(reason); });
  join("e1");
  join("e2");
  feed("e1", {{false, R"(2["boom"])"}, {false, R"(2["m"])"}});
  ASSERT_TRUE(log.wait(1));
  // The throwing handler is reported through on_error and the next event of the same session still
  // runs.
  EXPECT_EQ(errors, std::vector<std::string>{"kaput"});
  core->shutdown();
  // A second shutdown changes nothing: each session's disconnect handler runs once, and close_all
  // is called once.
  core->shutdown();
  EXPECT_EQ(log.items(),
            (std::vector<std::string>{"m", "server shutting down", "server shutting down"}));
  EXPECT_EQ(link.close_all_calls.load(), 1);
  // After shutdown, a new engine session is closed at once, without waiting.
  open("e3");  // after shutdown new sessions are turned away
  EXPECT_TRUE(link.closed("e3"));
}

}  // namespace
}  // namespace sio
