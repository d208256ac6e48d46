// Socket.IO v5 packet codec: text form "<type>[<n>-][<nsp>,][<id>][<json>]" plus binary
// attachments.
#include "socketio/socketio_parser.h"

#include <array>
#include <charconv>

namespace sio {
namespace {

// Invalid UTF-8 in strings is replaced with U+FFFD instead of making serialization throw, so
// encoding a packet never throws on bad text.
constexpr auto kDumpErrors = Json::error_handler_t::replace;

void dump_to(const Json& value, std::string& out) {
  // dump() into a fresh string then append costs an extra copy; the serializer writes directly.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       kDumpErrors);
  s.dump(value, false, false, 0);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Event names the client library keeps for itself; an EVENT carrying one is malformed.
bool is_reserved_event(const std::string& name) {
  // The match is exact and case-sensitive, so "Connect" is an ordinary event name.
  static constexpr std::array<std::string_view, 6> reserved = {
      "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
  for (auto r : reserved)
    if (name == r) return true;
  return false;
}

// A discarded value means the packet had no JSON body, as parse_body sets it. So "0" (CONNECT, no
// body) passes, while a DISCONNECT with any body, even "{}", fails. A body of null fails every
// case.
bool payload_valid(PacketType type, const Json& data) {
  switch (type) {
    case PacketType::connect:
      return data.is_discarded() || data.is_object();
    case PacketType::disconnect:
      return data.is_discarded();
    case PacketType::connect_error:
      return data.is_string() || data.is_object();
    case PacketType::event:
    case PacketType::binary_event:
      // The first element must be the event name: ["chat","hi"] passes, while [], [1] and
      // ["connect"] are rejected.
      return data.is_array() && !data.empty() && data[0].is_string() &&
             !is_reserved_event(data[0].get_ref<const std::string&>());
    case PacketType::ack:
    case PacketType::binary_ack:
      return data.is_array();
  }
  // Reached only for a value outside the enum; parse_head admits only the digits 0 to 6.
  return false;
}

// Replaces binary values by placeholders, in document order, moving their bytes to `out`.
void deconstruct(Json& value, std::vector<EngineMessage>& out, std::size_t& count) {
  // count is the running index shared across the whole walk, so each placeholder's num is that
  // binary's position in `out`. For ["a", bin, {"x": bin}], two messages are appended, with
  // placeholders num 0 and num 1. Attachments are pushed flagged true, while text messages in this
  // file are flagged false.
  if (value.is_binary()) {
    auto& bytes = value.get_binary();
    out.push_back({true, std::string(bytes.begin(), bytes.end())});
    value = Json{{"_placeholder", true}, {"num", count++}};
  } else if (value.is_array() || value.is_object()) {
    for (auto& child : value) deconstruct(child, out, count);
  }
}

// An object whose "_placeholder" is missing or not true is an ordinary object and is searched
// recursively. A placeholder fails when "num" is absent, not an integer, negative, or not below
// buffers.size(): with 2 buffers, num 2 is rejected. The bytes are copied out of `buffers`.
bool reconstruct(Json& value, const std::vector<std::string>& buffers) {
  if (value.is_object()) {
    auto it = value.find("_placeholder");
    if (it != value.end() && it->is_boolean() && it->get<bool>()) {
      auto num = value.find("num");
      if (num == value.end() || !num->is_number_integer()) return false;
      auto n = num->get<std::int64_t>();
      // Negativity is tested before the cast, so -1 cannot wrap to a huge index.
      if (n < 0 || static_cast<std::size_t>(n) >= buffers.size()) return false;
      const auto& b = buffers[static_cast<std::size_t>(n)];
      // The object is replaced outright, so its own members are not walked again.
      value = Json::binary(Json::binary_t::container_type(b.begin(), b.end()));
      return true;
    }
  }
  if (value.is_array() || value.is_object()) {
    // Stops at the first bad placeholder, leaving the data partly rebuilt; every caller treats
    // false as an error.
    for (auto& child : value)
      if (!reconstruct(child, buffers)) return false;
  }
  return true;
}

void write_header(std::string& text, PacketType type, std::size_t attachments, std::string_view nsp,
                  std::optional<std::uint64_t> id) {
  text += static_cast<char>('0' + static_cast<int>(type));
  // 24 chars hold any 64-bit value (at most 20 digits), so to_chars always succeeds here.
  std::array<char, 24> digits{};
  // Header for a BINARY_EVENT with 1 attachment, namespace "/chat" and id 7: "51-/chat,7".
  if (attachments > 0) {
    auto r = std::to_chars(digits.data(), digits.data() + digits.size(), attachments);
    text.append(digits.data(), r.ptr);
    text += '-';
  }
  // The root namespace is implied, so "/" writes nothing and the id follows the type digit
  // directly.
  if (nsp != "/") {
    text += nsp;
    text += ',';
  }
  // No separator is needed before the body: payload_valid admits only objects, strings and arrays,
  // so the JSON never starts with a digit.
  if (id) {
    auto r = std::to_chars(digits.data(), digits.data() + digits.size(), *id);
    text.append(digits.data(), r.ptr);
  }
}

// Only EVENT and ACK have binary forms; every other type is returned unchanged.
PacketType binary_variant(PacketType type) {
  if (type == PacketType::event) return PacketType::binary_event;
  if (type == PacketType::ack) return PacketType::binary_ack;
  return type;
}

}  // namespace

Packet make_packet(PacketType type, std::string nsp, Json data, std::optional<std::uint64_t> id) {
  Packet p;
  p.type = type;
  p.nsp = std::move(nsp);
  p.id = id;
  p.data = std::move(data);
  return p;
}

bool has_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object()) {
    for (const auto& child : value)
      if (has_binary(child)) return true;
  }
  return false;
}

void encode_packet(const Packet& packet, std::vector<EngineMessage>& out) {
  std::string text;
  // Data is copied because the packet is const and deconstruct rewrites it. The text message is
  // pushed before its attachments, the order PacketDecoder expects.
  if (!packet.data.is_discarded() && !packet.data.is_null() && has_binary(packet.data)) {
    Json data = packet.data;
    std::vector<EngineMessage> attachments;
    std::size_t count = 0;
    deconstruct(data, attachments, count);
    write_header(text, binary_variant(packet.type), count, packet.nsp, packet.id);
    dump_to(data, text);
    out.push_back({false, std::move(text)});
    for (auto& a : attachments) out.push_back(std::move(a));
    return;
  }
  write_header(text, packet.type, 0, packet.nsp, packet.id);
  // Null counts as no data, so a CONNECT to "/" with null data encodes as just "0".
  if (!packet.data.is_discarded() && !packet.data.is_null()) dump_to(packet.data, text);
  out.push_back({false, std::move(text)});
}

void encode_event(std::string_view nsp, std::string_view event, const Json& args,
                  std::optional<std::uint64_t> id, std::vector<EngineMessage>& out) {
  // With binary present, the combined array is built so deconstruct can number the placeholders.
  if (has_binary(args)) {
    Packet p = make_packet(PacketType::event, std::string(nsp), Json::array({Json(event)}), id);
    if (args.is_array())
      for (const auto& a : args) p.data.push_back(a);
    else if (!args.is_null())
      p.data.push_back(args);
    encode_packet(p, out);
    return;
  }
  std::string text;
  text.reserve(32 + event.size());
  write_header(text, PacketType::event, 0, nsp, id);
  text += '[';
  dump_to(Json(event), text);
  // An array is spread into separate arguments, and null means none. For nsp "/", event "msg",
  // args [1,"a"] and id 3, the result is 23["msg",1,"a"].
  if (args.is_array()) {
    for (const auto& a : args) {
      text += ',';
      dump_to(a, text);
    }
  } else if (!args.is_null()) {  // a lone value is taken as the single argument
    text += ',';
    dump_to(args, text);
  }
  text += ']';
  out.push_back({false, std::move(text)});
}

void encode_ack(std::string_view nsp, std::uint64_t id, const Json& args,
                std::vector<EngineMessage>& out) {
  // A non-array value becomes a one-element array. For null, the next line turns [null] into [].
  // Args 5 with id 4 encode as "34[5]".
  Packet p = make_packet(PacketType::ack, std::string(nsp),
                         args.is_array() ? args : Json::array({args}), id);
  if (args.is_null()) p.data = Json::array();
  encode_packet(p, out);
}

namespace {

// Type, attachment count, namespace and ack id; returns where the JSON starts.
std::optional<std::size_t> parse_head(std::string_view text, Packet& p) {
  // The first character must be a type digit from 0 to 6; empty text is rejected too.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  p.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;
  // Binary types need 1 to 6 digits followed by '-'. "5-" and a bare "52" are rejected, and "50-"
  // (zero) is accepted. Six digits cannot overflow size_t, so from_chars needs no error check
  // before the kMaxAttachments cap.
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || i >= text.size() || text[i] != '-' || i - start > 6) return std::nullopt;
    std::from_chars(text.data() + start, text.data() + i, p.attachments);
    if (p.attachments > kMaxAttachments) return std::nullopt;
    ++i;
  }
  // The namespace runs to the first comma. Without one it takes the rest of the text: "1/chat"
  // gives nsp "/chat" and an empty body.
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp.assign(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  // Capping at 16 digits keeps from_chars within uint64 before the 2^53-1 check.
  if (i < text.size() && is_digit(text[i])) {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i - start > 16) return std::nullopt;
    std::uint64_t id = 0;
    std::from_chars(text.data() + start, text.data() + i, id);
    if (id > kMaxAckId) return std::nullopt;
    p.id = id;
  }
  // Equal to text.size() when the packet has no body.
  return i;
}

