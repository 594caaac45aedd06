#pragma once

// Drives a Codex transport against the real app-server in tests: records what
// the server sends, answers its requests as the test says, and runs turns.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
class CodexRPCConnection;
}

namespace hx::test {

class AppServerSession {
 public:
  struct Message {
    std::string method;
    Json params;
    std::optional<Json> requestId;  // set for server requests
  };

  AppServerSession(ManualEventLoop& loop, std::shared_ptr<CodexRPCTransport> transport);
  // Launches `cli` as an app-server in `cwd` (with the test terminal helper)
  // and initializes it; `connection`, when given, gets its connection.
  static std::unique_ptr<AppServerSession> launch(ManualEventLoop& loop, const std::filesystem::path& cli,
                                                  const std::string& cwd,
                                                  std::shared_ptr<CodexRPCConnection>* connection = nullptr);

  CodexRPCTransport& transport() { return *transport_; }
  const std::vector<Message>& messages() const { return messages_; }
  int closes() const { return closes_; }

  // How server requests are answered (nothing: left unanswered).
  std::function<std::optional<Json>(const Message&)> answer;

  // Runs a call to its end on the loop.
  Json call(const std::string& method, const Json& params);
  // Runs the loop until a message satisfies `match` (from `from` on);
  // false after `limit` of real time.
  bool waitFor(const std::function<bool(const Message&)>& match, std::size_t from = 0, Seconds limit = Seconds(60));
  // The index of the first message satisfying `match` (from `from` on).
  std::optional<std::size_t> find(const std::function<bool(const Message&)>& match, std::size_t from = 0) const;

  // Starts a thread in `cwd` and returns its id.
  std::string startThread(const std::string& cwd, Json extra = Json::object());
  // Starts a turn and waits for its "turn/completed"; returns the index of
  // the first message of the turn.
  std::size_t runTurn(const std::string& threadId, const std::string& text);
  // Starts a turn and waits only for its "turn/started" (the model may still
  // hold its answer); false after `limit` of real time.
  bool startTurn(const std::string& threadId, const std::string& text, Seconds limit = Seconds(60));
  // Polls the server's own thread list (its state database) until it holds
  // the thread, which the server files a moment after a turn started; false
  // after `limit` of real time.
  bool waitUntilListed(const std::string& threadId, Seconds limit = Seconds(60));

 private:
  ManualEventLoop& loop_;
  std::shared_ptr<CodexRPCTransport> transport_;
  std::vector<Message> messages_;
  int closes_ = 0;
};

}  // namespace hx::test
