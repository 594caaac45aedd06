// Files a device uploads into a chat, handed over by the file transfer's
// hook: what the device sees, what Codex gets, and every refusal the transfer
// reports. Real attachment store and Codex state files; the broker and the
// file transfer are fakes.

#include <fstream>
#include <regex>

#include "core/base/platform_file_error.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/support/heic_picture.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Upload = FileTransferHost::ChatAttachment;

class ChatUploadTest : public ChatHostTest {
 protected:
  void SetUp() override {
    ChatHostTest::SetUp();
    home = temp.path() / "home";
    store = StudioChatAttachments{.downloads = home / "Downloads" / "Halvix Remote",
                                  .index = temp.path() / "attachment-index"};
    fs::create_directories(store.downloads);
    appFolder = project("app").directory;
    // The catalog is read again from Codex's state on every upload.
    fs::create_directories(temp.path() / "codex");
    std::ofstream(temp.path() / "codex" / ".codex-global-state.json")
        << Json{{"local-projects", {{"p-app", {{"name", "app"}, {"rootPaths", {appFolder.string()}}}}}}}.dump();
    app = ProjectChatHost::projectID(appFolder);
    makeHost();
  }

  // A new host on the same fakes, bound to the file transfer.
  void makeHost() {
    host = ProjectChatHost::create(loop, {.factory = factory,
                                          .shellHelper = "/bin/true",
                                          .broker = broker,
                                          .voice = voice,
                                          .codexHome = temp.path() / "codex",
                                          .workspace = workspace,
                                          .codexCLIPath = [this] { return codexCLI; },
                                          .attachments = store,
                                          .home = home});
    host->bindFileTransfer(files);
    host->reloadCatalogFromCodexState();
    ASSERT_TRUE(host->catalog().contains(app));
  }

  void setWorkspace(const Device& d, bool on) {
    auto& set = ProjectChatHostTestAccess::workspaceDevices(*host);
    if (on) {
      set.insert(d.id);
    } else {
      set.erase(d.id);
    }
  }

  // A file as the transfer saved it.
  fs::path saved(const std::string& name, std::string_view content = "saved bytes") {
    const fs::path path = store.downloads / name;
    std::ofstream(path) << content;
    return path;
  }

  Upload uploadOf(const Device& d, const Uuid& room, std::vector<fs::path> files,
                  std::optional<std::string> caption = std::nullopt) {
    Upload upload{.peerID = d.id, .requestID = Uuid::random(), .roomID = room, .project = app};
    for (const fs::path& file : files) upload.names.push_back(file.filename().string());
    upload.files = std::move(files);
    upload.caption = std::move(caption);
    return upload;
  }

