#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/relay/relay_transport.h"
#include "core/media/tailscale_status.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

class ChatFiles;
class ChatLifecycle;
class ProjectChatClient;
class ProjectChatViewClient;
class RemoteModel;
class SystemPower;
class TerminalWindowLauncher;

// Everything the HalvixRemote process is made of, on the model's loop: the
// user defaults, the paired computers' store, the short codes' lookups over
// HTTPS, the pairing, the process's one WebRTC factory, the chat client with
// its history store and the system's sleep notices, the system's game
// controllers, the terminal windows' launcher, the one file transfer client
// with the chat's files on it (with a display, whose clipboard it needs), and
// the model. Made and
// destroyed on the loop's thread; its end disconnects the chat.
class RemoteProgram {
 public:
  // The program's own folders and single-instance lock, apart from the
  // host's: a HalvixHost of the same user shares no file with it.
  static constexpr const char* kAppFolderName = "org.halvix.remote";
  static constexpr const char* kInstanceLockName = "remote-instance.lock";
  // The setting that names the official relay service.
  static constexpr const char* kServiceURLKey = "HXServiceURL";

  // What tests put in place of the machine's own; each default when unset.
  struct Options {
    // The relay connections' machine: RelayTransport::systemEnvironment.
    std::optional<RelayTransport::Environment> environment;
    // WebRTCFactoryConfig::makeFactory on the loop.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // logind's sleep and wake notices.
    std::shared_ptr<SystemPower> power;
    // TailscaleDetector::currentStatus.
    std::function<TailscaleStatus()> tailscaleStatus;
    // Where the remote terminal's window opens: DesktopTerminalWindow.
    std::shared_ptr<TerminalWindowLauncher> terminalWindows;
  };

  // Throws what the user defaults throw when their file cannot be read.
  RemoteProgram(EventLoop& loop, Folders folders, Options options = {});
  ~RemoteProgram();
  RemoteProgram(const RemoteProgram&) = delete;
  RemoteProgram& operator=(const RemoteProgram&) = delete;

  // For the views and the test driver, on the loop only.
  RemoteModel& model();
  ProjectChatClient& chat();
  // The chat as the chat window's view-models use it.
  std::shared_ptr<ProjectChatViewClient> chatViews();
  EventLoop& loop();
  ChatLifecycle& chatLifecycle();
  // Null without a display.
  ChatFiles* chatFiles();
  const Folders& folders() const;
  // Why the settings file was refused and where it was kept, for the window
  // to say once; nothing when it was read.
  std::optional<std::string> settingsNotice() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hx
