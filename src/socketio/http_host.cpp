// HTTP/1.1 listener on Boost.Beast: keep-alive connections, Engine.IO mounts, worker threads.
#include "socketio/http_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "socketio/engine_io.h"

namespace sio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Scans in stored order, so a repeated header name yields its first value. Names compare
// case-sensitively, and on_request stores them lower-cased, so callers must pass lower-case names
// such as "upgrade".
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

namespace {

// Lowers ASCII A–Z only; any other byte, including UTF-8, passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A case-insensitive substring test on the whole header value, so "keep-alive, Upgrade" contains
// "upgrade"; `token` itself is expected in lower case.
bool contains_token(std::string_view value, std::string_view token) {
  return lower(value).find(token) != std::string::npos;
}

// Runs the application's handlers away from the I/O threads.
class WorkerPool {
 public:
  // The threads start at once and block in loop() until a task or stop() arrives; a count of zero
  // starts none.
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() { stop(); }

  // The check and the push happen under one lock, so a racing stop() cannot slip between them;
  // once stopping, the task is destroyed without running. The notify comes after the lock is
  // released, so the woken thread does not block on the mutex.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Finishes the running tasks, drops the queued ones.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // A second call after the threads are joined returns here, so the destructor's call after an
      // explicit stop() does nothing.
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // Joining outside the lock lets workers take the mutex and see stopping_; a task still running
    // delays this join until it returns.
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    // Tasks still queued are destroyed without running, together with whatever they captured.
    tasks_.clear();
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wakeups. stopping_ is tested before the queue, so a stop
        // wins even while tasks wait.
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock, so post() and the other workers proceed meanwhile.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct HttpHost::Impl {
  Impl(HttpHostOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  // The first match in mount() order wins, so a shorter prefix mounted earlier shadows a longer
  // one. Example: prefix "/engine.io/" matches "/engine.io/" and "/engine.io/x" by the prefix
  // test, and "/engine.io" by the second test.
  Engine::Impl* match(std::string_view path) const {
    for (const auto& [prefix, engine] : mounts) {
      if (path.substr(0, prefix.size()) == prefix) return engine;
      // "/engine.io" without its trailing slash names the same endpoint.
      if (!prefix.empty() && prefix.back() == '/' && path == prefix.substr(0, prefix.size() - 1))
        return engine;
    }
    return nullptr;
  }

  HttpHostOptions options;
  HttpHandler handler;
  // Filled by mount() before run(); connections read it without the mutex.
  std::vector<std::pair<std::string, Engine::Impl*>> mounts;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool stop_requested = false;
  // The destructor waits on this flag so impl_ outlives a run() on another thread.
  bool running = false;  // inside run(), until its clean-up is done
  bool listening = false;
  bool finished = false;
  // Published only from listening until serving ends, so stop() never touches a destroyed context.
  std::vector<asio::io_context*> contexts;  // while run() serves
  // Atomic because port() reads it without the mutex.
  std::atomic<std::uint16_t> port{0};
  std::unique_ptr<WorkerPool> workers;
};

namespace {

using Request = http::request<http::string_body>;

// Every pending async handler holds shared_from_this(), so a connection lives while any read,
// write or timer wait is outstanding. Its members are touched only on its socket's executor;
// replies from other threads are dispatched there first.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpHost::Impl& host, tcp::socket socket)
      : host_(host), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    // remote_endpoint fails if the peer has already gone; remote_address_ then stays empty.
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) remote_address_ = endpoint.address().to_string();
    buffer_.reserve(8 * 1024);  // a browser's request, or a batch of moves, in one read
  }

  void start() { read_request(); }

