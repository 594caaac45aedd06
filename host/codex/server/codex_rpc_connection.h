#pragma once

// The transport to a private Codex app-server: a child of the host, started
// through the terminal helper ("--im-exec") in a process group of its own,
// speaking one JSON object per line on its standard input and output.
//
// Lines are read on a thread of the connection and parsed there; each message
// then goes to the model loop. Writes go through a writer thread. Closing
// stops the whole process group (SIGTERM, then SIGKILL after a grace) and the
// loop reaps the child, so neither a zombie nor a tool process the server
// started is left behind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/rpc/codex_rpc_session.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/server/reader_link.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class CodexRPCConnection final : public CodexRPCTransport,
                                 public std::enable_shared_from_this<CodexRPCConnection> {
 public:
  // Grace between SIGTERM and SIGKILL when the connection closes.
  static constexpr Seconds kStopGrace{2.0};

  // Starts the app-server in `workingDirectory` (the user's home folder when
  // absent) as CodexAppServerProcess::start does, and throws its
  // StudioLaunchError.
  static Task<std::shared_ptr<CodexRPCConnection>> launch(
      EventLoop& loop, std::string cliPath, std::string helperPath,
      std::optional<std::string> workingDirectory = std::nullopt);

  ~CodexRPCConnection() override;

  // The handshake; run once, after setting the callbacks.
  Task<void> initialize() { return session_.initialize(); }

  bool isAlive() const override;
  bool isShared() const override { return false; }
  std::optional<std::string> serverUserAgent() const override { return session_.serverUserAgent(); }
  Task<RPCObject> call(std::string method, RPCObject params) override;
  void respond(const RPCValue& id, const RPCObject& result) override;
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message) override;
  void close() override;

  pid_t pid() const { return child_.pid(); }

 private:
  explicit CodexRPCConnection(EventLoop& loop);
  void start(ChildProcess child);
  void handleEnd();

  EventLoop& loop_;
  std::shared_ptr<ReaderLink> readerLink_;
  CodexRPCSession session_;
  ChildProcess child_;
  UniqueFd stopReader_;
};

}  // namespace hx
