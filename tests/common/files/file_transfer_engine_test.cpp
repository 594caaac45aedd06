// Two file transfer engines in one process, over the GStreamer engine on
// loopback: the device end makes the channel and the offer, the host answers.

#include "common/files/file_transfer_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/files/install_files.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

void writePatterned(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> words((size + 7) / 8);
  for (auto& word : words) word = random();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

Bytes digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256(bytes);
}

bool emptyOrMissing(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

// How one sendFiles() run ended.
struct SendOutcome {
  bool done = false;
  std::vector<std::string> saved;
  std::string error;
};

class FileTransferEngineTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory =
      webrtc::makeGstPeerConnectionFactory(loop);
  TempFolder temp;
  fs::path inbox = temp / "inbox";
  fs::path hostStaging = temp / "host-staging";
  std::unique_ptr<FileTransferEngine> device;
  std::unique_ptr<FileTransferEngine> host;
  std::vector<FileTransferRecord> deviceRecords;
  std::vector<FileTransferRecord> hostRecords;

  // Both ends made, signalling handed over through the loop as a relay
  // would, and the channel open on both.
  void connect(std::uint64_t hostBudget = std::uint64_t{1} << 40) {
    const Uuid connection = Uuid::random();
    device = std::make_unique<FileTransferEngine>(
        loop, factory, connection, true, std::span<const RelayICE>{},
        FileTransferEngine::Options{.stagingRoot = temp / "device-staging"});
    host = std::make_unique<FileTransferEngine>(
        loop, factory, connection, false, std::span<const RelayICE>{},
        FileTransferEngine::Options{.stagingRoot = hostStaging, .byteBudget = hostBudget});
    device->onSignal = [this](const FileTransferSignal& s) {
      loop.post([this, s] { host->handleSignal(s); });
    };
    host->onSignal = [this](const FileTransferSignal& s) {
      loop.post([this, s] { device->handleSignal(s); });
    };
    device->onRecord = [this](const FileTransferRecord& r) { deviceRecords.push_back(r); };
    host->onRecord = [this](const FileTransferRecord& r) { hostRecords.push_back(r); };
    host->onInstallInbound = [folder = inbox](const Uuid&, const Paths& staged,
                                              const FileTransferPurposeWire&) {
      return installFiles(staged, folder);
    };
    device->startOffer();
    ASSERT_TRUE(runUntil(
        loop, [&] { return device->isOpen() && host->isOpen(); }, 30));
  }

  std::shared_ptr<SendOutcome> startSending(FileTransferEngine& from, Paths files,
                                            Uuid id = Uuid::random()) {
    auto outcome = std::make_shared<SendOutcome>();
    spawn(loop, "send", [&from, files, id, outcome]() -> Task<void> {
      try {
        outcome->saved = co_await from.sendFiles(files, id, FileTransferPurposeWire{});
      } catch (const std::exception& e) {
        outcome->error = e.what();
      }
      outcome->done = true;
    });
    return outcome;
  }

  SendOutcome sendAll(FileTransferEngine& from, Paths files, double seconds = 120) {
    auto outcome = startSending(from, std::move(files));
    EXPECT_TRUE(runUntil(
        loop, [&] { return outcome->done; }, seconds));
    return *outcome;
  }

  // What the host does with a pull it cannot serve: the send fails before
  // it starts, and the host declines with a reason of its own.
  Task<void> serve(Uuid id, fs::path file, std::string& error) {
    Paths files;
    files.push_back(std::move(file));
    try {
      co_await host->sendFiles(std::move(files), id, FileTransferPurposeWire{});
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) host->sendCancel(id, std::string("Couldn't fetch attachments."));
  }

  // The host's staging folders are all gone (their removal runs on the
  // engine's file thread, after the loop has moved on).
  bool hostStagingCleared() {
    return runUntil(
        loop, [&] { return emptyOrMissing(hostStaging); }, 10);
  }
};

TEST_F(FileTransferEngineTest, LargeFileArrivesWholeWithProgressAndTheSavedPath) {
  connect();
  const fs::path source = temp / "large.bin";
  writePatterned(source, 64u << 20, 1);

  const SendOutcome outcome = sendAll(*device, {source});

  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.saved, std::vector<std::string>{(inbox / "large.bin").string()});
  EXPECT_EQ(digest(inbox / "large.bin"), digest(source));
  ASSERT_FALSE(deviceRecords.empty());
  EXPECT_EQ(deviceRecords.back().phase,
            FileTransferRecord::Phase(FileTransferRecord::Completed{{source}}));
  EXPECT_EQ(deviceRecords.back().remoteSavedPaths, outcome.saved);
  ASSERT_FALSE(hostRecords.empty());
  EXPECT_EQ(hostRecords.back().direction, FileTransferRecord::Direction::download);
  EXPECT_EQ(hostRecords.back().bytes, 64 << 20);
  EXPECT_TRUE(hostStagingCleared());
  EXPECT_FALSE(device->hasActiveTransfers());
  EXPECT_FALSE(host->hasActiveTransfers());
}