 private:
  void read_request() {
    // A Beast parser handles one message, so each request on a keep-alive connection gets a fresh
    // one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_header_bytes));
    // The target is unknown until the header is parsed, so the limit starts at the largest any
    // route allows and on_header narrows it.
    parser_->body_limit(largest_body_limit());
    reading_ = true;
    read_started_ = std::chrono::steady_clock::now();
    arm_idle();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Example: max_body_bytes 1,000,000 and one engine with max_payload 100,000,000 give
  // 100,000,000.
  std::uint64_t largest_body_limit() const {
    std::uint64_t limit = host_.options.max_body_bytes;
    for (const auto& [prefix, engine] : host_.mounts)
      limit = std::max<std::uint64_t>(limit, engine->options.max_payload);
    return limit;
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    std::string_view target = parser_->get().target();
    // Matches on the path alone, with the query cut off at the first '?'.
    engine_ = host_.match(target.substr(0, target.find('?')));
    std::uint64_t limit = engine_ ? engine_->options.max_payload : host_.options.max_body_bytes;
    // A declared Content-Length over the limit is refused before any body byte is read; a chunked
    // body hits body_limit during the read instead.
    if (auto length = parser_->content_length(); length && *length > limit)
      return on_read_error(http::error::body_limit);
    parser_->body_limit(limit);
    // A request without a body, such as a GET without Content-Length, is complete after its
    // header.
    if (parser_->is_done()) return on_request();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // Some clients hold the body back until told to send it.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // A static string, so the buffer outlives the asynchronous write.
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->on_request();
                     });
  }

  void on_read_error(beast::error_code ec) {
    // Clearing reading_ keeps the idle timer from closing the socket while the error answer is
    // written.
    reading_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      send_simple(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      send_simple(413, "Payload Too Large");
    } else if (&ec.category() == &beast::error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      send_simple(400, "Bad Request");
    } else {
      close();  // the peer left, or we closed it
    }
  }

  void on_request() {
    reading_ = false;
    Request req = parser_->release();
    // Taken from the request's version and Connection header; a refused upgrade or an error answer
    // forces it to false later.
    keep_alive_ = req.keep_alive();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.headers.reserve(16);
    for (const auto& field : req)
      request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body());
    request.remote_address = remote_address_;

