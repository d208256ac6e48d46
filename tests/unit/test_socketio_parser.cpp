// Socket.IO packet codec: every packet type, namespaces, ack ids, attachments and malformed input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "socketio/socketio_parser.h"

namespace sio {
namespace {

// Builds a JSON binary value from the listed bytes, for comparison with decoded attachments.
Json bin(std::initializer_list<std::uint8_t> bytes) {
  return Json::binary(Json::binary_t::container_type(bytes));
}

// The first field is the binary flag: text carries a packet header, bytes carries an attachment.
EngineMessage text(std::string s) { return {false, std::move(s)}; }
EngineMessage bytes(std::string s) { return {true, std::move(s)}; }

// Feeds whole messages; returns the packets completed, or nullopt at the first error. Deferred
// payloads are resolved as they complete, as the server's workers do.
std::optional<std::vector<Packet>> decode(const std::vector<EngineMessage>& messages,
                                          bool defer = false) {
  // One decoder sees all messages in turn, so a binary packet's header and its attachment messages
  // are joined across feeds.
  PacketDecoder decoder(defer);
  std::vector<Packet> out;
  for (const auto& m : messages) {
    Packet p;
    auto status = m.binary ? decoder.feed_binary(m.data, p) : decoder.feed_text(m.data, p);
    // Statuses other than error and packet mean the decoder is still waiting for attachments, so
    // the loop just goes on.
    if (status == PacketDecoder::Status::error) return std::nullopt;
    if (status == PacketDecoder::Status::packet) {
      // Every completed packet goes through resolve_packet, and a failure there counts as an error
      // just like a decoder error.
      if (!resolve_packet(p)) return std::nullopt;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Every case once as decoded on the spot and once with the payload parsed later.
template <class T>
std::vector<std::pair<T, bool>> with_both_modes(const std::vector<T>& cases) {
  // All cases come first undeferred, then all again deferred.
  std::vector<std::pair<T, bool>> out;
  for (bool defer : {false, true})
    for (const auto& c : cases) out.emplace_back(c, defer);
  return out;
}

struct DecodeCase {
  std::vector<EngineMessage> input;
  PacketType type;
  std::string nsp;
  std::optional<std::uint64_t> id;
  // A discarded Json marks a packet that carries no payload at all, which differs from an empty
  // array or object.
  Json data;  // discarded: none
};

TEST(SocketioParser, DecodesEveryPacketType) {
  // Discarded is the marker for "no data" in the expected cases.
  const Json none(Json::value_t::discarded);
  // Notes on the cases: a namespace may end without a comma ("0/admin"); the digits after the
  // namespace are the ack id, so "20" is id 0 and "37" is id 7; "51-" announces one attachment;
  // each placeholder's num indexes the attachments in arrival order, so in "52-" num 1 takes the
  // empty second message and num 0 takes "\x01"; "50-" is a binary event with no attachments.
  const std::vector<DecodeCase> cases = {
      {{text("0")}, PacketType::connect, "/", {}, none},
      {{text("0/admin,")}, PacketType::connect, "/admin", {}, none},
      {{text("0/admin")}, PacketType::connect, "/admin", {}, none},
      {{text(R"(0{"token":"123"})")}, PacketType::connect, "/", {}, {{"token", "123"}}},
      {{text(R"(0/admin,{"token":"123"})")}, PacketType::connect, "/admin", {}, {{"token", "123"}}},
      {{text("1")}, PacketType::disconnect, "/", {}, none},
      {{text("1/admin,")}, PacketType::disconnect, "/admin", {}, none},
      {{text(R"(2["hello",1,{"a":[true]}])")},
       PacketType::event,
       "/",
       {},
       Json::array({"hello", 1, {{"a", {true}}}})},
      {{text(R"(2/admin,456["project:delete",123])")},
       PacketType::event,
       "/admin",
       456,
       Json::array({"project:delete", 123})},
      {{text(R"(20["x"])")}, PacketType::event, "/", 0, Json::array({"x"})},
      {{text(R"(2["日本語","é"])")}, PacketType::event, "/", {}, Json::array({"日本語", "é"})},
      {{text("3/admin,456[]")}, PacketType::ack, "/admin", 456, Json::array()},
      {{text(R"(37["a",2])")}, PacketType::ack, "/", 7, Json::array({"a", 2})},
      {{text(R"(4{"message":"no"})")}, PacketType::connect_error, "/", {}, {{"message", "no"}}},
      {{text(R"(51-["hello",{"_placeholder":true,"num":0}])"), bytes("\x01\x02\x03")},
       PacketType::binary_event,
       "/",
       {},
       Json::array({"hello", bin({1, 2, 3})})},
      {{text(
            R"(52-/admin,9["m",{"b":{"_placeholder":true,"num":1}},{"_placeholder":true,"num":0}])"),
        bytes("\x01"), bytes("")},
       PacketType::binary_event,
       "/admin",
       9,
       Json::array({"m", {{"b", bin({})}}, bin({1})})},
      {{text(R"(50-["none"])")}, PacketType::binary_event, "/", {}, Json::array({"none"})},
      {{text(R"(61-/admin,456[{"_placeholder":true,"num":0}])"), bytes("\xff")},
       PacketType::binary_ack,
       "/admin",
       456,
       Json::array({bin({0xff})})},
  };
  // The trace names the first message and the mode, so a failing case can be told apart.
  for (const auto& [c, defer] : with_both_modes(cases)) {
    SCOPED_TRACE(c.input.front().data + (defer ? " (deferred)" : ""));
    auto packets = decode(c.input, defer);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), 1u);
    const auto& p = packets->front();
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.nsp, c.nsp);
    EXPECT_EQ(p.id, c.id);
    // Absent data is checked with is_discarded rather than compared, so a packet with no payload
    // must stay payload-less.
    if (c.data.is_discarded())
      EXPECT_TRUE(p.data.is_discarded());
    else
      EXPECT_EQ(p.data, c.data);
  }
}

TEST(SocketioParser, RejectsMalformedPackets) {
  // Each case must fail as a whole. Some faults show only once attachments arrive or the payload
  // is resolved, which is why the deferred mode counts errors from resolve_packet too.
  const std::vector<std::vector<EngineMessage>> cases = {
      {text("")},
      {text("7")},
      {text("abc")},
      {text("4abc")},             // not JSON after the type
      {text("2{}")},              // payload not an array
      {text("2[]")},              // no event name
      {text("2[1]")},             // event name not a string
      {text(R"(2["connect"])")},  // a name the client keeps for itself
      {text(R"(2["disconnect",1])")},
      {text("2")},                              // EVENT without payload
      {text(R"(2abc["message-with-ack",1])")},  // bad ack id
      {text(R"(29007199254740992["x"])")},      // ack id past 2^53 - 1
      {text(R"(2["a")")},                       // truncated JSON
      {text(R"(2["a"]x)")},                     // trailing garbage
      {text("0[]")},                            // CONNECT payload not an object
      {text(R"(0"token")")},
      {text(R"(1{})")},  // DISCONNECT carries nothing
      {text(R"(3{})")},  // ACK payload not an array
      {text("3")},
      {text(R"(45)")},      // CONNECT_ERROR must be text or object
      {text(R"(5["a"])")},  // attachment count missing
      {text(R"(5x-["a"])")},
      {text(R"(5-["a"])")},
      {text(R"(5257-["a"])")},             // more attachments than allowed
      {text(R"(2["a",{"x":"\ud800"}])")},  // lone surrogate
      // placeholder pointing past the attachments
      {text(R"(51-["a",{"_placeholder":true,"num":1}])"), bytes("x")},
      {text(R"(51-["a",{"_placeholder":true,"num":-1}])"), bytes("x")},
      {text(R"(51-["a",{"_placeholder":true,"num":"0"}])"), bytes("x")},
      {text(R"(50-["a",{"_placeholder":true,"num":0}])")},
      // text where an attachment was due, and an attachment nobody announced
      {text(R"(51-["a",{"_placeholder":true,"num":0}])"), text(R"(2["b"])")},
      {bytes("\x01")},
      {text(R"(2["a"])"), bytes("\x01")},
  };
  // Every malformed input must be rejected in both modes.
  for (const auto& [c, defer] : with_both_modes(cases)) {
    SCOPED_TRACE(c.front().data + (defer ? " (deferred)" : ""));
    EXPECT_FALSE(decode(c, defer).has_value());
  }
}

// After a binary packet has received its attachments, the decoder must accept an ordinary text
// packet and then a new binary ack.
TEST(SocketioParser, DecoderKeepsGoingAfterABinaryPacket) {
  for (bool defer : {false, true}) {
    auto packets =
        decode({text(R"(51-["a",{"_placeholder":true,"num":0}])"), bytes("xy"), text(R"(2["b"])"),
                text(R"(61-3[{"_placeholder":true,"num":0}])"), bytes("z")},
               defer);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), 3u);
    // Index 1 is where the placeholder stood; it is now the two bytes of the attachment.
    EXPECT_EQ((*packets)[0].data[1], Json::binary({'x', 'y'}));
    EXPECT_EQ((*packets)[1].data, Json::array({"b"}));
    // "61-3[" is a binary ack with one attachment and ack id 3.
    EXPECT_EQ((*packets)[2].id, 3u);
    EXPECT_EQ((*packets)[2].data[0], Json::binary({'z'}));
  }
}

