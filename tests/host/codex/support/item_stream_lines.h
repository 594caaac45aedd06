#pragma once

// Hand-made app-server items and a short line per broker event, for the
// tests of the item stream and of the broker's rollout path, which read the
// same events.

#include <optional>
#include <string>
#include <variant>

#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/codex_broker_events.h"

namespace hx::test {

inline Json commandItem(const std::string& id, const std::string& status = "inProgress") {
  return {{"type", "commandExecution"}, {"id", id}, {"command", "ls"}, {"cwd", "/w"}, {"status", status}};
}
inline Json agentItem(const std::string& id, const std::string& text, const std::string& phase) {
  return {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", phase}};
}
inline Json userItem(const std::string& id, const std::string& text, const std::optional<Uuid>& client) {
  Json item = {{"type", "userMessage"}, {"id", id}, {"content", {{{"type", "text"}, {"text", text}}}}};
  if (client) item["clientId"] = client->toString();
  return item;
}

// One short line per event.
inline std::string describeItemEvent(const CodexBrokerEvents::Event& event) {
  using E = CodexBrokerEvents;
  if (const auto* e = std::get_if<E::TraceUpdated>(&event)) {
    return "trace segment" + std::to_string(e->trace.segmentIndex) + " seq" + std::to_string(e->trace.turnSequence) +
           " steps" + std::to_string(e->trace.steps.size());
  }
  if (const auto* e = std::get_if<E::AssistantFinal>(&event)) {
    return std::string(e->isCommentary ? "commentary " : "final ") + e->itemID + " seq" +
           std::to_string(e->turnSequence);
  }
  if (const auto* e = std::get_if<E::UserMessage>(&event)) return "user " + e->text;
  if (const auto* e = std::get_if<E::SideReply>(&event)) return "side " + e->reply.answer;
  if (const auto* e = std::get_if<E::TurnCompleted>(&event)) return "completed " + e->turnID + " " + e->status;
  if (std::holds_alternative<E::TurnStarted>(event)) return "started";
  if (std::holds_alternative<E::SettingsUpdated>(event)) return "settings";
  return "other";
}

}  // namespace hx::test