    if (engine_) {
      bool upgrade = request.method == "GET" &&
                     contains_token(request.header("upgrade"), "websocket") &&
                     contains_token(request.header("connection"), "upgrade");
      if (upgrade) {
        auto data = buffer_.data();
        // Bytes already read past the header, such as a first WebSocket frame sent right after the
        // handshake, go to the engine so they are not lost.
        std::string leftover(static_cast<const char*>(data.data()), data.size());
        auto refused = engine_->handle_upgrade(std::move(request), socket_, std::move(leftover));
        if (!refused) {  // the engine owns the socket now
          // With closed_ set, write, close and arm_idle do nothing, so this object never touches
          // the socket it handed over; it is freed once its last handler lets go.
          closed_ = true;
          timer_.cancel();
          return;
        }
        keep_alive_ = false;
        return write(refused->status, refused->content_type, std::move(refused->body), {});
      }
      // The reply callback may run on any thread; dispatch moves the write back onto the socket's
      // executor.
      engine_->handle_http(
          std::move(request), socket_.get_executor(),
          [self = shared_from_this()](detail::Reply reply) {
            auto executor = self->socket_.get_executor();
            asio::dispatch(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
              self->write(reply.status, reply.content_type, std::move(reply.body), {});
            });
          });
      return;
    }

    // The application's handler runs on a worker so a slow handler does not stall the I/O thread;
    // the captured self keeps the connection alive until the response is written.
    host_.workers->post([self = shared_from_this(), request = std::move(request)]() mutable {
      HttpResponse response;
      try {
        response = self->host_.handler(request);
      } catch (const std::exception& e) {
        detail::log(3, std::string("HTTP handler failed: ") + e.what());
        // Only std::exception is caught here.
        response = HttpResponse{500, {{"Content-Type", "text/plain"}}, "Internal Server Error"};
      }
      auto executor = self->socket_.get_executor();
      asio::dispatch(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->write(response.status, {}, std::move(response.body), std::move(response.headers));
      });
    });
  }

  void send_simple(int status, const char* text) {
    // Error answers always end the connection, and the rest of the request is drained rather than
    // parsed.
    keep_alive_ = false;
    drain_after_write_ = true;
    write(status, "text/plain", text, {});
  }

  // After refusing a request whose body is still arriving, read and drop the rest for a while:
  // closing at once would reset the connection and the client might never see the answer.
  void drain() {
    // On the first call only: the half-close ends our side after the answer while reads continue.
    if (drain_buffer_.empty()) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      reading_ = true;  // the idle timeout bounds the draining
      read_started_ = std::chrono::steady_clock::now();
      arm_idle();
      drain_buffer_.resize(16 * 1024);
    }
    socket_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              // Stops at end of stream or error, or once more than kMaxDrain bytes
                              // (64 MiB) were dropped; the idle timeout also bounds the time.
                              if (ec || self->drained_ > kMaxDrain) return self->close();
                              self->drain();
                            });
  }

  void write(int status, std::string content_type, std::string body,
             std::vector<std::pair<std::string, std::string>> headers) {
    // A no-op after close() or after the engine took the socket.
    if (closed_) return;
    // A member, because async_write needs the message until it completes; resetting clears fields
    // left from the previous response on a keep-alive connection.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    if (!content_type.empty()) response_.set(http::field::content_type, content_type);
    // set replaces any field of the same name.
    for (auto& [name, value] : headers) response_.set(name, value);
    response_.body() = std::move(body);
    response_.keep_alive(keep_alive_);
    // Sets Content-Length from the body, which keep-alive needs to frame the next response.
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        // Drain is tested before keep-alive, since send_simple sets both and must
                        // drain rather than close.
                        if (!ec && self->drain_after_write_) return self->drain();
                        if (ec || !self->keep_alive_) return self->close();
                        self->read_request();
                      });
  }

  void arm_idle() {
    // timer_armed_ allows at most one pending wait, however many requests arrive.
    if (timer_armed_ || closed_) return;
    timer_armed_ = true;
    // Measured from the start of the current read, not from the last byte received.
    timer_.expires_at(read_started_ + host_.options.idle_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_idle(ec); });
  }

  // One timer per idle period, not per request: it re-arms itself lazily.
  void on_idle(beast::error_code ec) {
    timer_armed_ = false;
    // Cancelled, closed, or not reading (a handler or write in progress): no timeout then, and
    // read_request re-arms later.
    if (ec || closed_ || !reading_) return;
    // read_request may have moved read_started_ since the wait was armed. Example: idle 30 s,
    // armed at t=0, a new read at t=20; the wait ends at 30, which is not yet expired, so it
    // re-arms for 50.
    if (std::chrono::steady_clock::now() >= read_started_ + host_.options.idle_timeout) {
      close();
      return;
    }
    arm_idle();
  }

  // Idempotent. Closing the socket cancels pending operations; their handlers see errors and drop
  // their references.
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  HttpHost::Impl& host_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::string remote_address_;
  Engine::Impl* engine_ = nullptr;
  std::chrono::steady_clock::time_point read_started_;
  bool reading_ = false;
  bool timer_armed_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool drain_after_write_ = false;
  std::vector<char> drain_buffer_;
  std::size_t drained_ = 0;
  static constexpr std::size_t kMaxDrain = 64 * 1024 * 1024;
};

// An exception from a handler unwinds out of run(); it is logged and run() is entered again, so
// the thread keeps serving until run() returns normally after a stop.
void run_context(asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      detail::log(3, std::string("I/O handler failed: ") + e.what());
    }
  }
}

void accept_next(HttpHost::Impl& host, tcp::acceptor& acceptor,
                 std::vector<std::unique_ptr<asio::io_context>>& contexts, std::size_t next) {
  // Round-robin: with three contexts, accepted sockets go to contexts 0, 1, 2, 0 and so on; the
  // acceptor itself lives on context 0.
  auto& context = *contexts[next % contexts.size()];
  acceptor.async_accept(context, [&host, &acceptor, &contexts, next, &context](beast::error_code ec,
                                                                               tcp::socket socket) {
    // The abort arrives when the acceptor closes during shutdown, which ends the accept chain.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      // Disables Nagle's algorithm so small packets go out without delay.
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Connection>(host, std::move(socket));
      // Posted so the connection's first operations start on its own context's thread.
      asio::post(context, [conn] { conn->start(); });
    } else {
      // Out of descriptors or memory: pause rather than spin on a failing accept.
      detail::log(2, "accept failed: " + ec.message());
      auto pause = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                        std::chrono::milliseconds(100));
      pause->async_wait([&host, &acceptor, &contexts, next, pause](beast::error_code) {
        accept_next(host, acceptor, contexts, next + 1);
      });
      return;
    }
    accept_next(host, acceptor, contexts, next + 1);
  });
}

}  // namespace

