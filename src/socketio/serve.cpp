// Running a host from a tool's main: the listening announcement and the exit status.
#include <cstdio>
#include <exception>
#include <thread>

#include "socketio/http_host.h"

namespace sio {

int serve(HttpHost& host, const std::function<void()>& on_listening) {
  std::thread announce([&] {
    if (host.wait_listening(std::chrono::seconds(10))) on_listening();
  });
  int status = 0;
  try {
    host.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  announce.join();
  return status;
}

}  // namespace sio
