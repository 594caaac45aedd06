#include "core/chat/chat_packet.h"

#include <gtest/gtest.h>

#include "core/chat/chat_packet_kinds.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

const Uuid kRequest = *Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid kRoom = *Uuid::parse("00000000-0000-4000-8000-000000000002");
const Uuid kCall = *Uuid::parse("00000000-0000-4000-8000-000000000003");
const Uuid kTerminal = *Uuid::parse("00000000-0000-4000-8000-000000000004");
const std::string R = R"("request":"00000000-0000-4000-8000-000000000001")";
const std::string ROOM = R"("room":"00000000-0000-4000-8000-000000000002")";
const std::string CALL = R"("call":"00000000-0000-4000-8000-000000000003")";
const std::string TERM = R"("terminalID":"00000000-0000-4000-8000-000000000004")";

ChatLine line(std::string text) {
  return ChatLine{.id = kRoom,
                  .role = "assistant",
                  .text = std::move(text),
                  .date = WallTime::fromReferenceSeconds(1),
                  .origin = MessageOrigin::host};
}

struct KindCase {
  ChatPacket packet;
  std::string json;
};

// Every kind with the fields its sender sets, and the exact JSON it makes.
std::vector<KindCase> kindCases() {
  const auto p = [](std::string kind) {
    return ChatPacket{.kind = std::move(kind), .request = kRequest};
  };
  const auto j = [](const std::string& kind, const std::string& rest = "") {
    return R"({"kind":")" + kind + "\"," + R + (rest.empty() ? "" : "," + rest) + "}";
  };
  std::vector<KindCase> cases;
  const auto add = [&](ChatPacket packet, std::string json) {
    cases.push_back({std::move(packet), std::move(json)});
  };
  const std::string lineJson =
      R"({"id":"00000000-0000-4000-8000-000000000002","role":"assistant","text":"x","date":1.0,"origin":"host","turnSequence":0})";
  const ChatApproval approval{.id = kRoom, .title = "Run?", .detail = "ls"};
  const std::string approvalJson =
      R"({"id":"00000000-0000-4000-8000-000000000002","kind":"commandExecution","title":"Run?","detail":"ls"})";

  // Client to host.
  {
    auto x = p("ping");
    x.thread = "t";
    add(x, j("ping", R"("thread":"t")"));
  }
  {
    auto x = p("catalog");
    x.terminalIDs = std::vector{kTerminal};
    x.workspaceTools = true;
    add(x, j("catalog",
             R"("terminalIDs":["00000000-0000-4000-8000-000000000004"],"workspaceTools":true)"));
  }
  {
    auto x = p("syncCatalog");
    x.syncedProjects = std::vector<std::string>{"p"};
    x.includeAll = false;
    add(x, j("syncCatalog", R"("syncedProjects":["p"],"includeAll":false)"));
  }
  {
    auto x = p("threads");
    x.project = "p";
    add(x, j("threads", R"("project":"p")"));
  }
  add(p("archivedThreadsList"), j("archivedThreadsList"));
  {
    auto x = p("syncThread");
    x.project = "p";
    x.thread = "t";
    x.afterTurnID = "a";
    x.sinceTimestampMs = 5;
    x.pagedHistory = true;
    x.historyHeadID = kRoom;
    x.historyCursor = ChatHistoryCursor{.turn = "u", .role = "user", .sequence = 2};
    x.supportsSyncTextParts = true;
    add(x, j("syncThread", R"("project":"p","thread":"t","afterTurnID":"a","sinceTimestampMs":5,)"
                           R"("supportsSyncTextParts":true,"pagedHistory":true,)"
                           R"("historyHeadID":"00000000-0000-4000-8000-000000000002",)"
                           R"("historyCursor":{"turn":"u","role":"user","sequence":2})"));
  }
  {
    auto x = p("open");
    x.room = kRoom;
    x.project = "p";
    x.thread = "t";
    add(x, j("open", ROOM + R"(,"project":"p","thread":"t")"));
  }
  {
    auto x = p("text");
    x.room = kRoom;
    x.text = "hi";
    x.clientMessageID = kCall;
    add(x, j("text",
             ROOM + R"(,"text":"hi","clientMessageID":"00000000-0000-4000-8000-000000000003")"));
  }
  {
    auto x = p("steerTurn");
    x.room = kRoom;
    x.text = "more";
    add(x, j("steerTurn", ROOM + R"(,"text":"more")"));
  }
  {
    auto x = p("interruptTurn");
    x.room = kRoom;
    add(x, j("interruptTurn", ROOM));
  }
  {
    auto x = p("queueAction");
    x.room = kRoom;
    x.queueAction = ChatQueueActionRequest{};
    add(x, j("queueAction", ROOM + R"(,"queueAction":{"action":"list"})"));
  }
  {
    auto x = p("slashAction");
    x.room = kRoom;
    x.slashAction = ChatSlashActionRequest{.command = ChatSlashActionRequest::Command::fork};
    add(x, j("slashAction", ROOM + R"(,"slashAction":{"command":"fork"})"));
  }
  {
    auto x = p("approvalAnswer");
    x.accepted = true;
    x.approvalDecision = "accept";
    x.questionAnswers = std::map<std::string, std::string>{{"q", "secret"}};
    add(x, j("approvalAnswer",
             R"("accepted":true,"approvalDecision":"accept","questionAnswers":{"q":"secret"})"));
  }
  {
    auto x = p("renameThread");
    x.project = "p";
    x.thread = "t";
    x.text = "New";
    add(x, j("renameThread", R"("project":"p","text":"New","thread":"t")"));
  }
  {
    auto x = p("deleteThread");
    x.project = "p";
    x.thread = "t";
    add(x, j("deleteThread", R"("project":"p","thread":"t")"));
  }
  {
    auto x = p("archiveThread");
    x.thread = "t";
    add(x, j("archiveThread", R"("thread":"t")"));
  }
  {
    auto x = p("unarchiveThread");
    x.thread = "t";
    add(x, j("unarchiveThread", R"("thread":"t")"));
  }
  add(p("modelConfigRead"), j("modelConfigRead"));
  {
    auto x = p("modelConfigSet");
    x.configEdit = CodexConfigEdit{.model = "m", .threadScoped = true};
    add(x, j("modelConfigSet", R"("configEdit":{"model":"m","threadScoped":true})"));
  }
  {
    auto x = p("gitOperation");
    x.project = "p";
    x.gitOperation = GitOperationRequest{};
    add(x, j("gitOperation", R"("project":"p","gitOperation":{"action":"status","staged":false})"));
  }
  {
    auto x = p("shellOpen");
    x.terminalID = kTerminal;
    add(x, j("shellOpen", TERM));
  }
  {
    auto x = p("shellExec");
    x.terminalID = kTerminal;
    x.text = "ls";
    add(x, j("shellExec", R"("text":"ls",)" + TERM));
  }
  {
    auto x = p("shellReset");
    x.terminalID = kTerminal;
    x.project = "p";
    add(x, j("shellReset", R"("project":"p",)" + TERM));
  }
  {
    auto x = p("shellClose");
    x.terminalID = kTerminal;
    add(x, j("shellClose", TERM));
  }
  add(p("lineAck"), j("lineAck"));
  {
    auto x = p("fileSignal");
    x.text = "{}";
    add(x, j("fileSignal", R"("text":"{}")"));
  }
  {
    auto x = p("dial");
    x.room = kRoom;
    x.call = kCall;
    x.voiceConfig = VoiceConfigSummary::defaultSummary();
    add(x,
        j("dial",
          ROOM + "," + CALL +
              R"(,"voiceConfig":{"mode":"codexSubscription","configured":true,"providerName":"Your voice"})"));
  }
  {
    auto x = p("offer");
    x.call = kCall;
    x.text = "v=0";
    add(x, j("offer", R"("text":"v=0",)" + CALL));
  }
  {
    auto x = p("voiceICE");
    x.call = kCall;
    x.iceCandidate = VoiceICECandidatePayload{"candidate:1", 0, "0"};
    add(x, j("voiceICE",
             CALL + R"(,"iceCandidate":{"sdp":"candidate:1","sdpMLineIndex":0,"sdpMid":"0"})"));
  }
  {
    auto x = p("connected");
    x.call = kCall;
    add(x, j("connected", CALL));
  }
  {
    auto x = p("callStatus");
    x.call = kCall;
    add(x, j("callStatus", CALL));
  }
  {
    auto x = p("end");
    x.call = kCall;
    add(x, j("end", CALL));
  }

  // Host to client.
  {
    auto x = p("pong");
    x.thread = "t";
    x.remoteUpdatedAtMs = 9;
    x.hasThreadUpdate = false;
    add(x, j("pong", R"("thread":"t","remoteUpdatedAtMs":9,"hasThreadUpdate":false)"));
  }
  {
    auto x = p("ack");
    x.room = kRoom;
    add(x, j("ack", ROOM));
  }
  {
    auto x = p("rejected");
    x.room = kRoom;
    x.text = "Busy";
    add(x, j("rejected", ROOM + R"(,"text":"Busy")"));
  }
  {
    auto x = p("error");
    x.text = "Failed";
    x.syncRequestID = kCall;
    add(x, j("error", R"("text":"Failed","syncRequestID":"00000000-0000-4000-8000-000000000003")"));
  }
  {
    auto x = p("catalog");
    x.choices = std::vector<ChatChoice>{{"p", "P"}};
    x.supportsTerminalWindows = true;
    x.supportsModelConfig = true;
    x.workspaceTools = true;
    x.supportsLiveStream = true;
    add(x, j("catalog",
             R"("choices":[{"id":"p","name":"P"}],"supportsTerminalWindows":true,)"
             R"("supportsModelConfig":true,"workspaceTools":true,"supportsLiveStream":true)"));
  }
  {
    auto x = p("catalogChanged");
    x.project = "p";
    add(x, j("catalogChanged", R"("project":"p")"));
  }
  {
    auto x = p("syncCatalog");
    x.choices = std::vector<ChatChoice>{};
    x.catalogNodes = std::vector<CatalogProjectNode>{{"p", "P", {}}};
    x.includeAll = true;
    x.completeSessionCatalog = true;
    add(x, j("syncCatalog",
             R"("choices":[],"catalogNodes":[{"projectID":"p","name":"P","sessions":[]}],)"
             R"("includeAll":true,"completeSessionCatalog":true)"));
  }
  {
    auto x = p("threads");
    x.project = "p";
    x.choices = std::vector<ChatChoice>{{"t", "T"}};
    add(x, j("threads", R"("project":"p","choices":[{"id":"t","name":"T"}])"));
  }
  {
    auto x = p("archivedThreadsResult");
    x.archivedThreads = std::vector<ArchivedThreadSummary>{{"t", "T", "", "/w", std::nullopt, 1}};
    add(x,
        j("archivedThreadsResult",
          R"("archivedThreads":[{"threadID":"t","title":"T","preview":"","cwd":"/w","updatedAtMs":1}])"));
  }
  {
    auto x = p("threadDelta");
    x.project = "p";
    x.thread = "t";
    x.lines = std::vector{line("x")};
    x.hasMoreHistory = false;
    x.lastTurnID = "u";
    x.needsTurnRefresh = true;
    x.syncTextPart = ChatPacket::TextPart{0, 1};
    add(x,
        j("threadDelta",
          R"("project":"p","lines":[)" + lineJson +
              R"(],"thread":"t","lastTurnID":"u",)"
              R"("hasMoreHistory":false,"needsTurnRefresh":true,"syncTextPart":{"byteOffset":0,"totalBytes":1})"));
  }
  {
    auto x = p("opened");
    x.room = kRoom;
    x.text = "Room";
    add(x, j("opened", ROOM + R"(,"text":"Room")"));
  }
  {
    auto x = p("lines");
    x.room = kRoom;
    x.lines = std::vector{line("x")};
    x.turnID = "u";
    add(x, j("lines", ROOM + R"(,"lines":[)" + lineJson + R"(],"turnID":"u")"));
  }
  {
    auto x = p("thread");
    x.room = kRoom;
    x.thread = "t";
    x.turnID = "u";
    add(x, j("thread", ROOM + R"(,"thread":"t","turnID":"u")"));
  }
  {
    auto x = p("threadUpdated");
    x.room = kRoom;
    x.thread = "t";
    add(x, j("threadUpdated", ROOM + R"(,"thread":"t")"));
  }
  {
    auto x = p("threadRenamed");
    x.thread = "t";
    x.text = "New";
    add(x, j("threadRenamed", R"("text":"New","thread":"t")"));
  }
  {
    auto x = p("threadDeleted");
    x.thread = "t";
    add(x, j("threadDeleted", R"("thread":"t")"));
  }
  {
    auto x = p("threadUnarchived");
    x.thread = "t";
    add(x, j("threadUnarchived", R"("thread":"t")"));
  }
  {
    auto x = p("threadForked");
    x.room = kRoom;
    x.thread = "t2";
    add(x, j("threadForked", ROOM + R"(,"thread":"t2")"));
  }
  {
    auto x = p("turnStateChanged");
    x.thread = "t";
    x.turnID = "u";
    x.text = "completed";
    add(x, j("turnStateChanged", R"("text":"completed","thread":"t","turnID":"u")"));
  }
  {
    auto x = p("streamDelta");
    x.turnID = "u";
    x.streamDelta = ChatStreamDeltaPayload{.turnID = "u", .itemID = "i", .seq = 1, .delta = "d"};
    add(x,
        j("streamDelta",
          R"("turnID":"u","streamDelta":{"turnID":"u","itemID":"i","seq":1,"target":"finalMessage","delta":"d"})"));
  }
  {
    auto x = p("traceUpdated");
    x.turnTrace = ChatTurnTrace{.turnID = "u"};
    add(x,
        j("traceUpdated",
          R"("turnTrace":{"turnID":"u","segmentIndex":0,"turnSequence":0,"steps":[],"turnStatus":"completed","hasFinalAnswer":false,"revision":0})"));
  }
  {
    auto x = p("turnChanges");
    x.room = kRoom;
    x.lines = std::vector<ChatLine>{};
    add(x, j("turnChanges", ROOM + R"(,"lines":[])"));
  }
  {
    auto x = p("approvalRequest");
    x.approval = approval;
    add(x, j("approvalRequest", R"("approval":)" + approvalJson));
  }
  {
    auto x = p("approvalClosed");
    x.approval = approval;
    add(x, j("approvalClosed", R"("approval":)" + approvalJson));
  }
  {
    auto x = p("queueUpdated");
    x.queueItems = std::vector<ChatQueuedSubmissionItem>{{"q", "c", "t"}};
    add(x, j("queueUpdated", R"("queueItems":[{"id":"q","clientMessageID":"c","text":"t"}])"));
  }
  {
    auto x = p("threadSettingsChanged");
    x.threadSettings = ChatThreadLiveSettings{};
    add(x, j("threadSettingsChanged", R"("threadSettings":{"isWorktree":false})"));
  }
  {
    auto x = p("sideChatReply");
    x.sideChat = ChatSideChatReply{.question = "q"};
    add(x,
        j("sideChatReply",
          R"("sideChat":{"parentThreadID":"","sideThreadID":"","question":"q","answer":"","isStreaming":false})"));
  }
  {
    auto x = p("modelConfigChanged");
    x.modelConfig = CodexModelConfigSummary{};
    x.configRevision = 3;
    add(x, j("modelConfigChanged", R"("modelConfig":{"availableModels":[]},"configRevision":3)"));
  }
  {
    auto x = p("modelConfigResult");
    x.text = "Refused";
    add(x, j("modelConfigResult", R"("text":"Refused")"));
  }
  {
    auto x = p("gitResult");
    x.project = "p";
    x.gitResult = GitOperationResult{.error = "e"};
    add(x, j("gitResult", R"("project":"p","gitResult":{"error":"e"})"));
  }
  {
    auto x = p("gitChanged");
    x.project = "p";
    add(x, j("gitChanged", R"("project":"p")"));
  }
  {
    auto x = p("shellState");
    x.terminalID = kTerminal;
    x.text = "host";
    x.cwd = "/w";
    add(x, j("shellState", R"("text":"host","cwd":"/w",)" + TERM));
  }
  {
    auto x = p("shellOutput");
    x.terminalID = kTerminal;
    x.text = "out";
    x.exitCode = 0;
    x.cwd = "/w";
    add(x, j("shellOutput", R"("text":"out","exitCode":0,"cwd":"/w",)" + TERM));
  }
  {
    auto x = p("shellClosed");
    x.terminalID = kTerminal;
    add(x, j("shellClosed", TERM));
  }
  {
    auto x = p("outgoing");
    x.call = kCall;
    x.text = "calling";
    add(x, j("outgoing", R"("text":"calling",)" + CALL));
  }
  {
    auto x = p("state");
    x.call = kCall;
    x.text = "ringing";
    add(x, j("state", R"("text":"ringing",)" + CALL));
  }
  {
    auto x = p("ended");
    x.call = kCall;
    x.text = "bye";
    add(x, j("ended", R"("text":"bye",)" + CALL));
  }
  {
    auto x = p("answerSDP");
    x.call = kCall;
    x.text = "v=0";
    add(x, j("answerSDP", R"("text":"v=0",)" + CALL));
  }
  {
    auto x = p("workspacePart");
    x.fragment = ChatPacketFragment{0, 2, {'{', '}'}};
    add(x, j("workspacePart", R"("fragment":{"offset":0,"total":2,"bytes":"e30="})"));
  }
  return cases;
}

