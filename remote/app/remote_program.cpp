#include "remote/app/remote_program.h"

#include "core/trust/short_pairing.h"
#include "common/relay/relay_transport.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/runtime/computer_name.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "remote/app/remote_model.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"

namespace hx {
namespace {

const Logger programLog("app");

}  // namespace

struct RemoteProgram::State {
  // The viewers' video is decoded here, off the model's loop.
  LoopThread decoding{"halvix-decode"};
  // The process's one WebRTC engine, made when the first desktop is viewed.
  std::shared_ptr<webrtc::PeerConnectionFactory> factory;
  Folders folders;
  JsonFileUserDefaults defaults;
  PairedComputerStore store;
  net::ThreadedHttpsExchange lookups;
  DevicePairing pairing;
  RemoteModel model;

  State(EventLoop& loop, Folders f)
      : folders(std::move(f)),
        defaults(folders.data / JsonFileUserDefaults::fileName),
        store(folders.data),
        lookups(loop, std::make_unique<net::BeastHttpsClient>(), "halvix-lookup"),
        pairing(loop, {.lookups = lookups,
                       .officialServices = ShortPairing::officialServices(defaults.string(kServiceURLKey)),
                       .environment = RelayTransport::systemEnvironment(loop),
                       .deviceName = computerName().value_or(DevicePairing::kUnknownModel)}),
        model(loop, {.store = store,
                     .pairing = pairing,
                     .decoding = &decoding.loop(),
                     .factory = [this, &loop] {
                       if (!factory) factory = WebRTCFactoryConfig::makeFactory(loop);
                       return factory;
                     }}) {}
};

RemoteProgram::RemoteProgram(EventLoop& loop, Folders folders)
    : state_(std::make_unique<State>(loop, std::move(folders))) {
  if (state_->defaults.refusal()) programLog.warning("user defaults refused: " + *state_->defaults.refusal());
}

RemoteProgram::~RemoteProgram() = default;

RemoteModel& RemoteProgram::model() { return state_->model; }

const Folders& RemoteProgram::folders() const { return state_->folders; }

}  // namespace hx
