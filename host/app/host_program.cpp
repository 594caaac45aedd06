#include "host/app/host_program.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>

#include "common/terminal/remote_terminal.h"
#include "common/video/desktop_hevc.h"
#include "core/base/posix_file.h"
#include "core/codec/unicode_text.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/media/tailscale_detector.h"
#include "core/trust/short_pairing.h"
#include "host/app/closing_peer_hosts.h"
#include "host/app/controller_locked_use.h"
#include "host/app/host_console.h"
#include "host/app/remote_unlock_settings.h"
#include "host/app/unlock_console.h"
#include "host/app/voice_provider_console.h"
#include "host/app/unavailable_parts.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/files/file_transfer_host_service.h"
#include "host/keychain/keychain_store.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "host/voice/project_voice_calls.h"
#include "host/voice/voice_provider_settings.h"
#include "host/model/host_model.h"
#include "host/model/live_network_status_model.h"
#include "host/relay/desktop_host_service.h"
#include "host/relay/pairing_store.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/display/display_change_watch.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/key_chord_watch.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/lockeduse/service_registration.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/loginitem/xdg_autostart_login_item.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/metered_path.h"
#include "platform/notify/desktop_notifier.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/remotedesktop/desktop_backend.h"
#include "platform/remotedesktop/mutter_display_server.h"
#include "platform/remotedesktop/mutter_event_sink.h"
#include "platform/remotedesktop/mutter_pasteboard.h"
#include "platform/remotedesktop/mutter_screen_capture.h"
#include "platform/remotedesktop/portal_screen_capture.h"
#include "platform/permissions/permission_probe.h"
#include "platform/power/display_sleep.h"
#include "platform/power/logind_power.h"
#include "platform/power/thermal_state.h"
#include "platform/power/user_activity.h"
#include "platform/runtime/log.h"
#include "platform/runtime/task.h"
#include "platform/windowlist/x11_window_list.h"

