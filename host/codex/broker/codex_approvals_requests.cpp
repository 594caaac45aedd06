// Codex's requests for a person: approving a command, a file change or wider
// access, answering questions, filling in or confirming something for an MCP
// server. Each becomes a prompt for the user's devices and a pending record
// that the answer needs later (codex_approvals.cpp). Nothing is
// approved here: every request waits for the user. Any other request is
// refused at once, so the agent is not left waiting.

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_approvals.h"
#include "host/codex/rpc/codex_value_readers.h"

namespace hx {
namespace {

using DecisionOption = ChatApproval::DecisionOption;
using QuestionItem = ChatApproval::QuestionItem;

// How many changed files a legacy patch approval names.
constexpr std::size_t kListedPatchFiles = 5;

// The detail lines of a prompt: only non-empty ones count.
class DetailLines {
 public:
  void add(std::string line) {
    if (!line.empty()) lines_.push_back(std::move(line));
  }
  // `prefix` + `value`, only when the value is non-empty.
  void add(std::string_view prefix, const std::string& value) {
    if (!value.empty()) lines_.push_back(std::string(prefix) + value);
  }
  std::string joined(std::string_view fallback) const {
    if (lines_.empty()) return std::string(fallback);
    std::string text;
    for (const std::string& line : lines_) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

std::string stringOr(const LenientReader& reader, std::string_view key, std::string fallback = {}) {
  const std::string* value = reader.string({key});
  return value != nullptr ? *value : std::move(fallback);
}

std::optional<std::string> optionalString(const LenientReader& reader, std::string_view key) {
  const std::string* value = reader.string({key});
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A list of strings; a list holding anything else counts as none.
std::vector<std::string> stringList(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !isArrayOfStrings(*value)) return out;
  for (const Json& element : *value) out.push_back(element.get<std::string>());
  return out;
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// A schema default in its usual text form.
std::string defaultText(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number_integer() || value->is_number_unsigned()) return value->dump();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
  }
  return value->dump();
}

std::vector<DecisionOption> fixedDecisions(std::initializer_list<DecisionOption> options) {
  return options;
}

std::vector<DecisionOption> legacyDecisions() {
  return fixedDecisions({{"approved", "Allow once", false},
                         {"approved_for_session", "Allow for chat", false},
                         {"denied", "Deny", true},
                         {"abort", "Abort turn", true}});
}

std::vector<DecisionOption> permissionDecisions() {
  return fixedDecisions({{"turn", "Allow once", false},
                         {"session", "Allow for chat", false},
                         {"decline", "Deny", true}});
}

std::vector<DecisionOption> urlElicitationDecisions() {
  return fixedDecisions(
      {{"accept", "Confirm", false}, {"decline", "Deny", true}, {"cancel", "Cancel", true}});
}

std::vector<DecisionOption> formElicitationDecisions() {
  return fixedDecisions(
      {{"accept", "Submit", false}, {"decline", "Decline", true}, {"cancel", "Cancel", true}});
}

// The prompt and the record's method-specific parts, before registration.
struct MappedServerRequest {
  ChatApproval prompt;
  std::map<std::string, RPCValue> decisionMap;
  std::optional<RPCValue> requestedPermissions;
  std::map<std::string, std::string> elicitationFieldKinds;
  bool isElicitation = false;
};

MappedServerRequest promptForCommandApproval(const LenientReader& params,
                                             const std::optional<std::string>& commonCwd) {
  const std::string kind = Unicode::lowercased(stringOr(params, "kind", "command"));
  const std::string command = stringOr(params, "command");
  const std::string reason = stringOr(params, "reason");
  std::string host;
  std::string protocol;
  if (const Json* network = params.object({"networkApprovalContext"})) {
    const LenientReader context(*network);
    host = stringOr(context, "host");
    protocol = stringOr(context, "protocol");
  }
  DetailLines lines;
  lines.add(reason);
  if (!host.empty()) lines.add("Network: " + (protocol.empty() ? host : protocol + "://" + host));
  lines.add("$ ", command);
  lines.add("Folder: ", stringOr(params, "cwd"));

  std::string title = "Run command?";
  if (kind == "humancommand") {
    title = "Confirm action";
  } else if (kind == "writestdin") {
    title = "Terminal input needed";
  } else if (!host.empty()) {
    title = "Allow network access?";
  }
  CodexApprovals::DecisionChoices options =
      CodexApprovals::decisionChoices(params.firstPresent({"availableDecisions"}));
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::commandExecution;
  mapped.prompt.title = std::move(title);
  mapped.prompt.detail = lines.joined("Codex wants to run a command.");
  mapped.prompt.command = nonEmpty(command);
  mapped.prompt.cwd = commonCwd;
  mapped.prompt.decisions = std::move(options.options);
  mapped.decisionMap = std::move(options.decisionMap);
  return mapped;
}

MappedServerRequest promptForLegacyCommandApproval(const LenientReader& params,
                                                   const std::optional<std::string>& commonCwd) {
  std::string command;
  const std::vector<std::string> words = stringList(params.array({"command"}));
  if (!words.empty()) {
    command = joinedWith(words, " ");
  } else {
    command = stringOr(params, "command");
  }
  DetailLines lines;
  lines.add(stringOr(params, "reason"));
  lines.add("$ ", command);
  lines.add("Folder: ", stringOr(params, "cwd"));
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::commandExecution;
  mapped.prompt.title = "Run command?";
  mapped.prompt.detail = lines.joined("Codex wants to run a command.");
  mapped.prompt.command = nonEmpty(command);
  mapped.prompt.cwd = commonCwd;
  mapped.prompt.decisions = legacyDecisions();
  return mapped;
}

MappedServerRequest promptForFileChangeApproval(const LenientReader& params,
                                                const std::optional<std::string>& commonCwd) {
  const std::string grantRoot = stringOr(params, "grantRoot");
  DetailLines lines;
  lines.add(stringOr(params, "reason"));
  lines.add("Folder: ", grantRoot);
  CodexApprovals::DecisionChoices options =
      CodexApprovals::decisionChoices(params.firstPresent({"availableDecisions"}));
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::fileChange;
  mapped.prompt.title = "Edit files?";
  mapped.prompt.detail = lines.joined("Codex wants to edit files.");
  mapped.prompt.cwd = grantRoot.empty() ? commonCwd : grantRoot;
  mapped.prompt.decisions = std::move(options.options);
  mapped.decisionMap = std::move(options.decisionMap);
  return mapped;
}

MappedServerRequest promptForLegacyPatchApproval(const LenientReader& params,
                                                 const std::optional<std::string>& commonCwd) {
  const std::string grantRoot = stringOr(params, "grantRoot");
  std::vector<std::string> files;
  if (const Json* changes = params.object({"fileChanges"})) {
    for (const auto& [path, change] : changes->items()) files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  if (files.size() > kListedPatchFiles) files.resize(kListedPatchFiles);
  DetailLines lines;
  lines.add(stringOr(params, "reason"));
  lines.add("Files: ", joinedWith(files, ", "));
  lines.add("Folder: ", grantRoot);
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::fileChange;
  mapped.prompt.title = "Apply file changes?";
  mapped.prompt.detail = lines.joined("Codex wants to apply a patch.");
  mapped.prompt.cwd = grantRoot.empty() ? commonCwd : grantRoot;
  mapped.prompt.decisions = legacyDecisions();
  return mapped;
}

MappedServerRequest promptForPermissionsApproval(const LenientReader& params,
                                                 const std::optional<std::string>& commonCwd) {
  const std::string cwd = stringOr(params, "cwd");
  std::vector<std::string> writable;
  bool network = false;
  const Json* permissions = params.object({"permissions"});
  if (permissions != nullptr) {
    const LenientReader asked(*permissions);
    if (const Json* fileSystem = asked.object({"fileSystem"})) {
      writable = stringList(LenientReader(*fileSystem).array({"write"}));
    }
    if (const Json* networkAccess = asked.object({"network"})) {
      network = LenientReader(*networkAccess).boolean({"enabled"}).value_or(false);
    }
  }
  DetailLines lines;
  lines.add(stringOr(params, "reason"));
  lines.add("Folder: ", cwd);
  lines.add("Write: ", joinedWith(writable, ", "));
  if (network) lines.add("Network access");
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::permissions;
  mapped.prompt.title = "Allow access?";
  mapped.prompt.detail = lines.joined("Codex needs more access.");
  mapped.prompt.cwd = cwd.empty() ? commonCwd : cwd;
  mapped.prompt.decisions = permissionDecisions();
  // Granted back exactly as asked, keys this reader does not know included.
  if (permissions != nullptr) mapped.requestedPermissions = RPCValue{*permissions};
  return mapped;
}

// The questions of an "item/tool/requestUserInput" request; ones without
// an id are left out.
std::vector<QuestionItem> parseUserInputQuestions(const Json& questions) {
  std::vector<QuestionItem> items;
  if (!questions.is_array()) return items;
  for (const Json& object : questions) {
    if (!object.is_object()) continue;
    const LenientReader reader(object);
    const std::string* id = reader.string({"id"});
    if (id == nullptr) continue;
    QuestionItem item;
    item.id = *id;
    item.header = stringOr(reader, "header");
    const std::string question = stringOr(reader, "question");
    item.text = item.header.empty() ? question : item.header + ": " + question;
    if (const Json* options = reader.arrayOfObjects({"options"})) {
      for (const Json& option : *options) {
        const LenientReader choice(option);
        const std::string* label = choice.string({"label"});
        if (label == nullptr) continue;
        item.choices.push_back(*label);
        item.choiceDetails.push_back({*label, stringOr(choice, "description")});
      }
    }
    item.isSecret = reader.boolean({"isSecret"}).value_or(false);
    item.allowCustomInput = reader.boolean({"isOther"}).value_or(false);
    items.push_back(std::move(item));
  }
  return items;
}

MappedServerRequest promptForUserInputRequest(const LenientReader& params,
                                              const std::optional<std::string>& commonCwd) {
  const Json* list = params.arrayOfObjects({"questions"});
  std::vector<QuestionItem> questions = list != nullptr
                                            ? parseUserInputQuestions(*list)
                                            : std::vector<QuestionItem>{};
  DetailLines lines;
  for (const QuestionItem& question : questions) lines.add(question.text);
  MappedServerRequest mapped;
  mapped.prompt.kind = ChatApproval::Kind::userInput;
  mapped.prompt.title = "Your input";
  mapped.prompt.detail = lines.joined("Codex needs more information.");
  mapped.prompt.cwd = commonCwd;
  mapped.prompt.questions = std::move(questions);
  return mapped;
}

// The schema's "properties", only when every value is an object.
const Json* formProperties(const Json* schema) {
  if (schema == nullptr) return nullptr;
  const Json* properties = LenientReader(*schema).object({"properties"});
  if (properties == nullptr) return nullptr;
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object()) return nullptr;
  }
  return properties;
}

MappedServerRequest promptForElicitationRequest(const LenientReader& params,
                                                const std::optional<std::string>& commonCwd) {
  const std::string serverName = stringOr(params, "serverName", "MCP Server");
  const std::string mode = Unicode::lowercased(stringOr(params, "mode", "form"));
  std::string message = stringOr(params, "message");
  if (params.string({"message"}) == nullptr) message = stringOr(params, "description");

  MappedServerRequest mapped;
  mapped.isElicitation = true;
  mapped.prompt.serverName = serverName;
  mapped.prompt.cwd = commonCwd;
  if (mode == "url" || mode == "openai/userverification") {
    const std::optional<std::string> url = optionalString(params, "url");
    DetailLines lines;
    lines.add(message);
    lines.add(stringOr(params, "challenge"));
    lines.add(url.value_or(""));
    mapped.prompt.kind = ChatApproval::Kind::elicitationURL;
    mapped.prompt.title = stringOr(params, "title", serverName + " authorization");
    mapped.prompt.detail = lines.joined("Approve authorization for " + serverName + ".");
    mapped.prompt.url = url;
    mapped.prompt.decisions = urlElicitationDecisions();
    return mapped;
  }

  const Json* schema = params.object({"requestedSchema"});
  const Json* properties = formProperties(schema);
  std::set<std::string> required;
  if (schema != nullptr) {
    for (std::string& name : stringList(LenientReader(*schema).array({"required"})))
      required.insert(std::move(name));
  }
  std::vector<std::pair<std::string, const Json*>> fields;
  if (properties != nullptr) {
    for (const auto& [name, property] : properties->items()) fields.emplace_back(name, &property);
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<QuestionItem> questions;
  for (const auto& [name, property] : fields) {
    const LenientReader field(*property);
    const std::string type = Unicode::lowercased(stringOr(field, "type", "string"));
    mapped.elicitationFieldKinds.insert_or_assign(name, type);
    const std::string title = stringOr(field, "title", name);
    const std::string description = stringOr(field, "description");
    std::vector<std::string> values = stringList(field.array({"enum"}));
    const std::vector<std::string> names = stringList(field.array({"enumNames"}));
    const std::string format = Unicode::lowercased(stringOr(field, "format"));
    QuestionItem question;
    question.id = name;
    question.header = title;
    question.text = description.empty() ? title : title + ": " + description;
    question.choiceDetails = CodexApprovals::enumChoices(values, names);
    question.isSecret = format == "password" || format == "secret";
    question.isOptional = !required.contains(name);
    question.isBoolean = type == "boolean";
    question.allowCustomInput = values.empty();
    question.placeholder = defaultText(field.firstPresent({"default"}));
    question.choices = std::move(values);
    questions.push_back(std::move(question));
  }
  mapped.prompt.kind = ChatApproval::Kind::elicitationForm;
  mapped.prompt.title = serverName + " needs input";
  mapped.prompt.detail = message.empty() ? "Complete the requested fields to continue." : message;
  mapped.prompt.decisions = formElicitationDecisions();
  mapped.prompt.questions = std::move(questions);
  return mapped;
}

using Mapper = MappedServerRequest (*)(const LenientReader&, const std::optional<std::string>&);

constexpr std::array<std::pair<std::string_view, Mapper>, 7> serverRequestMappers{{
    {"item/commandExecution/requestApproval", &promptForCommandApproval},
    {"execCommandApproval", &promptForLegacyCommandApproval},
    {"item/fileChange/requestApproval", &promptForFileChangeApproval},
    {"applyPatchApproval", &promptForLegacyPatchApproval},
    {"item/permissions/requestApproval", &promptForPermissionsApproval},
    {"item/tool/requestUserInput", &promptForUserInputRequest},
    {"mcpServer/elicitation/request", &promptForElicitationRequest},
}};

}  // namespace

CodexApprovals::Record* CodexApprovals::find(const std::string& rpcKey) {
  for (auto& [id, record] : records_) {
    if (record.rpcKey == rpcKey) return &record;
  }
  return nullptr;
}

void CodexApprovals::handleServerRequest(const RPCValue& id, const std::string& method, const RPCObject& params) {
  const auto mapper = std::find_if(serverRequestMappers.begin(), serverRequestMappers.end(),
                                   [&](const auto& entry) { return entry.first == method; });
  if (mapper == serverRequestMappers.end()) {
    if (const auto connection = link_.connection()) {
      connection->respondError(id, -32601, "Unsupported server request: " + method);
    }
    return;
  }

  const LenientReader reader(params.value);
  const std::string threadID = stringOr(reader, "threadId");
  std::optional<std::string> itemID = optionalString(reader, "itemId");
  if (!itemID) itemID = optionalString(reader, "callId");
  std::optional<std::string> cwd = optionalString(reader, "cwd");
  if (!cwd) cwd = link_.threadCwd(threadID);

  MappedServerRequest mapped = mapper->second(reader, cwd);
  const Uuid approvalID = Uuid::random();
  mapped.prompt.id = approvalID;
  mapped.prompt.threadID = nonEmpty(threadID);
  Record record{.id = approvalID,
                .rpcRawID = id,
                .rpcKey = anyStringValue(id.value),
                .threadID = threadID,
                .itemID = std::move(itemID),
                .turnID = optionalString(reader, "turnId"),
                .method = method,
                .decisionMap = std::move(mapped.decisionMap),
                .requestedPermissions = std::move(mapped.requestedPermissions),
                .prompt = mapped.prompt,
                .elicitationFieldKinds = std::move(mapped.elicitationFieldKinds),
                .isElicitation = mapped.isElicitation};
  // Stored before the report: an answer given from the event finds it.
  records_.tryEmplace(approvalID, std::move(record));
  link_.requested(threadID, std::move(mapped.prompt));
}

}  // namespace hx
