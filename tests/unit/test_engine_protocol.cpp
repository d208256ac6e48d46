// Engine.IO codecs, WebSocket framing and the session deadlines, driven by tables and a fake clock.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "socketio/engine_protocol.h"

namespace {

using namespace sio::eio;
using namespace std::chrono_literals;

TEST(EngineBase64, KnownVectorsAndRejects) {
  // Each pair must encode and decode both ways; the last pair needs '/' and '+', which means the
  // standard alphabet rather than the URL-safe one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\x01\x02\x03\x04", "AQIDBA=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw) << text;
  }
  // Rejected: lengths that are not a multiple of four, too much padding, a character after
  // padding, a character outside the alphabet, and padding at the start or in the middle.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v!A==", "=Zm9", "Zm==Zm9v"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(EnginePacket, DecodeTable) {
  struct Case {
    std::string text;
    PacketType type;
    bool binary;
    std::string data;
  };
  // The first character is a type digit from 0 to 6, or "b" for a binary message whose rest is
  // base64; the data after it passes through untouched, UTF-8 and control bytes included.
  const Case cases[] = {
      {"0{\"sid\":\"x\"}", PacketType::open, false, "{\"sid\":\"x\"}"},
      {"1", PacketType::close, false, ""},
      {"2", PacketType::ping, false, ""},
      {"2probe", PacketType::ping, false, "probe"},
      {"3probe", PacketType::pong, false, "probe"},
      {"4", PacketType::message, false, ""},
      {"4héllo\x1f", PacketType::message, false, "héllo\x1f"},
      {"5", PacketType::upgrade, false, ""},
      {"6", PacketType::noop, false, ""},
      {"bAQIDBA==", PacketType::message, true, "\x01\x02\x03\x04"},
      {"b", PacketType::message, true, ""},
  };
  // Each case must also encode back to exactly its text, and the in-place decoder working on an
  // owned copy must agree.
  for (const auto& c : cases) {
    auto packet = decode_packet(c.text);
    ASSERT_TRUE(packet) << c.text;
    EXPECT_EQ(packet->type, c.type) << c.text;
    EXPECT_EQ(packet->binary, c.binary) << c.text;
    EXPECT_EQ(packet->data, c.data) << c.text;
    std::string again;
    append_packet(again, *packet);
    EXPECT_EQ(again, c.text);
    auto in_place = decode_packet_in_place(std::string(c.text));
    ASSERT_TRUE(in_place) << c.text;
    EXPECT_EQ(in_place->type, c.type);
    EXPECT_EQ(in_place->binary, c.binary);
    EXPECT_EQ(in_place->data, c.data);
  }
  // Rejected: empty text, the type digits 7 and 9, a leading character that is not a type, bad or
  // unpadded base64, and a sign.
  for (const char* bad : {"", "7", "9x", "abc", "x4", "b!!", "bAQI", "-1"}) {
    EXPECT_FALSE(decode_packet(bad)) << bad;
    EXPECT_FALSE(decode_packet_in_place(bad)) << bad;
  }
}

TEST(EnginePayload, EncodesAndDecodesMixedPackets) {
  std::vector<Packet> packets = {{PacketType::message, false, "hello"},
                                 {PacketType::message, true, std::string("\x00\x01", 2)},
                                 {PacketType::ping, false, ""},
                                 {PacketType::message, false, ""}};
  std::string body;
  append_payload(body, packets);
  // Text packets are the type digit plus their data and binary ones are "b" plus base64, joined by
  // 0x1e with none after the last; the trailing empty message stays as just "4".
  EXPECT_EQ(body,
            "4hello\x1e"
            "bAAE=\x1e"
            "2\x1e"
            "4");
  std::vector<Packet> back;
  ASSERT_TRUE(decode_payload(body, back));
  ASSERT_EQ(back.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(back[i].type, packets[i].type);
    EXPECT_EQ(back[i].binary, packets[i].binary);
    EXPECT_EQ(back[i].data, packets[i].data);
  }
}

