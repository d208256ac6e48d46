// Engine.IO v4 packet, payload and WebSocket frame codecs, and the session deadlines.
#include "socketio/engine_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <mutex>
#include <stdexcept>

#include <boost/uuid/detail/sha1.hpp>

#ifdef _WIN32
// windows.h first: bcrypt.h relies on its types.
#include <windows.h>

#include <bcrypt.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace sio::eio {

namespace {

constexpr std::string_view kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  // Every byte starts as -1 so that any character outside the 64-symbol alphabet, including '='
  // and bytes above 127, is reported as invalid by base64_decode.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kBase64Chars.size(); ++i)
    table[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<std::int8_t>(i);
  return table;
}
// Built at compile time, so decoding does no setup and needs no lock when several I/O threads
// decode at once.
constexpr auto kBase64Table = make_base64_table();

const char* error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown_transport:
      return "Transport unknown";
    case ErrorCode::unknown_sid:
      return "Session ID unknown";
    case ErrorCode::bad_handshake_method:
      return "Bad handshake method";
    case ErrorCode::bad_request:
      return "Bad request";
    case ErrorCode::forbidden:
      return "Forbidden";
    case ErrorCode::unsupported_protocol_version:
      return "Unsupported protocol version";
  }
  // Reached only for a value outside the listed codes, such as one cast from a stray integer; it
  // falls back to the generic text.
  return "Bad request";
}

// Only the seven single-digit packet types '0' through '6' are accepted; any other first byte
// makes a text packet undecodable.
bool valid_type(char c) { return c >= '0' && c <= '6'; }

}  // namespace

// The numeric code and the fixed English message are put into a small JSON object; the message
// text comes from a constant table, so no escaping is needed.
std::string error_body(ErrorCode code) {
  return "{\"code\":" + std::to_string(static_cast<int>(code)) + ",\"message\":\"" +
         error_message(code) + "\"}";
}

// Only forbidden maps to 403; every other error code, including unknown sid or transport, is
// answered with 400.
int error_status(ErrorCode code) { return code == ErrorCode::forbidden ? 403 : 400; }

std::string handshake_body(std::string_view sid, bool offer_websocket,
                           std::chrono::milliseconds ping_interval,
                           std::chrono::milliseconds ping_timeout, std::size_t max_payload) {
  // The leading '0' is the open packet type, so this is a complete packet ready for the first
  // polling response or the first WebSocket frame. The intervals are written as millisecond
  // counts.
  std::string out = "0{\"sid\":\"";
  out += sid;  // our own ids: URL-safe characters only, nothing to escape
  out += "\",\"upgrades\":";
  out += offer_websocket ? "[\"websocket\"]" : "[]";
  out += ",\"pingInterval\":" + std::to_string(ping_interval.count());
  out += ",\"pingTimeout\":" + std::to_string(ping_timeout.count());
  out += ",\"maxPayload\":" + std::to_string(max_payload) + "}";
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of 3 input bytes becomes 4 output characters: 4 bytes reserve (4+2)/3*4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Whole 3-byte groups are packed into 24 bits and split into four 6-bit indexes; the one or two
  // leftover bytes are handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Chars[(v >> 18) & 63];
    out += kBase64Chars[(v >> 12) & 63];
    out += kBase64Chars[(v >> 6) & 63];
    out += kBase64Chars[v & 63];
  }
  // One leftover byte yields two characters plus "==", two leftover bytes yield three characters
  // plus '='. With 5 input bytes: one loop pass, then i=3, i+2==5, so the output is 4+3 characters
  // and one '='.
  if (i + 1 == bytes.size()) {
    std::uint32_t v = at(i) << 16;
    out += kBase64Chars[(v >> 18) & 63];
    out += kBase64Chars[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64Chars[(v >> 18) & 63];
    out += kBase64Chars[(v >> 12) & 63];
    out += kBase64Chars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only padded input is accepted; an empty string passes and decodes to an empty result.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the final quartet at position 2 or 3, and at position 2 only
      // when position 3 is also '='; a '=' anywhere else falls through to the table lookup and
      // fails.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      std::int8_t d = kBase64Table[static_cast<unsigned char>(c)];
      // pad > 0 rejects a real character after padding, such as "ab=c".
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // Each padding character drops one trailing output byte: no padding gives 3 bytes, one '='
    // gives 2, two give 1.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

void append_packet(std::string& out, const Packet& packet) {
  // Binary data travels in polling text bodies as 'b' plus base64, since the body is text; a text
  // packet is its type digit followed by the raw data.
  if (packet.binary) {
    out += 'b';
    out += base64_encode(packet.data);
    return;
  }
  out += static_cast<char>(packet.type);
  out += packet.data;
}

std::optional<Packet> decode_packet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A 'b' packet is always treated as a binary message packet, whatever bytes follow; a malformed
  // base64 tail rejects the whole packet.
  if (text[0] == 'b') {
    auto bytes = base64_decode(text.substr(1));
    if (!bytes) return std::nullopt;
    return Packet{PacketType::message, true, std::move(*bytes)};
  }
  if (!valid_type(text[0])) return std::nullopt;
  return Packet{static_cast<PacketType>(text[0]), false, std::string(text.substr(1))};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Query-string style: '+' becomes a space. A '%' not followed by two hex digits, such as a
    // trailing "%4", is copied unchanged rather than rejected.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Folds ASCII letters only; other bytes are left unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string strip_default_port(std::string host) {
  // Only the ":80" suffix is removed, so "example.org:80" and "example.org" compare equal.
  if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.resize(host.size() - 3);
  return host;
}

void fill_random(unsigned char* out, std::size_t n) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("BCryptGenRandom failed");
#else
#if defined(__linux__)
  // getrandom can return fewer bytes than asked or be interrupted; the loop retries on EINTR and
  // keeps filling from where it stopped.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  // On any other getrandom failure the /dev/urandom read below refills the whole buffer from the
  // start, overwriting whatever was already written.
  if (done == n) return;
#endif
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no system random source");
  std::size_t got_total = 0;
  while (got_total < n) {
    ssize_t got = ::read(fd, out + got_total, n - got_total);
    // A read of 0 bytes or a non-EINTR error closes the descriptor before throwing, so a failure
    // does not leak it.
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("reading /dev/urandom failed");
    }
    got_total += static_cast<std::size_t>(got);
  }
  ::close(fd);
