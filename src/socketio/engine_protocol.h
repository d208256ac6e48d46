// Engine.IO v4 wire formats and the per-session state machine; pure code, no I/O, time passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sio::eio {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct Packet {
  PacketType type = PacketType::message;
  bool binary = false;  // only messages carry binary data
  std::string data;
};

// Error answers of the handshake and transport checks (HTTP 400, or 403 for forbidden).
enum class ErrorCode {
  unknown_transport = 0,
  unknown_sid = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};
std::string error_body(ErrorCode code);
int error_status(ErrorCode code);

std::string handshake_body(std::string_view sid, bool offer_websocket,
                           std::chrono::milliseconds ping_interval,
                           std::chrono::milliseconds ping_timeout, std::size_t max_payload);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// One text packet as sent in a WebSocket text frame or inside a polling payload; binary data
// is written as "b" + base64 (the polling form).
void append_packet(std::string& out, const Packet& packet);
// A text form; "b..." decodes as a binary message. nullopt for an unknown type or bad base64.
std::optional<Packet> decode_packet(std::string_view text);
// The same, reusing the text's buffer for the data (no copy on the WebSocket hot path).
std::optional<Packet> decode_packet_in_place(std::string&& text);

// Query string to decoded names and values; a repeated name keeps its first value.
std::map<std::string, std::string> parse_query(std::string_view query);

// "Same origin": no Origin header, or one equal to http://<Host header> (default port ignored).
bool same_origin(std::string_view origin, std::string_view host);

// Session ids: 16 bytes from the system's cryptographic source, base64url without padding.
std::string random_sid();

// Polling payloads: packets joined by the record separator 0x1e.
constexpr char record_separator = '\x1e';
void append_payload(std::string& out, const std::vector<Packet>& packets);
bool decode_payload(std::string_view body, std::vector<Packet>& out);

// RFC 6455 framing for the server side: client frames are masked, ours are not.
namespace ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

void append_frame(std::string& out, Opcode opcode, std::string_view payload);
// A packet as the WebSocket transport carries it: text frame, or binary frame with raw bytes.
void append_packet_frame(std::string& out, const Packet& packet);
void append_close_frame(std::string& out, std::uint16_t code);
std::string accept_key(std::string_view client_key);

struct Event {
  enum Kind { text, binary, ping, pong, close } kind;
  std::string data;  // message or control payload; for close, the raw close payload
};

enum class ParseError {
  none,
  protocol,  // unmasked frame, reserved bits or opcode, bad control frame, stray continuation
  too_big,   // a message beyond the limit
};

// Incremental: feed bytes as they arrive, complete messages and control frames come out in order.
class FrameParser {
 public:
  explicit FrameParser(std::size_t max_message) : max_message_(max_message) {}
  // Consumes all of `bytes`; events are appended. After an error, stop feeding.
  ParseError feed(std::string_view bytes, std::vector<Event>& events);

 private:
  std::size_t max_message_;
  std::string pending_;  // bytes of a frame not yet complete
  std::string message_;  // fragments of a message not yet complete
  bool in_message_ = false;
  bool message_binary_ = false;
};

}  // namespace ws

// Heartbeat, upgrade and close deadlines of one session; the owner arms one timer at deadline().
class SessionState {
 public:
  enum class Transport { polling, websocket };
  struct Timing {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds upgrade_timeout{10000};
  };
  struct TimerActions {
    bool send_ping = false;
    bool abort_probe = false;  // the upgrade did not complete in time
    bool close_session = false;
    const char* close_reason = "";
  };

  SessionState(Transport transport, Timing timing, TimePoint now);

  Transport transport() const { return transport_; }
  bool probing() const { return probing_; }
  bool probe_pinged() const { return probe_pinged_; }
  bool closing() const { return closing_; }

  TimePoint deadline() const;
  TimerActions on_timer(TimePoint now);
  void on_pong(TimePoint now);

  // A WebSocket arrived with this session's sid; false when an upgrade is not possible now.
  bool begin_probe(TimePoint now);
  // "2probe" on the probing socket; false when out of order.
  bool on_probe_ping();
  // "5" on the probing socket; true when the session now runs on the WebSocket.
  bool on_upgrade();
  void abort_probe();

  // Server-side close on polling: wait for the next GET to deliver "1", at most a ping timeout.
  void begin_close(TimePoint now);

 private:
  Transport transport_;
  Timing timing_;
  TimePoint next_ping_;
  TimePoint pong_deadline_{};
  bool awaiting_pong_ = false;
  bool probing_ = false;
  bool probe_pinged_ = false;
  TimePoint probe_deadline_{};
  bool closing_ = false;
  TimePoint close_deadline_{};
};

}  // namespace sio::eio
