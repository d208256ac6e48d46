// Socket.IO packet codec costs per event: decoding a pointer move, encoding replies and broadcasts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "socketio/socketio_parser.h"

namespace {

using sio::Json;

const std::string kMove = R"(2["mouse_move",{"x":3,"y":-2,"relative":true}])";

// Head on the I/O thread, payload on a worker: both halves of one inbound event.
void BM_DecodeMouseMove(benchmark::State& state) {
  sio::PacketDecoder decoder(true);
  for (auto _ : state) {
    sio::Packet p;
    decoder.feed_text(kMove, p);
    bool ok = sio::resolve_packet(p);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DecodeMouseMove);

void BM_EncodeMousePosition(benchmark::State& state) {
  const Json args = Json::array({{{"x", 960}, {"y", 540}}});
  std::vector<sio::EngineMessage> out;
  for (auto _ : state) {
    out.clear();
    sio::encode_event("/", "mouse_position", args, std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeMousePosition);

// One binary attachment: placeholders out, bytes in a second message.
void BM_EncodeBinaryEvent(benchmark::State& state) {
  const Json args =
      Json::array({Json::binary(Json::binary_t::container_type(1024, 7)), {{"n", 1}}});
  std::vector<sio::EngineMessage> out;
  for (auto _ : state) {
    out.clear();
    sio::encode_event("/", "blob", args, std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeBinaryEvent);

void BM_DecodeBinaryEvent(benchmark::State& state) {
  std::vector<sio::EngineMessage> in;
  sio::encode_event("/", "blob", Json::array({Json::binary(Json::binary_t::container_type(1024, 7))}),
                    std::nullopt, in);
  for (auto _ : state) {
    sio::PacketDecoder decoder(true);
    sio::Packet p;
    decoder.feed_text(in[0].data, p);
    decoder.feed_binary(in[1].data, p);
    bool ok = sio::resolve_packet(p);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DecodeBinaryEvent);

}  // namespace

BENCHMARK_MAIN();