// A body cut anywhere either fails to decode or decodes to packets that encode back to the cut.
TEST(EnginePayload, EverySplitPointDecodesConsistently) {
  // Five packets: text, binary, an empty message, a pong, and text with UTF-8.
  const std::string body =
      "4hello\x1e"
      "bAQIDBA==\x1e"
      "4\x1e"
      "3\x1e"
      "4wörld";
  // Both the prefix and the suffix at every cut are tried, including the empty ones at 0 and at
  // the end.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    for (auto part : {std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)}) {
      std::vector<Packet> packets;
      // A cut inside a packet may still leave a valid shorter body; in that case only the round
      // trip is required.
      if (!decode_payload(part, packets)) continue;
      std::string again;
      append_payload(again, packets);
      EXPECT_EQ(again, part) << "cut at " << cut;
    }
  }
  std::vector<Packet> whole;
  ASSERT_TRUE(decode_payload(body, whole));
  EXPECT_EQ(whole.size(), 5u);
}

TEST(EnginePayload, MalformedBodiesAreRejected) {
  // Rejected: an empty body, a lone separator, a trailing, leading or doubled separator, the
  // unknown type 9, bad base64, and a body with no type digit.
  for (std::string bad : {"", "\x1e", "4a\x1e",
                          "\x1e"
                          "4a",
                          "4a\x1e\x1e"
                          "4b",
                          "4a\x1e"
                          "9",
                          "4a\x1e"
                          "b***",
                          "hello"}) {
    std::vector<Packet> packets;
    EXPECT_FALSE(decode_payload(bad, packets)) << bad;
  }
}

TEST(EngineHandshake, BodyAndErrorAnswers) {
  // The arguments are the sid, whether WebSocket upgrades are offered, the ping interval and
  // timeout written in milliseconds, and maxPayload; false leaves the upgrades list empty.
  EXPECT_EQ(handshake_body("abc", true, 300ms, 200ms, 1000000),
            "0{\"sid\":\"abc\",\"upgrades\":[\"websocket\"],\"pingInterval\":300,"
            "\"pingTimeout\":200,\"maxPayload\":1000000}");
  EXPECT_EQ(handshake_body("abc", false, 25000ms, 20000ms, 5),
            "0{\"sid\":\"abc\",\"upgrades\":[],\"pingInterval\":25000,\"pingTimeout\":20000,"
            "\"maxPayload\":5}");
  // Codes 0 to 5 appear in the body; only forbidden maps to 403, and every other code maps to 400.
  const std::tuple<ErrorCode, int, const char*> errors[] = {
      {ErrorCode::unknown_transport, 400, "{\"code\":0,\"message\":\"Transport unknown\"}"},
      {ErrorCode::unknown_sid, 400, "{\"code\":1,\"message\":\"Session ID unknown\"}"},
      {ErrorCode::bad_handshake_method, 400, "{\"code\":2,\"message\":\"Bad handshake method\"}"},
      {ErrorCode::bad_request, 400, "{\"code\":3,\"message\":\"Bad request\"}"},
      {ErrorCode::forbidden, 403, "{\"code\":4,\"message\":\"Forbidden\"}"},
      {ErrorCode::unsupported_protocol_version, 400,
       "{\"code\":5,\"message\":\"Unsupported protocol version\"}"},
  };
  for (const auto& [code, status, body] : errors) {
    EXPECT_EQ(error_status(code), status);
    EXPECT_EQ(error_body(code), body);
  }
}

TEST(EngineRequest, QueryParsingAndOriginCheck) {
  // The query covers a repeated name, '+' and %20 both decoding to a space, an encoded slash, a
  // name without '=', and an invalid escape kept as written.
  auto q = parse_query("EIO=4&transport=polling&t=a%20b+c&sid=x%2Fy&flag&EIO=3&bad=%zz");
  EXPECT_EQ(q["EIO"], "4");  // the first of a repeated name wins
  EXPECT_EQ(q["transport"], "polling");
  EXPECT_EQ(q["t"], "a b c");
  EXPECT_EQ(q["sid"], "x/y");
  EXPECT_EQ(q.count("flag"), 1u);
  EXPECT_EQ(q["bad"], "%zz");
  EXPECT_TRUE(parse_query("").empty());

  // A missing Origin is allowed; otherwise the scheme must be http and host and port must match,
  // with the host compared without case and port 80 implied when none is given; a "null" origin or
  // an empty Host is refused.
  const std::tuple<const char*, const char*, bool> origins[] = {
      {"", "anything:1", true},  // no Origin header
      {"http://192.168.1.5:8876", "192.168.1.5:8876", true},
      {"http://LOCALHOST:8876", "localhost:8876", true},
      {"http://example.com", "example.com:80", true},
      {"http://192.168.1.5:8877", "192.168.1.5:8876", false},
      {"https://192.168.1.5:8876", "192.168.1.5:8876", false},
      {"http://evil.example", "192.168.1.5:8876", false},
      {"null", "192.168.1.5:8876", false},
      {"http://192.168.1.5:8876", "", false},
  };
  for (const auto& [origin, host, allowed] : origins)
    EXPECT_EQ(same_origin(origin, host), allowed) << origin << " vs " << host;
}

