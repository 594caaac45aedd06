// The chat client's sends on their whole road to the real Codex: the Node
// relay with TLS, the host's relay service with the real project-chat host
// on the real broker over a private app-server (npm, pinned) whose mock
// model answers, asks before it runs a command, or keeps its turn running;
// the host's real file service; and a client paired by link that sends
// texts, answers approvals, steers and interrupts the running turn, and
// sends picked files as HalvixRemote does; and the model settings sheet,
// saving to the Codex home's config.toml and noticing its edits.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/base/posix_file.h"
#include "platform/net/websocket.h"
#include "remote/chatviews/chat_approval_bar.h"
#include "remote/chatviews/chat_changes_button.h"
#include "remote/chatviews/codex_model_settings_view.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "tests/remote/chat/remote_chat_codex_fixture.h"

namespace hx::test {
namespace {

TEST_F(RemoteChatCodexRoadTest, ATextIsAcknowledgedAndItsLineStaysOne) {
  model.enqueue(Json::array({Json::array({Json{{"text", "Hello from Codex."}}})}));
  const std::size_t from = phone->received.size();
  const Uuid line = send("Say hello.");
  ASSERT_TRUE(waitForPacket(
      [&](const ChatPacket& p) { return p.kind == "ack" && p.request == line; }, from))
      << kinds(from);
  ASSERT_TRUE(road->waitFor([&] {
    const auto lines = linesWithID(line);
    return lines.size() == 1 && lines.front().delivery == ChatDeliveryState::delivered;
  }));
  EXPECT_TRUE(ProjectChatClientTestAccess::outbox(*chat).packets().empty());
  // The host's own line of the message, and the answer, come back.
  ASSERT_TRUE(answered("Hello from Codex.", from)) << kinds(from);
  ASSERT_TRUE(road->waitFor([&] {
    return std::ranges::any_of(chat->lines.get(),
                               [](const ChatLine& l) { return l.text == "Hello from Codex."; });
  }));
  const auto lines = linesWithID(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().text, "Say hello.");
  EXPECT_TRUE(lines.front().codexTurnID.has_value());
}

TEST_F(RemoteChatCodexRoadTest, ACommandRunsOnlyWhenTheClientAcceptsIt) {
  model.enqueue(Json::array(
      {Json::array({Json{{"command", "touch approved.txt"}, {"escalate", "to create the file"}}}),
       Json::array({Json{{"text", "Done with approved.txt."}}}),
       Json::array(
           {Json{{"command", "touch declined.txt"}, {"escalate", "to create the file"}}})}));
  struct Case {
    std::string file;
    bool accept;
  };
  for (const Case& c : {Case{"approved.txt", true}, Case{"declined.txt", false}}) {
    SCOPED_TRACE(c.file);
    // Each in a new chat of its own: a thread whose turn is still winding
    // down would queue the message.
    chat->opening().openChat(chat->project.get(), std::nullopt, std::nullopt);
    const std::size_t from = phone->received.size();
    send("Create " + c.file + ", please.");
    ASSERT_TRUE(road->waitFor([&] { return !chat->approvals->empty(); })) << kinds(from);
    const ChatApproval approval = chat->approvals->front();
    EXPECT_NE(approval.command.value_or("").find("touch " + c.file), std::string::npos);
    chat->pendingApprovals().answer(approval, c.accept);
    EXPECT_TRUE(chat->approvals->empty());
    // Declining takes the first destructive option, which ends the turn.
    if (c.accept) {
      EXPECT_TRUE(answered("Done with " + c.file + ".", from)) << kinds(from);
    }
    ASSERT_TRUE(waitForPacket(
        [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text; }, from))
        << kinds(from);
    EXPECT_EQ(fs::exists(home->workspace() / c.file), c.accept);
    const auto approvalClosed = [&](const ChatPacket& p) {
      return p.kind == "approvalClosed" && p.request == approval.id;
    };
    EXPECT_TRUE(find(approvalClosed, from) || waitForPacket(approvalClosed, from)) << kinds(from);
  }
}

TEST_F(RemoteChatCodexRoadTest, ASteerInARunningTurnIsAcknowledgedForItsRoom) {
  model.enqueue(Json::array(
      {Json{{"items", Json::array({Json{{"text", "Working on it."}}})}, {"hold", true}}}));
  const std::size_t from = phone->received.size();
  send("Start something long.");
  ASSERT_TRUE(turnRuns(from)) << kinds(from);

  const std::size_t steered = phone->received.size();
  chat->turns().steerTurn("  Also look at the tests.\n");
  const auto& lines = chat->lines.get();
  const auto steer = std::ranges::find(lines, "Also look at the tests.", &ChatLine::text);
  ASSERT_NE(steer, lines.end());
  const Uuid steerID = steer->id;
  ASSERT_TRUE(waitForPacket(
      [&](const ChatPacket& p) { return p.kind == "ack" && p.request == steerID; }, steered))
      << kinds(steered);
  EXPECT_EQ(
      find([&](const ChatPacket& p) { return p.kind == "ack" && p.request == steerID; }, steered)
          ->room,
      room);
  EXPECT_TRUE(road->waitFor(
      [&] { return linesWithID(steerID).at(0).delivery == ChatDeliveryState::delivered; }));
}

TEST_F(RemoteChatCodexRoadTest, AnInterruptEndsTheRunningTurn) {
  model.enqueue(Json::array(
      {Json{{"items", Json::array({Json{{"text", "Working on it."}}})}, {"hold", true}}}));
  const std::size_t from = phone->received.size();
  send("Start something long.");
  ASSERT_TRUE(turnRuns(from)) << kinds(from);
  const std::size_t interrupted = phone->received.size();
  chat->turns().interruptTurn();
  EXPECT_TRUE(waitForPacket(
      [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text == "interrupted"; },
      interrupted))
      << kinds(interrupted);
}

TEST_F(RemoteChatCodexRoadTest, PickedFilesReachTheHostAndComeBack) {
  const Folders deviceFolders{.data = temp.path() / "device-data",
                              .runtime = temp.path() / "device-run",
                              .downloads = temp.path() / "device-downloads",
                              .documents = temp.path() / "device-documents"};
  fs::create_directories(deviceFolders.runtime);
  fileTransfer = std::make_unique<FileTransferClient>(
      loop, FileTransferClient::Parts{.factory = factory,
                                      .pasteboard = deviceBoard,
                                      .folders = deviceFolders,
                                      .environment = {.sockets = net::makeWebSocketConnector(
                                                          loop, road->relay().socketOptions()),
                                                      .random = [] { return 0.5; }}});
  chatFiles = ChatFiles::create(loop, chat, *fileTransfer, [this](const std::string& host) {
    return host == phone->credentials.device.hostID ? std::optional(phone->credentials)
                                                    : std::nullopt;
  });
  const fs::path picked = temp.path() / "picked" / "notes.txt";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked) << "the notes\n";

