// Local address probe over a connected (never used) UDP socket.
#include "server/local_ip.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvanix::server {
namespace {

// Returned for every failure below.
constexpr const char* kFallback = "127.0.0.1";

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kInvalid = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
// WSAStartup runs once per process; its result, success or failure, is cached by the static.
bool ensure_sockets() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#else
using Socket = int;
constexpr Socket kInvalid = -1;
void close_socket(Socket s) { ::close(s); }
bool ensure_sockets() { return true; }
#endif

// Closes the socket on every return path, including the early fallbacks.
struct SocketGuard {
  Socket s;
  ~SocketGuard() {
    if (s != kInvalid) close_socket(s);
  }
};

}  // namespace

std::string probe_local_ip(const std::string& target, std::uint16_t port) {
  try {
    if (!ensure_sockets()) return kFallback;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    // Only dotted IPv4 text parses; a host name gives the fallback.
    if (inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1) return kFallback;
    SocketGuard sock{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (sock.s == kInvalid) return kFallback;
    // Connecting a UDP socket sends nothing but makes the system choose a route and source
    // address.
    if (::connect(sock.s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
      return kFallback;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // getsockname reads back the source address chosen for that route.
    if (::getsockname(sock.s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return kFallback;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return kFallback;
    return text;
  } catch (...) {
    return kFallback;
  }
}

std::string get_local_ip() { return probe_local_ip("8.8.8.8", 80); }

}  // namespace talvanix::server
