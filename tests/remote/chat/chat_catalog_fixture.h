#pragma once

// The chat client's catalog and first synchronisation on the manual loop: the
// computer's catalog as the test writes it, its answers handed to the
// dispatcher, the requests read back from the local sender and the host
// index read back from the store.

#include <string>
#include <vector>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {

class ChatCatalogTest : public ChatDispatchTest {
 protected:
  static CatalogSessionSummary session(std::string thread, std::string title = "Thread",
                                       std::int64_t updatedAtMs = 1000, bool running = false) {
    return CatalogSessionSummary{.threadID = std::move(thread),
                                 .title = std::move(title),
                                 .updatedAtMs = updatedAtMs,
                                 .preview = "preview",
                                 .isRunning = running};
  }
  static CatalogProjectNode node(std::string project, std::vector<CatalogSessionSummary> sessions,
                                 std::string name = "Project") {
    return CatalogProjectNode{
        .projectID = std::move(project), .name = std::move(name), .sessions = std::move(sessions)};
  }
  // A project listing `count` threads "<prefix>0", "<prefix>1", ...
  static CatalogProjectNode nodeOf(std::string project, int count, const std::string& prefix) {
    std::vector<CatalogSessionSummary> sessions;
    for (int i = 0; i < count; ++i) sessions.push_back(session(prefix + std::to_string(i)));
    return node(std::move(project), std::move(sessions));
  }
  static ChatPacket catalogAnswer(std::vector<CatalogProjectNode> nodes, bool includeAll,
                                  bool complete = false) {
    ChatPacket p = packet("syncCatalog");
    p.catalogNodes = std::move(nodes);
    p.includeAll = includeAll;
    if (complete) p.completeSessionCatalog = true;
    return p;
  }
  // Online, with the full catalog answered.
  void offered(std::vector<CatalogProjectNode> nodes) {
    goOnline();
    client->handlePacket(catalogAnswer(std::move(nodes), true));
    sent.clear();
  }
  // The first synchronisation done before, with these projects.
  void completed(std::set<std::string> synced) {
    CachedChatHost& host = client->roomRegistry().index();
    host.hasCompletedInitialSync = true;
    host.syncedProjectIDs = std::move(synced);
  }

  CachedChatHost savedIndex() const { return store().loadHost(kHost).value_or(CachedChatHost{}); }
  std::vector<ChatPacket> sentOf(const std::string& kind) const {
    std::vector<ChatPacket> out;
    for (const ChatPacket& p : sent) {
      if (p.kind == kind) out.push_back(p);
    }
    return out;
  }
  const CachedRoomSummary* summaryOf(const std::string& thread) {
    for (const CachedRoomSummary& s : client->roomRegistry().index().rooms) {
      if (s.thread == thread) return &s;
    }
    return nullptr;
  }
  std::vector<std::string> catalogThreads() {
    std::vector<std::string> out;
    for (const auto& n : client->roomRegistry().index().catalogNodes) {
      for (const auto& s : n.sessions) out.push_back(n.projectID + ":" + s.threadID);
    }
    return out;
  }
};

}  // namespace hx::test
