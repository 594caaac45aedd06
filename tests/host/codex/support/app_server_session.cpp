#include "tests/host/codex/support/app_server_session.h"

#include <stdexcept>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "platform/runtime/task.h"
#include "tests/host/codex/support/codex_process_fixture.h"

namespace hx::test {

AppServerSession::AppServerSession(ManualEventLoop& loop, std::shared_ptr<CodexRPCTransport> transport)
    : loop_(loop), transport_(std::move(transport)) {
  transport_->onNotification = [this](const std::string& method, const RPCObject& params) {
    messages_.push_back({method, params.value, std::nullopt});
  };
  transport_->onServerRequest = [this](const RPCValue& id, const std::string& method, const RPCObject& params) {
    messages_.push_back({method, params.value, id.value});
    if (!answer) return;
    if (auto result = answer(messages_.back())) transport_->respond(id, RPCObject(*result));
  };
  transport_->onClose = [this] { ++closes_; };
}

Json AppServerSession::call(const std::string& method, const Json& params) {
  return blockOn(loop_, transport_->call(method, RPCObject(params))).value;
}

std::optional<std::size_t> AppServerSession::find(const std::function<bool(const Message&)>& match,
                                                  std::size_t from) const {
  for (std::size_t i = from; i < messages_.size(); ++i) {
    if (match(messages_[i])) return i;
  }
  return std::nullopt;
}

bool AppServerSession::waitFor(const std::function<bool(const Message&)>& match, std::size_t from, Seconds limit) {
  return loop_.runUntil([&] { return find(match, from).has_value(); }, limit);
}

std::string AppServerSession::startThread(const std::string& cwd, Json extra) {
  extra["cwd"] = cwd;
  return call("thread/start", extra).at("thread").at("id").get<std::string>();
}

namespace {

Json turnStart(const std::string& threadId, const std::string& text) {
  return Json{{"threadId", threadId},
              {"input", Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}})}};
}

}  // namespace

std::unique_ptr<AppServerSession> AppServerSession::launch(ManualEventLoop& loop, const std::filesystem::path& cli,
                                                           const std::string& cwd,
                                                           std::shared_ptr<CodexRPCConnection>* connection) {
  std::shared_ptr<CodexRPCConnection> launched =
      blockOn(loop, CodexRPCConnection::launch(loop, cli.string(), terminalHelper().string(), cwd));
  auto session = std::make_unique<AppServerSession>(loop, launched);
  blockOn(loop, launched->initialize());
  if (connection) *connection = std::move(launched);
  return session;
}

std::size_t AppServerSession::runTurn(const std::string& threadId, const std::string& text) {
  const std::size_t start = messages_.size();
  call("turn/start", turnStart(threadId, text));
  const bool completed = waitFor(
      [&](const Message& m) { return m.method == "turn/completed" && m.params.value("threadId", "") == threadId; },
      start);
  if (!completed) throw std::runtime_error("turn did not complete");
  return start;
}

bool AppServerSession::startTurn(const std::string& threadId, const std::string& text, Seconds limit) {
  const std::size_t start = messages_.size();
  call("turn/start", turnStart(threadId, text));
  return waitFor([](const Message& m) { return m.method == "turn/started"; }, start, limit);
}

bool AppServerSession::waitUntilListed(const std::string& threadId, Seconds limit) {
  const Seconds pause(0.1);
  for (Seconds waited(0); waited < limit; waited += pause) {
    const Json page = call("thread/list", Json{{"archived", false}, {"useStateDbOnly", true}, {"limit", 50}});
    for (const Json& entry : page.value("data", Json::array())) {
      if (entry.value("id", "") == threadId) return true;
    }
    loop_.runUntil([] { return false; }, pause);
  }
  return false;
}

}  // namespace hx::test
