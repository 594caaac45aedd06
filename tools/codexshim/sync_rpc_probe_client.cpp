// A blocking JSON-RPC client over the shared socket, for the one question the
// shim asks before it replaces a running server: is any loaded thread busy?

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/codec/json_codec.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "tools/codexshim/shim.h"

namespace hx::shim {

namespace {

constexpr double kConnectTimeout = 1.5;
constexpr auto kCallTimeout = std::chrono::seconds(2);
constexpr std::size_t kThreadListLimit = 100;

class SyncRPCProbeClient {
 public:
  explicit SyncRPCProbeClient(std::shared_ptr<CodexUnixWebSocketClient> ws) : ws_(std::move(ws)) {}
  ~SyncRPCProbeClient() { ws_->close(true); }

  void start() {
    auto state = state_;
    ws_->onTextMessage = [state](Bytes payload) { state->handleMessage(payload); };
    ws_->onClose = [state] { state->handleClose(); };
    ws_->start();
  }

  // The whole response object; nothing when it does not come in time, the
  // request cannot be sent or the connection closed.
  std::optional<Json> call(const std::string& method, const Json& params) {
    std::int64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::nullopt;
      id = state_->nextID++;
      state_->waiting.insert(id);
    }
    try {
      ws_->sendText(dumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
    } catch (const std::exception&) {
      std::lock_guard lock(state_->mutex);
      state_->waiting.erase(id);
      return std::nullopt;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, kCallTimeout, [&] { return state_->closed || state_->responses.count(id) != 0; });
    state_->waiting.erase(id);
    const auto it = state_->responses.find(id);
    if (it == state_->responses.end()) return std::nullopt;
    Json response = std::move(it->second);
    state_->responses.erase(it);
    return response;
  }

  void notify(const std::string& method) {
    try {
      ws_->sendText(dumpJson(Json{{"jsonrpc", "2.0"}, {"method", method}}));
    } catch (const std::exception&) {
    }
  }

 private:
  // Shared with the client's read thread, which may outlive a call.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, Json> responses;
    std::set<std::int64_t> waiting;
    std::int64_t nextID = 1;
    bool closed = false;

    void handleMessage(const Bytes& payload) {
      Json message = Json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
      if (!message.is_object()) return;
      const auto idIt = message.find("id");
      if (idIt == message.end() || !idIt->is_number()) return;
      const double number = idIt->get<double>();
      if (!(number > -9.2e18 && number < 9.2e18)) return;
      const auto id = idIt->is_number_integer() ? idIt->get<std::int64_t>() : static_cast<std::int64_t>(number);
      {
        std::lock_guard lock(mutex);
        responses[id] = std::move(message);
      }
      changed.notify_all();
    }
    void handleClose() {
      {
        std::lock_guard lock(mutex);
        closed = true;
      }
      changed.notify_all();
    }
  };

  std::shared_ptr<CodexUnixWebSocketClient> ws_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

const Json* objectMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

bool isActiveStatus(const Json& entry) {
  const Json* status = objectMember(entry, "status");
  if (status == nullptr) return false;
  const auto type = status->find("type");
  if (type == status->end() || !type->is_string()) return false;
  std::string text = type->get<std::string>();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "active";
}

bool askBusy(SyncRPCProbeClient& client) {
  const auto initialized = client.call(
      "initialize", Json{{"clientInfo", {{"name", "halvix_shim_probe"}, {"version", CodexSharedServerMetadata::currentShimVersion}}},
                         {"capabilities", {{"experimentalApi", true}}}});
  if (!initialized || !initialized->contains("result")) return true;
  client.notify("initialized");

  std::vector<std::string> loaded;
  std::set<std::string> cursors;
  Json params = Json::object();
  for (;;) {
    const auto page = client.call("thread/loaded/list", params);
    const Json* result = page ? objectMember(*page, "result") : nullptr;
    if (result == nullptr) return true;
    if (const auto data = result->find("data"); data != result->end() && data->is_array()) {
      for (const auto& id : *data) {
        if (id.is_string()) loaded.push_back(id.get<std::string>());
      }
    }
    const auto next = result->find("nextCursor");
    if (next == result->end() || !next->is_string() || !cursors.insert(next->get<std::string>()).second) break;
    params = Json{{"cursor", next->get<std::string>()}};
  }
  if (loaded.empty()) return false;

  const std::vector<std::string> first(loaded.begin(),
                                       loaded.begin() + static_cast<long>(std::min(loaded.size(), kThreadListLimit)));
  const auto list = client.call("thread/list", Json{{"includedThreadIds", first}, {"useStateDbOnly", true},
                                                    {"limit", kThreadListLimit}});
  const Json* listed = list ? objectMember(*list, "result") : nullptr;
  if (listed != nullptr && loaded.size() <= kThreadListLimit) {
    if (const auto data = listed->find("data"); data != listed->end() && data->is_array() &&
                                                std::all_of(data->begin(), data->end(),
                                                            [](const Json& e) { return e.is_object(); })) {
      return std::any_of(data->begin(), data->end(), isActiveStatus);
    }
  }
  for (const auto& id : loaded) {
    const auto read = client.call("thread/read", Json{{"threadId", id}, {"includeTurns", false}});
    const Json* result = read ? objectMember(*read, "result") : nullptr;
    const Json* thread = result != nullptr ? objectMember(*result, "thread") : nullptr;
    if (thread == nullptr || isActiveStatus(*thread)) return true;
  }
  return false;
}

}  // namespace

bool isServerBusy(const std::string& socketPath, bool unreachableIsBusy) {
  std::shared_ptr<CodexUnixWebSocketClient> ws;
  try {
    ws = CodexUnixWebSocketClient::connect(socketPath, CodexUnixWebSocketClient::defaultRequestPath, kConnectTimeout,
                                           0);
  } catch (const CodexUnixWebSocketError&) {
    return unreachableIsBusy;
  }
  SyncRPCProbeClient client(std::move(ws));
  client.start();
  return askBusy(client);
}

}  // namespace hx::shim
