#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/codec/uuid.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/locked_use_message.h"
#include "core/protocol/session_request.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "remote/viewer/locked_use_client.h"

namespace hx {

class SignalWire;

// The viewer's way onto a computer whose screen may be locked. Before the
// desktop session it asks the computer where remote unlock stands, over the
// desktop signal: an unlocked computer gets the session's "start" at once; a
// locked one that approved this device raises the unlock prompt, and the
// person's "Unlock and connect" runs the unlock (prepare, challenge, proof,
// result), after which the computer starts the session itself behind its
// privacy curtain. It also asks the computer to lock, and its owner to
// disconnect once it did.
//
// The owner hands every `lockedUse` message of the signal to `handle`.
// Progress and failures reach the owner through the callbacks; the two
// flags drive the prompt and the lock button (`onFlags` on every change).
// Time-outs run on the loop's clock and are never cancelled: a stop or a
// new start makes them do nothing.
//
// Lives on one loop; its callbacks run there.
class DesktopAccessClient {
 public:
  static constexpr Seconds kStartTimeout{8};
  static constexpr Seconds kUnlockTimeout{75};

  struct Callbacks {
    std::function<void(const std::string&)> onStatus;
    // The desktop session is being started.
    std::function<void()> onStart;
    std::function<void(const std::string&)> onFailure;
    // The computer locked: its owner closes the connection.
    std::function<void()> onDisconnect;
  };

  DesktopAccessClient(EventLoop& loop, LockedUseClient::Parts signer);
  ~DesktopAccessClient();
  DesktopAccessClient(const DesktopAccessClient&) = delete;
  DesktopAccessClient& operator=(const DesktopAccessClient&) = delete;

  // True when the computer offers remote unlock and the client now runs
  // (it asked the computer's status); false, with nothing sent or kept,
  // when it does not. The wire is held weakly: its owner keeps it.
  bool start(const HostCapabilities& capabilities, const std::shared_ptr<SignalWire>& wire, std::string hostID,
             std::string deviceID, std::optional<SessionRequest> request, Callbacks callbacks);
  // Cancels an unlock in progress; calls nothing.
  void stop();
  void handle(const LockedUseMessage& message);
  // The prompt's "Unlock and connect".
  void unlock();
  // "Lock computer".
  void lock();
  // The prompt's "Cancel".
  void disconnect();

  bool showUnlockPrompt() const { return showUnlockPrompt_; }
  bool supportsLock() const { return supportsLock_; }
  // The prompt went away however it was closed.
  void dismissUnlockPrompt() { setFlags(false, supportsLock_); }
  // Whether the running session came from a remote unlock (the computer
  // shows its privacy curtain).
  bool privateSession() const { return privateSession_; }
  void setPrivateSession(bool value) { privateSession_ = value; }

  std::function<void()> onFlags;

 private:
  void status(const LockedUseStatus& status);
  void challenge(const UnlockChallenge& challenge);
  void result(const LockedUseMessage::Result& result);
  void startSession();
  void send(const std::shared_ptr<SignalWire>& wire, LockedUseMessage message);
  void setFlags(bool prompt, bool lock);
  void report(const std::function<void(const std::string&)>& callback, const std::string& text);

  EventLoop& loop_;
  LockedUseClient signer_;
  bool showUnlockPrompt_ = false;
  bool supportsLock_ = false;
  bool privateSession_ = false;
  std::weak_ptr<SignalWire> wire_;
  std::string hostID_;
  std::string deviceID_;
  std::optional<SessionRequest> request_;
  std::optional<Uuid> pendingID_;
  std::optional<Uuid> lockID_;
  bool waiting_ = false;
  bool registered_ = false;
  Callbacks callbacks_;
  Uuid generation_ = Uuid::random();
  Timer startWatchdog_;
  Timer unlockWatchdog_;
  Lifetime lifetime_;
};

}  // namespace hx
