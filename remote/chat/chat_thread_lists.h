#pragma once

// The lists of threads the computer gives on request (a project's threads
// for the history screen and for the call picker) and the archived threads
// the person restores.
//
// Owns only the ids of the archived-list and restore requests that wait;
// the lists themselves, the notice and the toast are the client's published
// properties, handed in. Lives on the client's loop.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/catalog_records.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "core/protocol/computer_wording.h"
#include "remote/chat/published.h"

namespace hx {

class ChatThreadLists {
 public:
  static constexpr const char* kChatRestored = "Chat restored";
  static constexpr const char* kMacIsOffline = ComputerWording::isOffline.data();

  struct Shown {
    Published<std::optional<std::string>>& historyProject;
    Published<std::vector<ChatChoice>>& history;
    Published<std::optional<std::string>>& dialThreadsProject;
    Published<std::vector<ChatChoice>>& dialThreads;
    Published<std::vector<ArchivedThreadSummary>>& archivedThreads;
    Published<bool>& isLoadingArchivedThreads;
    Published<std::optional<std::string>>& notice;
    Published<std::optional<std::string>>& toast;
  };
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    // The computer restored a thread (named, when it says which).
    std::function<void(const std::optional<std::string>& thread)> restored;
  };

  ChatThreadLists(Shown shown, Link link);

  // Asks for a project's threads for the history screen: the list empties
  // and names the project at once; offline "The computer is offline." and
  // the old list stays.
  void requestHistory(const std::string& projectID);
  // The same for the call picker, whose list empties offline.
  void requestDialThreads(const std::string& projectID);
  // Asks for the archived threads; only the newest request's answer counts.
  void requestArchived();
  // Restores an archived thread; its row goes at once.
  void unarchive(const std::string& threadID);
  void dropArchived(const std::string& threadID);
  // The computer's catalog changed, for one project or (none) for all: the
  // lists on screen of it are asked for again.
  void catalogChanged(const std::optional<std::string>& projectID);
  // A new session: no answer of the old one is waited for.
  void reset();
  // The archived-list and restore requests whose answers are waited for.
  const std::optional<Uuid>& archivedRequest() const { return archivedRequest_; }
  const std::optional<Uuid>& unarchiveRequest() const { return unarchiveRequest_; }

  // The host's answers: "threads", "archivedThreadsResult",
  // "threadUnarchived".
  void onThreads(const ChatPacket& packet);
  void onArchivedResult(const ChatPacket& packet);
  void onUnarchived(const ChatPacket& packet);
  // An "error" answering one of these requests: true when it was.
  bool answerError(const ChatPacket& packet);

 private:
  void sendThreadsRequest(const std::string& projectID);

  Shown shown_;
  Link link_;
  std::optional<Uuid> archivedRequest_;
  std::optional<Uuid> unarchiveRequest_;
};

}  // namespace hx
