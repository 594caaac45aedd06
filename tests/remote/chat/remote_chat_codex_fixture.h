#pragma once

// The chat client against the real host pieces on the Node relay with TLS,
// the host's broker on a private Codex app-server (npm, pinned) whose mock
// model answers, and the host's real file service: a client paired by link,
// connected, in a new chat of the workspace project.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/files/file_transfer_client.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/files/file_transfer_host_service.h"
#include "remote/app/chat_files.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {

namespace fs = std::filesystem;

inline fs::path codexRoadTerminalHelper() {
  return binaryDir() / "libexec" / "halvix" / "HalvixTerminal";
}

// A private app-server in `folder`, ready for calls.
inline Task<std::shared_ptr<CodexRPCTransport>> launchCodexForTheClient(EventLoop& loop,
                                                                        std::string folder) {
  std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(
      loop, codexCli().string(), codexRoadTerminalHelper().string(), folder);
  co_await connection->initialize();
  co_return connection;
}

class RemoteChatCodexRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<CodexHome>(
        model.port(),
        CodexHomeOptions{.approvalPolicy = "on-request", .sandbox = "workspace-write"});
    home->exportEnvironment();
    makeCatalogProject(home->home(), home->workspace());
    CodexFeatureProbe::forgetRemembered();

    HostCodexBroker::Options options;
    options.transportFactory = [this] {
      return launchCodexForTheClient(loop, home->workspace().string());
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    codexBroker = HostCodexBroker::create(loop, std::move(options));
    const Folders hostFolders{.data = temp.path() / "host-data",
                              .runtime = temp.path() / "host-run",
                              .downloads = temp.path() / "host-downloads"};
    fs::create_directories(hostFolders.runtime);
    auto files = std::make_unique<FileTransferHostService>(
        loop, FileTransferHostService::Parts{
                  .factory = factory, .pasteboard = hostBoard, .folders = hostFolders});
    hostDestination = files->destination();
    road = std::make_unique<RemoteChatRoad>(
        loop,
        RemoteChatRoad::Options{
            .broker = std::make_shared<HostCodexBrokerAdapter>(codexBroker),
            .files = std::move(files),
            .codexHome = home->home(),
            .codexCLIPath = hostRunsCodexCalls ? std::optional(codexCli().string()) : std::nullopt,
            .shellHelper =
                hostRunsCodexCalls ? std::optional(codexRoadTerminalHelper()) : std::nullopt,
            .attachments = StudioChatAttachments{.downloads = hostDestination,
                                                 .index = temp.path() / "host-index"}});
    phone = &road->pairClient("Phone");
    ASSERT_TRUE(road->connect(*phone)) << phone->chat->status.get();
    chat = phone->chat;

    // A new chat in the workspace project.
    ASSERT_TRUE(waitForPacket([](const ChatPacket& p) {
      return p.kind == "catalog" && p.choices && !p.choices->empty();
    }));
    chat->projects.set(*find([](const ChatPacket& p) {
                          return p.kind == "catalog" && p.choices && !p.choices->empty();
                        })->choices);
    chat->opening().openChat(chat->projects->front().id, std::nullopt, std::nullopt);
    ASSERT_TRUE(chat->room.get());
    room = *chat->room.get();
  }

  void TearDown() override {
    model.release();
    chatFiles.reset();
    fileTransfer.reset();
    road.reset();
    if (codexBroker) codexBroker->stop();
    codexBroker.reset();
    loop.runUntilIdle();
  }

  const ChatPacket* find(const std::function<bool(const ChatPacket&)>& accepts,
                         std::size_t from = 0) const {
    for (std::size_t i = from; i < phone->received.size(); ++i) {
      if (accepts(phone->received[i])) return &phone->received[i];
    }
    return nullptr;
  }
  bool waitForPacket(const std::function<bool(const ChatPacket&)>& accepts, std::size_t from = 0) {
    return road->waitFor([&] { return find(accepts, from) != nullptr; });
  }
  std::string kinds(std::size_t from = 0) const {
    std::string out;
    for (std::size_t i = from; i < phone->received.size(); ++i)
      out += phone->received[i].kind + " ";
    return out;
  }
  // The assistant's line with `text` came in a "lines" packet.
  bool answered(const std::string& text, std::size_t from = 0) {
    return waitForPacket(
        [&](const ChatPacket& p) {
          return p.kind == "lines" && p.lines &&
                 std::ranges::any_of(*p.lines, [&](const ChatLine& l) {
                   return l.role == "assistant" && l.text == text;
                 });
        },
        from);
  }
  std::vector<ChatLine> linesWithID(const Uuid& id) {
    const auto held = chat->roomRegistry().room(room);
    std::vector<ChatLine> out;
    for (const ChatLine& line : held->lines) {
      if (line.id == id) out.push_back(line);
    }
    return out;
  }
  // Sends a text and gives the id of its line.
  Uuid send(const std::string& text) {
    chat->sending().sendText(text);
    const auto& outbox = ProjectChatClientTestAccess::outbox(*chat).packets();
    EXPECT_FALSE(outbox.empty());
    return outbox.empty() ? Uuid() : outbox.back().request;
  }
  // The turn started by now, and the client knows it runs.
  bool turnRuns(std::size_t from) {
    return waitForPacket(
               [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.turnID; },
               from) &&
           road->waitFor([&] {
             return chat->currentThreadSettings() && chat->currentThreadSettings()->activeTurnID;
           });
  }

  // The host's own calls of the Codex tool (model settings) and its shells
  // run for real through the terminal helper; otherwise they find no tool.
  bool hostRunsCodexCalls = false;
  EventLoop loop;
  TempFolder temp;
  MockModel model;
  std::unique_ptr<CodexHome> home;
  std::shared_ptr<HostCodexBroker> codexBroker;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory = WebRTCFactoryConfig::makeFactory(loop);
  FakePasteboard hostBoard;
  FakePasteboard deviceBoard;
  fs::path hostDestination;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
  std::shared_ptr<ProjectChatClient> chat;
  Uuid room;
  std::unique_ptr<FileTransferClient> fileTransfer;
  std::shared_ptr<ChatFiles> chatFiles;
};

}  // namespace hx::test
