#pragma once

// The application moving between foreground and background: reconnects held
// back while the computer sleeps, the connection checked or rebuilt on the
// return, and the refresh a background opportunity allows, bounded in time.
//
// Owns whether the application is in the background, since when, and the
// count of synchronisation answers that refresh watches for. The link gives
// the connection's side of each move, the in-process sender, the chat on
// screen's refresh and the rooms' pending writes. Lives on the client's loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

class ChatBackground {
 public:
  // refreshInBackground's default time limit.
  static constexpr Seconds kRefreshTimeout{20};

  struct Link {
    std::function<bool()> ready;
    // Packets go to an in-process sender: there is no connection to check.
    std::function<bool()> local;
    // The connection told of each move (ChatConnection's); the return says
    // whether it had been suspended.
    std::function<void()> connectionToBackground;
    std::function<void()> suspendConnection;
    std::function<bool()> connectionToForeground;
    // Checks the connection, or with `force` rebuilds it.
    std::function<void(bool force)> resumeConnection;
    // Readies the relay session for a refresh; false without one.
    std::function<bool()> prepareRefresh;
    // The chat on screen, the catalog and the selected room asked for anew.
    std::function<void()> refresh;
    // Back in the foreground: the first synchronisation's sheet offered again.
    std::function<void()> offerInitialSync;
    // No history request outstanding; no full catalog awaited.
    std::function<bool()> historyIdle;
    std::function<bool()> awaitsCatalog;
    // What the rooms hold unsaved is written now.
    std::function<void()> flush;
  };

  ChatBackground(EventLoop& loop, Link link);
  ChatBackground(const ChatBackground&) = delete;
  ChatBackground& operator=(const ChatBackground&) = delete;

  void didEnterBackground();
  // Reconnects are held back until the application is in the foreground again.
  void willSuspendInBackground();
  // Checks the connection (a relay probe and a response check) or, after a
  // suspension or without a live channel, rebuilds it.
  void willEnterForeground();
  // Reconnects and waits, within `timeout`, until synchronisation data came
  // and settled: true when it settled or data arrived, false without a link.
  Task<bool> refreshInBackground(Seconds timeout = kRefreshTimeout);
  bool isInBackground() const { return inBackground_; }

  // Synchronisation data came: a catalog answered or a history page arrived.
  void dataArrived() { ++generation_; }

 private:
  friend struct ChatBackgroundTestAccess;

  void resumeConnection(bool force);
  bool isSettled(std::optional<MonotonicTime> readySince) const;

  EventLoop& loop_;
  Link link_;
  bool inBackground_ = false;
  std::optional<MonotonicTime> backgroundedAt_;
  std::uint64_t generation_ = 0;
  // Held weakly by the refresh: it acts only while this lives.
  std::shared_ptr<ChatBackground*> self_ = std::make_shared<ChatBackground*>(this);
};

}  // namespace hx
