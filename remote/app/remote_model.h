#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/terminal/remote_terminal.h"
#include "core/protocol/input_event.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "remote/app/remote_snapshot.h"
#include "remote/pairing/device_pairing.h"
#include "remote/viewer/desktop_frame.h"

namespace hx {

class ChatConversation;
class ComputerGreeting;
class DesktopLink;
class GameControllers;
class GamepadSessionModifier;
class UserDefaults;
class PairedComputerStore;
class ProjectChatClient;
class ProjectChatViewClient;
namespace lockeduse {
class UserPresence;
}
namespace webrtc {
class PeerConnectionFactory;
}

// The remote program's model: the paired computers and their states, the
// pairing in progress, the chosen computer's chat, and the requests of the
// views (pair, cancel, forget, reach, choose, view). Lives on the model's loop:
// every call is made there and every observer runs there.
//
// With a chat client, the model connects it to the chosen computer: the
// first readable one at start, one just paired, or the one the person
// chooses. Forgetting that computer, and the model's end (the program
// quitting), disconnect it.
class RemoteModel {
 public:
  static constexpr const char* kPaired = "Paired";
  static constexpr const char* kUnreadable = "Can't read this computer's credentials.";

  struct Parts {
    // Both outlive the model. Reaches use the pairing's relay environment.
    PairedComputerStore& store;
    DevicePairing& pairing;
    // The viewers' decoding thread and the process's WebRTC engine, which the
    // chat shares; without them no desktop is viewed.
    EventLoop* decoding = nullptr;
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // None: the list without chat.
    std::shared_ptr<ProjectChatClient> chat;
    // The chat as the chat window's views see it: told of every change of
    // the client, whose one change callback the model holds.
    std::shared_ptr<ProjectChatViewClient> chatViews;
    // Where each viewer's controller mapping is kept, and the system's game
    // controllers (made on first use; null when there are none to have).
    // Without both no viewer maps a controller.
    UserDefaults* defaults = nullptr;
    std::function<GameControllers*()> gameControllers;
    // The viewers' remote terminal; without a launcher none is offered.
    RemoteTerminal::Options terminal;
    // Remote unlock: the person's confirmation and the loop it is asked
    // on (both outlive the model); the unlock keys are kept in the store's
    // vault. Without both no viewer unlocks a computer.
    lockeduse::UserPresence* presence = nullptr;
    EventLoop* signing = nullptr;
  };

  using Observer = std::function<void(const RemoteSnapshot&)>;
  // A pairing's end: the computer's id, or the refusal's text.
  struct Refusal {
    std::string text;
  };
  using PairResult = std::variant<std::string, Refusal>;
  // A reach's end: nothing when the computer answered, else the refusal.
  using ReachResult = std::optional<std::string>;

  RemoteModel(EventLoop& loop, Parts parts);
  ~RemoteModel();
  RemoteModel(const RemoteModel&) = delete;
  RemoteModel& operator=(const RemoteModel&) = delete;

  const RemoteSnapshot& snapshot() const { return snapshot_; }
  // Calls `observer` with every new snapshot; dropping the result ends it.
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

  // Reads the list from the store again.
  void reload();
  // Pairs with what the person entered (a code or a link), replacing an
  // attempt in progress. A computer paired is stored, and listed "Paired".
  void pair(const std::string& text, std::function<void(PairResult)> done = {});
  void cancelPairing();
  // Forgets the computer: its credentials and its row. False when it was
  // not kept; a store failure shows as the list's error.
  bool forget(const std::string& id);
  // Opens a sealed channel to the computer with its stored credentials (no
  // invitation, no lookup); its row shows the outcome.
  void reach(const std::string& id, std::function<void(ReachResult)> done = {});
  // Shows the computer's desktop: its pictures go to `present` (on the
  // decoding thread) and its status line to the snapshot's viewers. A
  // computer viewed already is viewed anew.
  void view(const std::string& id, std::function<void(DesktopFrame)> present);
  void stopViewing(const std::string& id);
  // The viewer's person: input on its surface, its window turning active or
  // not, its controller page opening or closing and what is changed there,
  // and "Terminal".
  void sendInput(const std::string& id, const InputEvent& event);
  void setViewerActive(const std::string& id, bool active);
  void setGamepadShowing(const std::string& id, bool showing);
  void setGamepadProfile(const std::string& id, const GamepadProfile& profile);
  void selectGamepad(const std::string& id, const std::string& identifier);
  void openTerminal(const std::string& id);
  // The viewer's unlock prompt closed: "Unlock and connect" when `unlock`,
  // else "Cancel". "Lock computer".
  void answerUnlockPrompt(const std::string& id, bool unlock);
  void lockComputer(const std::string& id);
  // Connects the chat to the computer with its stored credentials; false when
  // there is no chat or the credentials cannot be read.
  bool choose(const std::string& id);
  // The selected chat's conversation, which the snapshot's chat shows; null
  // without a chat.
  ChatConversation* conversation() const { return conversation_.get(); }

 private:
  void paired(DevicePairing::Paired paired, const std::function<void(PairResult)>& done);
  void setState(const std::string& id, const std::string& state);
  struct Viewer;
  Viewer* viewer(const std::string& id);
  // The viewer's status, terminal offer, and controller page in the snapshot.
  void showViewer(const std::string& id);
  void publish(const std::function<void(RemoteSnapshot&)>& change);
  // The chat's state, its status on the chosen computer's row, and every
  // computer's chat preview.
  void showChat(RemoteSnapshot& snapshot) const;
  // One publication for a burst of the client's changes.
  void chatChanged();

  EventLoop& loop_;
  PairedComputerStore& store_;
  DevicePairing& pairing_;
  RemoteSnapshot snapshot_;
  // The last refusal of each computer this run, shown instead of "Paired".
  std::map<std::string, std::string> refusals_;
  std::map<std::uint64_t, std::unique_ptr<ComputerGreeting>> reaches_;
  EventLoop* decoding_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  UserDefaults* defaults_;
  std::function<GameControllers*()> gameControllers_;
  RemoteTerminal::Options terminal_;
  lockeduse::UserPresence* presence_;
  EventLoop* signing_;
  std::map<std::string, std::unique_ptr<Viewer>> viewers_;
  std::uint64_t nextReach_ = 0;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
  std::shared_ptr<ProjectChatClient> chat_;
  // The chat as its views see it, told of every change of the client.
  std::shared_ptr<ProjectChatViewClient> views_;
  std::shared_ptr<ChatConversation> conversation_;
  std::optional<std::string> chosen_;
  bool chatPublication_ = false;
  Lifetime lifetime_;
};

}  // namespace hx
