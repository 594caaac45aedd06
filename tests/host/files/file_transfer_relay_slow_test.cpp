// File transfer end to end: the host's file service inside its relay service
// (the chat host faked), the device's client signed in as a paired device,
// the test relay service in Node between them, and two GStreamer engines on
// loopback carrying the files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <random>

#include "common/files/file_transfer_client.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "host/files/file_transfer_host_service.h"
#include "host/relay/desktop_host_service.h"
#include "platform/pasteboard/file_uri_list.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/either_relay.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb_display.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

void writeRandom(const fs::path& path, std::size_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> words((size + 7) / 8);
  for (auto& word : words) word = random();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

Bytes sha256Of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256(bytes);
}

template <class T>
struct Finished {
  bool done = false;
  T value{};
  std::string error;
};

class FileTransferRelayTest : public ::testing::Test {
 protected:
  FileTransferRelayTest() : FileTransferRelayTest(test::RelayKind::node) {}
  explicit FileTransferRelayTest(test::RelayKind kind) : relay(kind) {}

  void SetUp() override {
    // Loopback host candidates are all the engines need (HalvixRelay hands
    // out none unless told).
    if (relay.kind() == test::RelayKind::node) relay.node().control({{"op", "configure"}, {"ice", Json::array()}});
    // The device was paired earlier: the host trusts its key.
    store.save("host-trusted", TrustedKeys{{deviceRecordID(), deviceKey.publicKey()}});
    auto files = std::make_unique<FileTransferHostService>(
        loop, FileTransferHostService::Parts{.factory = factory,
                                             .pasteboard = *hostBoard,
                                             .folders = {temp / "host/data", temp / "host/run",
                                                         temp / "host/Downloads",
                                                         temp / "host/Documents"}});
    service = std::make_unique<DesktopHostService>(
        loop, *Url::parse(relay.origin()), "",
        DesktopHostService::Parts{
            .store = store,
            .environment = {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
                            .random = [] { return 0.5; }},
            .chats = std::make_unique<FakeProjectChatHost>(calls),
            .files = std::move(files),
            .hostName = "Studio"});
    service->start();
    ASSERT_TRUE(loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20)));
    hostRecord = service->transport()->credentials().device;
    device = RelayDevice::make("Phone", deviceKey.publicKey(), hostRecord.id);
    ASSERT_EQ(device.id, deviceRecordID());
    relay.registerClient(device);
    client = std::make_unique<FileTransferClient>(
        loop, FileTransferClient::Parts{
                  .factory = factory,
                  .pasteboard = deviceBoard,
                  .folders = {temp / "device/data", temp / "device/run",
                              temp / "device/Downloads", temp / "device/Documents"},
                  .environment = {.sockets = net::makeWebSocketConnector(loop,
                                                                         relay.socketOptions()),
                                  .random = [] { return 0.5; }}});
  }

  void TearDown() override {
    client.reset();
    if (service) service->stop();
    service.reset();
    loop.runUntilIdle();
  }

  std::string deviceRecordID() {
    return RelayDevice::make("Phone", deviceKey.publicKey(), "host").id;
  }
  // A 64 MiB file from the device lands whole in the host's downloads.
  void sendsALargeFileWhole() {
    const fs::path source = temp / "out/large.bin";
    writeRandom(source, 64u << 20, 7);
    const auto sent = send({source});
    ASSERT_EQ(sent.error, "");
    const fs::path landed = temp / "host/Downloads/Halvix Remoting/large.bin";
    EXPECT_EQ(sent.value, std::vector<std::string>{landed.string()});
    EXPECT_EQ(sha256Of(landed), sha256Of(source));
    // Signalling went over the relay session, never over project chat.
    EXPECT_FALSE(client->usingChatFallback());
    EXPECT_TRUE(files().session(device.id) && files().session(device.id)->isReady());
    // Staged in the private runtime folders only.
    struct stat st {};
    ASSERT_EQ(::stat((temp / "host/run/HalvixFileStaging").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  FileTransferHostService& files() {
    return static_cast<FileTransferHostService&>(service->files());
  }
  RelayCredentials credentials() {
    return {.service = *Url::parse(relay.origin()),
            .device = device,
            .privateKey = deviceKey.rawRepresentation(),
            .hostPublicKey = hostRecord.publicKey};
  }

  // Project chat between the two, both ways, a packet at a time.
  void wireFallback() {
    client->fallbackSendSignal = [this](const std::string& text) {
      loop.post([this, text] { service->files().receiveFallbackSignal(text, device.id); });
      return true;
    };
    service->files().sendFallbackSignal = [this](const std::string&, const std::string& text) {
      ++hostFallbackSignals;
      loop.post([this, text] { client->receiveFallbackSignal(text); });
    };
  }

  Finished<std::vector<std::string>> send(Paths paths, FileTransferPurposeWire purpose = {},
                                          std::optional<RelayCredentials> to = std::nullopt,
                                          double seconds = 120) {
    auto outcome = std::make_shared<Finished<std::vector<std::string>>>();
    auto call = [this, paths, purpose, to = to.value_or(credentials())] {
      return client->send(paths, purpose, to);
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
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(seconds)));
    return *outcome;
  }

  Finished<Paths> pull(std::optional<ChatAttachmentReference> reference = std::nullopt) {
    auto outcome = std::make_shared<Finished<Paths>>();
    auto call = [this, reference] { return client->pull(reference, credentials()); };
    spawn(loop, "pull", [call, outcome]() -> Task<void> {
      try {
        Task<Paths> pulling = call();
        outcome->value = co_await std::move(pulling);
      } catch (const std::exception& e) {
        outcome->error = e.what();
      }
      outcome->done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(120)));
    return *outcome;
  }

  test::EitherRelay relay;
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory = webrtc::makeGstPeerConnectionFactory(loop);
  TempFolder temp;
  KeychainStore keychain{temp / "keys"};
  PairingStore store{temp / "keys", keychain};
  FakePasteboard fakeHostBoard;
  Pasteboard* hostBoard = &fakeHostBoard;
  FakePasteboard deviceBoard;
  crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
  RelayDevice hostRecord;
  RelayDevice device;
  std::vector<std::string> calls;
  std::unique_ptr<DesktopHostService> service;
  std::unique_ptr<FileTransferClient> client;
  int hostFallbackSignals = 0;
};

TEST_F(FileTransferRelayTest, ALargeFileArrivesInDownloadsWhole) { sendsALargeFileWhole(); }

// The same road through HalvixRelay.
class FileTransferHalvixRelayTest : public FileTransferRelayTest {
 protected:
  FileTransferHalvixRelayTest() : FileTransferRelayTest(test::RelayKind::halvix) {}
};

TEST_F(FileTransferHalvixRelayTest, ALargeFileArrivesInDownloadsWhole) { sendsALargeFileWhole(); }

TEST_F(FileTransferRelayTest, SameNamesLandSideBySideAndSendReturnsWhere) {
  writeRandom(temp / "x/a.txt", 100, 1);
  writeRandom(temp / "y/a.txt", 200, 2);
  const auto sent = send({temp / "x/a.txt", temp / "y/a.txt"});
  ASSERT_EQ(sent.error, "");
  const fs::path folder = temp / "host/Downloads/Halvix Remoting";
  EXPECT_EQ(sent.value,
            (std::vector<std::string>{(folder / "a.txt").string(), (folder / "a (2).txt").string()}));
  EXPECT_EQ(sha256Of(folder / "a (2).txt"), sha256Of(temp / "y/a.txt"));
}

TEST_F(FileTransferRelayTest, PullsAreAnsweredUnderTheirOwnIds) {
  // Nothing copied on the host.
  const auto nothing = pull();
  EXPECT_EQ(nothing.error, "Select a file in Finder first.");
  ASSERT_EQ(client->transfers().size(), 1u);
  EXPECT_EQ(client->transfers()[0].phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Select a file in Finder first."}));

  // No chat host has bound itself to the file service.
  const auto attachments = pull(ChatAttachmentReference{Uuid::random(), Uuid::random()});
  EXPECT_EQ(attachments.error, "Couldn't fetch attachments.");

  writeRandom(temp / "host-files/one.bin", 300000, 3);
  writeRandom(temp / "host-files/two.bin", 5, 4);
  fakeHostBoard.copyFiles({temp / "host-files/one.bin", temp / "host-files/two.bin"});
  const auto pulled = pull();
  ASSERT_EQ(pulled.error, "");
  const fs::path root = temp / "device/Documents/HalvixFiles";
  EXPECT_EQ(pulled.value, (Paths{root / "one.bin", root / "two.bin"}));
  EXPECT_EQ(sha256Of(root / "one.bin"), sha256Of(temp / "host-files/one.bin"));
  EXPECT_EQ(client->receivedFiles().size(), 2u);
  EXPECT_EQ(client->transfers().size(), 3u);
}

TEST_F(FileTransferRelayTest, TheFallbackCarriesSignallingBothWays) {
  // A first transfer over the relay leaves the host with a ready session.
  writeRandom(temp / "out/first.txt", 10, 5);
  ASSERT_EQ(send({temp / "out/first.txt"}).error, "");
  // Another connection of the device's "files" endpoint keeps the relay from
  // telling the host that the device went away.
  RelayTransport sibling(loop, credentials(), "files",
                         {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
                          .random = [] { return 0.5; }});
  sibling.start();
  ASSERT_TRUE(loop.runUntil([&] { return sibling.ready(); }, Seconds(20)));
  client->disconnect();
  const auto hostSession = files().session(device.id);
  ASSERT_TRUE(hostSession && hostSession->isReady());

  // Now the relay never answers the client's sign-in.
  relay.node().control({{"op", "configure"}, {"answerAuthenticate", false}});
  wireFallback();
  const std::int64_t mark = relay.node().lastSeq();
  writeRandom(temp / "out/second.txt", 20, 6);
  const auto sent = send({temp / "out/second.txt"});
  ASSERT_EQ(sent.error, "");
  EXPECT_TRUE(fs::exists(temp / "host/Downloads/Halvix Remoting/second.txt"));
  EXPECT_TRUE(client->usingChatFallback());
  // The host answered over project chat although its relay session is ready.
  EXPECT_GT(hostFallbackSignals, 0);
  EXPECT_EQ(files().session(device.id), hostSession);
  EXPECT_TRUE(hostSession->isReady());
  const Json events = relay.node().control({{"op", "events"}, {"since", mark}}).at("events");
  for (const Json& event : events) {
    EXPECT_FALSE(event.value("kind", "") == "sent" && event.value("type", "") == "route" &&
                 event.value("device", Json()) == Json(device.id))
        << dumpJson(event);
  }
  sibling.stop();
}

TEST_F(FileTransferRelayTest, WithoutAFallbackOrAHostKeyTheSendFails) {
  relay.node().control({{"op", "configure"}, {"answerAuthenticate", false}});
  writeRandom(temp / "out/a.txt", 10, 8);
  EXPECT_EQ(send({temp / "out/a.txt"}).error, "Couldn't connect. Check your Mac.");

  RelayCredentials unkeyed = credentials();
  unkeyed.hostPublicKey.reset();
  client->disconnect();
  EXPECT_EQ(send({temp / "out/a.txt"}, {}, unkeyed).error, "Device not authorized.");
}

// The host's clipboard is the desktop's own: another application pastes what
// arrived.
class FileTransferRelayClipboardTest : public FileTransferRelayTest {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available() || !xclipAvailable()) GTEST_SKIP() << "needs Xvfb and xclip";
    display.emplace();
    x11.emplace(display->name());
    hostBoard = &*x11;
    FileTransferRelayTest::SetUp();
  }
  void TearDown() override {
    FileTransferRelayTest::TearDown();
    x11.reset();
  }

  std::optional<XvfbDisplay> display;
  std::optional<X11Pasteboard> x11;
};

TEST_F(FileTransferRelayClipboardTest, AClipboardSendLandsInTheFolderAndOnTheClipboard) {
  std::vector<Paths> noted;
  files().onClipboardFilesInstalled = [&](const Paths& installed) { noted.push_back(installed); };
  writeRandom(temp / "out/photo.jpg", 4096, 9);
  const auto sent = send({temp / "out/photo.jpg"}, FileTransferPurposeWire::Clipboard{});
  ASSERT_EQ(sent.error, "");
  const fs::path landed = temp / "host/Downloads/Halvix Remoting/photo.jpg";
  EXPECT_EQ(sha256Of(landed), sha256Of(temp / "out/photo.jpg"));
  EXPECT_EQ(noted, std::vector<Paths>{{landed}});
  EXPECT_EQ(FileUriList::fromUriList(xclipPaste(display->name(), "text/uri-list")), Paths{landed});
}

}  // namespace
}  // namespace hx::test