bool parse_body(std::string_view text, Packet& p) {
  if (text.empty()) {
    p.data = Json(Json::value_t::discarded);
  } else {
    // With exceptions off, malformed JSON yields a discarded value instead of throwing.
    p.data = Json::parse(text, nullptr, false);
    if (p.data.is_discarded()) return false;
  }
  return payload_valid(p.type, p.data);
}

// Only these types are ever deferred; CONNECT, DISCONNECT and CONNECT_ERROR are always parsed
// immediately.
bool carries_events(PacketType type) {
  return type == PacketType::event || type == PacketType::ack || type == PacketType::binary_event ||
         type == PacketType::binary_ack;
}

}  // namespace

// Placeholders in binary packets are left as plain objects here.
std::optional<Packet> parse_packet(std::string_view text) {
  Packet p;
  auto body = parse_head(text, p);
  if (!body || !parse_body(text.substr(*body), p)) return std::nullopt;
  return p;
}

bool resolve_packet(Packet& p) {
  if (!p.deferred()) return true;
  // clear() on the moved-from string leaves raw definitely empty, so deferred() turns false and a
  // second call returns true at once.
  std::string raw = std::move(p.raw);
  p.raw.clear();
  if (!parse_body(std::string_view(raw).substr(p.body), p)) return false;
  bool ok = true;
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack)
    ok = reconstruct(p.data, p.buffers);
  p.buffers.clear();
  return ok;
}

