// Project chat between two GStreamer engines in one process: 64 KiB chat
// packets through the chat peer channel (framing, reassembly and the owner's
// wait for buffer space), beside 64 KiB messages on a raw data channel of
// the same engine in the same run. Packets per second and bytes per second.

#include <benchmark/benchmark.h>

#include "common/chatrtc/chat_peer_channel.h"
#include "core/protocol/chat_channel_wire.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/webrtc_peer_call.h"

namespace {

using namespace hx;
using namespace hx::webrtc;

constexpr std::size_t kPacket = 64 * 1024;
constexpr int kPackets = 256;  // 16 MiB per iteration

struct Engines {
  EventLoop loop;
  std::shared_ptr<PeerConnectionFactory> factory = makeGstPeerConnectionFactory(loop);
};

Engines& engines() {
  static Engines shared;
  return shared;
}

void BM_ChatChannel64KiBPackets(benchmark::State& state) {
  Engines& e = engines();
  const Uuid id = Uuid::random();
  auto device = ChatPeerChannel::make(e.loop, e.factory, id, true, {});
  auto host = ChatPeerChannel::make(e.loop, e.factory, id, false, {});
  const auto relay = [&e](std::shared_ptr<ChatPeerChannel>& to) {
    return
        [&e, &to](const ChatChannelSignal& s) { e.loop.post([&to, s] { to->handleSignal(s); }); };
  };
  device->onSignal = relay(host);
  host->onSignal = relay(device);
  std::size_t received = 0;
  host->onMessage = [&](Bytes m) { received += m.size() == kPacket; };
  device->startOffer();
  if (!test::runUntil(e.loop, [&] { return device->isOpen() && host->isOpen(); })) {
    state.SkipWithError("chat channel did not open");
    return;
  }
  const Bytes packet(kPacket, 0x5a);
  for (auto _ : state) {
    received = 0;
    bool sentAll = false;
    spawn(e.loop, "sender", [&]() -> Task<void> {
      for (int i = 0; i < kPackets; ++i) {
        if (!co_await device->waitForBufferSpace() || !device->send(packet)) co_return;
      }
      sentAll = true;
    });
    if (!test::runUntil(
            e.loop, [&] { return received == kPackets; }, 120) ||
        !sentAll) {
      state.SkipWithError("packets did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.SetBytesProcessed(state.iterations() * kPackets * static_cast<std::int64_t>(kPacket));
  device->close(true, std::nullopt);
  e.loop.runUntilIdle();
}

// One raw call for every run: the engine's test ends are made once.
struct RawCall {
  test::EngineEnd offerer{engines().loop, *engines().factory};
  test::EngineEnd answerer{engines().loop, *engines().factory};
  std::shared_ptr<DataChannel> channel = offerer.pc().createDataChannel("raw", {});
  std::size_t received = 0;
  bool open = false;
  RawCall() {
    test::EngineEnd::call(offerer, answerer);
    open = test::runUntil(engines().loop, [&] {
      return channel->state() == DataChannelState::open && !answerer.openedByPeer.empty();
    });
    if (!open) return;
    answerer.openedByPeer.front()->setCallbacks(
        {.onMessage = [this](ByteView data, bool) { received += data.size() == kPacket; }});
  }
};

// The same bytes as single 64 KiB messages on a plain channel, refilled to
// the same 1 MiB ceiling as soon as the buffered amount drops under it.
void BM_RawDataChannel64KiBMessages(benchmark::State& state) {
  Engines& e = engines();
  static RawCall raw;
  if (!raw.open) {
    state.SkipWithError("data channel did not open");
    return;
  }
  auto& channel = raw.channel;
  auto& received = raw.received;
  const Bytes packet(kPacket, 0x5a);
  for (auto _ : state) {
    received = 0;
    int sent = 0;
    const bool done = test::runUntil(
        e.loop,
        [&] {
          while (sent < kPackets &&
                 channel->bufferedAmount() <= ChatChannelWire::maxBufferedBytes &&
                 channel->send(packet)) {
            ++sent;
          }
          return received == kPackets;
        },
        120);
    if (!done) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.SetBytesProcessed(state.iterations() * kPackets * static_cast<std::int64_t>(kPacket));
}
BENCHMARK(BM_RawDataChannel64KiBMessages)->Unit(benchmark::kMillisecond)->UseRealTime();
// After the raw call: its ends are set up while the engine is fresh.
BENCHMARK(BM_ChatChannel64KiBPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
