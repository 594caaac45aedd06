#include "host/codex/rpc/codex_rpc_session.h"

#include <utility>
#include <variant>

#include "host/codex/rpc/studio_errors.h"

namespace hx {

struct CodexRPCSession::Pending {
  Completion<RPCObject> answer;
};

CodexRPCSession::CodexRPCSession(EventLoop& loop, RPCFraming framing, CodexRPCTransport& owner)
    : loop_(loop), framing_(framing), owner_(owner) {}

CodexRPCSession::~CodexRPCSession() {
  if (writer_) writer_->stop();
}

Task<RPCObject> CodexRPCSession::call(std::string method, RPCObject params) {
  if (closed_) throw StudioCLIError(-1, "Codex connection closed");
  const std::int64_t id = nextID_++;
  std::string bytes = encodeRPCRequest(framing_, id, method, params);
  auto pending = std::make_shared<Pending>();
  pending_[id] = pending;
  // A failed write fails this call at once (from the writer's thread); its
  // entry is removed on the loop, unless an answer or the end came first.
  auto forget = lifetime_.guard([this, id, pending] {
    const auto it = pending_.find(id);
    if (it != pending_.end() && it->second == pending) pending_.erase(it);
  });
  writer_->send(std::move(bytes), [loop = &loop_, pending, forget](std::exception_ptr error) {
    pending->answer.fail(error);
    loop->post(forget);
  });
  co_return co_await pending->answer;
}

void CodexRPCSession::notify(const std::string& method, const std::optional<RPCObject>& params) {
  try {
    writer_->send(encodeRPCNotification(framing_, method, params));
  } catch (const std::exception&) {
    // An answer or notification that cannot be encoded is dropped, as one
    // that cannot be written is.
  }
}

void CodexRPCSession::respond(const RPCValue& id, const RPCObject& result) {
  try {
    writer_->send(encodeRPCResult(framing_, id, result));
  } catch (const std::exception&) {
  }
}

void CodexRPCSession::respondError(const RPCValue& id, std::int64_t code, const std::string& message) {
  try {
    writer_->send(encodeRPCError(framing_, id, code, message));
  } catch (const std::exception&) {
  }
}

Task<void> CodexRPCSession::initialize() {
  const RPCObject result = co_await call("initialize", codexInitializeParams());
  const auto agent = result.value.find("userAgent");
  if (agent != result.value.end() && agent->is_string()) serverUserAgent_ = agent->get<std::string>();
  notify("initialized");
}

void CodexRPCSession::handle(Json message) {
  auto incoming = classifyRPCJson(std::move(message));
  if (!incoming) return;
  if (auto* request = std::get_if<RPCServerRequest>(&*incoming)) {
    if (owner_.onServerRequest) owner_.onServerRequest(request->id, request->method, request->params);
    return;
  }
  if (auto* notification = std::get_if<RPCNotification>(&*incoming)) {
    if (owner_.onNotification) owner_.onNotification(notification->method, std::move(notification->params));
    return;
  }
  auto& response = std::get<RPCResponse>(*incoming);
  const auto it = pending_.find(response.id);
  if (it == pending_.end()) return;
  const auto pending = it->second;
  pending_.erase(it);
  if (response.error) {
    pending->answer.fail(StudioCLIError(response.error->code, response.error->message));
  } else {
    pending->answer.resolve(std::move(response.result));
  }
}

bool CodexRPCSession::finish(const std::string& message) {
  if (closed_) return false;
  closed_ = true;
  auto waiting = std::exchange(pending_, {});
  for (auto& [id, pending] : waiting) pending->answer.fail(StudioCLIError(-1, message));
  return true;
}

}  // namespace hx