#endif
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The <= lets a query ending in '&' or an empty query run one last time with an empty pair,
  // which is skipped; "a=1&&b" yields a="1" and b="" with the empty middle pair ignored.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string name = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
      // emplace does not overwrite, so for a repeated name such as "t=1&t=2" the first value is
      // kept.
      out.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

bool same_origin(std::string_view origin, std::string_view host) {
  // A request with no Origin header passes; only a present, mismatching origin is refused.
  if (origin.empty()) return true;
  if (host.empty()) return false;
  return strip_default_port(lower(origin)) == "http://" + strip_default_port(lower(host));
}

std::string random_sid() {
  // Refill in blocks so that a burst of handshakes costs few system calls.
  static std::mutex mutex;
  // 1024 bytes serve 64 ids of 16 bytes before the next refill; used starts at the end so the
  // first call fills the pool.
  static unsigned char pool[1024];
  static std::size_t used = sizeof pool;
  unsigned char bytes[16];
  {
    std::lock_guard lock(mutex);
    if (used + sizeof bytes > sizeof pool) {
      fill_random(pool, sizeof pool);
      used = 0;
    }
    std::memcpy(bytes, pool + used, sizeof bytes);
    // Bytes handed out are zeroed in the pool so they do not stay in static memory after use.
    std::memset(pool + used, 0, sizeof bytes);
    used += sizeof bytes;
  }
  // 16 bytes encode to 24 characters ending in "=="; trimming leaves 22, and '+' and '/' are
  // swapped for '-' and '_' so the id needs no escaping in a URL or in handshake_body.
  std::string sid = base64_encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  while (!sid.empty() && sid.back() == '=') sid.pop_back();
  for (auto& c : sid) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return sid;
}

std::optional<Packet> decode_packet_in_place(std::string&& text) {
  // Binary and empty input take the copying path; a text packet reuses the caller's buffer by
  // dropping its first byte, so a large message is not copied.
  if (text.empty() || text[0] == 'b') return decode_packet(std::string_view(text));
  if (!valid_type(text[0])) return std::nullopt;
  auto type = static_cast<PacketType>(text[0]);
  text.erase(0, 1);
  return Packet{type, false, std::move(text)};
}

void append_payload(std::string& out, const std::vector<Packet>& packets) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The separator goes only between packets, so a single packet is written without one.
    if (i) out += record_separator;
    append_packet(out, packets[i]);
  }
}

