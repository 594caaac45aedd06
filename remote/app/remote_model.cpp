#include "remote/app/remote_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/display_configuration.h"
#include "core/protocol/video_quality.h"
#include "platform/runtime/log.h"
#include "remote/app/shell_window_actions.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "remote/pairing/computer_greeting.h"
#include "remote/pairing/paired_computer_store.h"
#include "remote/viewer/desktop_link.h"
#include "remote/viewer/gamepad_session_modifier.h"

namespace hx {
namespace {

const Logger modelLog("remote");

std::string failureText(const std::exception& e) { return e.what(); }

}  // namespace

// One open viewer: its link and, where controllers can be had, its
// controller hook, which goes first (it sends through the link).
struct RemoteModel::Viewer {
  std::unique_ptr<DesktopLink> link;
  std::unique_ptr<GamepadSessionModifier> gamepad;
  std::string status;
};

RemoteModel::RemoteModel(EventLoop& loop, Parts parts)
    : loop_(loop),
      store_(parts.store),
      pairing_(parts.pairing),
      decoding_(parts.decoding),
      factory_(std::move(parts.factory)),
      defaults_(parts.defaults),
      gameControllers_(std::move(parts.gameControllers)),
      terminal_(std::move(parts.terminal)),
      presence_(parts.presence),
      signing_(parts.signing),
      chat_(std::move(parts.chat)),
      views_(std::move(parts.chatViews)) {
  // Before the first snapshot, which shows the conversation.
  if (chat_) {
    if (!views_) views_ = std::make_shared<ProjectChatViewClient>(chat_);
    conversation_ = ChatConversation::create(loop_, {.chat = views_});
  }
  reload();
  if (!chat_) return;
  conversation_->onChange = lifetime_.guard([this] { chatChanged(); });
  chat_->onChange = lifetime_.guard([this] {
    views_->clientChanged();
    chatChanged();
  });
  const auto first = std::ranges::find_if(snapshot_.computers, &ComputerRow::readable);
  if (first != snapshot_.computers.end()) choose(first->id);
}

RemoteModel::~RemoteModel() {
  for (auto& [id, viewer] : viewers_) {
    viewer->link->onStatus = nullptr;
    viewer->link->onAccess = nullptr;
    viewer->gamepad.reset();
  }
  if (!chat_) return;
  chat_->onChange = nullptr;
  chat_->connect(std::nullopt);
}

std::shared_ptr<void> RemoteModel::observe(Observer observer) {
  const std::uint64_t key = nextObserver_++;
  observers_[key] = std::move(observer);
  return std::shared_ptr<void>(nullptr,
                               lifetime_.guard([this, key](void*) { observers_.erase(key); }));
}

void RemoteModel::reload() {
  std::vector<ComputerRow> rows;
  std::optional<std::string> error;
  try {
    for (const auto& computer : store_.computers()) {
      ComputerRow row{.id = computer.id, .name = computer.name, .state = kPaired};
      try {
        if (!store_.credentials(computer.id)) throw std::runtime_error("no credentials kept");
      } catch (const std::exception& e) {
        modelLog.warning("credentials of computer " + computer.id +
                         " unreadable: " + failureText(e));
        row.state = kUnreadable;
        row.readable = false;
      }
      if (const auto refusal = refusals_.find(computer.id);
          row.readable && refusal != refusals_.end()) {
        row.state = refusal->second;
      }
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    modelLog.error("the list of paired computers is unreadable: " + failureText(e));
    error = failureText(e);
  }
  publish([&](RemoteSnapshot& s) {
    s.computers = std::move(rows);
    s.error = std::move(error);
  });
}

void RemoteModel::pair(const std::string& text, std::function<void(PairResult)> done) {
  publish([](RemoteSnapshot& s) { s.pairing = {.busy = true}; });
  pairing_.pair(text,
                lifetime_.guard([this, done = std::move(done)](DevicePairing::Outcome outcome) {
                  if (auto* refused = std::get_if<DevicePairing::Refused>(&outcome)) {
                    publish([&](RemoteSnapshot& s) { s.pairing = {.refusal = refused->text}; });
                    if (done) done(Refusal{refused->text});
                    return;
                  }
                  paired(std::get<DevicePairing::Paired>(std::move(outcome)), done);
                }));
}

void RemoteModel::paired(DevicePairing::Paired paired,
                         const std::function<void(PairResult)>& done) {
  const std::string id = paired.credentials.device.hostID;
  try {
    store_.save(std::move(paired.credentials), paired.computerName);
  } catch (const std::exception& e) {
    modelLog.error("pairing with computer " + id + " not kept: " + failureText(e));
    publish([&](RemoteSnapshot& s) { s.pairing = {.refusal = failureText(e)}; });
    if (done) done(Refusal{failureText(e)});
    return;
  }
  modelLog.info("paired with computer " + id);
  refusals_.erase(id);
  publish([&](RemoteSnapshot& s) { s.pairing = {.pairedID = id}; });
  reload();
  // A computer just paired is the person's choice.
  choose(id);
  if (done) done(id);
}

void RemoteModel::cancelPairing() {
  pairing_.cancel();
  publish([](RemoteSnapshot& s) { s.pairing = {}; });
}

bool RemoteModel::forget(const std::string& id) {
  bool forgotten = false;
  try {
    forgotten = store_.forget(id);
    modelLog.info("forgot computer " + id);
  } catch (const std::exception& e) {
    modelLog.error("computer " + id + " not forgotten: " + failureText(e));
    publish([&](RemoteSnapshot& s) { s.error = failureText(e); });
    return false;
  }
  refusals_.erase(id);
  if (chat_ && chosen_ == id) {
    chosen_.reset();
    chat_->connect(std::nullopt);
  }
  // Its chats and attachments on this device go with it.
  if (chat_) chat_->forgetHost(id);
  reload();
  return forgotten;
}

bool RemoteModel::choose(const std::string& id) {
  if (!chat_) return false;
  std::optional<RelayCredentials> credentials;
  try {
    credentials = store_.credentials(id);
  } catch (const std::exception& e) {
    modelLog.warning("credentials of computer " + id + " unreadable: " + failureText(e));
  }
  if (!credentials) return false;
  chosen_ = id;
  chat_->connect(credentials);
  // The row of a computer chosen before shows its own state again.
  reload();
  return true;
}

void RemoteModel::chatChanged() {
  // A shell window's own changes reach no observer of the client.
  for (const auto& window : chat_->terminalWindows.get()) {
    if (!window->onWillChange) window->onWillChange = lifetime_.guard([this] { chatChanged(); });
  }
  if (std::exchange(chatPublication_, true)) return;
  loop_.post(lifetime_.guard([this] {
    chatPublication_ = false;
    publish([](RemoteSnapshot&) {});
  }));
}

void RemoteModel::showChat(RemoteSnapshot& snapshot) const {
  snapshot.chat = {.computerID = chosen_,
                   .status = chat_->status.get(),
                   .notice = chat_->notice.get(),
                   .ready = chat_->ready.get(),
                   .sync = {.shown = chat_->showSyncSelectionSheet.get(),
                            .initial = chat_->isInitialSyncSelection.get(),
                            .nodes = chat_->syncCandidateNodes.get(),
                            .syncedProjectIDs = chat_->roomRegistry().index().syncedProjectIDs,
                            .excludedThreadIDs = chat_->roomRegistry().index().excludedThreadIDs,
                            .progress = chat_->initialSyncProgress.get(),
                            .completed = chat_->initialSyncCompletedCount.get(),
                            .total = chat_->initialSyncTotalCount.get(),
                            .error = chat_->initialSyncError.get(),
                            .loaded = chat_->receivedFullCatalog.get(),
                            .codexMissing = chat_->codexMissing.get()},
                   .groups = chat_->projectGroups.get(),
                   .allCollapsed = chat_->roomRegistry().areAllProjectsCollapsed(),
                   .archived = chat_->archivedThreads.get(),
                   .loadingArchived = chat_->isLoadingArchivedThreads.get(),
                   .threadsProject = chat_->historyProject.get(),
                   .threads = chat_->history.get(),
                   .shells = ShellWindowActions::states(chat_->terminalWindows.get()),
                   .callID = chat_->callID.get(),
                   .callState = chat_->callState.get()};
  // Without a computer there is nothing to talk to.
  if (chosen_) snapshot.chat.conversation = conversation_->state();
  snapshot.chat.gitAvailable =
      chat_->supportsWorkspaceTools.get() && chat_->workspaceScope().has_value();
  snapshot.chat.codexMissing = chat_->codexMissing.get();
  for (auto& row : snapshot.computers) {
    if (row.readable && row.id == chosen_) row.state = snapshot.chat.status;
    // Another computer's index is read once; the chosen one's is in memory.
    if (row.readable) row.chatPreview = chat_->roomRegistry().chatPreview(row.id);
  }
}

void RemoteModel::reach(const std::string& id, std::function<void(ReachResult)> done) {
  std::optional<RelayCredentials> credentials;
  std::optional<std::string> unreadable;
  try {
    credentials = store_.credentials(id);
    if (!credentials) unreadable = "This computer is not paired.";
  } catch (const std::exception& e) {
    unreadable = failureText(e);
  }
  if (unreadable) {
    if (done) done(*unreadable);
    return;
  }
  const std::uint64_t key = nextReach_++;
  reaches_[key] = std::make_unique<ComputerGreeting>(
      loop_, std::move(*credentials), pairing_.environment(),
      lifetime_.guard([this, key, id, done = std::move(done)](ComputerGreeting::Outcome outcome) {
        reaches_.erase(key);
        ReachResult result;
        if (auto* refused = std::get_if<ComputerGreeting::Refused>(&outcome))
          result = refused->text;
        setState(id, result.value_or(kPaired));
        if (done) done(result);
      }));
}

void RemoteModel::view(const std::string& id, std::function<void(DesktopFrame)> present) {
  stopViewing(id);
  std::optional<RelayCredentials> credentials;
  std::string refusal;
  try {
    credentials = store_.credentials(id);
    if (!credentials) refusal = "This computer is not paired.";
  } catch (const std::exception& e) {
    refusal = failureText(e);
  }
  if (decoding_ == nullptr) refusal = "This device cannot show desktops.";
  publish([&](RemoteSnapshot& s) { s.viewers.push_back({.id = id, .status = refusal}); });
  if (!refusal.empty()) return;
  // What a viewer asks for: the session's own display, mirrored, direct.
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  request.placement = DesktopPlacement::mirror;
  request.compression = VideoCompression::automatic;
  std::optional<LockedUseClient::Parts> unlock;
  if (presence_ != nullptr && signing_ != nullptr) {
    unlock.emplace(LockedUseClient::Parts{.vault = LocalCredentialVault(store_.directory()),
                                          .presence = *presence_,
                                          .signing = *signing_});
  }
  auto link = std::make_unique<DesktopLink>(
      loop_, DesktopLink::Parts{.credentials = std::move(*credentials),
                                .environment = pairing_.environment(),
                                .request = std::move(request),
                                .decoding = *decoding_,
                                .present = std::move(present),
                                .factory = factory_,
                                .terminal = terminal_,
                                .unlock = std::move(unlock)});
  auto opened = std::make_unique<Viewer>();
  DesktopLink& started = *link;
  opened->link = std::move(link);
  GameControllers* controllers =
      gameControllers_ && defaults_ != nullptr ? gameControllers_() : nullptr;
  if (controllers != nullptr) {
    opened->gamepad = std::make_unique<GamepadSessionModifier>(
        loop_, GamepadSessionModifier::Parts{
                   .storage = *defaults_,
                   .controllers = *controllers,
                   .point = [&started] { return started.pointer(); },
                   .send = [&started](const InputEvent& e) { started.sendInput(e); }});
    opened->gamepad->mapper().onChange = lifetime_.guard([this, id] { showViewer(id); });
  }
  started.onStatus = lifetime_.guard([this, id](const DesktopLink::Status& status) {
    if (Viewer* v = viewer(id)) {
      v->status = status.text;
      if (v->gamepad) v->gamepad->setSessionActive(v->link->takesInput());
    }
    showViewer(id);
  });
  started.onAccess = lifetime_.guard([this, id] { showViewer(id); });
  started.onGreeted = lifetime_.guard([this, id](const std::string& hostName) {
    try {
      if (store_.takeGreetedName(id, hostName)) reload();
    } catch (const std::exception& e) {
      modelLog.error("computer " + id + " not renamed: " + failureText(e));
    }
  });
  viewers_[id] = std::move(opened);
  showViewer(id);
  started.start();
}

void RemoteModel::stopViewing(const std::string& id) {
  if (const auto found = viewers_.find(id); found != viewers_.end()) {
    Viewer& v = *found->second;
    v.link->onStatus = nullptr;
    v.link->onAccess = nullptr;
    v.link->onGreeted = nullptr;
    // What the person and the controller hold is let go while the session
    // still hears it.
    if (v.gamepad) v.gamepad->release();
    v.link->sendInput(InputEvent::ReleaseAll{});
    v.gamepad.reset();
    v.link->stop();
    viewers_.erase(found);
  }
  publish([&](RemoteSnapshot& s) {
    std::erase_if(s.viewers, [&](const ViewerState& v) { return v.id == id; });
  });
}

RemoteModel::Viewer* RemoteModel::viewer(const std::string& id) {
  const auto found = viewers_.find(id);
  return found == viewers_.end() ? nullptr : found->second.get();
}

void RemoteModel::showViewer(const std::string& id) {
  Viewer* v = viewer(id);
  if (v == nullptr) return;
  publish([&](RemoteSnapshot& s) {
    for (auto& shown : s.viewers) {
      if (shown.id != id) continue;
      shown.status = v->status;
      shown.terminal = v->link->offersTerminal();
      const DesktopLink::AccessFlags access = v->link->accessFlags();
      shown.unlockPrompt = access.showUnlockPrompt;
      shown.lockButton = access.supportsLock;
      shown.gamepad.reset();
      if (v->gamepad) {
        const GamepadMapper& mapper = v->gamepad->mapper();
        shown.gamepad = GamepadPageState{mapper.profile(), mapper.controllers(), mapper.selected()};
      }
    }
  });
}

void RemoteModel::sendInput(const std::string& id, const InputEvent& event) {
  if (Viewer* v = viewer(id)) v->link->sendInput(event);
}

void RemoteModel::setViewerActive(const std::string& id, bool active) {
  Viewer* v = viewer(id);
  if (v != nullptr && v->gamepad) v->gamepad->setWindowActive(active);
}

void RemoteModel::setGamepadShowing(const std::string& id, bool showing) {
  Viewer* v = viewer(id);
  if (v != nullptr && v->gamepad) v->gamepad->setShowing(showing);
}

void RemoteModel::setGamepadProfile(const std::string& id, const GamepadProfile& profile) {
  Viewer* v = viewer(id);
  if (v != nullptr && v->gamepad) v->gamepad->mapper().setProfile(profile);
}

void RemoteModel::selectGamepad(const std::string& id, const std::string& identifier) {
  Viewer* v = viewer(id);
  if (v != nullptr && v->gamepad) v->gamepad->mapper().select(identifier);
}

void RemoteModel::openTerminal(const std::string& id) {
  if (Viewer* v = viewer(id)) v->link->openTerminal();
}

void RemoteModel::answerUnlockPrompt(const std::string& id, bool unlock) {
  if (Viewer* v = viewer(id)) v->link->answerUnlockPrompt(unlock);
}

void RemoteModel::lockComputer(const std::string& id) {
  if (Viewer* v = viewer(id)) v->link->lock();
}

void RemoteModel::setState(const std::string& id, const std::string& state) {
  if (state == kPaired) {
    refusals_.erase(id);
  } else {
    refusals_[id] = state;
  }
  publish([&](RemoteSnapshot& s) {
    for (auto& row : s.computers) {
      if (row.id == id && row.readable) row.state = state;
    }
  });
}

void RemoteModel::publish(const std::function<void(RemoteSnapshot&)>& change) {
  RemoteSnapshot next = snapshot_;
  change(next);
  if (chat_) showChat(next);
  if (next == snapshot_) return;
  snapshot_ = std::move(next);
  // Copies: an observer may end its own or another's observation.
  const auto observers = observers_;
  for (const auto& [key, observer] : observers) {
    if (observers_.count(key)) observer(snapshot_);
  }
}

}  // namespace hx
