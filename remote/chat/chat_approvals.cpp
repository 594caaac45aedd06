#include "remote/chat/chat_approvals.h"

#include <algorithm>
#include <set>

#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

ChatApprovals::ChatApprovals(Shown shown, Link link) : shown_(shown), link_(std::move(link)) {}

std::vector<ChatApproval> ChatApprovals::forRoom(const std::optional<Uuid>& roomID,
                                                 std::optional<std::string> threadID) const {
  if (!threadID && roomID) threadID = link_.roomThread(*roomID);
  const bool byThread = threadID && !threadID->empty();
  std::vector<ChatApproval> out;
  for (const ChatApproval& approval : shown_.approvals.get()) {
    if ((roomID && approval.room == roomID) || (byThread && approval.threadID == threadID)) {
      out.push_back(approval);
    }
  }
  return out;
}

std::vector<ChatApproval> ChatApprovals::current() const {
  return forRoom(link_.room(), link_.thread());
}

bool ChatApprovals::has(const Uuid& roomID, const std::optional<std::string>& threadID) const {
  return !forRoom(roomID, threadID).empty();
}

std::vector<ChatApproval> ChatApprovals::inOtherChats() const {
  std::set<Uuid> selected;
  for (const ChatApproval& approval : current()) selected.insert(approval.id);
  std::vector<ChatApproval> out;
  for (const ChatApproval& approval : shown_.approvals.get()) {
    if (!selected.contains(approval.id)) out.push_back(approval);
  }
  return out;
}

void ChatApprovals::answer(const ChatApproval& approval, bool accept) {
  if (accept) return answer(approval, std::string("accept"), true, std::nullopt);
  std::string decision = "decline";
  if (approval.decisions) {
    const auto destructive =
        std::ranges::find(*approval.decisions, true, &ChatApproval::DecisionOption::destructive);
    if (destructive != approval.decisions->end()) decision = destructive->id;
  }
  answer(approval, decision, false, std::nullopt);
}

void ChatApprovals::answer(const ChatApproval& approval, const std::optional<std::string>& decision,
                           std::optional<bool> accepted,
                           const std::optional<std::map<std::string, std::string>>& answers) {
  if (!link_.ready()) return;
  const auto& list = shown_.approvals.get();
  const auto found = std::ranges::find(list, approval.id, &ChatApproval::id);
  if (found == list.end()) return;
  const auto place = found - list.begin();
  const ChatApproval answered = *found;
  if (!accepted)
    accepted = decision == "accept" || decision == "acceptForSession" || answers.has_value();
  shown_.approvals.modify([&](std::vector<ChatApproval>& all) {
    std::erase_if(all, [&](const ChatApproval& a) { return a.id == approval.id; });
  });

  ChatPacket packet{.kind = "approvalAnswer", .request = approval.id};
  packet.room = approval.room ? approval.room : link_.room();
  packet.accepted = accepted;
  packet.approvalDecision = decision;
  packet.questionAnswers = answers;
  if (link_.send(packet)) return;
  // Codex keeps waiting for an answer that never left: the question stays.
  shown_.approvals.modify([&](std::vector<ChatApproval>& all) {
    all.insert(all.begin() + std::min<std::ptrdiff_t>(place, std::ssize(all)), answered);
  });
  shown_.toast.set(kMessageFailed);
}

void ChatApprovals::add(const ChatApproval& approval) {
  shown_.approvals.modify([&](std::vector<ChatApproval>& list) {
    std::erase_if(list, [&](const ChatApproval& a) { return a.id == approval.id; });
    list.push_back(approval);
  });
}

void ChatApprovals::close(const Uuid& id) {
  if (std::ranges::none_of(shown_.approvals.get(), [&](const auto& a) { return a.id == id; })) {
    return;
  }
  shown_.approvals.modify([&](std::vector<ChatApproval>& list) {
    std::erase_if(list, [&](const ChatApproval& a) { return a.id == id; });
  });
}

void ChatApprovals::drop(const std::string& threadID, const std::vector<Uuid>& rooms) {
  const auto dropped = [&](const ChatApproval& a) {
    return a.threadID == threadID || (a.room && std::ranges::find(rooms, *a.room) != rooms.end());
  };
  if (std::ranges::none_of(shown_.approvals.get(), dropped)) return;
  shown_.approvals.modify([&](std::vector<ChatApproval>& all) { std::erase_if(all, dropped); });
}

void ChatApprovals::dropRoom(const Uuid& room) {
  shown_.approvals.modify([&](std::vector<ChatApproval>& all) {
    std::erase_if(all,
                  [&](const ChatApproval& a) { return ChatRooms::approvalBelongsToRoom(a, room); });
  });
}

void ChatApprovals::reset() { shown_.approvals.set({}); }

}  // namespace hx