// An empty body, or an empty record from two separators in a row, makes decoding fail. Packets
// before the bad record are already in out when false is returned.
bool decode_payload(std::string_view body, std::vector<Packet>& out) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find(record_separator, start);
    auto packet =
        decode_packet(body.substr(start, end == std::string_view::npos ? end : end - start));
    if (!packet) return false;
    out.push_back(std::move(*packet));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace ws {

namespace {

void append_header(std::string& out, Opcode opcode, std::size_t n) {
  // The FIN bit is always set, so every outgoing message is a single unfragmented frame, and no
  // mask is added since frames sent by this end are unmasked.
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
  }
}

}  // namespace

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  append_header(out, opcode, payload.size());
  out += payload;
}

void append_packet_frame(std::string& out, const Packet& packet) {
  if (packet.binary) {
    append_frame(out, Opcode::binary, packet.data);
    return;
  }
  // The length counts the type digit, which is written straight after the header so the packet
  // need not be joined into a temporary string first.
  append_header(out, Opcode::text, packet.data.size() + 1);
  out += static_cast<char>(packet.type);
  out += packet.data;
}

void append_close_frame(std::string& out, std::uint16_t code) {
  // The close status code is sent as two big-endian bytes with no reason text.
  char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  append_frame(out, Opcode::close, std::string_view(body, 2));
}