  const std::size_t from = phone->received.size();
  ASSERT_TRUE(chatFiles->pick({picked}, ""));
  ASSERT_TRUE(road->waitFor([&] { return chat->lines->size() == 1; }));
  const ChatLine line = chat->lines->front();
  ASSERT_TRUE(line.attachment);
  EXPECT_EQ(line.attachment->names, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(line.attachment->kind, "file");

  // The host takes it under the line's id and sends its line back.
  ASSERT_TRUE(waitForPacket(
      [&](const ChatPacket& p) { return p.kind == "ack" && p.request == line.id; }, from))
      << kinds(from);
  ASSERT_TRUE(waitForPacket(
      [&](const ChatPacket& p) {
        return p.kind == "lines" && p.lines &&
               std::ranges::any_of(
                   *p.lines, [&](const ChatLine& l) { return l.id == line.id && l.attachment; });
      },
      from))
      << kinds(from);
  EXPECT_EQ(readWholeFile(hostDestination / "notes.txt"), "the notes\n");
  ASSERT_TRUE(road->waitFor([&] {
    const auto lines = linesWithID(line.id);
    return lines.size() == 1 && lines.front().delivery == ChatDeliveryState::delivered;
  }));

  // The device's line keeps its own copy.
  const ChatLine kept = linesWithID(line.id).front();
  ASSERT_TRUE(kept.attachment->localFiles);
  ASSERT_EQ(kept.attachment->localFiles->size(), 1u);
  const auto copy = chat->sending().localAttachmentURL(kept.attachment->localFiles->front());
  ASSERT_TRUE(copy);
  EXPECT_EQ(readWholeFile(*copy), "the notes\n");

  // The message's attachment comes back through the file client.
  const TaskHandle opened =
      spawn(loop, chat->openChatAttachment(line.id, *chat->workspaceScope()), "open");
  ASSERT_TRUE(road->waitFor([&] { return opened.done(); }));
  ASSERT_EQ(fileTransfer->receivedFiles().size(), 1u) << fileTransfer->receivedRoot();
  EXPECT_EQ(readWholeFile(fileTransfer->receivedFiles().front()), "the notes\n");
}

// A whole turn streamed to the selected room: the answer grows under its
// stable id, the end folds the reasoning, commentary and command into one
// trace line before the final answer, the thread's history page brings no
// second copy, and the store holds what was shown.
TEST_F(RemoteChatCodexRoadTest, AStreamedTurnFoldsIntoOneTraceAndItsHistoryAddsNoSecondCopy) {
  const std::string commentary = "Let me look at the files first.";
  // Long enough that the broker sends it in several deltas, short enough
  // for one line.
  std::string answer = "The answer grows";
  for (int word = 0; word < 420; ++word) answer += " word" + std::to_string(word);
  model.enqueue(Json::array({Json::array({Json{{"reasoning", "Looking around"}},
                                          Json{{"text", commentary}, {"phase", "commentary"}},
                                          Json{{"command", "echo hi"}}}),
                             Json::array({Json{{"text", answer}, {"phase", "final_answer"}}})}));
  // Every text the selected room showed for a streaming final answer, by line.
  std::map<Uuid, std::vector<std::string>> grown;
  std::map<Uuid, ChatLine> streamed;
  const std::function<void()> recordStatuses = chat->onChange;
  chat->onChange = [&] {
    if (recordStatuses) recordStatuses();
    for (const ChatLine& line : chat->lines.get()) {
      if (line.role != "assistant" || line.isStreaming != true || line.isCommentary == true)
        continue;
      auto& texts = grown[line.id];
      if (texts.empty() || texts.back() != line.text) texts.push_back(line.text);
      streamed[line.id] = line;
    }
  };
  const std::size_t from = phone->received.size();
  send("Look and answer.");
  ASSERT_TRUE(turnRuns(from)) << kinds(from);
  const auto isAnswer = [&](const ChatLine& l) {
    return l.role == "assistant" && l.text == answer;
  };
  const auto folded = [&] {
    const auto& shown = chat->lines.get();
    const auto final = std::ranges::find_if(shown, isAnswer);
    return final != shown.end() && final->isStreaming == false && final->codexTurnID &&
           std::ranges::count_if(shown, [&](const ChatLine& l) {
             return l.codexTurnID == final->codexTurnID &&
                    (l.role == "trace" || l.role == "assistant");
           }) == 2;
  };
  ASSERT_TRUE(road->waitFor(folded)) << kinds(from);
  chat->onChange = recordStatuses;

  const std::vector<ChatLine> shown = chat->lines.get();
  const ChatLine& final = *std::ranges::find_if(shown, isAnswer);
  const std::string turn = *final.codexTurnID;
  ASSERT_TRUE(chat->thread.get());
  const std::string thread = *chat->thread.get();
  // The answer grew over several deltas on one line under its stable id.
  ASSERT_TRUE(grown.contains(final.id)) << "no streaming answer was shown";
  EXPECT_GE(grown.at(final.id).size(), 2u) << kinds(from);
  EXPECT_EQ(final.id,
            ChatLine::stableID(thread, turn, streamed.at(final.id).turnSequence, "assistant"));
  // One trace line before the answer, holding the commentary.
  const auto trace = std::ranges::find_if(
      shown, [&](const ChatLine& l) { return l.codexTurnID == turn && l.role == "trace"; });
  ASSERT_NE(trace, shown.end());
  EXPECT_LT(trace - shown.begin(), &final - shown.data());
  ASSERT_TRUE(trace->turnTrace);
  EXPECT_TRUE(std::ranges::any_of(trace->turnTrace->steps, [&](const ChatTraceStep& s) {
    return s.kind == ChatTraceStepKind::commentary &&
           s.detail.find("Let me look") != std::string::npos;
  })) << trace->turnTrace->toJson().dump();

  // The thread's history, as the catalog's sync asks for it, merges into
  // the same lines.
  ChatPacket sync{.kind = "syncThread", .room = room};
  sync.project = chat->project.get();
  sync.thread = thread;
  sync.pagedHistory = true;
  const std::size_t syncFrom = phone->received.size();
  ASSERT_TRUE(chat->sendPacket(sync));
  const auto page = [&](const ChatPacket& p) {
    return p.kind == "threadDelta" && p.syncRequestID == sync.request;
  };
  ASSERT_TRUE(waitForPacket(page, syncFrom)) << kinds(syncFrom);
  std::set<Uuid> before;
  const CachedChatRoom live = *chat->roomRegistry().room(room);
  for (const ChatLine& l : live.lines) before.insert(l.id);
  for (std::size_t i = syncFrom; i < phone->received.size(); ++i) {
    if (page(phone->received[i]))
      ProjectChatClientTestAccess::mergeIncomingLines(*chat, phone->received[i], room);
  }
  const CachedChatRoom merged = *chat->roomRegistry().room(room);
  std::set<Uuid> after;
  for (const ChatLine& l : merged.lines) after.insert(l.id);
  EXPECT_EQ(after, before);
  EXPECT_EQ(std::ranges::count_if(merged.lines, isAnswer), 1);

  // The store holds what the room shows, and a new client on it shows the same.
  chat->roomRegistry().flush();
  const std::string host = *ProjectChatClientTestAccess::storageHostID(*chat);
  const fs::path database = phone->historyFolder / "ClientChats" /
                            ChatHistoryStore::hostFolderName(host) / (room.toString() + ".sqlite");
  int status = 0;
  const std::string rows =
      runCommand("sqlite3 -batch '" + database.string() +
                     "' \"SELECT id || '|' || role || '|' || text FROM line ORDER BY id\"",
                 &status);
  ASSERT_EQ(status, 0) << rows;
  std::vector<std::string> published;
  for (const ChatLine& l : chat->lines.get())
    published.push_back(l.id.toString() + "|" + l.role + "|" + l.text);
  std::ranges::sort(published);
  std::string expected;
  for (const std::string& row : published) expected += row + "\n";
  EXPECT_EQ(rows, expected);

  const std::vector<ChatLine> lastShown = chat->lines.get();
  auto reader = ProjectChatClient::create(
      loop, {.store = ChatHistoryStore(phone->historyFolder / "ClientChats",
                                       phone->historyFolder / "ClientAttachments"),
             .voicePersistence = VoiceSettingsPersistence::inMemory(),
             .tailscaleStatus = [] { return TailscaleStatus{}; }});
  reader->useStorageHost(host);
  ASSERT_EQ(reader->room.get(), room);
  EXPECT_EQ(reader->lines.get(), lastShown);
}

namespace views_road {

// The user messages the model was given across its requests, in order.
std::vector<std::string> userMessages(MockModel& model) {
  std::vector<std::string> texts;
  for (const Json& request : model.requests()) {
    for (const Json& item : request.value("input", Json::array())) {
      if (item.value("type", "") == "message" && item.value("role", "") == "user")
        texts.push_back(item.value("text", ""));
    }
  }
  return texts;
}

}  // namespace views_road

// Line comments on the change set of a Codex turn, sent from its sheet
// through the views' client: one user message that reaches the model, and
// the composer keeps what was typed before.
TEST_F(RemoteChatCodexRoadTest, ReviewCommentsFromTheChangesSheetReachCodexAndKeepTheDraft) {
  model.enqueue(Json::array(
      {Json::array({Json{{"patch",
                          "*** Begin Patch\n*** Add File: notes.txt\n+first line\n+second "
                          "line\n*** End Patch\n"}}}),
       Json::array({Json{{"text", "Wrote notes.txt."}}}),
       Json::array({Json{{"text", "Renamed it."}}})}));
  const std::size_t from = phone->received.size();
  send("Write notes.txt.");
  ASSERT_TRUE(answered("Wrote notes.txt.", from)) << kinds(from);
  const auto changesLine = [&]() -> std::optional<ChatLine> {
    for (const ChatLine& line : chat->lines.get()) {
      if (line.role == "changes" && line.text.find("notes.txt") != std::string::npos) return line;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(road->waitFor([&] { return changesLine().has_value(); })) << kinds(from);
  const ChatLine changes = *changesLine();
  // The review goes to a new chat of the project: in the thread whose turn
  // is still winding down it would wait in the host's queue.
  chat->opening().openChat(chat->project.get(), std::nullopt, std::nullopt);

  const auto views = std::make_shared<ProjectChatViewClient>(chat);
  const auto roadObserver = chat->onChange;
  chat->onChange = [roadObserver, views] {
    if (roadObserver) roadObserver();
    views->clientChanged();
  };
  chat->window().saveDraft("typed before the review", false);
  auto button = ChatChangesButton::create(loop, {.line = changes, .chat = views});
  button->open();
  const std::shared_ptr<ChatDiffContent> sheet = button->viewer();
  ASSERT_TRUE(sheet);
  ASSERT_FALSE(sheet->document().files.empty());
  const GitDiffDocument::FileSection& file = sheet->document().files.front();
  const auto added = std::ranges::find(file.lines, GitDiffDocument::LineKind::addition,
                                       &GitDiffDocument::Line::kind);
  ASSERT_NE(added, file.lines.end());
  sheet->startComment(*added, file.path);
  sheet->setAnnotationText("Call it README instead.");
  sheet->addComment(*sheet->annotationDraft());
  const std::string prompt = ChatInlineReviewComment::reviewPrompt(sheet->comments());
  ASSERT_NE(prompt.find("Call it README instead."), std::string::npos);

  const std::size_t beforeReview = phone->received.size();
  sheet->sendReview();
  EXPECT_FALSE(button->state().opened);
  EXPECT_TRUE(sheet->comments().empty());
  EXPECT_EQ(chat->draft.get(), "typed before the review");
  ASSERT_TRUE(answered("Renamed it.", beforeReview)) << kinds(beforeReview);
  const auto asked = views_road::userMessages(model);
  EXPECT_EQ(std::ranges::count(asked, prompt), 1) << Json(asked).dump();
  EXPECT_EQ(chat->draft.get(), "typed before the review");
}

// The approval bar on the views' client of the real client: its card's
// allowing decision lets Codex run the command and finish the turn; the
// denying one, on a workspace without the file, leaves none, and the turn
// still ends.
TEST_F(RemoteChatCodexRoadTest, TheApprovalBarsCardAllowsOrDeniesTheCommand) {
  model.enqueue(Json::array(
      {Json::array({Json{{"command", "touch approved.txt"}, {"escalate", "to create the file"}}}),
       Json::array({Json{{"text", "Created approved.txt."}}}),
       Json::array(
           {Json{{"command", "touch approved.txt"}, {"escalate", "to create the file"}}})}));
  const auto views = std::make_shared<ProjectChatViewClient>(chat);
  const auto roadObserver = chat->onChange;
  chat->onChange = [roadObserver, views] {
    if (roadObserver) roadObserver();
    views->clientChanged();
  };
  const auto bar = ChatApprovalBar::create({.chat = views});
  struct Case {
    std::string answer;
    bool created;
  };
  for (const Case& c : {Case{"allow", true}, Case{"deny", false}}) {
    SCOPED_TRACE(c.answer);
    fs::remove(home->workspace() / "approved.txt");
    // A new chat each time: a thread whose turn is still winding down would
    // queue the message.
    chat->opening().openChat(chat->project.get(), std::nullopt, std::nullopt);
    const std::size_t from = phone->received.size();
    send("Create approved.txt, please.");
    ASSERT_TRUE(road->waitFor([&] { return bar->state().card.has_value(); })) << kinds(from);
    const ChatApprovalCard card = *bar->state().card;
    EXPECT_EQ(card.summary.rfind("$ ", 0), 0u) << card.summary;
    // Codex offers its own decisions: "accept" allows, the first
    // destructive one denies.
    const auto pressed = std::ranges::find_if(card.buttons, [&](const ChatApprovalButton& b) {
      return c.created ? b.decision == "accept" : b.destructive;
    });
    ASSERT_NE(pressed, card.buttons.end());
    bar->pressCardButton(std::size_t(pressed - card.buttons.begin()));
    EXPECT_FALSE(bar->state().card) << "the client drops the answered approval at once";
    const auto ended = [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text; };
    ASSERT_TRUE(waitForPacket(ended, from)) << kinds(from);
    if (c.created) {
      EXPECT_EQ(find(ended, from)->text, "completed");
    }
    EXPECT_EQ(fs::exists(home->workspace() / "approved.txt"), c.created);
  }
}

namespace settings_road {

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with the value of its line `key = "…"` replaced.
std::string withValue(std::string text, const std::string& key, const std::string& value) {
  const std::string start = "\n" + key + " = \"";
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return text + key + " = \"" + value + "\"\n";
  const std::size_t from = at + start.size();
  return text.replace(from, text.find('"', from) - from, value);
}

}  // namespace settings_road

// The settings sheet on the views' client of the real client: a Mac-wide
// model and effort saved from it land in the Codex home's config.toml; an
// edit of that file on the host while the sheet holds edits raises the
// conflict, and "Reload" shows what the file now says.
class RemoteChatSettingsRoadTest : public RemoteChatCodexRoadTest {
 protected:
  void SetUp() override {
    hostRunsCodexCalls = true;
    RemoteChatCodexRoadTest::SetUp();
  }
};

TEST_F(RemoteChatSettingsRoadTest, TheSettingsSheetSavesToConfigTomlAndNoticesItsEdits) {
  const auto views = std::make_shared<ProjectChatViewClient>(chat);
  const auto roadObserver = chat->onChange;
  chat->onChange = [roadObserver, views] {
    if (roadObserver) roadObserver();
    views->clientChanged();
  };
  ASSERT_TRUE(road->waitFor([&] { return chat->supportsWorkspaceTools.get(); }));
  int dismissed = 0;
  const auto open = [&] {
    auto sheet = CodexModelSettingsView::create(loop, views);
    sheet->dismiss = [&dismissed] { ++dismissed; };
    sheet->appear();
    EXPECT_TRUE(road->waitFor([&] { return !sheet->busy(); }));
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    sheet->chooseScope(false);
    return sheet;
  };

  const auto sheet = open();
  const CodexModelConfigSummary read = *sheet->config();
  const CodexModelOption* target = nullptr;
  for (const auto& option : read.availableModels) {
    if (option.efforts.size() > 1 && option.id != read.effectiveModelID()) target = &option;
  }
  ASSERT_NE(target, nullptr) << read.toJson().dump();
  const std::string effort = target->efforts.back();
  sheet->chooseModel(target->id);
  sheet->chooseEffort(effort);
  ASSERT_TRUE(sheet->form().saveEnabled);
  sheet->saveTapped();
  ASSERT_TRUE(road->waitFor([&] { return dismissed == 1; })) << sheet->errorMessage().value_or("");
  const fs::path file = home->home() / "config.toml";
  const std::string saved = settings_road::fileText(file);
  EXPECT_NE(saved.find("model = \"" + target->id + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("model_reasoning_effort = \"" + effort + "\""), std::string::npos) << saved;
  EXPECT_EQ(chat->toast.get().value_or("").rfind("Saved · ", 0), 0u);

  const auto second = open();
  ASSERT_EQ(second->model(), target->id);
  ASSERT_EQ(second->effort(), effort);
  ASSERT_TRUE(second->config()->access);
  const CodexAccessConfig access = *second->config()->access;
  const auto approval = std::ranges::find_if(
      access.approvals, [&](const std::string& id) { return id != access.approval; });
  ASSERT_NE(approval, access.approvals.end());
  second->chooseApproval(*approval);
  ASSERT_TRUE(second->hasChanges());
  const std::string other = target->efforts.front();
  {
    std::ofstream out(file, std::ios::trunc);
    out << settings_road::withValue(saved, "model_reasoning_effort", other);
  }
  ASSERT_TRUE(road->waitFor([&] { return second->conflict(); }));
  EXPECT_FALSE(second->form().saveEnabled);
  EXPECT_EQ(second->approval(), *approval) << "the edit is kept";
  EXPECT_EQ(second->effort(), effort);
  second->reload();
  EXPECT_FALSE(second->conflict());
  EXPECT_EQ(second->model(), target->id);
  EXPECT_EQ(second->effort(), other);
  EXPECT_EQ(second->approval(), access.approval.value_or(""));
}

}  // namespace
}  // namespace hx::test
