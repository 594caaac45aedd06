// The host's file service and the device's client together, in virtual time
// on the in-memory WebRTC engine: the client's relay never answers, so after
// its 6 s wait both ends signal over a stand-in for project chat.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/files/file_transfer_client.h"
#include "common/files/loop_handoff.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "host/files/file_transfer_host_service.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

// How one send() or pull() ended.
template <class T>
struct CallOutcome {
  bool done = false;
  T value{};
  std::string error;
};

void writeSized(const fs::path& path, std::size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned modeBits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Folders foldersUnder(const fs::path& root) {
  return {root / "data", root / "run", root / "Downloads", root / "Documents"};
}

class FileTransferLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<FileTransferHostService>(
        loop, FileTransferHostService::Parts{.factory = factory,
                                             .pasteboard = hostBoard,
                                             .folders = foldersUnder(temp / "host")});
    client = std::make_unique<FileTransferClient>(
        loop, FileTransferClient::Parts{
                  .factory = factory,
                  .pasteboard = deviceBoard,
                  .folders = foldersUnder(temp / "device"),
                  .environment = {.sockets = sockets, .random = [] { return 0.5; }}});
    // Project chat, as the chat hosts would carry it: a packet arrives a
    // moment after it was sent.
    client->fallbackSendSignal = [this](const std::string& text) {
      loop.post([this, text] {
        host->receiveFallbackSignal(text, deviceID);
        linkNewConnections();
      });
      return true;
    };
    host->sendFallbackSignal = [this](const std::string& peer, const std::string& text) {
      EXPECT_EQ(peer, deviceID);
      ++hostFallbackSignals;
      loop.post([this, text] { client->receiveFallbackSignal(text); });
    };
  }

  void TearDown() override {
    client.reset();
    host.reset();
    loop.runUntilIdle();
  }

  // The host's engine answers the client's newest one.
  void linkNewConnections() {
    const auto& made = factory->connections;
    if (made.size() >= 2 && made.size() > linkedUpTo) {
      FakePeerConnection::link(made[made.size() - 2], made.back());
      linkedUpTo = made.size();
    }
  }

  RelayCredentials credentials(const std::string& hostID = "") {
    return {.service = *Url::parse("https://relay.example"),
            .device = RelayDevice::make("Phone", deviceKey.publicKey(),
                                        hostID.empty() ? hostRecord.id : hostID),
            .privateKey = deviceKey.rawRepresentation(),
            .hostPublicKey = hostKey.publicKey()};
  }

  std::shared_ptr<CallOutcome<std::vector<std::string>>> startSend(
      std::vector<fs::path> files, FileTransferPurposeWire purpose = {},
      std::optional<RelayCredentials> to = std::nullopt) {
    auto outcome = std::make_shared<CallOutcome<std::vector<std::string>>>();
    auto call = [this, files, purpose, to = to.value_or(credentials())] {
      return client->send(files, purpose, to);
    };
    spawn(loop, "send", [call, outcome]() -> Task<void> {
      try {
        Task<std::vector<std::string>> sending = call();
        outcome->value = co_await std::move(sending);
      } catch (const std::exception& e) {
        outcome->error = e.what();
      }
      outcome->done = true;
    });
    return outcome;
  }

  std::shared_ptr<CallOutcome<std::vector<fs::path>>> startPull(
      std::optional<ChatAttachmentReference> reference = std::nullopt) {
    auto outcome = std::make_shared<CallOutcome<std::vector<fs::path>>>();
    auto call = [this, reference] { return client->pull(reference, credentials()); };
    spawn(loop, "pull", [call, outcome]() -> Task<void> {
      try {
        Task<std::vector<fs::path>> pulling = call();
        outcome->value = co_await std::move(pulling);
      } catch (const std::exception& e) {
        outcome->error = e.what();
      }
      outcome->done = true;
    });
    return outcome;
  }

  template <class T>
  void finish(const std::shared_ptr<CallOutcome<T>>& outcome) {
    ASSERT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(20)));
  }

  // A first, small send: the client waits out its relay, then connects over
  // the fallback.
  void connectOverFallback() {
    writeSized(temp / "out/hello.txt", 5);
    auto outcome = startSend({temp / "out/hello.txt"});
    loop.runUntilIdle();
    loop.advance(Seconds(6));
    finish(outcome);
    ASSERT_EQ(outcome->error, "");
    ASSERT_TRUE(client->usingChatFallback());
  }

  FakePeerConnection& clientConnection() { return *factory->connections.at(0); }
  FakePeerConnection& hostConnection() { return *factory->connections.at(1); }
  FakeDataChannel& clientChannel() { return *clientConnection().channels.at(0); }
  FakeDataChannel& hostChannel() { return *hostConnection().channels.at(0); }

  // Starts a send of `size` bytes that stops once the client's channel holds
  // more than it lets the sender queue: both ends then have it running.
  std::shared_ptr<CallOutcome<std::vector<std::string>>> startHeldSend(std::size_t size) {
    clientChannel().holdSentBytes = true;
    writeSized(temp / "out/big.bin", size);
    auto outcome = startSend({temp / "out/big.bin"});
    EXPECT_TRUE(loop.runUntil(
        [&] {
          return clientChannel().bufferedAmount() >
                     static_cast<std::uint64_t>(FileChannelWire::maxBufferedBytes) &&
                 host->engine(deviceID) && host->engine(deviceID)->hasActiveTransfers();
        },
        Seconds(20)));
    return outcome;
  }
  void releaseClientChannel() {
    clientChannel().holdSentBytes = false;
    clientChannel().setBufferedAmount(0);
  }

  ManualEventLoop loop;
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  std::shared_ptr<FakeWebSocketConnector> sockets = std::make_shared<FakeWebSocketConnector>(loop);
  TempFolder temp;
  FakePasteboard hostBoard;
  FakePasteboard deviceBoard;
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
  RelayDevice hostRecord = RelayDevice::make("Studio", hostKey.publicKey());
  std::string deviceID = RelayDevice::make("Phone", deviceKey.publicKey(), hostRecord.id).id;
  std::unique_ptr<FileTransferHostService> host;
  std::unique_ptr<FileTransferClient> client;
  std::size_t linkedUpTo = 0;
  int hostFallbackSignals = 0;
};