TEST(EngineSid, RandomUrlSafeAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto sid = random_sid();
    // 22 characters drawn from letters, digits, '-' and '_'; all 2000 draws must differ.
    ASSERT_EQ(sid.size(), 22u);
    for (char c : sid)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    seen.insert(sid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// ---- WebSocket framing

std::string client_frame(std::uint8_t first, std::string_view payload,
                         std::string mask = "\x12\x34\x56\x78") {
  // A masked client frame: the first byte as given, the mask bit plus length, the four mask bytes,
  // then the payload XORed with the mask cycling every four bytes.
  std::string out(1, static_cast<char>(first));
  std::size_t n = payload.size();
  // Length coding: up to 125 inline, up to 65535 as two bytes after 126, otherwise eight bytes
  // after 127, big-endian; e.g. 300 gives 0xFE 0x01 0x2C.
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out += mask;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i & 3]);
  return out;
}

using ws::Event;

// Keeps only the kind and data of each event, so whole sequences compare in one EXPECT.
std::vector<std::pair<Event::Kind, std::string>> flatten(const std::vector<Event>& events) {
  std::vector<std::pair<Event::Kind, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.kind, e.data);
  return out;
}

TEST(WebSocketFrames, AcceptKeyFromTheRfcExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, ServerFramesUseTheShortestLength) {
  // Lengths on each side of the 126 and 65536 boundaries; unmasked server headers are 2, 4 or 10
  // bytes, and 0x82 is FIN plus binary.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    std::string out;
    ws::append_frame(out, ws::Opcode::binary, std::string(n, 'a'));
    std::size_t header = n < 126 ? 2 : n <= 65535 ? 4 : 10;
    ASSERT_EQ(out.size(), header + n) << n;
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x82);
  }
  std::string text;
  ws::append_packet_frame(text, Packet{PacketType::message, false, "hi"});
  // The packet "4hi" goes out as a final text frame with a 3-byte length.
  EXPECT_EQ(text, std::string("\x81\x03"
                              "4hi"));
  std::string close;
  ws::append_close_frame(close, 1009);
  // Close code 1009 is 0x03F1, written big-endian as the two payload bytes after 0x88 and a length
  // of 2.
  EXPECT_EQ(close, std::string("\x88\x02\x03\xf1"));
}

// Text, a fragmented binary message with a ping between its fragments, 16- and 64-bit lengths.
TEST(WebSocketFrames, EverySplitPointYieldsTheSameEvents) {
  const std::string big16(300, 'm');
  const std::string big64(70000, 'q');
  // First bytes: 0x81 is final text, 0x02 is binary without FIN, 0x89 a ping, 0x00 and 0x80
  // continuations, 0x8A a pong and 0x88 a close; the 300- and 70 000-byte frames use 16- and
  // 64-bit lengths.
  std::string stream =
      client_frame(0x81, "4hello") + client_frame(0x02, "ab") + client_frame(0x89, "p") +
      client_frame(0x00, "cd") + client_frame(0x80, "ef") + client_frame(0x81, big16) +
      client_frame(0x82, big64) + client_frame(0x8A, "") +
      client_frame(0x81, "", std::string(4, '\0')) + client_frame(0x88, "\x03\xe8");
  // The ping between fragments is reported as soon as it is read, before the reassembled "abcdef";
  // the close payload 0x03E8 is code 1000.
  const std::vector<std::pair<Event::Kind, std::string>> expected = {
      {Event::text, "4hello"}, {Event::ping, "p"},        {Event::binary, "abcdef"},
      {Event::text, big16},    {Event::binary, big64},    {Event::pong, ""},
      {Event::text, ""},       {Event::close, "\x03\xe8"}};

  ws::FrameParser whole(1'000'000);
  std::vector<Event> events;
  ASSERT_EQ(whole.feed(stream, events), ws::ParseError::none);
  EXPECT_EQ(flatten(events), expected);

  // Two reads at every split point (the long frame's interior is sampled to keep this brisk).
  for (std::size_t cut = 0; cut <= stream.size();
       cut += (cut > 400 && cut < stream.size() - 400) ? 97 : 1) {
    // Within the long frame, more than 400 bytes from either end, the cut advances by 97 instead
    // of 1; each cut uses a fresh parser fed twice.
    ws::FrameParser parser(1'000'000);
    std::vector<Event> got;
    ASSERT_EQ(parser.feed(std::string_view(stream).substr(0, cut), got), ws::ParseError::none);
    ASSERT_EQ(parser.feed(std::string_view(stream).substr(cut), got), ws::ParseError::none);
    ASSERT_EQ(flatten(got), expected) << "cut at " << cut;
  }

  ws::FrameParser bytewise(1'000'000);
  std::vector<Event> got;
  // One byte per feed, so every partial header and payload has to carry over between calls.
  for (char c : stream)
    ASSERT_EQ(bytewise.feed(std::string_view(&c, 1), got), ws::ParseError::none);
  EXPECT_EQ(flatten(got), expected);
}

