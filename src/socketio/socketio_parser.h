// Socket.IO v5 packet codec: text packets with namespaces, ack ids and binary attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "socketio/engine.h"

namespace sio {

using Json = nlohmann::ordered_json;

enum class PacketType : std::uint8_t {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  Json data;                    // discarded when the packet carries none
  std::size_t attachments = 0;  // declared count, decoding only

  // Deferred decoding: the text and attachments as received, for resolve_packet() to parse.
  std::string raw;
  std::size_t body = 0;  // where the JSON starts in raw
  std::vector<std::string> buffers;
  bool deferred() const { return !raw.empty(); }
};

Packet make_packet(PacketType type, std::string nsp, Json data,
                   std::optional<std::uint64_t> id = std::nullopt);

// A client may declare at most this many attachments for one packet.
inline constexpr std::size_t kMaxAttachments = 256;
// Ack ids stay exact in a JavaScript number.
inline constexpr std::uint64_t kMaxAckId = (std::uint64_t{1} << 53) - 1;

bool has_binary(const Json& value);

// Encodes a packet whose data may hold binary values: the text packet first, then one binary
// message per attachment. EVENT and ACK become BINARY_EVENT and BINARY_ACK when needed.
void encode_packet(const Packet& packet, std::vector<EngineMessage>& out);

// Fast path for emits: [event, ...args] without building the combined array.
void encode_event(std::string_view nsp, std::string_view event, const Json& args,
                  std::optional<std::uint64_t> id, std::vector<EngineMessage>& out);
// ACK (or BINARY_ACK) of `args`, an array.
void encode_ack(std::string_view nsp, std::uint64_t id, const Json& args,
                std::vector<EngineMessage>& out);

// Reassembles packets from the Engine.IO messages of one session. Any error leaves the decoder
// unusable: the session is to be closed.
class PacketDecoder {
 public:
  enum class Status { packet, pending, error };

  // With `defer_payloads`, EVENT and ACK packets (binary ones too) come out with only their head
  // checked: the JSON is left in Packet::raw for resolve_packet(), on whatever thread suits.
  explicit PacketDecoder(bool defer_payloads = false) : defer_(defer_payloads) {}

  // A text message: a whole packet, or the head of a binary one (pending until its attachments).
  Status feed_text(std::string text, Packet& out);
  // One attachment of the pending packet; completes it with the last one.
  Status feed_binary(std::string bytes, Packet& out);
  bool pending() const { return pending_.has_value(); }

 private:
  Status finish(Packet& out);
  bool defer_;
  std::optional<Packet> pending_;
};

// Parses, checks and reassembles a deferred packet in place; false when it is malformed.
bool resolve_packet(Packet& packet);

// Parses one text packet without attachments resolved; nullopt when malformed.
std::optional<Packet> parse_packet(std::string_view text);

}  // namespace sio