TEST_F(FileTransferLifecycleTest, ConcurrentSendsShareOneChannelOverTheFallback) {
  writeSized(temp / "out/a.txt", 10, 'a');
  writeSized(temp / "out/b.txt", 20, 'b');
  auto first = startSend({temp / "out/a.txt"});
  auto second = startSend({temp / "out/b.txt"});
  loop.runUntilIdle();
  ASSERT_EQ(sockets->connections().size(), 1u);  // one relay connection for both

  loop.advance(Seconds(5.9));
  EXPECT_TRUE(factory->connections.empty());
  loop.advance(Seconds(0.1));
  finish(first);
  finish(second);

  EXPECT_EQ(first->error, "");
  EXPECT_EQ(second->error, "");
  ASSERT_EQ(factory->connections.size(), 2u);  // one engine at each end
  const fs::path destination = host->destination();
  EXPECT_EQ(destination, temp / "host/Downloads/Halvix Remote");
  EXPECT_EQ(first->value, std::vector<std::string>{(destination / "a.txt").string()});
  EXPECT_EQ(second->value, std::vector<std::string>{(destination / "b.txt").string()});
  EXPECT_EQ(contentsOf(destination / "b.txt"), std::string(20, 'b'));
  EXPECT_GT(hostFallbackSignals, 0);  // the answer went back the offer's way
  EXPECT_TRUE(sockets->last().ended);  // the relay attempt was given up
  EXPECT_EQ(client->activeTransferCount(), 0);
}

