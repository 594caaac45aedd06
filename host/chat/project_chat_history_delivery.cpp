// The second half of a history request: the snapshot (or its absence)
// becomes "threadDelta" packets for the device that asked. Lines and batches
// are built once; each packet then waits for room on the device's channel,
// and the task stops as soon as that channel is no longer the device's.
// After the last batch of a whole (not paged) history for a room, the
// room's running turn follows, and only to a device that is still in the
// room: one that left it while Codex was read, or whose room went, gets the
// history alone.

#include <utility>

#include "core/codec/unicode_text.h"
#include "host/chat/project_chat_host.h"
#include "host/chat/thread_history_batches.h"

namespace hx::chat {

namespace {

// What every batch packet of one reply shares.
struct DeltaFields {
  std::optional<Uuid> room;
  std::optional<std::string> project;
  std::optional<std::string> name;
  std::string thread;
  Uuid syncRequestID;
  std::optional<bool> pagedHistory;
};

ChatPacket deltaPacket(const DeltaFields& fields, std::vector<ChatLine> lines) {
  ChatPacket packet{.kind = "threadDelta"};
  packet.room = fields.room;
  packet.project = fields.project;
  packet.text = fields.name;
  packet.lines = std::move(lines);
  packet.thread = fields.thread;
  packet.syncRequestID = fields.syncRequestID;
  packet.pagedHistory = fields.pagedHistory;
  return packet;
}

}  // namespace

Task<void> ProjectChatHost::deliverThreadHistory(std::weak_ptr<ProjectChatHost> host, HistoryTask task,
                                                 std::optional<StudioCLIThreadSnapshot> snapshot,
                                                 std::optional<std::int64_t> updatedAtMs) {
  namespace Batches = ThreadHistoryBatches;
  const ChatPacket& request = task.request;
  const std::string& threadID = task.read.threadID;
  const std::string& deviceID = task.deviceID;

  std::vector<ChatLine> lines;
  std::vector<std::size_t> ends;
  ChatPacket last;
  {
    const auto self = host.lock();
    if (!self || !self->isHistoryChannel(task)) co_return;
    if (!snapshot) {
      if (task.read.pagedHistory) {
        ChatPacket error{.kind = "error", .request = request.request};
        error.room = request.room;
        error.text = "Couldn't load history";
        error.thread = threadID;
        error.syncRequestID = request.request;
        self->send(error, deviceID);
      } else {
        ChatPacket empty{.kind = "threadDelta"};
        empty.room = request.room;
        empty.project = task.projectID;
        empty.thread = threadID;
        empty.lines = std::vector<ChatLine>{};
        empty.hasMoreHistory = false;
        empty.needsTurnRefresh = true;
        empty.syncRequestID = request.request;
        self->send(empty, deviceID);
      }
      co_return;
    }

    std::optional<std::string> name = snapshot->title;
    if (request.room) {
      const auto room = self->rooms_.find(*request.room);
      if (room != self->rooms_.end()) {
        if (!name) name = room->second.name;
        // Only a room of this thread takes its title: a room bound to
        // another thread keeps its own name.
        if (room->second.thread == threadID && snapshot->title && !snapshot->title->empty() &&
            room->second.name != *snapshot->title) {
          const std::string newName = Unicode::prefixOfGraphemes(*snapshot->title, maxThreadTitleCharacters);
          self->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[*request.room].name = newName; });
        }
      }
    }

    const bool wholeText = request.supportsSyncTextParts == true;
    for (const Batches::Turn* turn :
         Batches::selectTurns(*snapshot, task.read.pagedHistory, task.read.afterTurnID, task.read.sinceTimestampMs)) {
      for (const Batches::LineItem& item : turn->items) {
        std::optional<StudioChatAttachments::Entry> entry;
        if (item.clientID) entry = self->attachments_.loadEntry(*item.clientID);
        if (entry && !Batches::acceptsEntry(*entry, task.projectID, threadID, request.room)) entry.reset();
        lines.push_back(Batches::historyLine(item, threadID, turn->id, wholeText, entry));
      }
    }
    ends = Batches::batchEnds(lines);

    const std::int64_t remote = updatedAtMs.value_or(snapshot->updatedAtMs.value_or(0));
    last = deltaPacket(DeltaFields{.room = request.room,
                                   .project = task.projectID,
                                   .name = name,
                                   .thread = threadID,
                                   .syncRequestID = request.request,
                                   .pagedHistory = request.pagedHistory},
                       {});
    if (!snapshot->turns.empty()) last.lastTurnID = snapshot->turns.back().id;
    if (remote > 0) last.remoteUpdatedAtMs = remote;
    last.hasMoreHistory = false;
    last.needsTurnRefresh = !snapshot->turns.empty() && !snapshot->turns.back().finishedStatus;
    last.historyCursor = snapshot->historyCursor;

    if (ends.empty()) {
      self->send(last, deviceID);
    }
  }

  std::size_t begin = 0;
  for (std::size_t batch = 0; batch < ends.size(); ++batch) {
    const bool isLast = batch + 1 == ends.size();
    std::vector<ChatLine> batchLines(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(begin)),
                                     std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(ends[batch])));
    begin = ends[batch];
    ChatPacket packet = last;
    packet.request = Uuid::random();
    if (!isLast) {
      packet.lastTurnID = batchLines.back().codexTurnID;
      packet.remoteUpdatedAtMs.reset();
      packet.hasMoreHistory = true;
      packet.needsTurnRefresh.reset();
      packet.historyCursor.reset();
    }
    packet.lines = std::move(batchLines);
    std::vector<ChatPacket> parts =
        request.supportsSyncTextParts == true ? packet.textPartPackets() : std::vector<ChatPacket>{std::move(packet)};
    for (std::size_t part = 0; part < parts.size(); ++part) {
      Task<bool> wait = task.channel->waitForBufferSpace(historyBufferWait);
      const bool ready = co_await std::move(wait);
      const auto self = host.lock();
      if (!ready || !self || !self->isHistoryChannel(task) || !task.channel->isOpen()) co_return;
      self->send(parts[part], deviceID);
    }
  }

  if (task.read.pagedHistory || !request.room) co_return;
  if (const auto self = host.lock()) self->publishTurnState(*request.room, threadID, deviceID);
}

}  // namespace hx::chat
