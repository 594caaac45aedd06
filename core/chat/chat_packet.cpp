#include "core/chat/chat_packet.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `scalars` Unicode scalars of UTF-8 text (all of
// it when it holds fewer).
std::size_t scalarPrefixBytes(std::string_view text, std::size_t scalars) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < scalars; ++count) {
    ++at;
    while (at < text.size() && isContinuationByte(text[at])) ++at;
  }
  return at;
}

}  // namespace

Json ChatPacketFragment::toJson() const {
  return JsonObjectWriter().put("offset", offset).put("total", total).put("bytes", bytes).take();
}

ChatPacketFragment ChatPacketFragment::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatPacketFragment");
  return ChatPacketFragment{
      .offset = r.required<std::int64_t>("offset"),
      .total = r.required<std::int64_t>("total"),
      .bytes = r.required<Bytes>("bytes"),
  };
}

Json ChatPacket::TextPart::toJson() const {
  return JsonObjectWriter().put("byteOffset", byteOffset).put("totalBytes", totalBytes).take();
}

ChatPacket::TextPart ChatPacket::TextPart::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatPacket.TextPart");
  return TextPart{.byteOffset = r.required<std::int64_t>("byteOffset"),
                  .totalBytes = r.required<std::int64_t>("totalBytes")};
}

ChatPacket ChatPacket::lineAck(const ChatPacket& received) {
  return ChatPacket{.kind = "lineAck", .request = received.request};
}

namespace {
constexpr std::string_view kCompactAckHead = R"({"kind":"lineAck","request":")";
constexpr std::string_view kCompactAckTail = R"("})";
constexpr std::size_t kUuidTextLength = 36;
}  // namespace

std::string ChatPacket::compactLineAck(const Uuid& request) {
  std::string text;
  text.reserve(kCompactAckHead.size() + kUuidTextLength + kCompactAckTail.size());
  text.append(kCompactAckHead).append(request.toString()).append(kCompactAckTail);
  return text;
}

std::optional<Uuid> ChatPacket::compactLineAckRequest(std::string_view text) {
  if (text.size() != kCompactAckHead.size() + kUuidTextLength + kCompactAckTail.size() ||
      !text.starts_with(kCompactAckHead) || !text.ends_with(kCompactAckTail)) {
    return std::nullopt;
  }
  return Uuid::parse(text.substr(kCompactAckHead.size(), kUuidTextLength));
}