TEST_F(FileTransferLifecycleTest, AnotherHostDisconnectsTheFirstAndItsCallersLearnIt) {
  writeSized(temp / "out/a.txt", 10);
  auto first = startSend({temp / "out/a.txt"});
  loop.runUntilIdle();
  ASSERT_EQ(sockets->connections().size(), 1u);

  const RelayCredentials other = credentials(std::string(64, 'b'));
  auto second = startSend({temp / "out/a.txt"}, {}, other);
  loop.runUntilIdle();
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->error, "Disconnected");
  EXPECT_TRUE(sockets->connections().front()->ended);
  ASSERT_EQ(sockets->connections().size(), 2u);
  EXPECT_EQ(client->activeHostID(), other.device.hostID);
  EXPECT_FALSE(second->done);
}

TEST_F(FileTransferLifecycleTest, WithoutAFallbackTheRelayDecides) {
  client->fallbackSendSignal = nullptr;
  struct Case {
    const char* name;
    // What the relay does once the client signed in; nothing when null.
    const char* relaySays;
    std::string expected;
  };
  const Case cases[] = {
      {"the host is offline", R"({"type":"offline"})", "Computer offline."},
      {"the host's file endpoint is offline", R"({"type":"filePeerOffline"})", "Computer offline."},
      {"nothing within 6 s", nullptr, "Couldn't connect. Check the computer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSized(temp / "out/a.txt", 10);
    auto outcome = startSend({temp / "out/a.txt"});
    loop.runUntilIdle();
    FakeConnection& relay = sockets->last();
    relay.deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    loop.runUntilIdle();
    ASSERT_EQ(relay.sentOfType("authenticate").size(), 1u);
    EXPECT_EQ(relay.sentOfType("authenticate")[0].at("endpoint"), "files");
    RelayMessage ready("ready");
    ready.device = credentials().device;
    relay.deliver(ready.toJson());
    loop.runUntilIdle();
    // The client greets the host's "desktop" endpoint.
    ASSERT_EQ(relay.sentOfType("route").size(), 1u);
    EXPECT_EQ(relay.sentOfType("route")[0].at("toEndpoint"), "desktop");
    if (c.relaySays) {
      relay.deliver(std::string(c.relaySays));
    } else {
      loop.advance(Seconds(6));
    }
    finish(outcome);
    EXPECT_EQ(outcome->error, c.expected);
    EXPECT_TRUE(factory->connections.empty());
    client->disconnect();
  }

  RelayCredentials withoutKey = credentials();
  withoutKey.hostPublicKey.reset();
  auto unkeyed = startSend({temp / "out/a.txt"}, {}, withoutKey);
  finish(unkeyed);
  EXPECT_EQ(unkeyed->error, "Device not authorized.");
}

TEST_F(FileTransferLifecycleTest, OfflineDuringATransferLetsItFinishThenIdleCloses) {
  connectOverFallback();
  auto outcome = startHeldSend(2u << 20);
  // Staged privately in the runtime folder, at both ends.
  EXPECT_EQ(host->stagingRoot(), temp / "host/run/HalvixFileStaging");
  EXPECT_EQ(modeBits(host->stagingRoot()), 0700u);
  EXPECT_FALSE(fs::is_empty(host->stagingRoot()));
  EXPECT_EQ(modeBits(temp / "device/run/HalvixFileStaging"), 0700u);

  host->peerOffline(deviceID);
  loop.advance(Seconds(100));
  ASSERT_TRUE(host->engine(deviceID));
  EXPECT_FALSE(hostConnection().closed);

  releaseClientChannel();
  finish(outcome);
  ASSERT_EQ(outcome->error, "");
  EXPECT_EQ(fs::file_size(host->destination() / "big.bin"), 2u << 20);
  // 65 s after the last message, not before.
  loop.advance(Seconds(64.9));
  EXPECT_TRUE(host->engine(deviceID));
  loop.advance(Seconds(0.1));
  EXPECT_FALSE(host->engine(deviceID));
  EXPECT_TRUE(hostConnection().closed);
}

TEST_F(FileTransferLifecycleTest, OfflineWhileIdleClosesAtOnceAndRevocationEvenMidTransfer) {
  connectOverFallback();
  host->peerOffline(deviceID);
  EXPECT_FALSE(host->engine(deviceID));
  EXPECT_TRUE(hostConnection().closed);

  // The device offers again; a revocation ends even a running transfer.
  client->disconnect();
  connectOverFallback();
  ASSERT_EQ(factory->connections.size(), 4u);
  FakePeerConnection& newer = *factory->connections.back();
  FakeDataChannel& deviceChannel = *factory->connections.at(2)->channels.at(0);
  deviceChannel.holdSentBytes = true;
  writeSized(temp / "out/big.bin", 2u << 20);
  auto outcome = startSend({temp / "out/big.bin"});
  ASSERT_TRUE(loop.runUntil(
      [&] { return host->engine(deviceID) && host->engine(deviceID)->hasActiveTransfers(); },
      Seconds(20)));
  host->removePeer(deviceID);
  EXPECT_FALSE(host->engine(deviceID));
  EXPECT_TRUE(newer.closed);
  EXPECT_FALSE(outcome->done);

  // The person gives up on it.
  const Uuid running = client->transfers().front().id;
  EXPECT_EQ(client->activeTransferCount(), 1);
  client->cancel(running);
  finish(outcome);
  EXPECT_NE(outcome->error, "");
  EXPECT_EQ(client->transfers().front().id, running);
  EXPECT_EQ(client->transfers().front().phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Canceled"}));
  EXPECT_EQ(client->activeTransferCount(), 0);
}

TEST_F(FileTransferLifecycleTest, SignalsWithoutAnOfferAreDropped) {
  FileTransferSignal candidate{.connectionID = Uuid::random(),
                               .kind = "candidate",
                               .candidateSDP = "candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host",
                               .candidateMid = "0",
                               .candidateIndex = 0};
  for (const std::string& text : {candidate.text(), std::string("{not json"), std::string()}) {
    host->receiveFallbackSignal(text, deviceID);
  }
  loop.runUntilIdle();
  EXPECT_FALSE(host->engine(deviceID));
  EXPECT_TRUE(factory->connections.empty());
  EXPECT_EQ(hostFallbackSignals, 0);
}

TEST_F(FileTransferLifecycleTest, APullThatKeepsGrowingOutlivesTheSilenceLimit) {
  connectOverFallback();
  writeSized(temp / "host-files/shot.png", 3u << 20, 'p');
  hostBoard.copyFiles({temp / "host-files/shot.png"});
  hostChannel().holdSentBytes = true;
  auto outcome = startPull();

  std::int64_t seen = 0;
  int rounds = 0;
  const auto record = [&]() -> const FileTransferRecord* {
    for (const auto& r : client->transfers()) {
      if (r.direction == FileTransferRecord::Direction::download) return &r;
    }
    return nullptr;
  };
  const auto completed = [&] {
    return record() && std::holds_alternative<FileTransferRecord::Completed>(record()->phase);
  };
  const auto hostParked = [&] {
    return hostChannel().bufferedAmount() >
           static_cast<std::uint64_t>(FileChannelWire::maxBufferedBytes);
  };
  // Each round the host sends what its channel lets it, the device sees it
  // arrive, and then 40 s pass in silence.
  for (;;) {
    ASSERT_TRUE(loop.runUntil(
        [&] { return completed() || (hostParked() && record() && record()->bytes > seen); },
        Seconds(20)));
    if (completed()) break;
    seen = record()->bytes;
    loop.advance(Seconds(40));
    hostChannel().setBufferedAmount(0);
    ++rounds;
  }
  loop.advance(Seconds(0.1));
  finish(outcome);
  EXPECT_EQ(outcome->error, "");
  EXPECT_GE(rounds, 3);  // more than 45 s in all
  const fs::path received = temp / "device/Documents/HalvixFiles/shot.png";
  EXPECT_EQ(outcome->value, std::vector<fs::path>{received});
  EXPECT_EQ(fs::file_size(received), 3u << 20);
  EXPECT_EQ(client->receivedFiles(), std::vector<fs::path>{received});
}

TEST_F(FileTransferLifecycleTest, APullWithoutProgressTimesOut) {
  connectOverFallback();
  Completion<std::vector<fs::path>> never;
  host->resolveRemoteSelection = [never]() -> Task<std::vector<fs::path>> {
    co_return co_await never;
  };
  auto outcome = startPull();
  loop.runUntilIdle();
  ASSERT_EQ(client->transfers().front().names, std::vector<std::string>{"Reading selected file…"});
  EXPECT_TRUE(std::holds_alternative<FileTransferRecord::Connecting>(client->transfers().front().phase));
  loop.advance(Seconds(44.9));
  EXPECT_FALSE(outcome->done);
  loop.advance(Seconds(0.2));
  finish(outcome);
  EXPECT_EQ(outcome->error, "Fetch timed out.");
}

TEST_F(FileTransferLifecycleTest, KeepsTheNewestFiftyRecords) {
  connectOverFallback();
  for (int i = 1; i <= 51; ++i) {
    const fs::path file = temp / "out" / ("f" + std::to_string(i));
    writeSized(file, 3);
    auto outcome = startSend({file});
    finish(outcome);
    ASSERT_EQ(outcome->error, "");
  }
  ASSERT_EQ(client->transfers().size(), 50u);
  EXPECT_EQ(client->transfers().front().names, std::vector<std::string>{"f51"});
  EXPECT_EQ(client->transfers().back().names, std::vector<std::string>{"f2"});
}

TEST_F(FileTransferLifecycleTest, IdleDisconnectsAfterAMinuteAndTheNextSendConnectsAgain) {
  connectOverFallback();
  const auto engine = client->engine();
  loop.advance(Seconds(59.9));
  EXPECT_EQ(client->engine(), engine);
  loop.advance(Seconds(0.1));
  EXPECT_FALSE(client->engine());
  EXPECT_FALSE(client->activeHostID());
  EXPECT_FALSE(client->usingChatFallback());

  writeSized(temp / "out/again.txt", 4);
  auto outcome = startSend({temp / "out/again.txt"});
  loop.runUntilIdle();
  EXPECT_EQ(sockets->connections().size(), 2u);  // the relay is tried first again
  loop.advance(Seconds(6));
  finish(outcome);
  EXPECT_EQ(outcome->error, "");
}

TEST_F(FileTransferLifecycleTest, WhatThePurposeDoesAfterInstalling) {
  connectOverFallback();
  std::vector<std::vector<fs::path>> clipboardNotes;
  host->onClipboardFilesInstalled = [&](const std::vector<fs::path>& files) {
    clipboardNotes.push_back(files);
  };
  std::vector<FileTransferHost::ChatAttachment> attachments;
  bool chatRefuses = false;
  host->onChatAttachment = [&](const FileTransferHost::ChatAttachment& a) {
    attachments.push_back(a);
    if (chatRefuses) throw ConnectionFault::unavailable("Room is gone.");
  };
  const Uuid room = Uuid::random();
  const Uuid request = Uuid::random();
  const FileTransferPurposeWire chat =
      FileTransferPurposeWire::Chat{.requestID = request, .roomID = room, .caption = "look"};
  const fs::path destination = host->destination();

  struct Case {
    const char* name;
    FileTransferPurposeWire purpose;
    bool boardRefuses;
    bool chatRefuses;
    std::string error;
    std::size_t clipboardNotes;
    std::size_t attachments;
  };
  const Case cases[] = {
      {"clipboard", FileTransferPurposeWire::Clipboard{}, false, false, "", 1, 0},
      {"clipboard refused", FileTransferPurposeWire::Clipboard{}, true, false, "", 1, 0},
      {"chat", chat, false, false, "", 1, 1},
      {"chat refused", chat, false, true, "Room is gone.", 1, 2},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    hostBoard.refuseWrites = c.boardRefuses;
    chatRefuses = c.chatRefuses;
    const fs::path file = temp / ("round" + std::to_string(round)) / "a.txt";
    writeSized(file, 7);
    auto outcome = startSend({file}, c.purpose);
    finish(outcome);
    EXPECT_EQ(outcome->error, c.error);
    EXPECT_EQ(clipboardNotes.size(), c.clipboardNotes);
    EXPECT_EQ(attachments.size(), c.attachments);
    // Every purpose installs first, and a refusal leaves the files there.
    const fs::path landed =
        destination / (round == 1 ? std::string("a.txt") : "a (" + std::to_string(round) + ").txt");
    EXPECT_TRUE(fs::exists(landed)) << landed;
  }
  EXPECT_EQ(hostBoard.files(), std::vector<fs::path>{destination / "a.txt"});
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].peerID, deviceID);
  EXPECT_EQ(attachments[0].requestID, request);
  EXPECT_EQ(attachments[0].roomID, room);
  EXPECT_EQ(attachments[0].caption, "look");
  EXPECT_EQ(attachments[0].names, std::vector<std::string>{"a (3).txt"});
  EXPECT_EQ(attachments[0].files, std::vector<fs::path>{destination / "a (3).txt"});

  // The host's own sends: a clipboard batch also goes onto the device's
  // clipboard, and the received list shows the newest first.
  std::vector<fs::path> told;
  client->onReceivedFiles = [&](const std::vector<fs::path>& files) { told = files; };
  const fs::path mine = temp / "host-files/note.txt";
  writeSized(mine, 9);
  auto fromHost = std::make_shared<CallOutcome<std::vector<std::string>>>();
  const auto engine = host->engine(deviceID);
  spawn(loop, "host sends", [engine, mine, fromHost]() -> Task<void> {
    std::vector<fs::path> files{mine};
    FileTransferPurposeWire purpose = FileTransferPurposeWire::Clipboard{};
    Task<std::vector<std::string>> sending =
        engine->sendFiles(std::move(files), Uuid::random(), std::move(purpose));
    fromHost->value = co_await std::move(sending);
    fromHost->done = true;
  });
  finish(fromHost);
  const fs::path received = client->receivedRoot() / "note.txt";
  EXPECT_EQ(fromHost->value, std::vector<std::string>{received.string()});
  EXPECT_EQ(deviceBoard.files(), std::vector<fs::path>{received});
  EXPECT_EQ(told, std::vector<fs::path>{received});

  // The same name again, for the downloads: a name of its own, the newest
  // first in the list, and the clipboard left alone.
  auto again = std::make_shared<CallOutcome<std::vector<std::string>>>();
  spawn(loop, "host sends again", [engine, mine, again]() -> Task<void> {
    std::vector<fs::path> files{mine};
    Task<std::vector<std::string>> sending =
        engine->sendFiles(std::move(files), Uuid::random(), FileTransferPurposeWire{});
    again->value = co_await std::move(sending);
    again->done = true;
  });
  finish(again);
  const fs::path second = client->receivedRoot() / "note (2).txt";
  EXPECT_EQ(again->value, std::vector<std::string>{second.string()});
  EXPECT_EQ(client->receivedFiles(), (std::vector<fs::path>{second, received}));
  EXPECT_EQ(deviceBoard.files(), std::vector<fs::path>{received});
  client->deleteReceivedFile(received);
  EXPECT_EQ(client->receivedFiles(), std::vector<fs::path>{second});
}

TEST(LoopHandoff, RunsOnTheLoopAndLetsGoWhenAbandoned) {
  ManualEventLoop loop;
  LoopHandoff handoff(loop);
  const auto gone = std::make_exception_ptr(ConnectionFault::unavailable("gone"));
  std::string result;
  std::thread worker([&] {
    result = handoff.run(std::function<std::string()>([&] {
                           EXPECT_TRUE(loop.isCurrent());
                           return std::string("on the loop");
                         }),
                         gone);
  });
  ASSERT_TRUE(loop.runUntil([&] { return !result.empty(); }, Seconds(10)));
  worker.join();
  EXPECT_EQ(result, "on the loop");

  // A loop that never gets to the work: abandoning frees the waiting thread,
  // and the work never runs.
  bool ran = false;
  std::string error;
  std::thread waiting([&] {
    try {
      handoff.run(std::function<int()>([&] {
                    ran = true;
                    return 1;
                  }),
                  gone);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // Whether the call has begun waiting or not, the outcome is the same.
  handoff.abandon();
  waiting.join();
  loop.runUntilIdle();
  EXPECT_EQ(error, "gone");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace hx::test