PacketDecoder::Status PacketDecoder::feed_text(std::string text, Packet& out) {
  if (pending_) return Status::error;  // text where an attachment was due
  Packet p;
  auto body = parse_head(text, p);
  if (!body) return Status::error;
  // A packet with no body is not deferred. Its empty body is validated at once, which rejects an
  // EVENT or ACK lacking its array.
  if (defer_ && carries_events(p.type) && *body < text.size()) {
    p.body = *body;
    p.raw = std::move(text);
  } else if (!parse_body(std::string_view(text).substr(*body), p)) {
    return Status::error;
  }
  const bool binary = p.type == PacketType::binary_event || p.type == PacketType::binary_ack;
  // A declared count of 0 completes immediately. Reconstruction then runs with no buffers, so any
  // placeholder fails.
  if (binary && p.attachments > 0) {
    p.buffers.reserve(p.attachments);
    pending_ = std::move(p);
    return Status::pending;
  }
  out = std::move(p);
  // Deferred binary packets are rebuilt later by resolve_packet, which still holds the buffers.
  if (binary && !out.deferred())
    return reconstruct(out.data, out.buffers) ? Status::packet : Status::error;
  return Status::packet;
}

PacketDecoder::Status PacketDecoder::feed_binary(std::string bytes, Packet& out) {
  if (!pending_) return Status::error;  // an attachment nobody announced
  pending_->buffers.push_back(std::move(bytes));
  // For a count of 2, the first call returns pending and the second completes the packet. finish
  // clears pending_, so a surplus attachment hits the check above.
  if (pending_->buffers.size() < pending_->attachments) return Status::pending;
  return finish(out);
}

PacketDecoder::Status PacketDecoder::finish(Packet& out) {
  // pending_ is emptied before the outcome is known, whether the result is a packet or an error.
  Packet p = std::move(*pending_);
  pending_.reset();
  if (!p.deferred()) {
    bool ok = reconstruct(p.data, p.buffers);
    p.buffers.clear();
    if (!ok) return Status::error;
  }
  out = std::move(p);
  return Status::packet;
}

}  // namespace sio
