#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/model/permission_guide.h"
#include "host/voice/voice_provider_settings.h"

#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"

namespace hx {

class CodexSharedServerManager;
class HostModel;
class RemoteUnlockSettings;

// Everything the HalvixHost process is made of, on the model's loop: the
// user defaults, the credential stores, the process's one WebRTC factory and
// one clipboard, the Codex upkeep, the host model with its Linux parts, and
// the console. Made and destroyed on the loop's thread.
class HostProgram {
 public:
  // `consoleInput`: the descriptor the console reads, none for no console.
  // `testRun`: the model only takes its initial values (no hook, timer or
  // start). Throws what the user defaults throw when their file cannot be
  // read.
  HostProgram(EventLoop& loop, Folders folders, std::optional<int> consoleInput, bool testRun = false);
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // The process is ending: the model's terminate work.
  void terminate();
  // Whether what terminate() ended still finishes on the loop (a session's
  // capture stopping); the program goes only after it.
  bool stopping() const;

  // For the views, on the loop only.
  HostModel& model();
  CodexSharedServerManager& codex();
  // Restarts the Codex desktop app with the shared server, unawaited.
  void restartCodexDesktop();
  // Why the settings file was refused and where it was kept, for the window
  // to say once; nothing when it was read.
  std::optional<std::string> settingsNotice() const;
  // The built-in relay address, for the settings' address editor.
  std::string defaultServiceAddress() const;
  // The speech service that answers calls: what the settings show (never
  // the key), and their writers (the refusal's text, if any).
  VoiceProviderSettings::Shown voiceProvider() const;
  std::optional<std::string> setVoiceProvider(const std::string& endpoint, const std::string& model,
                                              const std::string& voice);
  std::optional<std::string> setVoiceProviderKey(const std::string& key);
  void removeVoiceProviderKey();
  // The person's remote unlock (the settings' section, the tray line).
  RemoteUnlockSettings& remoteUnlock();
  // Where the model's permission guide goes: the windows' guide, or nothing
  // for the log line.
  void routePermissionGuide(std::function<void(PermissionGuide::Page)> route);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hx
