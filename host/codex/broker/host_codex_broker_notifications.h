#pragma once

// Inside the broker only: the handlers of the app-server's notifications,
// which handleNotification dispatches to by exact method name. Each handler
// finishes its state changes and events before it returns; work that must
// talk to Codex again runs later in a task holding the broker weakly.

#include <optional>
#include <string>
#include <string_view>

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

struct HostCodexBroker::NotificationMapping {
  // One notification: its method, its params (an object) and the params'
  // "threadId" when that is a string (else empty), read once.
  struct Notification {
    const std::string& method;
    const Json& params;
    const std::string& threadID;
  };
  using Handler = void (*)(HostCodexBroker& broker, const Notification& notification);

  // The handler of `method`; none for a method outside the table (compared
  // exactly, letter case included).
  static Handler handlerFor(std::string_view method);

  // Turn and item lifecycle, approvals resolved elsewhere, errors
  // (host_codex_broker_notifications.cpp).
  static void turnStarted(HostCodexBroker& broker, const Notification& n);
  static void turnCompleted(HostCodexBroker& broker, const Notification& n);
  static void itemStarted(HostCodexBroker& broker, const Notification& n);
  static void itemCompleted(HostCodexBroker& broker, const Notification& n);
  static void serverRequestResolved(HostCodexBroker& broker, const Notification& n);
  static void error(HostCodexBroker& broker, const Notification& n);

  // Streamed text, file changes and trace steps
  // (host_codex_broker_notifications_content.cpp).
  static void agentMessageDelta(HostCodexBroker& broker, const Notification& n);
  static void reasoningSummaryDelta(HostCodexBroker& broker, const Notification& n);
  static void reasoningTextDelta(HostCodexBroker& broker, const Notification& n);
  static void planDelta(HostCodexBroker& broker, const Notification& n);
  static void commandOutputDelta(HostCodexBroker& broker, const Notification& n);
  static void filePatchUpdated(HostCodexBroker& broker, const Notification& n);
  static void turnDiffUpdated(HostCodexBroker& broker, const Notification& n);
  static void planUpdated(HostCodexBroker& broker, const Notification& n);
  static void hookRun(HostCodexBroker& broker, const Notification& n);
  static void toolProgress(HostCodexBroker& broker, const Notification& n);
  static void terminalInput(HostCodexBroker& broker, const Notification& n);
  static void autoApprovalReview(HostCodexBroker& broker, const Notification& n);

  // Whole threads, their settings and queue
  // (host_codex_broker_notifications_threads.cpp).
  static void threadStarted(HostCodexBroker& broker, const Notification& n);
  static void threadRemoved(HostCodexBroker& broker, const Notification& n);
  static void threadRenamed(HostCodexBroker& broker, const Notification& n);
  static void catalogChanged(HostCodexBroker& broker, const Notification& n);
  static void historyChanged(HostCodexBroker& broker, const Notification& n);
  static void statusChanged(HostCodexBroker& broker, const Notification& n);
  static void threadClosed(HostCodexBroker& broker, const Notification& n);
  static void settingsUpdated(HostCodexBroker& broker, const Notification& n);
  static void goalUpdated(HostCodexBroker& broker, const Notification& n);
  static void goalCleared(HostCodexBroker& broker, const Notification& n);
  static void tokenUsageUpdated(HostCodexBroker& broker, const Notification& n);
  static void modelRerouted(HostCodexBroker& broker, const Notification& n);
  static void queueChanged(HostCodexBroker& broker, const Notification& n);

  // A delta's streamed text, buffered for the host: for `fixedTarget`, else
  // (the assistant's text) where its item started it, commentary or answer.
  static void bufferStreamDelta(HostCodexBroker& broker, const Notification& n,
                                std::optional<ChatStreamDeltaPayload::Target> fixedTarget);

  // A thread's name as a title: its words joined by single spaces, cut to
  // 60 user-perceived characters; empty when it has no words.
  static std::string normalizedTitle(std::string_view name);
};

}  // namespace hx
