#include "host/codex/rpc/studio_errors.h"

#include <initializer_list>
#include <utility>

#include "core/codec/unicode_text.h"
#include "core/protocol/computer_wording.h"

namespace hx {
namespace {

constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;

const char* launchText(StudioLaunchError::Kind kind) {
  switch (kind) {
    case StudioLaunchError::Kind::missingCLI:
      return ComputerWording::codexNotFound.data();
    case StudioLaunchError::Kind::directory:
      return "Can't access this project folder.";
    case StudioLaunchError::Kind::helper:
      return "Reinstall Halvix Host.";
    case StudioLaunchError::Kind::launch:
      return "Couldn't start Codex.";
  }
  return "Couldn't start Codex.";
}

std::string voiceText(StudioVoiceError::Kind kind, const std::optional<std::string>& retryAt) {
  switch (kind) {
    case StudioVoiceError::Kind::usageLimit:
      if (retryAt && !retryAt->empty()) return "Codex voice limit reached. Try again at " + *retryAt + ".";
      return "Codex voice limit reached.";
    case StudioVoiceError::Kind::account:
      return "Codex voice is unavailable.";
    case StudioVoiceError::Kind::protocolVersion:
      return "Update Codex on the computer.";
    case StudioVoiceError::Kind::connection:
      return "Couldn't connect to Codex voice.";
    case StudioVoiceError::Kind::provider:
      return "Codex voice error. Try again.";
    case StudioVoiceError::Kind::busyThread:
      return "Codex is using this chat. Update Codex and retry.";
  }
  return "Codex voice error. Try again.";
}

const char* conflictText(StudioWriterConflict::Kind kind) {
  switch (kind) {
    case StudioWriterConflict::Kind::unfinished:
      return "Wait for this turn to finish.";
    case StudioWriterConflict::Kind::retained:
    case StudioWriterConflict::Kind::unknown:
      return "Codex is still using this chat.";
    case StudioWriterConflict::Kind::interrupted:
      return "Resume the chat on the computer.";
    case StudioWriterConflict::Kind::waiting:
      return "Message waiting. Try again.";
    case StudioWriterConflict::Kind::unavailable:
      return "Can't reach Codex. Check Host and Codex.";
    case StudioWriterConflict::Kind::differentDirectory:
      return "Wrong project folder.";
    case StudioWriterConflict::Kind::missing:
      return "Chat not found. Refresh.";
  }
  return "Codex is still using this chat.";
}

bool containsAny(std::string_view message, std::initializer_list<std::string_view> phrases) {
  const std::string lower = Unicode::lowercased(message);
  for (const auto phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

StudioCLIError::StudioCLIError(std::int64_t code, std::string message)
    : Error(message), code_(code), message_(std::move(message)) {}

StudioLaunchError::StudioLaunchError(Kind kind) : Error(launchText(kind)), kind_(kind) {}

StudioVoiceError::StudioVoiceError(Kind kind, std::optional<std::string> retryAt)
    : Error(voiceText(kind, retryAt)), kind_(kind), retryAt_(std::move(retryAt)), message_(what()) {
  if (retryAt_ && retryAt_->empty()) retryAt_.reset();
}

StudioVoiceError StudioVoiceError::classify(std::string_view message) {
  if (containsAny(message, {"usage limit"})) {
    // Searched in the message as received; every backslash is the pattern's.
    constexpr std::string_view retryPattern = R"((?i)try again at\s+([^\n]+?)\.?\s*$)";
    const std::optional<Unicode::TextRange> match = Unicode::firstMatch(message, retryPattern);
    if (!match) return StudioVoiceError(Kind::usageLimit);
    return StudioVoiceError(Kind::usageLimit, retryAtText(message, match->offset, match->length));
  }
  if (containsAny(message, {"auth", "401", "403", "quota", "rate limit", "429"})) return StudioVoiceError(Kind::account);
  if (containsAny(message, {"invalid request", "unknown variant", "method not found", "missing field"}))
    return StudioVoiceError(Kind::protocolVersion);
  if (containsAny(message, {"failed to connect realtime websocket", "failed to connect realtime sideband",
                            "tls handshake", "dns error"}))
    return StudioVoiceError(Kind::connection);
  return StudioVoiceError(Kind::provider);
}

std::string StudioVoiceError::retryAtText(std::string_view message, std::size_t offset, std::size_t length) {
  std::string_view text = offset <= message.size() ? message.substr(offset, length) : std::string_view();
  if (const auto lead = Unicode::firstMatch(text, R"((?i)^try again at\s+)")) text.remove_prefix(lead->length);
  const auto trimmed = [](char c) { return c == ' ' || c == '.'; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

StudioWriterConflict::StudioWriterConflict(Kind kind) : Error(conflictText(kind)), kind_(kind) {}

namespace StudioErrors {

bool isActiveWriterError(std::int64_t code, std::string_view message) {
  return code == kInvalidRequest && containsAny(message, {"already has an active writer"});
}

bool isActiveWriterError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StudioCLIError& error) {
    return isActiveWriterError(error.code(), error.message());
  } catch (...) {
    return false;
  }
}

bool isMissingThreadError(std::int64_t code, std::string_view message) {
  return containsAny(message, {"no rollout found", "thread not found"}) ||
         (code == kInvalidRequest && containsAny(message, {"not found"}));
}

bool isNoActiveTurnError(std::string_view message) {
  return containsAny(message, {"no active turn", "noactive", "turn is not active"});
}

bool isTurnAlreadyActiveError(std::string_view message) {
  return containsAny(message, {"active turn"}) && containsAny(message, {"already", "in progress"});
}

bool isTurnMismatchError(std::string_view message) {
  // The app-server says "expected active turn id `…` but found `…`".
  return containsAny(message, {"expectedturnmismatch", "expected turn", "turn mismatch", "expected active turn id"});
}

bool isNotSteerableError(std::string_view message) {
  return containsAny(message, {"not steerable", "activeturnnotsteerable", "cannot steer", "steer is not supported"});
}

bool isMethodNotFound(std::int64_t code, std::string_view message, std::string_view method) {
  if (code == kMethodNotFound) return true;
  if (code != kInvalidRequest || method.empty()) return false;
  const std::string needle = "unknown variant `" + std::string(method) + "`";
  return message.find(needle) != std::string_view::npos;
}

bool isMethodNotFound(const StudioCLIError& error, std::string_view method) {
  return isMethodNotFound(error.code(), error.message(), method);
}

}  // namespace StudioErrors

}  // namespace hx
