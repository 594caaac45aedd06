#pragma once

// Shell windows on the computer: the windows the views draw, the commands
// typed into them, the closes still owed to a computer, and the host's
// reports of their shells. A host that keeps one shell per connection gets
// one window per computer, re-used.
//
// Owns only the pending closes and whether the computer keeps windows; the
// list of windows is the client's published property, handed in. Everything
// it needs of the connection comes through `Link`. Lives on the client's loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/chat_packet.h"
#include "core/chat/terminal_session_state.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/chat/published.h"

namespace hx {

class ChatTerminals {
 public:
  using Windows = std::vector<std::shared_ptr<TerminalSessionState>>;
  // The closes not yet confirmed, by computer.
  using PendingCloses = std::map<std::string, std::set<Uuid>>;

  // What the windows need of the connection and the selected chat.
  struct Link {
    // Whether packets reach the computer now.
    std::function<bool()> ready;
    // The current computer; none before any.
    std::function<std::optional<std::string>()> hostID;
    // The selected chat's project, which a new window works in.
    std::function<std::optional<std::string>()> project;
    std::function<bool(const ChatPacket&)> send;
    // Acknowledges a delivered packet by its request.
    std::function<void(const Uuid&)> acknowledge;
    // A window could not open: the computer is not reachable.
    std::function<void()> showOffline;
  };

  ChatTerminals(EventLoop& loop, Published<Windows>& windows, Link link);

  // Opens a window on the computer, or on a host with one shell re-uses
  // that computer's window, and runs the command in it when given. None,
  // after showOffline, while not ready or without a computer.
  std::shared_ptr<TerminalSessionState> open(
      const std::string& label, const std::optional<std::string>& command = std::nullopt);
  // Runs one command line in a listed window of the current computer;
  // "clear" and "cls" only empty the window.
  void run(const std::string& command, TerminalSessionState& window);
  // Ends what runs in the window ("^C", 130) and resets its shell.
  void interrupt(TerminalSessionState& window);
  void bringToFront(const TerminalSessionState& window);
  // Removes the window; its close waits in the pending closes until it can
  // be sent to its computer.
  void close(const TerminalSessionState& window);
  void closeAll(const std::string& hostID);
  // The window a shell report of the current computer is about.
  std::shared_ptr<TerminalSessionState> windowForPacket(const ChatPacket& packet) const;
  // The current computer's window ids, for the catalog request that tells it
  // which of its shells this device still shows.
  std::vector<Uuid> windowIDs(const std::string& hostID) const;

  // Whether the computer keeps windows (the catalog says); a new connection
  // starts without.
  bool supportsWindows() const { return supportsWindows_; }
  void setSupportsWindows(bool supported) { supportsWindows_ = supported; }
  const PendingCloses& pendingCloses() const { return pendingCloses_; }
  // Keeps a window's close for its computer until it is sent and, on a
  // computer with windows, confirmed.
  void holdClose(const std::string& hostID, const Uuid& window);
  // A new channel to the computer: its pending closes are sent and forgotten.
  void sendClosesOnOpen(const std::string& hostID);
  // The computer's catalog: its pending closes are sent again, and kept only
  // where it confirms them.
  void resendClosesAfterCatalog(const std::string& hostID);

  // The host's reports: "shellClosed", "shellState", "shellOutput".
  void onShellClosed(const ChatPacket& packet);
  void onShellState(const ChatPacket& packet);
  void onShellOutput(const ChatPacket& packet);

 private:
  // Whether the window is of the current computer.
  bool isActive(const TerminalSessionState& window) const;
  bool holds(const TerminalSessionState& window) const;
  void sendClose(const Uuid& window);

  EventLoop& loop_;
  Published<Windows>& windows_;
  Link link_;
  bool supportsWindows_ = false;
  PendingCloses pendingCloses_;
};

}  // namespace hx
