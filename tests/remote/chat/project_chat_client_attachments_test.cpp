// The device's own copies of files picked for a chat, recorded on their
// attachment line; where a stored copy is found; and the file transfer's
// signals passed through the chat channel.

#include <gmock/gmock.h>

#include <fstream>

#include "core/base/posix_file.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ChatClientAttachmentsTest : public ChatDispatchTest {
 protected:
  std::filesystem::path picked(const std::string& name, const std::string& content) const {
    const auto path = temp.path() / "picked" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }
  static ChatLine attachmentLine(std::optional<Uuid> transfer = std::nullopt) {
    ChatLine line = chatLine("user", "", 1000);
    line.attachment =
        ChatAttachmentMeta{.kind = "file", .names = {"a.txt", "c.txt"}, .transferID = transfer};
    return line;
  }
  ChatWorkspaceScope scopeOf(const CachedChatRoom& room, std::string host = kHost) const {
    return ChatWorkspaceScope{.host = std::move(host), .project = *room.project, .room = room.id};
  }
  // Runs the copies to their end.
  void copy(std::vector<std::filesystem::path> files, const Uuid& attachment,
            const ChatWorkspaceScope& scope, const std::function<void()>& meanwhile = {}) {
    const TaskHandle task =
        spawn(loop, client->sending().storeAttachmentCopies(std::move(files), attachment, scope),
              "copies");
    // Queued before the copying can come back.
    if (meanwhile) loop.post(meanwhile);
    ASSERT_TRUE(loop.runUntil([&] { return task.done(); }));
  }
  std::filesystem::path attachmentsOf(const std::string& host) const {
    return temp.path() / "ClientAttachments" / ChatHistoryStore::hostFolderName(host);
  }
  std::size_t copiesOf(const std::string& host) const {
    if (!std::filesystem::exists(attachmentsOf(host))) return 0;
    return static_cast<std::size_t>(
        std::ranges::distance(std::filesystem::directory_iterator(attachmentsOf(host))));
  }
  std::optional<std::vector<std::string>> recorded(const Uuid& room, const Uuid& line) const {
    const auto stored = store().loadRoom(room, kHost);
    const auto found = std::ranges::find(stored->lines, line, &ChatLine::id);
    return found->attachment ? found->attachment->localFiles : std::nullopt;
  }
};

TEST_F(ChatClientAttachmentsTest, CopiesOfTheReadableFilesAreRecordedInOrder) {
  const ChatLine line = attachmentLine();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {line}, true);
  copy({picked("a.txt", "first"), temp.path() / "picked" / "gone.txt", picked("c.txt", "third")},
       line.id, scopeOf(room));

  const auto names = recorded(room.id, line.id);
  ASSERT_THAT(names, ::testing::Optional(SizeIs(2)));
  const auto content = [&](const std::string& name) {
    return readWholeFile(client->sending().localAttachmentURL(name).value())
        .value_or("(unreadable)");
  };
  EXPECT_EQ(content(names->at(0)), "first");
  EXPECT_EQ(content(names->at(1)), "third");
  EXPECT_EQ(client->lines->front().attachment->localFiles, names);
}

TEST_F(ChatClientAttachmentsTest, TheLineIsFoundByItsTransferAndNeverWithoutAnAttachment) {
  const Uuid transfer = Uuid::random();
  const ChatLine byTransfer = attachmentLine(transfer);
  // A plain line that has the transfer's id as its own comes first.
  ChatLine plain = chatLine("user", "no files", 900);
  plain.id = transfer;
  const CachedChatRoom room = savedRoom("/src/app", "T1", {plain, byTransfer}, true);
  copy({picked("a.txt", "a")}, transfer, scopeOf(room));
  EXPECT_THAT(recorded(room.id, byTransfer.id), ::testing::Optional(SizeIs(1)));
  EXPECT_EQ(recorded(room.id, plain.id), std::nullopt);

  // Without any attachment line nothing is recorded.
  const CachedChatRoom bare = savedRoom("/src/app", "T2", {plain}, false);
  copy({picked("b.txt", "b")}, transfer, scopeOf(bare));
  EXPECT_EQ(recorded(bare.id, plain.id), std::nullopt);
}

TEST_F(ChatClientAttachmentsTest, CopiesForAnotherComputerOrAChangedOneAreNotRecorded) {
  const ChatLine line = attachmentLine();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {line}, true);

  // Another computer's scope copies nothing at all.
  copy({picked("a.txt", "a")}, line.id, scopeOf(room, "HOST-B"));
  EXPECT_EQ(copiesOf("HOST-B"), 0u);
  EXPECT_EQ(copiesOf(kHost), 0u);
  // Another project's neither.
  ChatWorkspaceScope otherProject = scopeOf(room);
  otherProject.project = "/src/lib";
  copy({picked("a.txt", "a")}, line.id, otherProject);
  EXPECT_EQ(copiesOf(kHost), 0u);

  // The computer changes while the copies are made: they stay on disk,
  // recorded nowhere.
  copy({picked("a.txt", "a")}, line.id, scopeOf(room), [&] { client->useStorageHost("HOST-B"); });
  EXPECT_EQ(copiesOf(kHost), 1u);
  EXPECT_EQ(recorded(room.id, line.id), std::nullopt);
}

TEST_F(ChatClientAttachmentsTest, OnlyNamesTheStoreCouldHaveMadeHaveALocalFile) {
  const std::string made = "0C5A7E4D-1B2F-4E3A-9D8C-7B6A5F4E3D2C.txt";
  ASSERT_TRUE(ChatHistoryStore::isValidAttachmentName(made));
  for (const std::string name : {"../x", "/etc/passwd", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client->sending().localAttachmentURL(name), std::nullopt);
  }
  EXPECT_EQ(client->sending().localAttachmentURL(made), attachmentsOf(kHost) / made);

  // Before any computer there is none.
  makeClient();
  EXPECT_EQ(client->sending().localAttachmentURL(made), std::nullopt);
}

TEST_F(ChatClientAttachmentsTest, FileSignalsPassThroughTheChannelUnread) {
  struct Case {
    const char* name;
    bool ready;
    bool localSender;
    bool result;
    std::size_t packets;
  };
  for (const Case& c :
       {Case{"not ready", false, true, false, 0}, Case{"ready", true, true, true, 1},
        Case{"ready, the channel refusing", true, false, true, 0}}) {
    SCOPED_TRACE(c.name);
    sent.clear();
    client->localSend = c.localSender ? [this](const ChatPacket& p) { sent.push_back(p); }
                                      : std::function<void(const ChatPacket&)>();
    client->ready.set(c.ready);
    EXPECT_EQ(client->sending().sendFileSignal("{\"kind\":\"offer\"}"), c.result);
    ASSERT_THAT(sent, SizeIs(c.packets));
    if (c.packets == 1) {
      EXPECT_EQ(sent.front().kind, "fileSignal");
      EXPECT_EQ(sent.front().text, "{\"kind\":\"offer\"}");
      EXPECT_EQ(sent.front().room, std::nullopt);
    }
  }

  std::vector<std::string> heard;
  client->onFileSignal = [&](const std::string& text) { heard.push_back(text); };
  client->handlePacket(packet("fileSignal"));
  ChatPacket signal = packet("fileSignal");
  signal.text = "{\"kind\":\"answer\"}";
  client->handlePacket(signal);
  EXPECT_THAT(heard, ElementsAre("{\"kind\":\"answer\"}"));
}

}  // namespace
}  // namespace hx::test