using Encoder = std::function<void(std::vector<EngineMessage>&)>;

struct EncodeCase {
  std::string name;
  // Writes the case's encoded messages into the vector it is given.
  Encoder make;
  // The messages in order, each with its binary flag and bytes.
  std::vector<EngineMessage> expected;
};

TEST(SocketioParser, Encodes) {
  using V = std::vector<EngineMessage>;
  const std::vector<EncodeCase> cases = {
      {"connect reply",
       [](V& o) {
         // A packet for the root namespace has no "/," prefix after the type digit.
         encode_packet(make_packet(PacketType::connect, "/", {{"sid", "abc"}}), o);
       },
       {text(R"(0{"sid":"abc"})")}},
      {"connect error in a namespace",
       [](V& o) {
         encode_packet(
             make_packet(PacketType::connect_error, "/random", {{"message", "Invalid namespace"}}),
             o);
       },
       {text(R"(4/random,{"message":"Invalid namespace"})")}},
      {"disconnect",
       [](V& o) {
         // A discarded payload is left out completely, but a namespace other than the root keeps
         // its trailing comma: "1/admin,".
         encode_packet(
             make_packet(PacketType::disconnect, "/admin", Json(Json::value_t::discarded)), o);
       },
       {text("1/admin,")}},
      {"event",
       [](V& o) {
         // encode_event puts the event name in front of the arguments inside one array.
         encode_event("/", "hello", Json::array({1, "2", {{"3", {true}}}}), {}, o);
       },
       {text(R"(2["hello",1,"2",{"3":[true]}])")}},
      {"event without arguments, with ack id, in a namespace",
       [](V& o) { encode_event("/admin", "ping", Json::array(), 12, o); },
       {text(R"(2/admin,12["ping"])")}},
      {"lone value taken as the one argument",
       [](V& o) {
         // A value that is not an array is sent as the only argument.
         encode_event("/", "s", Json{{"x", 1}}, {}, o);
       },
       {text(R"(2["s",{"x":1}])")}},
      {"text stays UTF-8 and escapes control characters",
       [](V& o) { encode_event("/", "t", Json::array({"日本\n\"é\""}), {}, o); },
       {text("2[\"t\",\"日本\\n\\\"é\\\"\"]")}},
      {"invalid UTF-8 is replaced, not thrown",
       [](V& o) { encode_event("/", "t", Json::array({std::string("a\xff")}), {}, o); },
       {text("2[\"t\",\"a\xEF\xBF\xBD\"]")}},
      {"binary event, placeholders in document order",
       [](V& o) {
         // Placeholders are numbered in document order: the top-level binary gets num 0, the
         // nested one num 1, and "52-" announces both attachments.
         encode_event("/", "b", Json::array({bin({1, 2}), {{"k", bin({3})}}}), {}, o);
       },
       {text(R"(52-["b",{"_placeholder":true,"num":0},{"k":{"_placeholder":true,"num":1}}])"),
        bytes("\x01\x02"), bytes("\x03")}},
      {"ack",
       [](V& o) {
         // The ack id follows the type digit directly: 456 gives "3456".
         encode_ack("/", 456, Json::array({1, "2"}), o);
       },
       {text(R"(3456[1,"2"])")}},
      {"binary ack in a namespace",
       [](V& o) {
         // A binary ack puts the attachment count, then the namespace, then the id:
         // "61-/custom,789".
         encode_ack("/custom", 789, Json::array({bin({4, 5})}), o);
       },
       {text(R"(61-/custom,789[{"_placeholder":true,"num":0}])"), bytes("\x04\x05")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V out;
    c.make(out);
    // Messages are compared one by one, flag and bytes, after the counts match.
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].binary, c.expected[i].binary);
      EXPECT_EQ(out[i].data, c.expected[i].data);
    }
  }
}

TEST(SocketioParser, BinaryRoundTrip) {
  std::string all;
  // All 256 byte values are included, so a change to any single byte would show in the round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  Json args = Json::array({Json::binary(Json::binary_t::container_type(all.begin(), all.end())),
                           {{"n", {bin({9}), 2}}}});
  std::vector<EngineMessage> out;
  // An ack id and a namespace other than the root are set, so both survive the binary header.
  encode_event("/x", "e", args, 3, out);
  auto packets = decode(out);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].type, PacketType::binary_event);
  EXPECT_EQ((*packets)[0].nsp, "/x");
  EXPECT_EQ((*packets)[0].id, 3u);
  // Decoded event data starts with the event name, so the expected value is the name followed by
  // the arguments.
  Json expected = Json::array({"e"});
  for (auto& a : args) expected.push_back(a);
  EXPECT_EQ((*packets)[0].data, expected);
}

}  // namespace
}  // namespace sio
