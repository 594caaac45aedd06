#include "tests/support/remote/remote_chat_road.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "common/webrtc/webrtc_factory_config.h"
#include "core/codec/json_codec.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/net/websocket.h"
#include "remote/pairing/device_pairing.h"
#include "tests/support/chat/chat_relay_host.h"
#include "tests/support/chat/fake_project_chat_broker.h"
#include "tests/support/remote/project_chat_client_test_access.h"

namespace hx::test {

namespace {

// Pairing by link looks nothing up.
class NoLookups final : public net::HttpsExchange {
 public:
  void send(const net::HttpsRequest&, Completion done) override {
    done({net::HttpsResponse{.status = 404}, {}});
  }
};

}  // namespace

RemoteChatRoad::RemoteChatRoad(EventLoop& loop, Options options)
    : loop_(loop),
      relay_(options.relay.value_or(RelayKind::node)),
      keychain_(temp_.path()),
      store_(temp_.path(), keychain_),
      hostFactory_(WebRTCFactoryConfig::makeFactory(loop)),
      clientFactory_(WebRTCFactoryConfig::makeFactory(loop)) {
  if (options.spareRelay) spare_.emplace(*options.spareRelay);
  authorities_ = temp_.path() / "authorities.pem";
  {
    std::ofstream bundle(authorities_, std::ios::binary);
    for (EitherRelay* relay : {&relay_, spare_ ? &*spare_ : nullptr}) {
      if (relay == nullptr) continue;
      // Loopback host candidates are all the engines need (HalvixRelay hands
      // out none unless told).
      if (relay->kind() == RelayKind::node) relay->node().control({{"op", "configure"}, {"ice", Json::array()}});
      std::ifstream authority(relay->caFile(), std::ios::binary);
      bundle << authority.rdbuf() << "\n";
    }
  }
  const std::filesystem::path codexHome = options.codexHome.value_or(temp_.path() / "codex");
  std::shared_ptr<ProjectChatBroker> broker = std::move(options.broker);
  if (!broker) {
    broker = fakeBroker_ = std::make_shared<FakeProjectChatBroker>();
    // A broker lists the projects of the Codex home the host reads: with
    // none, every catalog sync would empty the host's catalog, and a room
    // opened after one would find its project gone.
    fakeBroker_->projects =
        StudioCodexCatalog(codexHome).readProjects().value_or(std::vector<StudioCatalogProject>{});
  }
  host_ = chat::ProjectChatHost::create(
      loop, {.factory = hostFactory_,
             .shellHelper = options.shellHelper.value_or("/bin/true"),
             .broker = std::move(broker),
             .voice = std::move(options.voice),
             .codexHome = codexHome,
             .codexCLIPath =
                 [cli = options.codexCLIPath.value_or("/usr/bin/codex")] {
                   return cli.empty() ? std::nullopt : std::optional<std::string>(cli);
                 },
             .attachments = options.attachments.value_or(StudioChatAttachments{
                 .downloads = temp_.path() / "downloads", .index = temp_.path() / "attachments"})});
  startService(relay_, std::move(options.files));
}

net::WebSocketOptions RemoteChatRoad::socketOptions() const {
  net::WebSocketOptions options = relay_.socketOptions();
  options.trustedCertificates = authorities_;
  return options;
}

void RemoteChatRoad::startService(const EitherRelay& relay, std::unique_ptr<FileTransferHost> files) {
  service_ = makeChatRelayService(loop_, relay.origin(), socketOptions(), store_, host_, calls_, std::move(files));
  service_->start();
  service_->bindChatTransport();
  if (!waitFor([&] { return service_->transport()->ready(); }, Seconds(20))) {
    throw std::runtime_error("the host never signed in at the relay");
  }
}

void RemoteChatRoad::moveHostToSpareRelay() {
  if (!spare_) throw std::logic_error("the road has no spare relay");
  stopHost();
  startService(*spare_, nullptr);
}

void RemoteChatRoad::stopHost() {
  service_->stop();
  service_.reset();
  loop_.runUntilIdle();
}

void RemoteChatRoad::startHost() { startService(relay_, nullptr); }

RemoteChatRoad::~RemoteChatRoad() {
  for (const auto& client : clients_) {
    client->chat->onChange = nullptr;
    client->chat->didConnect = nullptr;
    client->chat->connect(std::nullopt);
  }
  clients_.clear();
  if (service_) service_->stop();
  service_.reset();
  host_.reset();
  loop_.runUntilIdle();
}

const RelayDevice& RemoteChatRoad::hostDevice() const {
  return service_->transport()->credentials().device;
}

RelayCredentials RemoteChatRoad::pairedCredentials(const std::string& name) {
  service_->invite();
  if (!waitFor([&] { return service_->openInvitation().has_value(); }, Seconds(20))) {
    throw std::runtime_error("the host opened no invitation");
  }
  NoLookups lookups;
  std::optional<DevicePairing::Outcome> outcome;
  {
    DevicePairing pairing(loop_, {.lookups = lookups,
                                  .officialServices = {},
                                  .environment = environment(),
                                  .deviceName = name});
    pairing.pair(service_->openInvitation()->encoded(),
                 [&](DevicePairing::Outcome o) { outcome = std::move(o); });
    if (!waitFor([&] { return outcome.has_value(); }))
      throw std::runtime_error(name + " never paired");
  }
  if (const auto* refused = std::get_if<DevicePairing::Refused>(&*outcome)) {
    throw std::runtime_error(name + " was refused: " + refused->text);
  }
  RelayCredentials credentials = std::get<DevicePairing::Paired>(*outcome).credentials;
  // As the paired computers' store keeps them: the host trusts the key now.
  credentials.enrollment.reset();
  credentials.pairingSecret.reset();
  return credentials;
}

void RemoteChatRoad::pairAgain(Client& client) { client.credentials = pairedCredentials(client.name); }

RelayTransport::Environment RemoteChatRoad::environment() {
  return {.sockets = net::makeWebSocketConnector(loop_, socketOptions()), .random = [] { return 0.5; }};
}

RemoteChatRoad::Client& RemoteChatRoad::pairClient(const std::string& name) {
  const RelayTransport::Environment environment = this->environment();
  RelayCredentials credentials = pairedCredentials(name);
  auto client = std::make_unique<Client>();
  client->name = name;
  client->credentials = std::move(credentials);
  client->historyFolder = temp_.path() / name;
  client->chat = ProjectChatClient::create(
      loop_, {.store = ChatHistoryStore(client->historyFolder / "ClientChats",
                                        client->historyFolder / "ClientAttachments"),
              .voicePersistence = VoiceSettingsPersistence::inMemory(),
              .environment = environment,
              .factory = clientFactory_,
              .tailscaleStatus = [] { return TailscaleStatus{}; }});
  Client& c = *client;
  c.chat->onChange = [&c] {
    if (c.statuses.empty() || c.statuses.back() != c.chat->status.get())
      c.statuses.push_back(c.chat->status.get());
  };
  // Each new channel is tapped as it opens, before the host can answer on it.
  c.chat->didConnect = [&c] {
    const auto& channel = ProjectChatClientTestAccess::peerChannel(*c.chat);
    if (!channel) return;
    channel->onMessage = [&c, deliver = channel->onMessage](Bytes bytes) {
      try {
        c.received.push_back(decodeJson<ChatPacket>(std::string(bytes.begin(), bytes.end())));
      } catch (const std::exception&) {
        // The client drops what does not decode; so does the record.
      }
      if (deliver) deliver(std::move(bytes));
    };
  };
  clients_.push_back(std::move(client));
  return c;
}

bool RemoteChatRoad::connect(Client& client, Seconds limit) {
  client.chat->connect(client.credentials);
  return waitFor([&] { return client.chat->ready.get(); }, limit);
}

bool RemoteChatRoad::waitFor(const std::function<bool()>& done, Seconds limit) {
  return loop_.runUntil(done, limit);
}

}  // namespace hx::test
