// How Codex's error answers are told apart, and the texts of the voice and
// writer errors.

#include "host/codex/rpc/studio_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace hx {
namespace {

using namespace StudioErrors;

TEST(StudioErrors, ClassifiersOnCodexMessages) {
  struct Case {
    std::int64_t code;
    std::string message;
    bool activeWriter, missingThread, noActiveTurn, turnAlreadyActive, turnMismatch, notSteerable;
  };
  const Case cases[] = {
      {-32600, "Thread abc already has an active writer", true, false, false, false, false, false},
      {-32000, "thread already has an active writer", false, false, false, false, false, false},
      {-32000, "No rollout found for thread id x", false, true, false, false, false, false},
      {-1, "Thread Not Found", false, true, false, false, false, false},
      {-32600, "config not found", false, true, false, false, false, false},
      {-32000, "config not found", false, false, false, false, false, false},
      {-32600, "no active turn to steer", false, false, true, false, false, false},
      {-32000, "NoActiveTurn", false, false, true, false, false, false},
      {-32000, "turn is not active", false, false, true, false, false, false},
      {-32000, "an active turn is already running", false, false, false, true, false, false},
      {-32000, "Active turn in progress", false, false, false, true, false, false},
      {-32000, "ExpectedTurnMismatch", false, false, false, false, true, false},
      {-32000, "expected turn 1 but got 2", false, false, false, false, true, false},
      // What the app-server answers a steer of a turn that has ended.
      {-32600, "expected active turn id `019b-old` but found `019b-new`", false, false, false, false, true, false},
      {-32000, "turn not steerable", false, false, false, false, false, true},
      {-32000, "ActiveTurnNotSteerable", false, false, false, false, false, true},
      {-32000, "cannot steer a review turn", false, false, false, false, false, true},
      {-32000, "Steer is not supported", false, false, false, false, false, true},
      {-32000, "something else", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isActiveWriterError(c.code, c.message), c.activeWriter) << c.message;
    EXPECT_EQ(isMissingThreadError(c.code, c.message), c.missingThread) << c.message;
    EXPECT_EQ(isNoActiveTurnError(c.message), c.noActiveTurn) << c.message;
    EXPECT_EQ(isTurnAlreadyActiveError(c.message), c.turnAlreadyActive) << c.message;
    EXPECT_EQ(isTurnMismatchError(c.message), c.turnMismatch) << c.message;
    EXPECT_EQ(isNotSteerableError(c.message), c.notSteerable) << c.message;
  }
}

TEST(StudioErrors, MethodNotFoundInBothForms) {
  const std::string unknown =
      "Invalid request: unknown variant `thread/goal/get`, expected one of `initialize`, `thread/start`";
  struct Case {
    std::int64_t code;
    std::string message;
    std::string method;
    bool expected;
  };
  const Case cases[] = {
      {-32601, "Method not found", "thread/goal/get", true},
      {-32601, "", "anything", true},
      {-32600, unknown, "thread/goal/get", true},
      {-32600, unknown, "thread/goal", false},
      {-32600, unknown, "thread/start", false},  // named as a known method, not the unknown one
      {-32000, unknown, "thread/goal/get", false},
      {-32600, "Invalid request: missing field `threadId`", "thread/goal/get", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMethodNotFound(StudioCLIError(c.code, c.message), c.method), c.expected)
        << c.code << " " << c.message << " " << c.method;
  }
}

TEST(StudioErrors, VoiceErrorTextsAndEquality) {
  using Kind = StudioVoiceError::Kind;
  EXPECT_EQ(StudioVoiceError(Kind::usageLimit).message(), "Codex voice limit reached.");
  EXPECT_EQ(StudioVoiceError(Kind::usageLimit, "").message(), "Codex voice limit reached.");
  EXPECT_EQ(StudioVoiceError(Kind::usageLimit, "5:00 PM").message(), "Codex voice limit reached. Try again at 5:00 PM.");
  EXPECT_STREQ(StudioVoiceError(Kind::account).what(), "Codex voice is unavailable.");
  EXPECT_EQ(StudioVoiceError(Kind::protocolVersion).message(), "Update Codex on the computer.");
  EXPECT_EQ(StudioVoiceError(Kind::connection).message(), "Couldn't connect to Codex voice.");
  EXPECT_EQ(StudioVoiceError(Kind::provider).message(), "Codex voice error. Try again.");
  EXPECT_EQ(StudioVoiceError(Kind::busyThread).message(), "Codex is using this chat. Update Codex and retry.");

  EXPECT_EQ(StudioVoiceError(Kind::usageLimit, "5 PM"), StudioVoiceError(Kind::usageLimit, "5 PM"));
  EXPECT_FALSE(StudioVoiceError(Kind::usageLimit, "5 PM") == StudioVoiceError(Kind::usageLimit, "6 PM"));
  EXPECT_FALSE(StudioVoiceError(Kind::usageLimit, "5 PM") == StudioVoiceError(Kind::usageLimit));
  EXPECT_EQ(StudioVoiceError(Kind::usageLimit, ""), StudioVoiceError(Kind::usageLimit));
  EXPECT_FALSE(StudioVoiceError(Kind::account) == StudioVoiceError(Kind::provider));
}

TEST(StudioErrors, RetryAtText) {
  struct Case {
    std::string message;
    std::string capture;  // where the classifier's pattern matched
    std::string expected;
  };
  const Case cases[] = {
      {"You've hit your usage limit. Try again at 5:02 PM.", "5:02 PM", "5:02 PM"},
      {"limit. try again at Try again at  Jan 3rd, 9:00 AM", "Try again at  Jan 3rd, 9:00 AM", "Jan 3rd, 9:00 AM"},
      {"limit. Try again at . 5 PM ..", ". 5 PM ..", "5 PM"},
      {"limit. Try again at ...", "...", ""},
      {"limit. Try again at\u00a05 PM.", "Try again at\u00a05 PM.", "5 PM"},
  };
  for (const auto& c : cases) {
    const auto offset = c.message.find(c.capture);
    ASSERT_NE(offset, std::string::npos) << c.message;
    EXPECT_EQ(StudioVoiceError::retryAtText(c.message, offset, c.capture.size()), c.expected) << c.message;
  }
}

TEST(StudioErrors, VoiceFailuresByTheirMessage) {
  using Kind = StudioVoiceError::Kind;
  struct Case {
    std::string message;
    StudioVoiceError expected;
  };
  const Case cases[] = {
      {"You've hit your usage limit. Try again at 3:05 PM.", StudioVoiceError(Kind::usageLimit, "3:05 PM")},
      {"Usage limit reached.\nTRY AGAIN AT Jan 3, 9 AM .  ", StudioVoiceError(Kind::usageLimit, "Jan 3, 9 AM")},
      {"usage limit reached; try again later", StudioVoiceError(Kind::usageLimit)},
      {"usage limit reached. Try again at ...", StudioVoiceError(Kind::usageLimit)},
      // The first rule wins: a usage limit named with a status number.
      {"429 usage limit", StudioVoiceError(Kind::usageLimit)},
      {"unexpected status HTTP 429 Too Many Requests", StudioVoiceError(Kind::account)},
      {"Unauthorized", StudioVoiceError(Kind::account)},
      {"quota exceeded", StudioVoiceError(Kind::account)},
      {"Invalid request: Unknown Variant `thread/realtime/start`", StudioVoiceError(Kind::protocolVersion)},
      {"missing field `sdp`", StudioVoiceError(Kind::protocolVersion)},
      {"failed to connect realtime sideband: timed out", StudioVoiceError(Kind::connection)},
      {"TLS handshake eof", StudioVoiceError(Kind::connection)},
      {"dns error: failed to lookup address", StudioVoiceError(Kind::connection)},
      {"the model is overloaded", StudioVoiceError(Kind::provider)},
      {"", StudioVoiceError(Kind::provider)},
  };
  for (const auto& c : cases) {
    const StudioVoiceError error = StudioVoiceError::classify(c.message);
    EXPECT_EQ(error, c.expected) << c.message << " -> " << error.message();
    EXPECT_EQ(error.retryAt(), c.expected.retryAt()) << c.message;
  }
}

TEST(StudioErrors, WriterConflictTexts) {
  using Kind = StudioWriterConflict::Kind;
  const std::pair<Kind, std::string> cases[] = {
      {Kind::unfinished, "Wait for this turn to finish."},
      {Kind::retained, "Codex is still using this chat."},
      {Kind::interrupted, "Resume the chat on the computer."},
      {Kind::unknown, "Codex is still using this chat."},
      {Kind::waiting, "Message waiting. Try again."},
      {Kind::unavailable, "Can't reach Codex. Check Host and Codex."},
      {Kind::differentDirectory, "Wrong project folder."},
      {Kind::missing, "Chat not found. Refresh."},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(StudioWriterConflict(kind).what(), text);
  EXPECT_EQ(StudioWriterConflict(Kind::waiting), StudioWriterConflict(Kind::waiting));
  EXPECT_FALSE(StudioWriterConflict(Kind::retained) == StudioWriterConflict(Kind::unknown));
}

}  // namespace
}  // namespace hx