TEST(ChatPacket, EveryKindItsJsonAndRoundTrip) {
  std::set<std::string> covered;
  for (const KindCase& c : kindCases()) {
    covered.insert(c.packet.kind);
    // Keys come in field order; compare parsed, so number forms (1 or 1.0) do not matter.
    EXPECT_EQ(c.packet.toJson(), parseJson(c.json)) << c.packet.kind;
    EXPECT_EQ(decodeJson<ChatPacket>(c.json), c.packet) << c.packet.kind;
    EXPECT_EQ(decodeJson<ChatPacket>(encodeJson(c.packet)), c.packet) << c.packet.kind;
  }
  for (std::string_view kind : chat_kind::fromClient)
    EXPECT_TRUE(covered.contains(std::string(kind))) << kind;
  for (std::string_view kind : chat_kind::fromHost)
    EXPECT_TRUE(covered.contains(std::string(kind))) << kind;
}

TEST(ChatPacket, KindVocabulary) {
  EXPECT_EQ(std::set(chat_kind::fromClient.begin(), chat_kind::fromClient.end()).size(), 32u);
  EXPECT_EQ(std::set(chat_kind::fromHost.begin(), chat_kind::fromHost.end()).size(), 41u);
  for (std::string_view kind : chat_kind::workspaceResults) {
    EXPECT_TRUE(chat_kind::contains(chat_kind::fromHost, kind)) << kind;
  }
  EXPECT_TRUE(chat_kind::contains(chat_kind::reliable, "shellOutput"));
  EXPECT_FALSE(chat_kind::contains(chat_kind::reliable, "Lines"));
}

