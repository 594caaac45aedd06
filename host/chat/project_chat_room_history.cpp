// The answer to a device opening a room bound to a Codex thread: the thread
// read quickly by a client of its own, the room named after it, the thread
// attached in the broker, "opened", the newest turns as one "lines" packet
// per line, and the live turn state, so the device shows the conversation
// before any history sync.

#include <utility>

#include "core/codec/unicode_text.h"
#include "host/chat/chat_text_pieces.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// A line of the replayed history with the turn it comes from.
struct ReplayLine {
  ChatLine line;
  std::string turnID;
};

// The newest turns as chat lines: a trace item with its trace as one line,
// every other item as one line per piece of its text (a long text never
// travels whole), the photo names on the first piece only.
std::vector<ReplayLine> replayLines(const StudioCLIThreadSnapshot& snapshot, const std::string& threadID,
                                    WallTime now) {
  std::vector<ReplayLine> out;
  const std::size_t first =
      snapshot.turns.size() > ProjectChatHost::roomOpenTurns ? snapshot.turns.size() - ProjectChatHost::roomOpenTurns
                                                             : 0;
  for (std::size_t t = first; t < snapshot.turns.size(); ++t) {
    const StudioCLIThreadSnapshot::Turn& turn = snapshot.turns[t];
    for (const StudioCLIThreadSnapshot::LineItem& item : turn.items) {
      if (item.role == "trace" && item.turnTrace) {
        ChatLine line{.id = item.stableID(threadID, turn.id), .role = "trace", .text = item.text, .date = now};
        line.origin = MessageOrigin::host;
        line.codexTurnID = turn.id;
        line.turnSequence = 0;
        line.turnTrace = item.turnTrace;
        out.push_back({std::move(line), turn.id});
        continue;
      }
      std::vector<std::string_view> pieces = scalarPieces(item.text, ProjectChatHost::maxAssistantLineScalars);
      if (pieces.empty()) pieces.emplace_back();
      for (std::size_t n = 0; n < pieces.size(); ++n) {
        ChatLine line{.id = Uuid::random(), .role = item.role, .text = std::string(pieces[n]), .date = now};
        if (n == 0 && !item.imageNames.empty()) {
          line.attachment = ChatAttachmentMeta{.kind = "photo", .names = item.imageNames, .totalBytes = 0};
        }
        line.origin = MessageOrigin::host;
        line.codexTurnID = turn.id;
        line.turnSequence = item.sequence;
        line.codexItemID = item.codexItemID;
        out.push_back({std::move(line), turn.id});
      }
    }
  }
  return out;
}

}  // namespace

void ProjectChatHost::openRoomHistory(const std::string& cliPath, const std::filesystem::path& folder,
                                      const std::string& threadID, const Uuid& roomID, const Uuid& request,
                                      const std::string& deviceID) {
  spawn(loop_, roomOpenHistory(weak_from_this(), cliPath, folder, threadID, roomID, deviceID, request),
        "chat room history of " + threadID);
}

Task<void> ProjectChatHost::roomOpenHistory(std::weak_ptr<ProjectChatHost> host, std::string cliPath,
                                            std::filesystem::path folder, std::string threadID, Uuid roomID,
                                            std::string deviceID, Uuid requestID) {
  StudioCLI::Options client;
  EventLoop* loop = nullptr;
  if (const auto self = host.lock()) {
    client = self->codexClientOptions(cliPath, folder);
    loop = &self->loop_;
  } else {
    co_return;
  }
  Task<std::optional<StudioCLIThreadSnapshot>> fetch = fetchRoomOpenThread(*loop, std::move(client), threadID);
  const std::optional<StudioCLIThreadSnapshot> snapshot = co_await std::move(fetch);

  // From here on the answer is owed to the device: the host is kept.
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const auto found = self->rooms_.find(roomID);
  if (found == self->rooms_.end() || !found->second.members.contains(deviceID)) co_return;
  ActiveRoom room = found->second;
  const bool boundHere = room.thread == threadID;

  if (snapshot && boundHere && !self->activeCall(roomID) && snapshot->title && !snapshot->title->empty() &&
      *snapshot->title != room.name) {
    room.name = Unicode::prefixOfGraphemes(*snapshot->title, maxThreadTitleCharacters);
    self->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = room; });
  }

  // Kept across the attach, whatever the host does with its broker meanwhile.
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<ProjectChatBroker::OpenedThread> attach = broker->openThread(threadID, folder);
  ProjectChatBroker::OpenedThread opened = co_await std::move(attach);

  ChatPacket answer{.kind = "opened", .request = requestID};
  answer.room = roomID;
  answer.project = room.project;
  answer.text = room.name;
  answer.thread = room.thread;
  answer.threadSettings = opened.settings;
  if (!opened.queue.empty()) answer.queueItems = std::move(opened.queue);
  self->send(answer, deviceID);

  // Tested again after the attach: a call may have started meanwhile.
  if (snapshot && boundHere && !self->activeCall(roomID)) {
    for (ReplayLine& replay : replayLines(*snapshot, threadID, self->loop_.wallNow())) {
      ChatPacket packet{.kind = "lines"};
      packet.room = roomID;
      packet.project = room.project;
      packet.text = room.name;
      packet.lines = std::vector<ChatLine>{std::move(replay.line)};
      packet.thread = room.thread;
      packet.turnID = std::move(replay.turnID);
      self->deliverReliably(packet, deviceID);
    }
  }
  self->publishTurnState(roomID, threadID, deviceID);
}

}  // namespace hx::chat