TEST_F(FileTransferEngineTest, FolderOfAThousandSmallFilesArrivesInOverlappingBatches) {
  connect();
  const fs::path folder = temp / "many";
  fs::create_directories(folder);
  Paths files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back(folder / ("f" + std::to_string(i) + ".txt"));
    writePatterned(files.back(), static_cast<std::size_t>(i * 37 % 5000),
                   static_cast<std::uint64_t>(i));
  }

  std::vector<std::shared_ptr<SendOutcome>> runs;
  for (std::size_t at = 0; at < files.size(); at += 64) {
    runs.push_back(startSending(*device, Paths(files.begin() + static_cast<std::ptrdiff_t>(at),
                                               files.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   at + 64, files.size())))));
  }
  ASSERT_TRUE(runUntil(
      loop,
      [&] {
        return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->done; });
      },
      120));

  for (const auto& run : runs) EXPECT_EQ(run->error, "");
  for (const auto& file : files) {
    ASSERT_TRUE(fs::exists(inbox / file.filename())) << file;
    EXPECT_EQ(digest(inbox / file.filename()), digest(file)) << file;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1000);
  EXPECT_TRUE(hostStagingCleared());
}

TEST_F(FileTransferEngineTest, CancelFromEitherEndLeavesNoPartialFile) {
  for (const bool fromHost : {false, true}) {
    SCOPED_TRACE(fromHost ? "host cancels" : "device cancels");
    connect();
    hostRecords.clear();
    const fs::path source = temp / "cancelled.bin";
    writePatterned(source, 64u << 20, 2);
    const Uuid id = Uuid::random();

    auto outcome = startSending(*device, {source}, id);
    ASSERT_TRUE(runUntil(
        loop, [&] { return !hostRecords.empty() && hostRecords.back().bytes > (1 << 20); }));
    (fromHost ? host : device)->cancelTransfer(id);
    ASSERT_TRUE(runUntil(loop, [&] { return outcome->done; }));

    // The run ends with the cancellation (this end) or the receiver's refusal
    // (the far end); either way the record reads "Canceled".
    EXPECT_EQ(outcome->error, fromHost ? "Canceled" : Cancelled().what());
    EXPECT_EQ(deviceRecords.back().phase,
              FileTransferRecord::Phase(FileTransferRecord::Failed{"Canceled"}));
    EXPECT_TRUE(hostStagingCleared());
    EXPECT_TRUE(emptyOrMissing(inbox));
    EXPECT_FALSE(host->hasActiveTransfers());
    EXPECT_EQ(device->activeOutboundCount(), 0);
  }
}

TEST_F(FileTransferEngineTest, PullOfAVanishedFileEndsWithTheServersReason) {
  connect();
  const fs::path vanished = temp / "gone.txt";
  writePatterned(vanished, 10, 3);
  fs::remove(vanished);
  std::string serveError;
  host->onPullSelection = [&](const Uuid& id) {
    spawn(loop, serve(id, vanished, serveError), "serve pull");
  };

  const Uuid pull = Uuid::random();
  device->requestPull(pull, std::nullopt);
  ASSERT_TRUE(runUntil(loop, [&] { return !deviceRecords.empty(); }));

  EXPECT_NE(serveError, "");
  ASSERT_EQ(deviceRecords.size(), 1u);  // the server never started a transfer
  const FileTransferRecord& failed = deviceRecords.back();
  EXPECT_EQ(failed.id, pull);
  EXPECT_EQ(failed.direction, FileTransferRecord::Direction::download);
  EXPECT_TRUE(failed.names.empty());
  EXPECT_EQ(failed.phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Couldn't fetch attachments."}));

  // Without a reason the asking end says the sender could not send.
  host->sendCancel(Uuid::random(), std::nullopt);
  ASSERT_TRUE(runUntil(loop, [&] { return deviceRecords.size() == 2; }));
  EXPECT_EQ(deviceRecords.back().phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Couldn't send file"}));
}

TEST_F(FileTransferEngineTest, ReceiverOverItsBudgetRefusesBeforeWriting) {
  connect(1 << 20);
  const fs::path source = temp / "big.bin";
  writePatterned(source, 2u << 20, 4);

  const SendOutcome outcome = sendAll(*device, {source});

  EXPECT_EQ(outcome.error, ConnectionFault::invalidMessage().what());
  EXPECT_TRUE(hostRecords.empty());
  EXPECT_TRUE(hostStagingCleared());
  EXPECT_TRUE(emptyOrMissing(inbox));
  EXPECT_EQ(deviceRecords.back().phase, FileTransferRecord::Phase(FileTransferRecord::Failed{
                                            ConnectionFault::invalidMessage().what()}));
}

TEST_F(FileTransferEngineTest, RefusedSelectionsSendNothing) {
  connect();
  fs::create_directories(temp / "folder");
  writePatterned(temp / "plain.txt", 5, 5);
  fs::create_symlink(temp / "plain.txt", temp / "link.txt");
  struct Case {
    Paths files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Paths(65, temp / "plain.txt"), "Up to 64 files at a time."},
      {{temp / "plain.txt", temp / "folder"}, "Choose files, not folders."},
      {{temp / "link.txt"}, "Choose files, not folders."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendAll(*device, c.files).error, c.error);
  }
  EXPECT_TRUE(sendAll(*device, {}).saved.empty());
  EXPECT_TRUE(deviceRecords.empty());
  EXPECT_TRUE(hostRecords.empty());
  EXPECT_EQ(device->activeOutboundCount(), 0);
}

}  // namespace
}  // namespace hx::test
