// The call table and a call's life: the voice side's place in the chat host,
// entering "In call", the two timers, and the end.

#include "host/voice/project_voice_calls.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/codec/raw_values.h"

namespace hx::voice {

std::shared_ptr<ProjectVoiceCalls> ProjectVoiceCalls::create(EventLoop& loop, Options options) {
  return std::shared_ptr<ProjectVoiceCalls>(new ProjectVoiceCalls(loop, std::move(options)));
}

ProjectVoiceCalls::ProjectVoiceCalls(EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

ProjectVoiceCalls::~ProjectVoiceCalls() {
  for (auto& [id, task] : deadlines_) task.cancel();
  for (auto& [id, task] : voiceChecks_) task.cancel();
  // Nothing may outlive the calls on the user's account.
  for (auto& [id, call] : calls_) {
    if (call.bridge) call.bridge->stop();
    if (call.rpc) call.rpc->close();
  }
}

void ProjectVoiceCalls::bindHost(std::weak_ptr<chat::ProjectChatHost> host) {
  host_ = std::move(host);
}

std::vector<ChatCall> ProjectVoiceCalls::calls() const {
  std::vector<ChatCall> out;
  for (const auto& [id, call] : calls_) {
    out.push_back(ChatCall{.id = call.id,
                           .room = call.room,
                           .origin = call.origin,
                           .phone = call.phone,
                           .connected = call.connected});
  }
  return out;
}

void ProjectVoiceCalls::sendTo(const ChatPacket& packet, const std::string& deviceID) const {
  if (const auto host = host_.lock()) host->send(packet, deviceID);
}

void ProjectVoiceCalls::sendToParticipants(const Call& call, const ChatPacket& packet) const {
  sendTo(packet, call.phone);
  if (call.origin != call.phone) sendTo(packet, call.origin);
}

void ProjectVoiceCalls::endThroughHost(Uuid callID, std::string reason) {
  if (const auto host = host_.lock()) {
    host->endCall(callID, reason);
  } else {
    endCall(callID, reason);
  }
}

void ProjectVoiceCalls::logVoice(const std::string& message) const {
  if (const auto host = host_.lock()) host->voiceLog().info(message);
}

bool ProjectVoiceCalls::sendUserText(const Uuid& callID, const std::string& text) {
  const auto it = calls_.find(callID);
  if (it == calls_.end() || !it->second.realtimeReady) return false;
  // Copies: either may end the call on the way.
  const std::shared_ptr<VoiceBridge> bridge = it->second.bridge;
  const std::shared_ptr<StudioCLI> rpc = it->second.rpc;
  if (bridge && bridge->sendUserText(text)) return true;
  return rpc && rpc->sendVoiceText(text);
}

void ProjectVoiceCalls::enterCallIfReady(const Uuid& callID) {
  const auto it = calls_.find(callID);
  if (it == calls_.end()) return;
  Call& call = it->second;
  if (!call.mediaReady || !call.realtimeReady) return;
  if (!call.connected) call.connected = loop_.wallNow();
  cancelTask(deadlines_, callID);
  cancelTask(voiceChecks_, callID);
  ChatPacket state{.kind = "state"};
  state.call = callID;
  state.text = "In call";
  sendToParticipants(call, state);
}

std::string ProjectVoiceCalls::callDurationSuffix(WallTime connected, WallTime now) {
  const double elapsed = now.referenceSeconds() - connected.referenceSeconds();
  const auto seconds =
      elapsed > 0 ? static_cast<std::int64_t>(std::floor(elapsed)) : std::int64_t{0};
  return " \u00B7 " + std::to_string(seconds) + "s";
}

void ProjectVoiceCalls::endCall(const Uuid& id, const std::string& reason) {
  // The caller's id may live in the record that goes here.
  const Uuid callID = id;
  const auto it = calls_.find(callID);
  if (it == calls_.end()) return;
  const Call call = std::move(it->second);
  calls_.erase(it);
  logVoice("ended mode=" + std::string(rawValue(call.voiceConfig.mode)) +
           " offer=" + (call.accepted ? "1" : "0") + " media=" + (call.mediaReady ? "1" : "0") +
           " provider=" + (call.realtimeReady ? "1" : "0"));
  cancelTask(deadlines_, callID);
  cancelTask(voiceChecks_, callID);
  // Neither waits: the client's process group and the bridge wind down on
  // their own.
  if (call.bridge) call.bridge->stop();
  if (call.rpc) call.rpc->stopVoice();

  std::string text = reason;
  if (call.connected) text += callDurationSuffix(*call.connected, loop_.wallNow());
  if (const auto host = host_.lock()) {
    const ChatLine line{
        .id = Uuid::random(), .role = "call", .text = text, .date = loop_.wallNow()};
    host->broadcastLine(line, call.room, std::nullopt, std::nullopt);
  }
  ChatPacket ended{.kind = "ended"};
  ended.call = callID;
  ended.text = text;
  sendToParticipants(call, ended);
}

// --- Timers ----------------------------------------------------------------------

void ProjectVoiceCalls::cancelTask(std::map<Uuid, TaskHandle>& tasks, const Uuid& callID) {
  if (const auto it = tasks.find(callID); it != tasks.end()) {
    it->second.cancel();
    tasks.erase(it);
  }
}

void ProjectVoiceCalls::startTimer(std::map<Uuid, TaskHandle>& tasks, const Uuid& callID,
                                   Seconds limit, TimerBody body, const std::string& what) {
  cancelTask(tasks, callID);
  // Counted from now, not from when the task first runs.
  const MonotonicTime deadline = loop_.now() + std::chrono::round<MonotonicTime::duration>(limit);
  tasks[callID] = spawn(loop_, body(weak_from_this(), loop_, callID, deadline),
                        "voice call " + callID.toString() + " " + what);
}

void ProjectVoiceCalls::startUnansweredTimer(const Uuid& callID) {
  startTimer(deadlines_, callID, unansweredLimit, &ProjectVoiceCalls::expireUnansweredCall,
             "unanswered");
}

void ProjectVoiceCalls::startVoiceCheck(const Uuid& callID) {
  startTimer(voiceChecks_, callID, voiceCheckLimit, &ProjectVoiceCalls::checkVoiceConnection,
             "check");
}

Task<void> ProjectVoiceCalls::expireUnansweredCall(std::weak_ptr<ProjectVoiceCalls> weak,
                                                   EventLoop& loop, Uuid callID,
                                                   MonotonicTime deadline) {
  // A cancelled sleep ends the task here (Cancelled is no failure).
  co_await sleepUntil(loop, deadline);
  const auto self = weak.lock();
  if (!self) co_return;
  self->deadlines_.erase(callID);
  self->endThroughHost(callID, "No answer");
}

Task<void> ProjectVoiceCalls::checkVoiceConnection(std::weak_ptr<ProjectVoiceCalls> weak,
                                                   EventLoop& loop, Uuid callID,
                                                   MonotonicTime deadline) {
  co_await sleepUntil(loop, deadline);
  const auto self = weak.lock();
  if (!self) co_return;
  self->voiceChecks_.erase(callID);
  const auto it = self->calls_.find(callID);
  if (it == self->calls_.end() || it->second.connected) co_return;
  self->endThroughHost(
      callID, it->second.mediaReady ? "Voice timed out." : "Connection timed out. Try again.");
}

}  // namespace hx::voice