  // Hands the upload over as the file transfer does; what the transfer tells
  // the device when it fails, nothing when it was taken.
  std::optional<std::string> deliver(const Upload& upload) {
    std::optional<std::string> failure;
    try {
      files.onChatAttachment(upload);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    loop.runUntilIdle();
    return failure;
  }

  // The submission of the upload, once its pictures are converted.
  std::optional<ProjectChatBroker::Submission> submissionOf(const Upload& upload) {
    const auto find = [&]() -> std::optional<ProjectChatBroker::Submission> {
      for (const auto& s : broker->submissions) {
        if (s.clientMessageID == upload.requestID) return s;
      }
      return std::nullopt;
    };
    loop.runUntil([&] { return find().has_value(); }, Seconds(20));
    return find();
  }

  // "type: text or path" per input item; a JPEG copy made beside the saved
  // files shows as "<JPEG copy>".
  std::vector<std::string> describe(const std::vector<Json>& input) const {
    std::vector<std::string> out;
    for (const Json& item : input) {
      const std::string type = item.at("type").get<std::string>();
      if (type == "text") {
        out.push_back("text: " + item.at("text").get<std::string>());
        continue;
      }
      const fs::path path = item.at("path").get<std::string>();
      const bool copy = path.parent_path() == store.downloads &&
                        std::regex_match(path.filename().string(), std::regex("[0-9A-F-]{36}\\.jpg")) &&
                        fs::is_regular_file(path);
      out.push_back(type + ": " + (copy ? std::string("<JPEG copy>") : path.string()));
    }
    return out;
  }

  fs::path home;
  StudioChatAttachments store;
  fs::path appFolder;
  std::string app;
  std::vector<std::string> fileCalls;
  FakeFileTransferHost files{fileCalls};
};

TEST_F(ChatUploadTest, UploadsAreShownAndBecomeCodexMessages) {
  auto& d = online("Phone");
  const fs::path heic = store.downloads / "IMG_0001.HEIC";
  writeHeicPicture(heic, 32, 16, {200, 30, 30}, {30, 30, 200});
  const fs::path png = saved("shot.png");
  const fs::path notes = saved("notes.pdf");
  const fs::path report = saved("report.pdf");
  const fs::path spec = saved("spec.pdf");
  const fs::path memo = saved("memo.m4a");
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::optional<std::string> caption;
    bool workspace;
    // The input Codex gets; empty: no turn, the room is told where the files are.
    std::vector<std::string> input;
  } cases[] = {
      {"two photos, no caption", {heic, png}, std::nullopt, true,
       {"text: Please look at the images I sent.", "localImage: <JPEG copy>", "localImage: " + png.string()}},
      {"a file and a caption", {notes}, "  see  ", true,
       {"text: User uploaded these files:\n- " + notes.string() + "\n\nsee"}},
      {"a file without caption from another device", {report}, std::nullopt, false, {}},
      {"a file without caption from a workspace device", {spec}, std::nullopt, true,
       {"text: User uploaded these files:\n- " + spec.string() + "\n\nPlease look at the attachments I sent."}},
      {"a sound only", {memo}, std::nullopt, true,
       {"text: Please look at the attachments I sent.", "localAudio: " + memo.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setWorkspace(d, c.workspace);
    const std::size_t submitted = broker->submissions.size();
    const Upload upload = uploadOf(d, Uuid::random(), c.files, c.caption);
    ASSERT_EQ(deliver(upload), std::nullopt);

    // The upload's own answers: a previous case's thread may still be
    // announced ("thread", "threadUpdated", "catalogChanged") meanwhile.
    std::vector<ChatPacket> got;
    for (ChatPacket& p : packetsTo(d)) {
      if ((p.kind == "ack" || p.kind == "lines") && p.room == upload.roomID)
        got.push_back(std::move(p));
    }
    ASSERT_EQ(kinds(got), (c.input.empty() ? std::vector<std::string>{"ack", "lines", "lines"}
                                           : std::vector<std::string>{"ack", "lines"}));
    EXPECT_EQ(got[0].request, upload.requestID);
    EXPECT_EQ(got[0].room, upload.roomID);
    const ChatLine& line = got[1].lines->front();
    EXPECT_EQ(line.id, upload.requestID);
    EXPECT_EQ(line.role, "user");
    EXPECT_EQ(line.text, c.caption.value_or(""));
    EXPECT_EQ(line.origin, MessageOrigin::host);
    ASSERT_TRUE(line.attachment);
    EXPECT_EQ(line.attachment->names, upload.names);

    if (c.input.empty()) {
      EXPECT_EQ(lineTexts({got[2]}),
                std::vector<std::string>{"system: Saved to ~/Downloads/Halvix Remote: report.pdf"});
      EXPECT_EQ(broker->submissions.size(), submitted);
      continue;
    }
    const auto submission = submissionOf(upload);
    ASSERT_TRUE(submission);
    EXPECT_EQ(describe(submission->input), c.input);
    EXPECT_EQ(submission->threadID, std::nullopt);
    EXPECT_EQ(submission->cwd, appFolder);
    // The new thread is announced, its catalog change last: a late packet
    // of it would count as the next case's.
    bool announced = false;
    ASSERT_TRUE(loop.runUntil(
        [&] {
          for (const ChatPacket& p : packetsTo(d))
            announced = announced || p.kind == "catalogChanged";
          return announced;
        },
        Seconds(20)));
  }
  EXPECT_TRUE(fs::is_regular_file(heic));
}

TEST_F(ChatUploadTest, RefusedUploadsFailTheTransferAndChangeNothingElse) {
  auto& d = online("Phone");
  setWorkspace(d, true);
  const Uuid room = Uuid::random();
  const Uuid bound = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, std::nullopt);
  host->joinOrCreateRoom(bound, app, "thread-1", d.id, std::nullopt);
  const Upload first = uploadOf(d, room, {saved("a.pdf")}, "first");
  ASSERT_EQ(deliver(first), std::nullopt);
  ChatPacket text{.kind = "text"};
  text.room = room;
  text.project = app;
  text.text = "typed";
  packetFrom(d, text);
  ASSERT_TRUE(submissionOf(first));
  packetsTo(d);
  const std::size_t submitted = broker->submissions.size();

  const std::string reopen(ProjectChatHost::filesSavedReopenChat);
  const struct {
    const char* name;
    std::function<void(Upload&)> change;
    std::string failure;
  } cases[] = {
      {"unknown room of a project not in the catalog", [](Upload& u) { u.project = "not-a-project"; }, reopen},
      {"unknown room without a project", [](Upload& u) { u.project.reset(); }, reopen},
      {"a thread other than the room's", [&](Upload& u) {
         u.roomID = bound;
         u.thread = "thread-2";
       }, reopen},
      {"the message id stored for another room",
       [&](Upload& u) {
         u.roomID = bound;
         u.requestID = first.requestID;
       },
       PlatformFileError::text(PlatformFileError::Code::fileReadNoPermission)},
      {"the message id taken as a text", [&](Upload& u) {
         u.roomID = room;
         u.requestID = text.request;
       },
       PlatformFileError::text(PlatformFileError::Code::fileWriteFileExists)},
      {"a file outside the downloads folder",
       [&](Upload& u) {
         u.roomID = room;
         u.files = {temp.path() / "elsewhere.pdf"};
         std::ofstream(u.files[0]) << "x";
       },
       PlatformFileError::text(PlatformFileError::Code::fileWriteInvalidFileName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload upload = uploadOf(d, Uuid::random(), {saved("b.pdf")});
    c.change(upload);
    EXPECT_EQ(deliver(upload), c.failure);
    EXPECT_TRUE(packetsTo(d).empty());
    EXPECT_EQ(broker->submissions.size(), submitted);
  }

  // The same upload again: acknowledged, nothing more.
  EXPECT_EQ(deliver(first), std::nullopt);
  const auto again = packetsTo(d);
  ASSERT_EQ(kinds(again), std::vector<std::string>{"ack"});
  EXPECT_EQ(again[0].request, first.requestID);
  EXPECT_EQ(broker->submissions.size(), submitted);
}

TEST_F(ChatUploadTest, RoomsSharingTheThreadSeeTheUpload) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  setWorkspace(d, true);
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  host->joinOrCreateRoom(Uuid::random(), app, "thread-1", other.id, std::nullopt);
  host->joinOrCreateRoom(Uuid::random(), app, "thread-2", other.id, std::nullopt);
  const Upload upload = uploadOf(d, room, {saved("diagram.png")});
  ASSERT_EQ(deliver(upload), std::nullopt);
  const auto toOther = packetsTo(other);
  ASSERT_EQ(kinds(toOther), std::vector<std::string>{"lines"});
  EXPECT_EQ(toOther[0].lines->front().id, upload.requestID);
  EXPECT_EQ(toOther[0].thread, "thread-1");
  const auto submission = submissionOf(upload);
  ASSERT_TRUE(submission);
  EXPECT_EQ(submission->threadID, "thread-1");
}

// The stored upload learns the thread of its message, from the accepted
// submission or from the turn the broker reports.
TEST_F(ChatUploadTest, TheStoredUploadLearnsItsThread) {
  auto& d = online("Phone");
  setWorkspace(d, true);
  const Uuid accepted = Uuid::random();
  host->joinOrCreateRoom(accepted, app, std::nullopt, d.id, std::nullopt);
  broker->outcomes.push_back({.threadID = "thread-made", .turnID = "turn-1"});
  const Upload first = uploadOf(d, accepted, {saved("one.png")});
  ASSERT_EQ(deliver(first), std::nullopt);
  ASSERT_TRUE(submissionOf(first));
  loop.runUntilIdle();
  EXPECT_EQ(store.loadEntry(first.requestID)->thread, "thread-made");

  // A submission that fails leaves it to the broker's turn event.
  broker->failures["submit"] = std::make_exception_ptr(Error("busy"));
  const Uuid later = Uuid::random();
  host->joinOrCreateRoom(later, app, std::nullopt, d.id, std::nullopt);
  const Upload second = uploadOf(d, later, {saved("two.png")});
  ASSERT_EQ(deliver(second), std::nullopt);
  ASSERT_TRUE(submissionOf(second));
  loop.runUntilIdle();
  EXPECT_EQ(store.loadEntry(second.requestID)->thread, std::nullopt);
  host->joinOrCreateRoom(later, app, "thread-late", d.id, std::nullopt);
  broker->emit(ProjectChatBroker::Event(
      HostCodexBroker::TurnStarted{.threadID = "thread-late", .turnID = "turn-9", .clientMessageID = second.requestID}));
  EXPECT_EQ(store.loadEntry(second.requestID)->thread, "thread-late");
}

TEST_F(ChatUploadTest, HooksRefuseOnceTheHostIsGoneAndOutsideTheRoom) {
  auto& d = online("Phone");
  auto& outsider = online("Tablet");
  setWorkspace(d, true);
  setWorkspace(outsider, true);
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, std::nullopt);
  const fs::path pdf = saved("kept.pdf");
  const Upload upload = uploadOf(d, room, {pdf});
  ASSERT_EQ(deliver(upload), std::nullopt);
  const ChatAttachmentReference reference{room, upload.requestID};
  EXPECT_EQ(files.resolveChatAttachment(d.id, reference), std::vector<fs::path>{pdf});
  const auto refusal = [&](const std::string& device) -> std::optional<PlatformFileError::Code> {
    try {
      files.resolveChatAttachment(device, reference);
    } catch (const PlatformFileError& e) {
      return e.code();
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusal(outsider.id), PlatformFileError::Code::fileReadNoPermission);

  host.reset();
  loop.runUntilIdle();
  EXPECT_EQ(refusal(d.id), PlatformFileError::Code::fileReadNoPermission);
  EXPECT_EQ(deliver(uploadOf(d, room, {saved("late.pdf")})),
            PlatformFileError::text(PlatformFileError::Code::userCancelled));
}

// Tasks started for a device and still waiting to run when the host goes end
// without reaching the broker or any device.
TEST_F(ChatUploadTest, TasksOfAReleasedHostDoNothing) {
  const fs::path heic = store.downloads / "IMG_0009.HEIC";
  writeHeicPicture(heic, 16, 16, {10, 200, 10}, {10, 10, 200});
  const struct {
    const char* name;
    std::function<void(ChatHostTest::Device&, const Uuid& room)> start;
  } cases[] = {
      {"steer",
       [&](Device& d, const Uuid& room) {
         ChatPacket p{.kind = "steerTurn"};
         p.room = room;
         p.text = "more";
         host->handlePacket(p, d.id);
       }},
      {"interrupt",
       [&](Device& d, const Uuid& room) {
         ChatPacket p{.kind = "interruptTurn"};
         p.room = room;
         host->handlePacket(p, d.id);
       }},
      {"queue action",
       [&](Device& d, const Uuid& room) {
         ChatPacket p{.kind = "queueAction"};
         p.room = room;
         p.queueAction = ChatQueueActionRequest{};
         host->handlePacket(p, d.id);
       }},
      {"attach on open",
       [&](Device& d, const Uuid& room) {
         ChatPacket p{.kind = "open"};
         p.room = room;
         p.project = app;
         host->handlePacket(p, d.id);
       }},
      {"text submission",
       [&](Device& d, const Uuid&) {
         ChatPacket p{.kind = "text"};
         p.room = Uuid::random();
         p.project = app;
         p.text = "start";
         host->handlePacket(p, d.id);
       }},
      {"upload submission",
       [&](Device& d, const Uuid& room) { files.onChatAttachment(uploadOf(d, room, {heic})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeHost();
    auto& d = online("Phone");
    setWorkspace(d, true);
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
    broker->calls.clear();
    c.start(d, room);
    packetsTo(d);  // what the handler sent before it returned
    host.reset();
    loop.runUntilIdle();
    EXPECT_EQ(broker->calls, std::vector<std::string>{});
    EXPECT_TRUE(packetsTo(d).empty());
  }
}

}  // namespace
}  // namespace hx::test