std::string accept_key(std::string_view client_key) {
  boost::uuids::detail::sha1 sha;
  std::string input(client_key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha.process_bytes(input.data(), input.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  std::string raw;
  for (unsigned word : digest)
    for (int shift = 24; shift >= 0; shift -= 8) raw += static_cast<char>((word >> shift) & 0xff);
  // The accept value is the base64 of the 20-byte SHA-1 digest of the client key plus the fixed
  // suffix, with each 32-bit digest word emitted high byte first.
  return base64_encode(raw);
}

ParseError FrameParser::feed(std::string_view bytes, std::vector<Event>& events) {
  // Parse in place when nothing is pending, so a read full of whole frames copies nothing twice.
  std::string_view buf = bytes;
  bool from_pending = !pending_.empty();
  if (from_pending) {
    pending_.append(bytes);
    buf = pending_;
  }
  std::size_t pos = 0;
  ParseError error = ParseError::none;
  while (error == ParseError::none && buf.size() - pos >= 2) {
    auto b0 = static_cast<std::uint8_t>(buf[pos]);
    auto b1 = static_cast<std::uint8_t>(buf[pos + 1]);
    bool fin = b0 & 0x80;
    auto opcode = static_cast<Opcode>(b0 & 0x0f);
    bool control = (b0 & 0x08) != 0;
    // Any reserved bit set, or a client frame without the mask bit, is a protocol error.
    if ((b0 & 0x70) || !(b1 & 0x80)) {
      error = ParseError::protocol;
      break;
    }
    std::uint64_t len = b1 & 0x7f;
    std::size_t header = 2;
    if (len == 126) {
      // An incomplete extended length stops parsing without consuming anything; the partial frame
      // stays in pending_ until more bytes arrive.
      if (buf.size() - pos < 4) break;
      len =
          (static_cast<std::uint8_t>(buf[pos + 2]) << 8) | static_cast<std::uint8_t>(buf[pos + 3]);
      header = 4;
    } else if (len == 127) {
      if (buf.size() - pos < 10) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<std::uint8_t>(buf[pos + 2 + k]);
      header = 10;
    }
    // Control frames must be final, at most 125 bytes and one of close, ping or pong.
    if (control) {
      if (!fin || len > 125 ||
          (opcode != Opcode::close && opcode != Opcode::ping && opcode != Opcode::pong)) {
        error = ParseError::protocol;
        break;
      }
    } else {
      bool continuation = opcode == Opcode::continuation;
      if (opcode != Opcode::text && opcode != Opcode::binary && !continuation) {
        error = ParseError::protocol;
        break;
      }
      // A continuation is valid only inside a fragmented message, and a new text or binary frame
      // only outside one.
      if (continuation != in_message_) {
        error = ParseError::protocol;
        break;
      }
      // The size limit is checked from the header, before the payload has arrived, so an oversized
      // announced length is refused at once; the first test also keeps the sum below from
      // overflowing.
      if (len > max_message_ || message_.size() + len > max_message_) {
        error = ParseError::too_big;
        break;
      }
    }
    // The 4-byte masking key follows the length fields and is counted into the header here.
    header += 4;
    if (buf.size() - pos < header + len) break;
    const char* mask = buf.data() + pos + header - 4;
    std::string_view masked = buf.substr(pos + header, static_cast<std::size_t>(len));
    pos += header + static_cast<std::size_t>(len);

    std::string* target;
    std::string control_payload;
    // Control frames may arrive between fragments of a message, so they are unmasked into their
    // own buffer and leave message_ untouched.
    if (control) {
      target = &control_payload;
    } else {
      if (!in_message_) {
        in_message_ = true;
        message_binary_ = opcode == Opcode::binary;
        message_.clear();
      }
      target = &message_;
    }
    std::size_t base = target->size();
    target->resize(base + masked.size());
    char* dst = target->data() + base;
    // Each payload byte is XORed with the key byte at its offset modulo 4.
    for (std::size_t k = 0; k < masked.size(); ++k) dst[k] = masked[k] ^ mask[k & 3];

    if (control) {
      Event::Kind kind = opcode == Opcode::close  ? Event::close
                         : opcode == Opcode::ping ? Event::ping
                                                  : Event::pong;
      events.push_back(Event{kind, std::move(control_payload)});
    } else if (fin) {
      in_message_ = false;
      events.push_back(Event{message_binary_ ? Event::binary : Event::text, std::move(message_)});
      // Reassigning after the move leaves message_ in a known empty state for the next message.
      message_ = std::string();
    }
  }
  // Consumed bytes are dropped and any incomplete frame, or the bytes from the frame that raised
  // an error onward, is kept for the next call.
  if (from_pending) {
    pending_.erase(0, pos);
  } else {
    pending_.assign(buf.substr(pos));
  }
  return error;
}

}  // namespace ws

SessionState::SessionState(Transport transport, Timing timing, TimePoint now)
    : transport_(transport), timing_(timing), next_ping_(now + timing.ping_interval) {}

TimePoint SessionState::deadline() const {
  // While a pong is awaited the pong deadline replaces the next ping time; a running probe or
  // close can only bring the deadline earlier.
  TimePoint t = awaiting_pong_ ? pong_deadline_ : next_ping_;
  if (probing_) t = std::min(t, probe_deadline_);
  if (closing_) t = std::min(t, close_deadline_);
  return t;
}

SessionState::TimerActions SessionState::on_timer(TimePoint now) {
  TimerActions actions;
  // A forced close wins over every other timer and ends the call at once.
  if (closing_ && now >= close_deadline_) {
    actions.close_session = true;
    actions.close_reason = "forced close";
    return actions;
  }
  if (probing_ && now >= probe_deadline_) {
    probing_ = false;
    actions.abort_probe = true;
  }
  // With 25000 ms interval and 20000 ms timeout, a session opened at 0 gets a ping at 25000 and is
  // closed at 45000 unless a pong arrives first.
  if (awaiting_pong_) {
    if (now >= pong_deadline_) {
      actions.close_session = true;
      actions.close_reason = "ping timeout";
    }
  } else if (now >= next_ping_) {
    actions.send_ping = true;
    awaiting_pong_ = true;
    pong_deadline_ = now + timing_.ping_timeout;
  }
  return actions;
}

void SessionState::on_pong(TimePoint now) {
  if (!awaiting_pong_) return;  // an unasked pong must not postpone the next ping
  awaiting_pong_ = false;
  // The next ping is measured from the pong: a pong at 25100 puts the next ping at 50100.
  next_ping_ = now + timing_.ping_interval;
}

bool SessionState::begin_probe(TimePoint now) {
  // A probe is allowed only from polling, one at a time, and never once closing has begun.
  if (transport_ == Transport::websocket || probing_ || closing_) return false;
  probing_ = true;
  probe_pinged_ = false;
  probe_deadline_ = now + timing_.upgrade_timeout;
  return true;
}

bool SessionState::on_probe_ping() {
  // Only the first probe ping of a probe is accepted; a repeat returns false.
  if (!probing_ || probe_pinged_) return false;
  probe_pinged_ = true;
  return true;
}

bool SessionState::on_upgrade() {
  // The switch to WebSocket needs a probe whose ping was already seen.
  if (!probing_ || !probe_pinged_) return false;
  probing_ = false;
  transport_ = Transport::websocket;
  return true;
}

void SessionState::abort_probe() { probing_ = false; }

void SessionState::begin_close(TimePoint now) {
  // Repeated calls keep the first deadline, so a session cannot be kept open by asking to close it
  // again.
  if (closing_) return;
  closing_ = true;
  close_deadline_ = now + timing_.ping_timeout;
}

}  // namespace sio::eio
