#include "remote/app/remote_program.h"

#include <cstdlib>

#include "common/chatstore/chat_history_store.h"
#include "common/files/file_transfer_client.h"
#include "common/relay/relay_transport.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/trust/short_pairing.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/gamecontroller/game_controllers.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/power/logind_power.h"
#include "platform/runtime/computer_name.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/terminalwindow/desktop_terminal_window.h"
#include "platform/webrtc/sound_server_audio_device.h"
#include "remote/app/chat_files.h"
#include "remote/app/chat_lifecycle.h"
#include "remote/app/remote_model.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"
#include "remote/voice/device_call_audio.h"

namespace hx {
namespace {

const Logger programLog("app");

}  // namespace

struct RemoteProgram::State {
  // The viewers' video is decoded here, off the model's loop.
  LoopThread decoding{"halvix-decode"};
  EventLoop& modelLoop;
  Folders folders;
  JsonFileUserDefaults defaults;
  PairedComputerStore store;
  net::ThreadedHttpsExchange lookups;
  RelayTransport::Environment environment;
  DevicePairing pairing;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory;
  std::shared_ptr<ProjectChatClient> chat;
  std::shared_ptr<ProjectChatViewClient> chatViews;
  std::shared_ptr<SystemPower> power;
  ChatLifecycle chatLifecycle;
  std::shared_ptr<TerminalWindowLauncher> terminalWindows;
  // Started with the program on the loop's thread, where every SDL call is
  // made; null when the system has none to give.
  std::unique_ptr<GameControllers> gameControllers;
  // Remote unlock's confirmation, asked on a thread of its own (it blocks
  // while the person answers); the thread ends before the question's owner.
  lockeduse::PolkitUserPresence presence;
  LoopThread signing{"halvix-unlock"};
  // The process's one clipboard and the one file transfer client on it, with
  // the chat's files; none without a display.
  std::unique_ptr<X11Pasteboard> pasteboard;
  std::unique_ptr<FileTransferClient> fileTransfer;
  std::shared_ptr<ChatFiles> chatFiles;
  // Last: its end disconnects the chat.
  RemoteModel model;

  State(EventLoop& loop, Folders f, Options options)
      : modelLoop(loop),
        folders(std::move(f)),
        defaults(folders.data / JsonFileUserDefaults::fileName),
        store(folders.data),
        lookups(loop, std::make_unique<net::BeastHttpsClient>(), "halvix-lookup"),
        environment(options.environment ? std::move(*options.environment)
                                        : RelayTransport::systemEnvironment(loop)),
        pairing(loop, {.lookups = lookups,
                       .officialServices =
                           ShortPairing::officialServices(defaults.string(kServiceURLKey)),
                       .environment = environment,
                       .deviceName = computerName().value_or(DevicePairing::kUnknownModel)}),
        factory(options.factory ? std::move(options.factory)
                                : WebRTCFactoryConfig::makeFactory(loop)),
        chat(ProjectChatClient::create(
            loop, {.store = ChatHistoryStore(ChatHistoryStore::defaultChatsDirectory(folders),
                                             ChatHistoryStore::defaultAttachmentsRoot(folders)),
                   .voicePersistence = VoiceSettingsPersistence::userDefaults(defaults),
                   // With the model the device's record announces.
                   .environment = pairing.environment(),
                   .factory = factory,
                   .tailscaleStatus = std::move(options.tailscaleStatus)})),
        chatViews(std::make_shared<ProjectChatViewClient>(chat)),
        power(options.power ? std::move(options.power) : std::make_shared<LogindPower>(loop)),
        chatLifecycle(*chat, *power),
        terminalWindows(options.terminalWindows ? std::move(options.terminalWindows)
                                                : std::make_shared<DesktopTerminalWindow>(loop)),
        model(loop, {.store = store,
                     .pairing = pairing,
                     .decoding = &decoding.loop(),
                     .factory = factory,
                     .chat = chat,
                     .chatViews = chatViews,
                     .defaults = &defaults,
                     .gameControllers = [this] { return gameControllers.get(); },
                     .terminal = {.helper = {},
                                  .temporaryFolder = folders.runtime,
                                  .launcher = terminalWindows.get()},
                     .presence = &presence,
                     .signing = &signing.loop()}) {
    try {
      gameControllers = makeSystemGameControllers();
      programLog.info("game controllers ready");
    } catch (const std::exception& e) {
      programLog.warning(e.what());
    }
    startFileTransfer(loop);
    startCallAudio(loop);
  }

  // Calls are heard and spoken through the desktop's sound server, opened
  // for each call only.
  void startCallAudio(EventLoop& loop) {
    std::weak_ptr<ProjectChatClient> client = chat;
    chat->callAudio = DeviceCallAudio::create(
        loop, {.send =
                   [client](const ChatPacket& packet) {
                     if (const auto held = client.lock()) held->sendPacket(packet);
                   },
               .openAudio = [] { return webrtc::openSoundServerAudioDevice(); }});
  }

  void startFileTransfer(EventLoop& loop) {
    const char* display = ::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    try {
      pasteboard = std::make_unique<X11Pasteboard>(display);
    } catch (const std::exception& e) {
      programLog.warning(std::string("no clipboard, no file transfer: ") + e.what());
      return;
    }
    fileTransfer = std::make_unique<FileTransferClient>(
        loop, FileTransferClient::Parts{.factory = factory,
                                        .pasteboard = *pasteboard,
                                        .folders = folders,
                                        .environment = pairing.environment()});
    chatFiles = ChatFiles::create(loop, chat, *fileTransfer, [this](const std::string& hostID) {
      try {
        return store.credentials(hostID);
      } catch (const std::exception& e) {
        programLog.warning("credentials of computer " + hostID + " unreadable: " + e.what());
        return std::optional<RelayCredentials>();
      }
    });
  }
};

RemoteProgram::RemoteProgram(EventLoop& loop, Folders folders, Options options)
    : state_(std::make_unique<State>(loop, std::move(folders), std::move(options))) {
  if (const auto notice = settingsNotice()) programLog.warning(*notice);
}

std::optional<std::string> RemoteProgram::settingsNotice() const {
  return refusedSettingsNotice(state_->defaults, "Halvix Remote");
}

RemoteProgram::~RemoteProgram() = default;

RemoteModel& RemoteProgram::model() { return state_->model; }

ProjectChatClient& RemoteProgram::chat() { return *state_->chat; }

std::shared_ptr<ProjectChatViewClient> RemoteProgram::chatViews() { return state_->chatViews; }

EventLoop& RemoteProgram::loop() { return state_->modelLoop; }

ChatLifecycle& RemoteProgram::chatLifecycle() { return state_->chatLifecycle; }

ChatFiles* RemoteProgram::chatFiles() { return state_->chatFiles.get(); }

const Folders& RemoteProgram::folders() const { return state_->folders; }

}  // namespace hx
