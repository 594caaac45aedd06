#pragma once

// The broker's one connection to a Codex app-server and how it is kept.
// Every caller of ensure() waits for the same attempt; the shared
// app-server is preferred (codex_connection_shared_socket.cpp), a private
// one started through the terminal helper is the fallback, and an injected
// factory replaces both. Each message the transport receives becomes one
// loop job for the link, in arrival order. When the transport ends under
// it, the link hears of the loss first; then, while the link still needs
// the connection, a bounded reconnect loop runs and hands the restored
// connection back to the link.
//
// Owns the current transport, the attempt in flight with its waiters and
// the reconnect loop. The requests' ids and the answers awaited are the
// transport's own (host/codex/server). Confined to the broker's loop; its
// tasks and the transport's callbacks hold it weakly.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/rpc/rpc_value.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexConnection : public std::enable_shared_from_this<CodexConnection> {
 public:
  using TransportPtr = std::shared_ptr<CodexRPCTransport>;

  // Waits before the reconnect attempts after a disconnect, in order.
  static constexpr std::array<std::chrono::milliseconds, 6> reconnectDelays{
      std::chrono::milliseconds(350),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1500),
      std::chrono::milliseconds(2500), std::chrono::milliseconds(4000), std::chrono::milliseconds(6000)};
  // A server that does not answer "initialize" within this is given up.
  static constexpr std::chrono::seconds kInitializeLimit{30};
  // Socket probes of the shared and the desktop control socket, and the
  // connect time-out of the socket transport.
  static constexpr double kSharedProbeTimeout = 0.6;
  static constexpr double kControlProbeTimeout = 0.4;
  static constexpr double kSocketConnectTimeout = 3.0;

  struct Options {
    // The terminal helper the private app-server is started through.
    std::filesystem::path shellHelper;
    // Replaces the built-in strategy when set; its transport comes ready
    // for calls (no handshake is sent).
    std::function<Task<TransportPtr>()> transportFactory;
    // Whether the Codex desktop app runs (it then owns its control socket).
    std::shared_ptr<CodexDesktopApps> desktopApps;
  };

  struct Link {
    // The server's notifications and requests.
    std::function<void(const std::string& method, const RPCObject& params)> notification;
    std::function<void(const RPCValue& id, const std::string& method, const RPCObject& params)> serverRequest;
    // An attempt's transport became the current one; before its waiters
    // resume.
    std::function<void(const TransportPtr& transport)> connected;
    // The current transport ended under the connection (never after
    // stop()); it is current no longer.
    std::function<void()> lost;
    // Someone still needs the connection: only then is it reconnected.
    std::function<bool()> needed;
    // A reconnect attempt succeeded; the loop ends once this is done.
    std::function<Task<void>()> restored;
  };

  static std::shared_ptr<CodexConnection> create(EventLoop& loop, Options options, Link link);
  ~CodexConnection();
  CodexConnection(const CodexConnection&) = delete;
  CodexConnection& operator=(const CodexConnection&) = delete;

  // The live transport: the current one, else the one attempt in flight
  // (every caller waits for the same), else a new attempt: the injected
  // factory, or the shared app-server, else a private one. Undoes stop().
  // Throws StudioLaunchError (missingCLI when no Codex CLI is found) or the
  // failed handshake's error.
  Task<TransportPtr> ensure();
  // The shared app-server's transport; null on a private server, when
  // connecting failed (the reconnect loop or the next call tries again) or
  // when the connection went away meanwhile.
  Task<TransportPtr> sharedOrNull();
  // The current transport, alive or not yet known to have ended; null when
  // there is none.
  const TransportPtr& current() const { return current_; }

  // Closes the transport without telling the link, fails the waiters of an
  // attempt with Cancelled and ends the reconnect loop; the next ensure()
  // connects afresh.
  void stop();
  bool isStopped() const { return isStopped_; }
  // The broker is in use again after stop(): a later loss reconnects.
  void resume() { isStopped_ = false; }

 private:
  friend struct HostCodexBrokerTestAccess;
  struct Attempt;

  CodexConnection(EventLoop& loop, Options options, Link link);

  void startAttempt(std::function<Task<TransportPtr>()> attempt);
  // The transport `ended` closed; ignored unless it is the current one.
  void handleDisconnect(const TransportPtr& ended);
  bool reconnectNeeded() const;
  // (Re)starts the bounded reconnect loop.
  void scheduleReconnect();

  // The default strategy: the shared app-server, else a private one
  // started with `cliPath` through the terminal helper.
  static Task<TransportPtr> connectDefault(std::weak_ptr<CodexConnection> connection, EventLoop& loop,
                                           std::shared_ptr<CodexDesktopApps> desktopApps, std::string cliPath,
                                           std::string helperPath);
  // The shared app-server's transport, initialized and wired; none when no
  // shared server is usable or its handshake fails (that transport is
  // closed).
  static Task<TransportPtr> sharedSocketAttempt(std::weak_ptr<CodexConnection> connection, EventLoop& loop,
                                                std::shared_ptr<CodexDesktopApps> desktopApps, std::string cliPath,
                                                std::string helperPath);
  // Runs the handshake; a server that does not answer within
  // kInitializeLimit has its transport closed, which fails the handshake.
  static Task<void> initializeWithinLimit(EventLoop& loop, TransportPtr transport, Task<void> handshake);
  // Points the transport's callbacks at the connection: one guarded loop
  // job per message, in arrival order.
  static void wire(const std::weak_ptr<CodexConnection>& connection, EventLoop& loop, const TransportPtr& transport);

  EventLoop& loop_;
  Options options_;
  Link link_;

  TransportPtr current_;
  std::optional<TaskHandle> attemptTask_;
  // Who waits for the attempt of attemptTask_.
  std::shared_ptr<Attempt> attempt_;
  std::optional<TaskHandle> reconnectTask_;
  bool isStopped_ = false;
};

}  // namespace hx