TEST(WebSocketFrames, MalformedStreamsAreRejected) {
  std::string unmasked = "\x81\x02hi";
  // A client frame without the mask bit is a protocol error.
  const std::pair<std::string, ws::ParseError> cases[] = {
      {unmasked, ws::ParseError::protocol},
      {client_frame(0xC1, "x"), ws::ParseError::protocol},  // RSV1 without an extension
      {client_frame(0x83, "x"), ws::ParseError::protocol},  // reserved data opcode
      {client_frame(0x8B, "x"), ws::ParseError::protocol},  // reserved control opcode
      {client_frame(0x09, "x"), ws::ParseError::protocol},  // fragmented ping
      {client_frame(0x89, std::string(126, 'x')), ws::ParseError::protocol},  // long control frame
      {client_frame(0x80, "x"), ws::ParseError::protocol},                    // continuation first
      {client_frame(0x01, "a") + client_frame(0x81, "b"),
       ws::ParseError::protocol},  // new message mid-way
      {client_frame(0x81, std::string(101, 'x')), ws::ParseError::too_big},
      {client_frame(0x01, std::string(60, 'x')) + client_frame(0x80, std::string(41, 'x')),
       ws::ParseError::too_big},
  };
  // Each case gets a fresh parser with a 100-byte message limit; the fragmented case fails because
  // 60 + 41 is over it.
  for (const auto& [stream, error] : cases) {
    ws::FrameParser parser(100);
    std::vector<Event> events;
    EXPECT_EQ(parser.feed(stream, events), error) << testing::PrintToString(stream.substr(0, 4));
  }
  // A declared length over the limit is refused from the header alone, before any payload.
  std::string header = client_frame(0x82, std::string(70000, 'x')).substr(0, 14);
  // 14 bytes are the first byte, 127, the eight length bytes and the mask; the declared 70 000 is
  // over the 65 536 limit.
  ws::FrameParser parser(65536);
  std::vector<Event> events;
  EXPECT_EQ(parser.feed(header, events), ws::ParseError::too_big);
  // A one-byte payload passes a limit of 1, so the limit is inclusive.
  ws::FrameParser at_limit(1);
  EXPECT_EQ(at_limit.feed(client_frame(0x81, "4"), events), ws::ParseError::none);
}

// ---- Session deadlines on a fake clock

const TimePoint t0{std::chrono::seconds(1000)};
// Timing holds the ping interval, the ping timeout and, as the stalled probe case shows, how long
// a probe may take.
const SessionState::Timing timing{300ms, 200ms, 1000ms};

