#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// One request of a running Codex turn for the user's approval or answers.
struct ChatApproval {
  enum class Kind {
    commandExecution,
    fileChange,
    permissions,
    userInput,
    elicitationForm,
    elicitationURL,
    policyAmendment,
  };

  // One offered answer; `id` is the decision value sent back.
  struct DecisionOption {
    std::string id;
    std::string label;
    // The option refuses or aborts.
    bool destructive = false;

    Json toJson() const;
    static DecisionOption fromJson(const Json& json);
    friend bool operator==(const DecisionOption&, const DecisionOption&) = default;
  };

  // A described choice of a question.
  struct ChoiceOption {
    std::string label;
    std::string description;

    Json toJson() const;
    static ChoiceOption fromJson(const Json& json);
    friend bool operator==(const ChoiceOption&, const ChoiceOption&) = default;
  };

  struct QuestionItem {
    // The key of the answer in the answer map.
    std::string id;
    std::string header;
    std::string text;
    std::vector<std::string> choices;
    std::vector<ChoiceOption> choiceDetails;
    // The answer is secret, such as a password.
    bool isSecret = false;
    bool isOptional = false;
    bool isBoolean = false;
    bool allowCustomInput = false;
    std::string placeholder;

    Json toJson() const;
    // Only "id" and "text" are required; the rest read as empty or false.
    static QuestionItem fromJson(const Json& json);
    friend bool operator==(const QuestionItem&, const QuestionItem&) = default;
  };

  Uuid id;
  std::optional<Uuid> room;
  Kind kind = Kind::commandExecution;
  std::string title;
  std::string detail;
  std::optional<std::string> threadID;
  std::optional<std::string> projectID;
  std::optional<std::string> threadTitle;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::optional<std::string> serverName;
  std::optional<std::vector<DecisionOption>> decisions;
  std::optional<std::vector<QuestionItem>> questions;

  Json toJson() const;
  // A missing id reads as a new random one, a missing kind as commandExecution.
  static ChatApproval fromJson(const Json& json);
  friend bool operator==(const ChatApproval&, const ChatApproval&) = default;
};

template <>
struct RawValues<ChatApproval::Kind> {
  using K = ChatApproval::Kind;
  static constexpr std::array table{
      std::pair{K::commandExecution, std::string_view("commandExecution")},
      std::pair{K::fileChange, std::string_view("fileChange")},
      std::pair{K::permissions, std::string_view("permissions")},
      std::pair{K::userInput, std::string_view("userInput")},
      std::pair{K::elicitationForm, std::string_view("elicitationForm")},
      std::pair{K::elicitationURL, std::string_view("elicitationURL")},
      std::pair{K::policyAmendment, std::string_view("policyAmendment")},
  };
};

}  // namespace hx
