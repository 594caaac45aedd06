#include "remote/app/remote_program.h"

#include "common/chatstore/chat_history_store.h"
#include "common/relay/relay_transport.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/trust/short_pairing.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/gamecontroller/game_controllers.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/power/logind_power.h"
#include "platform/runtime/computer_name.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/terminalwindow/desktop_terminal_window.h"
#include "remote/app/chat_lifecycle.h"
#include "remote/app/remote_model.h"
#include "remote/chat/project_chat_client.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"

namespace hx {
namespace {

const Logger programLog("app");

}  // namespace

struct RemoteProgram::State {
  // The viewers' video is decoded here, off the model's loop.
  LoopThread decoding{"halvix-decode"};
  Folders folders;
  JsonFileUserDefaults defaults;
  PairedComputerStore store;
  net::ThreadedHttpsExchange lookups;
  RelayTransport::Environment environment;
  DevicePairing pairing;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory;
  std::shared_ptr<ProjectChatClient> chat;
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
  // Last: its end disconnects the chat.
  RemoteModel model;

  State(EventLoop& loop, Folders f, Options options)
      : folders(std::move(f)),
        defaults(folders.data / JsonFileUserDefaults::fileName),
        store(folders.data),
        lookups(loop, std::make_unique<net::BeastHttpsClient>(), "halvix-lookup"),
        environment(options.environment ? std::move(*options.environment) : RelayTransport::systemEnvironment(loop)),
        pairing(loop, {.lookups = lookups,
                       .officialServices = ShortPairing::officialServices(defaults.string(kServiceURLKey)),
                       .environment = environment,
                       .deviceName = computerName().value_or(DevicePairing::kUnknownModel)}),
        factory(options.factory ? std::move(options.factory) : WebRTCFactoryConfig::makeFactory(loop)),
        chat(ProjectChatClient::create(
            loop, {.store = ChatHistoryStore(ChatHistoryStore::defaultChatsDirectory(folders),
                                             ChatHistoryStore::defaultAttachmentsRoot(folders)),
                   .voicePersistence = VoiceSettingsPersistence::userDefaults(defaults),
                   // With the model the device's record announces.
                   .environment = pairing.environment(),
                   .factory = factory,
                   .tailscaleStatus = std::move(options.tailscaleStatus)})),
        power(options.power ? std::move(options.power) : std::make_shared<LogindPower>(loop)),
        chatLifecycle(*chat, *power),
        terminalWindows(options.terminalWindows ? std::move(options.terminalWindows)
                                                : std::make_shared<DesktopTerminalWindow>(loop)),
        model(loop, {.store = store,
                     .pairing = pairing,
                     .decoding = &decoding.loop(),
                     .factory = factory,
                     .chat = chat,
                     .defaults = &defaults,
                     .gameControllers = [this] { return gameControllers.get(); },
                     .terminal = {.helper = {}, .temporaryFolder = folders.runtime, .launcher = terminalWindows.get()},
                     .presence = &presence,
                     .signing = &signing.loop()}) {
    try {
      gameControllers = makeSystemGameControllers();
      programLog.info("game controllers ready");
    } catch (const std::exception& e) {
      programLog.warning(e.what());
    }
  }
};

RemoteProgram::RemoteProgram(EventLoop& loop, Folders folders, Options options)
    : state_(std::make_unique<State>(loop, std::move(folders), std::move(options))) {
  if (state_->defaults.refusal()) programLog.warning("user defaults refused: " + *state_->defaults.refusal());
}

RemoteProgram::~RemoteProgram() = default;

RemoteModel& RemoteProgram::model() { return state_->model; }

ProjectChatClient& RemoteProgram::chat() { return *state_->chat; }

ChatLifecycle& RemoteProgram::chatLifecycle() { return state_->chatLifecycle; }

const Folders& RemoteProgram::folders() const { return state_->folders; }

}  // namespace hx