namespace hx {

namespace {

const Logger programLog("app");

std::optional<std::filesystem::path> bootstrapFile() {
  const char* path = ::getenv("HX_BOOTSTRAP_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

// The relay scripts/run.sh runs for this host: the script notes its address
// in $XDG_STATE_HOME/halvix/run-local-relay and makes it the installation's
// relay while it runs it (a later run with a relay of the person's own takes
// that back).
std::optional<std::string> runScriptRelay(const UserDefaults& defaults) {
  const char* state = ::getenv("XDG_STATE_HOME");
  const char* home = ::getenv("HOME");
  std::filesystem::path folder;
  if (state != nullptr && *state == '/') {
    folder = state;
  } else if (home != nullptr && *home == '/') {
    folder = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  const auto text = readWholeFile(folder / "halvix" / "run-local-relay");
  if (!text) return std::nullopt;
  const std::string origin(Unicode::trimWhitespaceAndNewlines(*text));
  if (origin.empty() || origin != defaults.string(HostModel::kServiceURLKey).value_or("")) return std::nullopt;
  return origin;
}

bool waylandBackend(DesktopBackend backend) {
  return backend == DesktopBackend::gnomeWayland || backend == DesktopBackend::portalWayland ||
         backend == DesktopBackend::otherWayland;
}

// The X display the desktop is served through: none on a Wayland desktop,
// whose XWayland server sees none of the Wayland windows.
const char* x11DisplayFor(DesktopBackend backend) {
  return backend == DesktopBackend::x11 ? ::getenv("DISPLAY") : nullptr;
}

// What desktop sessions need of a GNOME Wayland desktop: capture, input and
// its display map through the compositor. Wayland tells no client where the
// pointer is or which window has the keyboard, so those pieces stay out.
void addGnomeWaylandParts(HostModel::Desktop& desktop) {
  desktop.captureSource = []() -> std::shared_ptr<capture::ScreenCaptureSource> {
    return capture::makeMutterScreenCaptureSource();
  };
  desktop.eventSink = []() -> std::shared_ptr<input::EventSink> { return input::MutterEventSink::open(); };
  try {
    desktop.inputDisplays = makeMutterDisplayGeometry();
  } catch (const std::exception& e) {
    programLog.warning(std::string("desktop sessions unavailable: ") + e.what());
  }
}

// What desktop sessions need of a Wayland desktop that shares its screen
// through the desktop portal: the screen from the portal, with the person's
// approval kept in the host's data folder for this desktop session; input and
// the display map only where GNOME's own interfaces are there too.
void addPortalWaylandParts(HostModel::Desktop& desktop, const Folders& folders) {
  const char* desktopName = ::getenv("XDG_CURRENT_DESKTOP");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  const std::filesystem::path grant = capture::PortalScreenGrant::fileFor(
      folders.data, desktopName != nullptr ? desktopName : "", wayland != nullptr ? wayland : "");
  desktop.captureSource = [grant]() -> std::shared_ptr<capture::ScreenCaptureSource> {
    return capture::makePortalScreenCaptureSource(grant);
  };
  if (!PortalPermissionProbe().accessibility()) {
    desktop.inputUnavailable = std::string(PortalPermissionProbe::noInputText);
    return;
  }
  desktop.eventSink = []() -> std::shared_ptr<input::EventSink> { return input::MutterEventSink::open(); };
  try {
    desktop.inputDisplays = makeMutterDisplayGeometry();
  } catch (const std::exception& e) {
    programLog.warning(std::string("desktop sessions unavailable: ") + e.what());
  }
}

// What desktop sessions need of the X display: capture, input and its
// display map, the cursor, user activity and the screen's lock state. None
// without a display; a piece that fails to open is left out, and sessions
// are then refused with the reason.
HostModel::Desktop desktopParts(EventLoop& loop, DesktopBackend backend, const Folders& folders,
                                std::shared_ptr<webrtc::PeerConnectionFactory> factory) {
  HostModel::Desktop desktop;
  desktop.factory = std::move(factory);
  const char* displayName = x11DisplayFor(backend);
  auto system = std::make_shared<lockeduse::LinuxLockedUseSystem>(
      loop, lockeduse::LinuxLockedUseSystem::Parts{
                .displayName = displayName ? displayName : "",
                .desktopSources = lockeduse::LinuxLockedUseSystem::Parts::DesktopSources{}});
  desktop.screenState = [system] { return system->readScreen(); };
  if (backend == DesktopBackend::gnomeWayland) addGnomeWaylandParts(desktop);
  if (backend == DesktopBackend::portalWayland) addPortalWaylandParts(desktop, folders);
  if (displayName == nullptr || *displayName == '\0') return desktop;
  const std::string name = displayName;
  desktop.captureSource = [name]() -> std::shared_ptr<capture::ScreenCaptureSource> {
    return capture::makeX11ScreenCaptureSource(name);
  };
  desktop.eventSink = [name]() -> std::shared_ptr<input::EventSink> { return input::XTestEventSink::open(name); };
  try {
    desktop.inputDisplays = display::RandrDisplayServer::open(name);
    desktop.cursor = cursor::X11CursorSource::open(name);
    desktop.windows = std::make_shared<X11WindowList>(name);
    desktop.userActivity = makeX11UserActivity(name);
    desktop.displaySleep = makeX11DisplaySleep(name);
  } catch (const std::exception& e) {
    programLog.warning(std::string("desktop sessions unavailable: ") + e.what());
  }
  return desktop;
}

}  // namespace

struct HostProgram::State {
  EventLoop& loop;
  Folders folders;
  JsonFileUserDefaults defaults;
  // Made on the first start, so a damaged vault shows as that start's error.
  std::unique_ptr<KeychainStore> keychain;
  std::unique_ptr<PairingStore> store;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<CodexSharedServerManager> codex;
  // What remote unlock's controller (inside the model) uses; they outlive it.
  lockeduse::SystemdServiceRegistration lockedUseRegistration;
  std::unique_ptr<lockeduse::LinuxLockedUseSystem> lockedUseSystem;
  lockeduse::PolkitUserPresence userPresence;
  std::unique_ptr<XdgAutostartLoginItem> launchAgent;
  std::unique_ptr<PermissionProbe> lockedUsePermissions;
  std::unique_ptr<HostModel> model;
  // The controller inside the model, and the person's view of it.
  LockedUseController* lockedUseController = nullptr;
  std::unique_ptr<RemoteUnlockSettings> remoteUnlock;
  std::shared_ptr<void> remoteUnlockDevices;
  std::unique_ptr<HostConsole> console;
  std::unique_ptr<VoiceProviderConsole> voiceConsole;
  std::unique_ptr<UnlockConsole> unlockConsole;
  // Held by the model.
  RoutedPermissionGuide* guide = nullptr;
  // The restore shortcut and the display changes, for the model.
  std::unique_ptr<input::KeyChordWatch> restoreShortcut;
  std::unique_ptr<display::DisplayChangeWatch> displayChanges;
  DesktopBackend backend = DesktopBackend::none;

  // What the host may do on the desktop, asked of the backend that serves it.
  std::unique_ptr<PermissionProbe> permissionProbe(const std::string& x11Display) const {
    if (backend == DesktopBackend::gnomeWayland) return std::make_unique<MutterPermissionProbe>();
    if (backend == DesktopBackend::portalWayland) return std::make_unique<PortalPermissionProbe>();
    return std::make_unique<X11PermissionProbe>(x11Display.empty() ? std::nullopt
                                                                   : std::optional<std::string>(x11Display));
  }

  State(EventLoop& loop, Folders folders)
      : loop(loop), folders(std::move(folders)), defaults(this->folders.data / JsonFileUserDefaults::fileName) {}

  // The remote-unlock controller with the installed service, this user's
  // logind session and screen locker, and the installed privacy guard on
  // `display` (none: the guard finds nothing to curtain and refuses).
  std::unique_ptr<HostLockedUse> makeLockedUse(const std::string& display, display::DisplayServer* displays) {
    lockedUseSystem = std::make_unique<lockeduse::LinuxLockedUseSystem>(
        loop, lockeduse::LinuxLockedUseSystem::Parts{
                  .displayName = display,
                  .locker = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath()),
                  .desktopSources = lockeduse::LinuxLockedUseSystem::Parts::DesktopSources{},
                  .displays = displays,
                  .compatibilityLists = lockeduse::LinuxLockedUseSystem::compatibilityLists(),
              });
    launchAgent = std::make_unique<XdgAutostartLoginItem>(folders.config, XdgAutostartLoginItem::currentExecutable());
    lockedUsePermissions = permissionProbe(display);
    const char* xauthority = ::getenv("XAUTHORITY");
    auto lockedUse = std::make_unique<ControllerLockedUse>(
        loop, LockedUseController::Environment{
                  .service = LockedUseServiceClient::installedEnvironment(lockedUseRegistration),
                  .system = lockedUseSystem.get(),
                  .presence = &userPresence,
                  .launchAgent = launchAgent.get(),
                  .permissions = lockedUsePermissions.get(),
                  .runsInstalled = lockeduse::HelperSigning::runningInstalled,
                  .userID = ::getuid(),
                  .guard = PrivacyGuardSession::installedEnvironment(
                      display, xauthority != nullptr ? xauthority : "", *lockedUseSystem, folders.runtime),
                  .desktopRefusal = waylandBackend(backend)
                                        ? std::optional<std::string>(LockedUseController::waylandText)
                                        : std::nullopt,
              });
    lockedUseController = &lockedUse->controller();
    return lockedUse;
  }

  // What the settings say is still missing of remote unlock's set-up.
  RemoteUnlockFacts remoteUnlockFacts() {
    const bool wayland = waylandBackend(backend);
    return {.installed = lockeduse::HelperSigning::runningInstalled(),
            .lockerSet = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath()).has_value(),
            .serviceEnabled = lockedUseController->daemonEnabled(),
            .certified = lockedUseSystem->isCertified(),
            .desktopRefusal = wayland ? std::optional<std::string>(LockedUseController::waylandText) : std::nullopt};
  }

  // Project chat's voice calls; the speech-service settings are read at each
  // offer, and a call they allow is carried by a bridge of its own (with its
  // own peer-connection factory and audio device), else by Codex's voice.
  std::shared_ptr<voice::ProjectVoiceCalls> makeVoiceCalls() {
    return voice::ProjectVoiceCalls::create(
        loop,
        {.providerSettings = [this] { return VoiceProviderSettings::read(defaults, *keychain); },
         .makeBridge = [this]() -> std::shared_ptr<VoiceBridge> {
           return HostRealtimeVoiceBridge::create(
               loop, {.sandboxProbeFolders = {folders.data / "codex-sandbox-probe",
                                              folders.runtime / "codex-sandbox-probe"}});
         }});
  }

  std::unique_ptr<HostService> makeService(const Url& url, const std::string& token) {
    if (!store) {
      keychain = std::make_unique<KeychainStore>(folders.data);
      store = std::make_unique<PairingStore>(folders.data, *keychain);
    }
    std::unique_ptr<FileTransferHost> files;
    if (pasteboard) {
      files = std::make_unique<FileTransferHostService>(
          loop, FileTransferHostService::Parts{.factory = factory, .pasteboard = *pasteboard, .folders = folders});
    } else {
      files = std::make_unique<ClosingFileTransferHost>();
    }
    DesktopHostService::Parts parts{
        .store = *store,
        .environment = RelayTransport::systemEnvironment(loop),
        .chats = chat::ProjectChatHost::create(loop, {.factory = factory,
                                                      .voice = makeVoiceCalls(),
                                                      .attachments = StudioChatAttachments::forFolders(folders)}),
        .files = std::move(files),
        .hostName = {},
        .officialServices = ShortPairing::officialServices(defaults.string(HostModel::kServiceURLKey)),
    };
    return std::make_unique<DesktopHostService>(loop, url, token, std::move(parts));
  }
};

HostProgram::HostProgram(EventLoop& loop, Folders folders, std::optional<int> consoleInput, bool testRun)
    : state_(std::make_unique<State>(loop, std::move(folders))) {
  State& s = *state_;
  if (const auto notice = refusedSettingsNotice(s.defaults, "Halvix Host"))
    programLog.warning(*notice);
  s.factory = WebRTCFactoryConfig::makeFactory(loop);
  std::shared_ptr<display::DisplayServer> displayServer;
  s.backend = processDesktopBackend();
  const char* display = x11DisplayFor(s.backend);
  const bool compositorParts = s.backend == DesktopBackend::gnomeWayland ||
                               (s.backend == DesktopBackend::portalWayland && PortalPermissionProbe().accessibility());
  if (compositorParts) {
    try {
      s.pasteboard = std::make_unique<MutterPasteboard>();
    } catch (const std::exception& e) {
      programLog.warning(std::string("no clipboard: ") + e.what());
    }
    displayServer = display::makeMutterDisplayServer();
  } else if (s.backend == DesktopBackend::otherWayland) {
    programLog.warning("this Wayland desktop offers no screen sharing Halvix can use: desktop sessions are refused");
  }
  if (display != nullptr && *display != '\0') {
    try {
      s.pasteboard = std::make_unique<X11Pasteboard>(display);
    } catch (const std::exception& e) {
      programLog.warning(std::string("no clipboard: ") + e.what());
    }
    try {
      displayServer = display::RandrDisplayServer::open(display);
    } catch (const std::exception& e) {
      programLog.warning(std::string("no display control: ") + e.what());
    }
  }
  s.codex = std::make_unique<CodexSharedServerManager>(loop, std::make_shared<ProcDesktopApps>());
  std::unique_ptr<HostLockedUse> lockedUse = s.makeLockedUse(display != nullptr ? display : "", displayServer.get());

  auto guide = std::make_unique<RoutedPermissionGuide>();
  s.guide = guide.get();
  HostModel::Parts parts{
      .folders = s.folders,
      .defaults = s.defaults,
      .loginItem = std::make_unique<XdgAutostartLoginItem>(s.folders.config, XdgAutostartLoginItem::currentExecutable()),
      .power = std::make_unique<LogindPower>(loop),
      .permissions = s.permissionProbe(display != nullptr ? display : ""),
      .lockedUse = std::move(lockedUse),
      .network = std::make_unique<LiveNetworkStatusModel>(
          loop, LiveNetworkStatusModel::Sources{
                    .paths = net::kernelPathMonitors(loop),
                    .metered = net::makeNetworkManagerMeteredWatch(loop),
                    .health = std::make_unique<net::ThreadedHttpsExchange>(
                        loop, std::make_unique<net::BeastHttpsClient>(), "halvix-health"),
                    .thermal = makeSysfsThermalSensor(),
                    .detectTailscale = [] { return TailscaleDetector::currentStatus(); },
                }),
      .permissionGuide = std::move(guide),
      .pasteboard = s.pasteboard.get(),
      .displayServer = std::move(displayServer),
      .activateCodex = [codex = s.codex.get()] { codex->activate(); },
      .makeService = [&s](const Url& url, const std::string& token) { return s.makeService(url, token); },
      .bootstrapFile = bootstrapFile(),
      // No window overview to open and no Simulator on this system.
      .overviewAvailable = false,
      .simulatorWindowsAvailable = false,
      .terminalAvailable = [] { return RemoteTerminal::isAvailable(RemoteTerminal::helperURL()); },
      .hevcEncoderAvailable = DesktopHEVC::hardwareEncoderAvailable,
      .hostName = localHostName,
  };
  parts.desktop = desktopParts(loop, s.backend, s.folders, s.factory);
  s.model = std::make_unique<HostModel>(loop, std::move(parts), testRun);
  s.remoteUnlock = std::make_unique<RemoteUnlockSettings>(
      loop, RemoteUnlockSettings::Parts{
                .controller = *s.lockedUseController,
                .pairedDevices = [model = s.model.get()] { return model->snapshot().pairedDevices; },
                .readFacts = [&s] { return s.remoteUnlockFacts(); },
                .notifier = std::make_shared<FreedesktopNotifier>(),
            });
  s.remoteUnlockDevices = s.model->observe([&s](const HostSnapshot&) { s.remoteUnlock->devicesChanged(); });
  if (display != nullptr && *display != '\0') {
    // The session follows display changes, and the restore shortcut typed
    // on this machine's keyboard gives the displays back. Presses injected
    // through XTEST's own keyboard (every XTestEventSink of this display, the
    // session's injector among them) never count.
    HostModel* const model = s.model.get();
    try {
      s.displayChanges = display::DisplayChangeWatch::open(
          loop, display, [model](std::uint32_t id, std::uint32_t flags) { model->displayChanged(id, flags); });
    } catch (const std::exception& e) {
      programLog.warning(std::string("display changes not followed: ") + e.what());
    }
    try {
      s.restoreShortcut = input::KeyChordWatch::open(loop, display, [model] { model->restoreShortcutPressed(); });
      s.restoreShortcut->ignoreSources(input::XTestEventSink::open(display)->sources());
    } catch (const std::exception& e) {
      programLog.warning(std::string("no restore shortcut: ") + e.what());
    }
  }
  if (consoleInput) {
    lockeduse::LinuxLockedUseSystem* const system = s.lockedUseSystem.get();
    s.console = std::make_unique<HostConsole>(
        loop, *s.model, *consoleInput, std::cout,
        HostConsole::Facts{.unlockCertified = [system] { return system->isCertified(); },
                           .certifyCommand = LockedUseController::certifyCommand(),
                           .program = XdgAutostartLoginItem::currentExecutable(),
                           .installed = lockeduse::HelperSigning::runningInstalled(),
                           .localRelay = [&defaults = s.defaults] { return runScriptRelay(defaults); }});
    // main() waits for SIGTERM or SIGINT: the person's `quit` is one more.
    s.console->onQuit = [] { ::kill(::getpid(), SIGTERM); };
    HostConsole* console = s.console.get();
    s.voiceConsole = std::make_unique<VoiceProviderConsole>(
        VoiceProviderConsole::Console{
            .reply = [console](const std::string& text) { console->reply(text); },
            .readHiddenLine = [console](std::function<void(std::string)> take) { console->readHiddenLine(std::move(take)); }},
        s.defaults, s.folders.data);
    RemoteUnlockSettings* const unlock = s.remoteUnlock.get();
    s.unlockConsole = std::make_unique<UnlockConsole>(UnlockConsole::Parts{
        .shown = [unlock]() -> const RemoteUnlockShown& { return unlock->shown(); },
        .setEnabled = [unlock](bool on) { unlock->setEnabled(on); },
        .approve = [unlock](const std::string& id, bool allowed) { unlock->approve(id, allowed); },
        .restore = [unlock] { unlock->restore(); },
        .reply = [console](const std::string& text) { console->reply(text); }});
    unlock->listen([lines = s.unlockConsole.get()](const RemoteUnlockShown& before, const RemoteUnlockShown& now) {
      lines->changed(before, now);
    });
    s.console->moreCommands = [voice = s.voiceConsole.get(), lines = s.unlockConsole.get()](
                                  const std::string& name, const std::string& argument) {
      return voice->command(name, argument) || lines->command(name, argument);
    };
    s.console->moreHelp = VoiceProviderConsole::help();
    for (auto& entry : UnlockConsole::help()) s.console->moreHelp.push_back(std::move(entry));
  }
}

HostProgram::~HostProgram() {
  if (!state_) return;
  // The watches, the console and the model go before what they use.
  state_->restoreShortcut.reset();
  state_->displayChanges.reset();
  state_->remoteUnlockDevices.reset();
  state_->remoteUnlock.reset();
  state_->console.reset();
  state_->voiceConsole.reset();
  state_->unlockConsole.reset();
  state_->model.reset();
  state_->lockedUseSystem.reset();
  state_->codex.reset();
  state_->pasteboard.reset();
  state_->factory.reset();
}

void HostProgram::terminate() { state_->model->terminate(); }

bool HostProgram::stopping() const { return state_->model->capturesStopping(); }

HostModel& HostProgram::model() { return *state_->model; }

CodexSharedServerManager& HostProgram::codex() { return *state_->codex; }

RemoteUnlockSettings& HostProgram::remoteUnlock() { return *state_->remoteUnlock; }

void HostProgram::restartCodexDesktop() {
  spawn(state_->loop, "codex desktop restart", [codex = state_->codex.get()]() -> Task<void> {
    co_await codex->restartDesktop();
  });
}

std::optional<std::string> HostProgram::settingsNotice() const {
  return refusedSettingsNotice(state_->defaults, "Halvix Host");
}

std::string HostProgram::defaultServiceAddress() const { return HostModel::defaultServiceAddress(state_->defaults); }

VoiceProviderSettings::Shown HostProgram::voiceProvider() const {
  return VoiceProviderSettings::shown(state_->defaults, KeychainStore(state_->folders.data));
}

std::optional<std::string> HostProgram::setVoiceProvider(const std::string& endpoint, const std::string& model,
                                                         const std::string& voice) {
  return VoiceProviderSettings::save(state_->defaults, endpoint, model, voice);
}

std::optional<std::string> HostProgram::setVoiceProviderKey(const std::string& key) {
  return VoiceProviderSettings::saveKey(KeychainStore(state_->folders.data), key);
}

void HostProgram::removeVoiceProviderKey() { VoiceProviderSettings::removeKey(KeychainStore(state_->folders.data)); }

void HostProgram::routePermissionGuide(std::function<void(PermissionGuide::Page)> route) {
  state_->guide->route = std::move(route);
}

}  // namespace hx