TEST(ChatPacket, RequiredKeysNullsAndUnknownKeys) {
  const ChatPacket bare{.kind = "ping"};
  EXPECT_EQ(encodeJson(bare), R"({"kind":"ping","request":")" + bare.request.toString() + "\"}");
  EXPECT_NE(ChatPacket{.kind = "ping"}.request, bare.request);

  EXPECT_THROW(decodeJson<ChatPacket>(R"({"kind":"ping"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatPacket>("{" + R + "}"), DecodeError);
  EXPECT_THROW(decodeJson<ChatPacket>(R"({"kind":"ping","request":"x"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatPacket>(R"({"kind":7,)" + R + "}"), DecodeError);

  const auto nulls = decodeJson<ChatPacket>(
      R"({"kind":"text",)" + R + R"(,"text":null,"lines":null,"fragment":null,"mystery":{"a":1}})");
  EXPECT_EQ(nulls, (ChatPacket{.kind = "text", .request = kRequest}));

  // A mistyped or undecodable nested value fails the whole packet.
  for (const char* rest : {R"("text":5)", R"("room":"nope")", R"("lines":[{"role":"user"}])",
                           R"("questionAnswers":{"q":1})", R"("gitOperation":{"action":"rebase"})",
                           R"("fragment":{"offset":0,"total":1,"bytes":"!"})", R"("cursor":1.5)"}) {
    EXPECT_THROW(decodeJson<ChatPacket>(R"({"kind":"x",)" + R + "," + rest + "}"), DecodeError)
        << rest;
  }
}

TEST(ChatPacket, TextMessageWithAndWithoutClientMessageID) {
  const auto withID = decodeJson<ChatPacket>(
      R"({"kind":"text",)" + R +
      R"(,"text":"hi","clientMessageID":"00000000-0000-4000-8000-000000000003"})");
  EXPECT_EQ(withID.clientMessageID, kCall);
  const auto withoutID = decodeJson<ChatPacket>(R"({"kind":"text",)" + R + R"(,"text":"hi"})");
  EXPECT_FALSE(withoutID.clientMessageID);
  EXPECT_EQ(withoutID.text, "hi");
}

TEST(ChatPacket, UnsettledKindsDecodeWhateverArrives) {
  // Kinds whose fields or answers are not fixed still decode with any known
  // field and ignore the rest.
  for (const char* kind : {"approvalClosed", "archiveThread", "modelConfigRead", "shellReset",
                           "queueAction", "approvalAnswer", "someFutureKind"}) {
    const std::string json =
        R"({"kind":")" + std::string(kind) + "\"," + R +
        R"(,"thread":"t","approval":{"title":"t","detail":"d"},"accepted":false,)"
        R"("cursor":3,"queueItems":[],"extra":[1,{"x":null}]})";
    const auto packet = decodeJson<ChatPacket>(json);
    EXPECT_EQ(packet.kind, kind);
    EXPECT_EQ(packet.cursor, 3);
    EXPECT_EQ(packet.accepted, false);
    ASSERT_TRUE(packet.approval);
    EXPECT_EQ(packet.approval->kind, ChatApproval::Kind::commandExecution);
  }
}

TEST(ChatPacket, LineAckAndLogDescription) {
  ChatPacket lines{
      .kind = "lines", .request = kRequest, .room = kRoom, .lines = std::vector{line("x")}};
  EXPECT_EQ(encodeJson(ChatPacket::lineAck(lines)), R"({"kind":"lineAck",)" + R + "}");

  const ChatPacket answer{.kind = "approvalAnswer",
                          .request = kRequest,
                          .questionAnswers = std::map<std::string, std::string>{{"pw", "hunter2"}}};
  const std::string description = answer.logDescription();
  EXPECT_EQ(description, "chat packet \"approvalAnswer\" 00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(description.find("hunter2"), std::string::npos);
}

TEST(ChatHistoryCursor, EqualityAndJson) {
  const ChatHistoryCursor absent{.turn = "t", .role = "user", .sequence = 1};
  ChatHistoryCursor empty = absent;
  empty.batch = "";
  EXPECT_NE(absent, empty);
  EXPECT_EQ(encodeJson(absent), R"({"turn":"t","role":"user","sequence":1})");
  EXPECT_EQ(encodeJson(empty), R"({"batch":"","turn":"t","role":"user","sequence":1})");
  EXPECT_EQ(
      decodeJson<ChatHistoryCursor>(R"({"batch":null,"turn":"t","role":"user","sequence":1})"),
      absent);
  EXPECT_THROW(decodeJson<ChatHistoryCursor>(R"({"turn":"t","role":"user"})"), DecodeError);
}

std::string repeatedScalar(std::string_view scalar, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += scalar;
  return out;
}

TEST(ChatPacket, TextPartSplit) {
  const auto history = [](std::vector<ChatLine> lines, std::optional<bool> more) {
    return ChatPacket{.kind = "threadDelta",
                      .request = kRequest,
                      .lines = std::move(lines),
                      .hasMoreHistory = more};
  };
  // At the threshold nothing is cut; one byte more is.
  const auto exact = history({line(std::string(24000, 'a'))}, std::nullopt);
  EXPECT_EQ(exact.textPartPackets(), std::vector{exact});
  EXPECT_EQ(history({line(std::string(24001, 'a'))}, std::nullopt).textPartPackets().size(), 5u);
  // Two long lines, or none, are never split.
  const auto two = history({line(std::string(30000, 'a')), line("b")}, std::nullopt);
  EXPECT_EQ(two.textPartPackets(), std::vector{two});
  const ChatPacket none{.kind = "threadDelta", .request = kRequest};
  EXPECT_EQ(none.textPartPackets(), std::vector{none});

  const std::string text = repeatedScalar("\U0001F600", 12500);  // 4 bytes each
  for (const std::optional<bool> own : {std::optional<bool>(), std::optional<bool>(false)}) {
    const auto parts = history({line(text)}, own).textPartPackets();
    ASSERT_EQ(parts.size(), 3u);
    const std::int64_t offsets[] = {0, 24000, 48000};
    const std::size_t scalars[] = {6000, 6000, 500};
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(parts[i].request, kRequest);
      EXPECT_EQ(parts[i].kind, "threadDelta");
      EXPECT_EQ(parts[i].syncTextPart, (ChatPacket::TextPart{offsets[i], 50000}));
      EXPECT_EQ(parts[i].lines->front().text.size(), scalars[i] * 4);
      EXPECT_EQ(parts[i].lines->front().id, kRoom);
      EXPECT_EQ(parts[i].hasMoreHistory, i < 2 ? std::optional(true) : own);
      joined += parts[i].lines->front().text;
    }
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace hx