TEST(EngineSession, PingsEveryIntervalWhileThePeerAnswers) {
  // Trace: the first ping is due at 300; sending it sets the pong deadline to 300 + 200 = 500; a
  // pong at 350 puts the next ping at 350 + 300 = 650.
  SessionState s(SessionState::Transport::websocket, timing, t0);
  EXPECT_EQ(s.deadline(), t0 + 300ms);
  EXPECT_FALSE(s.on_timer(t0 + 299ms).send_ping);
  auto a = s.on_timer(t0 + 300ms);
  EXPECT_TRUE(a.send_ping);
  EXPECT_FALSE(a.close_session);
  EXPECT_EQ(s.deadline(), t0 + 500ms);
  s.on_pong(t0 + 350ms);
  EXPECT_EQ(s.deadline(), t0 + 650ms);
  EXPECT_FALSE(s.on_timer(t0 + 500ms).close_session);  // the stale pong deadline fires harmlessly
  EXPECT_TRUE(s.on_timer(t0 + 650ms).send_ping);
  // The pong at 849 beats the 850 deadline of the second ping by 1 ms.
  s.on_pong(t0 + 849ms);
  EXPECT_FALSE(s.on_timer(t0 + 850ms).close_session);
}

TEST(EngineSession, MissingPongClosesAfterIntervalPlusTimeout) {
  SessionState s(SessionState::Transport::polling, timing, t0);
  // Without a pong, the close comes exactly at 300 + 200 = 500 and not before.
  ASSERT_TRUE(s.on_timer(t0 + 300ms).send_ping);
  auto early = s.on_timer(t0 + 499ms);
  EXPECT_FALSE(early.close_session);
  EXPECT_FALSE(early.send_ping);  // one ping per interval, not one per timer tick
  auto late = s.on_timer(t0 + 500ms);
  EXPECT_TRUE(late.close_session);
  EXPECT_STREQ(late.close_reason, "ping timeout");
}

TEST(EngineSession, UnaskedPongDoesNotPostponeThePing) {
  SessionState s(SessionState::Transport::websocket, timing, t0);
  // A pong with no ping outstanding leaves the first ping at 300.
  s.on_pong(t0 + 250ms);
  EXPECT_EQ(s.deadline(), t0 + 300ms);
}

TEST(EngineSession, UpgradeNeedsProbeThenUpgradeInTime) {
  // The required order is begin_probe, then the probe ping, then the upgrade packet; a step taken
  // out of order returns false.
  SessionState s(SessionState::Transport::polling, timing, t0);
  EXPECT_FALSE(s.on_upgrade());  // no probe socket yet
  ASSERT_TRUE(s.begin_probe(t0 + 10ms));
  EXPECT_FALSE(s.begin_probe(t0 + 20ms));  // one probe at a time
  EXPECT_FALSE(s.on_upgrade());            // "5" before "2probe"
  EXPECT_TRUE(s.on_probe_ping());
  EXPECT_FALSE(s.on_probe_ping());
  EXPECT_TRUE(s.on_upgrade());
  EXPECT_EQ(s.transport(), SessionState::Transport::websocket);
  EXPECT_FALSE(s.begin_probe(t0 + 30ms));  // already on WebSocket
}

TEST(EngineSession, StalledProbeIsAbortedAndPollingGoesOn) {
  // The 250 ms probe time is shorter than the 300 ms interval, so the probe deadline comes first.
  SessionState s(SessionState::Transport::polling, {300ms, 200ms, 250ms}, t0);
  ASSERT_TRUE(s.begin_probe(t0));
  EXPECT_EQ(s.deadline(), t0 + 250ms);
  auto a = s.on_timer(t0 + 250ms);
  EXPECT_TRUE(a.abort_probe);
  EXPECT_FALSE(a.close_session);
  EXPECT_FALSE(s.probing());
  EXPECT_EQ(s.transport(), SessionState::Transport::polling);
  // The ping schedule is unchanged after the abort.
  EXPECT_TRUE(s.on_timer(t0 + 300ms).send_ping);
  EXPECT_TRUE(s.begin_probe(t0 + 310ms));  // a new attempt is allowed
}

TEST(EngineSession, ServerCloseWaitsForAPollAtMostAPingTimeout) {
  SessionState s(SessionState::Transport::polling, timing, t0);
  // A close begun at 100 waits for a poll at most the 200 ms ping timeout, so the deadline is 300;
  // no probe may start in the meantime.
  s.begin_close(t0 + 100ms);
  EXPECT_TRUE(s.closing());
  EXPECT_FALSE(s.begin_probe(t0 + 110ms));
  EXPECT_EQ(s.deadline(), t0 + 300ms);
  auto a = s.on_timer(t0 + 300ms);
  EXPECT_TRUE(a.close_session);
  EXPECT_STREQ(a.close_reason, "forced close");
}

}  // namespace