HttpHost::HttpHost(HttpHostOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpHost::~HttpHost() {
  // stop() first so a run() on another thread returns; then wait until it has finished with impl_.
  stop();
  // A run() on another thread may still be cleaning up.
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return !impl_->running; });
}

void HttpHost::mount(std::string path, Engine& engine) {
  // Unsynchronized, so it must happen before run().
  impl_->mounts.emplace_back(std::move(path), engine.impl_.get());
}

void HttpHost::run() {
  Impl& im = *impl_;
  // Sets finished so wait_listening returns even when binding fails.
  auto finish = [&im] {
    std::lock_guard lock(im.mutex);
    im.contexts.clear();
    im.listening = false;
    im.finished = true;
    im.running = false;
    im.cv.notify_all();
  };
  {
    std::lock_guard lock(im.mutex);
    // A stop before run, or a run already in progress, returns at once; finished still wakes
    // waiters.
    if (im.stop_requested || im.running) {
      im.finished = true;
      im.cv.notify_all();
      return;
    }
    im.running = true;
  }
  unsigned count = std::max(1u, im.options.io_threads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Concurrency hint 1, since each context is run by exactly one thread.
  for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  auto acceptor_owner = std::make_unique<tcp::acceptor>(*contexts[0]);
  tcp::acceptor& acceptor = *acceptor_owner;
  try {
    // make_address throws system_error on a malformed address; that is reported like a bind
    // failure.
    tcp::endpoint endpoint(asio::ip::make_address(im.options.host), im.options.port);
    acceptor.open(endpoint.protocol());
#ifdef _WIN32
    // SO_REUSEADDR on Windows would let another process steal the port.
    acceptor.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
    // Lets a restarted server bind at once although old connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // With port 0 this reads the port the system chose.
    im.port = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    // The acceptor goes before the contexts it was built on.
    acceptor_owner.reset();
    contexts.clear();
    finish();
    throw std::system_error(std::error_code(e.code().value(), std::system_category()),
                            "bind " + im.options.host + ":" + std::to_string(im.options.port));
  }

  {
    std::unique_lock lock(im.mutex);
    // A stop() during binding found no contexts to stop, so it is checked here under the lock that
    // publishes them; any later stop() reaches them directly.
    if (im.stop_requested) {
      lock.unlock();
      acceptor_owner.reset();
      contexts.clear();
      finish();
      return;
    }
    for (auto& c : contexts) im.contexts.push_back(c.get());
    im.listening = true;
    im.cv.notify_all();
  }
  im.workers = std::make_unique<WorkerPool>(std::max(1u, im.options.worker_threads));

  // Work guards keep each run() from returning when idle, so only stop() ends serving.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  accept_next(im, acceptor, contexts, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i)
    threads.emplace_back([&contexts, i] { run_context(*contexts[i]); });
  // The calling thread serves context 0, which holds the acceptor.
  run_context(*contexts[0]);

  // From here stop() must no longer reach the contexts, which are destroyed below.
  {
    std::lock_guard lock(im.mutex);
    im.contexts.clear();
  }
  // Stopped: no I/O thread runs past this point, so sessions end without racing them.
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  im.workers->stop();
  // Ends the engines' sessions, as mount() promises.
  for (auto& [prefix, engine] : im.mounts) engine->detach();
  beast::error_code ignored;
  acceptor.close(ignored);
  guards.clear();
  acceptor_owner.reset();
  // Destroying the contexts destroys their pending handlers, releasing the last references to the
  // remaining connections.
  contexts.clear();  // closes the remaining connections
  finish();
}

void HttpHost::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  // Before listening and after serving the list is empty, so only the flag is set.
  for (auto* context : impl_->contexts) context->stop();
  impl_->cv.notify_all();
}

std::uint16_t HttpHost::port() const { return impl_->port; }

bool HttpHost::wait_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Wakes on listening, on run() ending early or failing, or on stop().
  impl_->cv.wait_for(lock, timeout, [this] {
    return impl_->listening || impl_->finished || impl_->stop_requested;
  });
  // False on timeout, bind failure or a stop before listening.
  return impl_->listening;
}

}  // namespace sio