std::vector<ChatPacket> ChatPacket::textPartPackets() const {
  if (!lines || lines->size() != 1) return {*this};
  const std::string& whole = lines->front().text;
  if (whole.size() <= textPartThresholdBytes) return {*this};

  std::vector<ChatPacket> parts;
  const auto total = static_cast<std::int64_t>(whole.size());
  std::string_view rest = whole;
  std::int64_t offset = 0;
  while (!rest.empty()) {
    const std::size_t sliceBytes = scalarPrefixBytes(rest, textPartScalars);
    ChatPacket part = *this;
    part.lines->front().text = std::string(rest.substr(0, sliceBytes));
    part.syncTextPart = TextPart{.byteOffset = offset, .totalBytes = total};
    rest.remove_prefix(sliceBytes);
    if (!rest.empty()) part.hasMoreHistory = true;
    offset += static_cast<std::int64_t>(sliceBytes);
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string ChatPacket::logDescription() const {
  return "chat packet \"" + kind + "\" " + request.toString();
}

Json ChatPacket::toJson() const {
  return JsonObjectWriter()
      .put("kind", kind)
      .put("request", request)
      .put("room", room)
      .put("project", project)
      .put("text", text)
      .put("choices", choices)
      .put("rooms", rooms)
      .put("lines", lines)
      .put("cursor", cursor)
      .put("call", call)
      .put("thread", thread)
      .put("exitCode", exitCode)
      .put("cwd", cwd)
      .put("voiceConfig", voiceConfig)
      .put("iceCandidate", iceCandidate)
      .put("catalogNodes", catalogNodes)
      .put("syncedProjects", syncedProjects)
      .put("includeAll", includeAll)
      .put("completeSessionCatalog", completeSessionCatalog)
      .put("afterTurnID", afterTurnID)
      .put("sinceTimestampMs", sinceTimestampMs)
      .put("turnID", turnID)
      .put("clientMessageID", clientMessageID)
      .put("lastTurnID", lastTurnID)
      .put("remoteUpdatedAtMs", remoteUpdatedAtMs)
      .put("hasMoreHistory", hasMoreHistory)
      .put("hasThreadUpdate", hasThreadUpdate)
      .put("syncRequestID", syncRequestID)
      .put("needsTurnRefresh", needsTurnRefresh)
      .put("supportsSyncTextParts", supportsSyncTextParts)
      .put("syncTextPart", syncTextPart)
      .put("pagedHistory", pagedHistory)
      .put("historyHeadID", historyHeadID)
      .put("historyCursor", historyCursor)
      .put("terminalID", terminalID)
      .put("terminalIDs", terminalIDs)
      .put("supportsTerminalWindows", supportsTerminalWindows)
      .put("supportsModelConfig", supportsModelConfig)
      .put("modelConfig", modelConfig)
      .put("modelID", modelID)
      .put("reasoningEffort", reasoningEffort)
      .put("workspaceTools", workspaceTools)
      .put("configEdit", configEdit)
      .put("configRevision", configRevision)
      .put("gitOperation", gitOperation)
      .put("gitResult", gitResult)
      .put("approval", approval)
      .put("accepted", accepted)
      .put("fragment", fragment)
      .put("streamDelta", streamDelta)
      .put("turnTrace", turnTrace)
      .put("queueItems", queueItems)
      .put("queueAction", queueAction)
      .put("threadSettings", threadSettings)
      .put("slashAction", slashAction)
      .put("sideChat", sideChat)
      .put("approvalDecision", approvalDecision)
      .put("questionAnswers", questionAnswers)
      .put("supportsLiveStream", supportsLiveStream)
      .put("worktreeBranch", worktreeBranch)
      .put("archivedThreads", archivedThreads)
      .take();
}

ChatPacket ChatPacket::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatPacket");
  return ChatPacket{
      .kind = r.required<std::string>("kind"),
      .request = r.required<Uuid>("request"),
      .room = r.optional<Uuid>("room"),
      .project = r.optional<std::string>("project"),
      .text = r.optional<std::string>("text"),
      .choices = r.optional<std::vector<ChatChoice>>("choices"),
      .rooms = r.optional<std::vector<ChatChoice>>("rooms"),
      .lines = r.optional<std::vector<ChatLine>>("lines"),
      .cursor = r.optional<std::int64_t>("cursor"),
      .call = r.optional<Uuid>("call"),
      .thread = r.optional<std::string>("thread"),
      .exitCode = r.optional<std::int64_t>("exitCode"),
      .cwd = r.optional<std::string>("cwd"),
      .voiceConfig = r.optional<VoiceConfigSummary>("voiceConfig"),
      .iceCandidate = r.optional<VoiceICECandidatePayload>("iceCandidate"),
      .catalogNodes = r.optional<std::vector<CatalogProjectNode>>("catalogNodes"),
      .syncedProjects = r.optional<std::vector<std::string>>("syncedProjects"),
      .includeAll = r.optional<bool>("includeAll"),
      .completeSessionCatalog = r.optional<bool>("completeSessionCatalog"),
      .afterTurnID = r.optional<std::string>("afterTurnID"),
      .sinceTimestampMs = r.optional<std::int64_t>("sinceTimestampMs"),
      .turnID = r.optional<std::string>("turnID"),
      .clientMessageID = r.optional<Uuid>("clientMessageID"),
      .lastTurnID = r.optional<std::string>("lastTurnID"),
      .remoteUpdatedAtMs = r.optional<std::int64_t>("remoteUpdatedAtMs"),
      .hasMoreHistory = r.optional<bool>("hasMoreHistory"),
      .hasThreadUpdate = r.optional<bool>("hasThreadUpdate"),
      .syncRequestID = r.optional<Uuid>("syncRequestID"),
      .needsTurnRefresh = r.optional<bool>("needsTurnRefresh"),
      .supportsSyncTextParts = r.optional<bool>("supportsSyncTextParts"),
      .syncTextPart = r.optional<TextPart>("syncTextPart"),
      .pagedHistory = r.optional<bool>("pagedHistory"),
      .historyHeadID = r.optional<Uuid>("historyHeadID"),
      .historyCursor = r.optional<ChatHistoryCursor>("historyCursor"),
      .terminalID = r.optional<Uuid>("terminalID"),
      .terminalIDs = r.optional<std::vector<Uuid>>("terminalIDs"),
      .supportsTerminalWindows = r.optional<bool>("supportsTerminalWindows"),
      .supportsModelConfig = r.optional<bool>("supportsModelConfig"),
      .modelConfig = r.optional<CodexModelConfigSummary>("modelConfig"),
      .modelID = r.optional<std::string>("modelID"),
      .reasoningEffort = r.optional<std::string>("reasoningEffort"),
      .workspaceTools = r.optional<bool>("workspaceTools"),
      .configEdit = r.optional<CodexConfigEdit>("configEdit"),
      .configRevision = r.optional<std::int64_t>("configRevision"),
      .gitOperation = r.optional<GitOperationRequest>("gitOperation"),
      .gitResult = r.optional<GitOperationResult>("gitResult"),
      .approval = r.optional<ChatApproval>("approval"),
      .accepted = r.optional<bool>("accepted"),
      .fragment = r.optional<ChatPacketFragment>("fragment"),
      .streamDelta = r.optional<ChatStreamDeltaPayload>("streamDelta"),
      .turnTrace = r.optional<ChatTurnTrace>("turnTrace"),
      .queueItems = r.optional<std::vector<ChatQueuedSubmissionItem>>("queueItems"),
      .queueAction = r.optional<ChatQueueActionRequest>("queueAction"),
      .threadSettings = r.optional<ChatThreadLiveSettings>("threadSettings"),
      .slashAction = r.optional<ChatSlashActionRequest>("slashAction"),
      .sideChat = r.optional<ChatSideChatReply>("sideChat"),
      .approvalDecision = r.optional<std::string>("approvalDecision"),
      .questionAnswers = r.optional<std::map<std::string, std::string>>("questionAnswers"),
      .supportsLiveStream = r.optional<bool>("supportsLiveStream"),
      .worktreeBranch = r.optional<std::string>("worktreeBranch"),
      .archivedThreads = r.optional<std::vector<ArchivedThreadSummary>>("archivedThreads"),
  };
}

}  // namespace hx
