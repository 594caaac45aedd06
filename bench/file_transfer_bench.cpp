// File transfer on loopback, in one run: a 1 GiB file between two file
// transfer engines, the same file read by `cat` into /dev/null (the disk's
// part), and the raw rate of one data channel between two engine
// connections carrying messages of a chunk frame's size (the channel's
// part). Goal: at least 40 MB/s, and at least 0.8 of the raw channel rate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "common/files/file_transfer_engine.h"
#include "common/files/install_files.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"

namespace {

using namespace hx;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

struct Fixture {
  test::TempFolder temp;
  fs::path source = temp / "one-gib.bin";

  Fixture() {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(source, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void reportRate(benchmark::State& state, double seconds, std::size_t bytes) {
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / seconds;
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::string command = "cat '" + fixture().source.string() + "' > /dev/null";
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
    reportRate(state, std::chrono::duration<double>(Clock::now() - start).count(), kFileBytes);
  }
}
BENCHMARK(BM_CatToDevNull)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RawChannel(benchmark::State& state) {
  EventLoop loop;
  auto factory = webrtc::makeGstPeerConnectionFactory(loop);
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, {}, true);
  test::EngineEnd sender(loop, *factory, configuration);
  test::EngineEnd receiver(loop, *factory, configuration);
  auto channel = sender.pc().createDataChannel("raw", {});
  std::uint64_t received = 0;
  test::EngineEnd::call(sender, receiver);
  loop.runUntil([&] {
    return !receiver.openedByPeer.empty() && channel->state() == webrtc::DataChannelState::open;
  });
  receiver.openedByPeer.front()->setCallbacks(
      {.onMessage = [&](ByteView data, bool) { received += data.size(); }});

  const Bytes message(FileChannelWire::chunkSize + FileChannelWire::chunkHeaderBytes, 0x5a);
  for (auto _ : state) {
    received = 0;
    std::size_t sent = 0;
    const auto pump = [&] {
      while (sent < kFileBytes &&
             channel->bufferedAmount() <
                 static_cast<std::uint64_t>(FileChannelWire::maxBufferedBytes) &&
             channel->send(message))
        sent += message.size();
    };
    channel->setCallbacks({.onBufferedAmountChange = pump});
    const auto start = Clock::now();
    pump();
    loop.runUntil([&] { return received >= sent && sent >= kFileBytes; }, Seconds(600));
    reportRate(state, std::chrono::duration<double>(Clock::now() - start).count(), received);
    channel->setCallbacks({});
  }
}
BENCHMARK(BM_RawChannel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FileTransfer(benchmark::State& state) {
  EventLoop loop;
  auto factory = webrtc::makeGstPeerConnectionFactory(loop);
  const fs::path inbox = fixture().temp / "inbox";
  const Uuid connection = Uuid::random();
  FileTransferEngine device(loop, factory, connection, true, {},
                            {.stagingRoot = fixture().temp / "device-staging"});
  FileTransferEngine host(loop, factory, connection, false, {},
                          {.stagingRoot = fixture().temp / "host-staging"});
  device.onSignal = [&](const FileTransferSignal& s) {
    loop.post([&host, s] { host.handleSignal(s); });
  };
  host.onSignal = [&](const FileTransferSignal& s) {
    loop.post([&device, s] { device.handleSignal(s); });
  };
  host.onInstallInbound = [&](const Uuid&, const std::vector<fs::path>& staged,
                              const FileTransferPurposeWire&) {
    return installFiles(staged, inbox);
  };
  device.startOffer();
  loop.runUntil([&] { return device.isOpen() && host.isOpen(); });

  for (auto _ : state) {
    bool done = false;
    std::string error;
    std::vector<fs::path> files{fixture().source};
    const auto start = Clock::now();
    spawn(loop, "send", [&]() -> Task<void> {
      try {
        const Uuid id = Uuid::random();
        const FileTransferPurposeWire purpose;
        co_await device.sendFiles(files, id, purpose);
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    loop.runUntil([&] { return done; }, Seconds(600));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!error.empty()) state.SkipWithError(error.c_str());
    reportRate(state, seconds, kFileBytes);
    fs::remove_all(inbox);
  }
}
BENCHMARK(BM_FileTransfer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
