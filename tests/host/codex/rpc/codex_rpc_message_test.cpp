#include "host/codex/rpc/codex_rpc_message.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace hx {
namespace {

struct RpcCase {
  const char* name;
  const char* line;
  // What the message must read as: "drop", "request", "notification",
  // "response" or "error".
  const char* kind;
};

class ClassifyTest : public testing::TestWithParam<RpcCase> {};

std::string kindOf(const std::optional<RPCIncoming>& message) {
  if (!message) return "drop";
  if (std::holds_alternative<RPCServerRequest>(*message)) return "request";
  if (std::holds_alternative<RPCNotification>(*message)) return "notification";
  return std::get<RPCResponse>(*message).error ? "error" : "response";
}

TEST_P(ClassifyTest, ReadsTheShape) { EXPECT_EQ(kindOf(classifyRPCMessage(GetParam().line)), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClassifyTest,
    testing::Values(RpcCase{"notJson", "{\"id\":", "drop"}, RpcCase{"array", "[1,2]", "drop"},
                    RpcCase{"noMethodNoId", "{\"result\":{}}", "drop"},
                    RpcCase{"request", R"({"id":7,"method":"item/tool/call","params":{}})", "request"},
                    RpcCase{"stringIdRequest", R"({"id":"abc","method":"x"})", "request"},
                    RpcCase{"nullIdIsNotification", R"({"id":null,"method":"x"})", "notification"},
                    RpcCase{"notification", R"({"method":"turn/started"})", "notification"},
                    RpcCase{"methodNotStringIsResponse", R"({"id":1,"method":5})", "response"},
                    RpcCase{"response", R"({"id":1,"result":{"a":1}})", "response"},
                    RpcCase{"floatId", R"({"id":3.0,"result":{}})", "response"},
                    RpcCase{"stringIdResponseDropped", R"({"id":"3","result":{}})", "drop"},
                    RpcCase{"nullIdResponseDropped", R"({"id":null,"result":{}})", "drop"},
                    RpcCase{"hugeFloatIdDropped", R"({"id":1e300,"result":{}})", "drop"},
                    RpcCase{"errorObject", R"({"id":1,"error":{"code":-32600,"message":"bad"}})", "error"},
                    RpcCase{"errorStringIgnored", R"({"id":1,"error":"bad","result":{"ok":true}})", "response"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyTest, ServerRequestKeepsItsIdAndEmptiesNonObjectParams) {
  const auto message = classifyRPCMessage(R"({"id":"req-1","method":"item/tool/call","params":[1,2]})");
  const auto& request = std::get<RPCServerRequest>(*message);
  EXPECT_EQ(request.id.value, Json("req-1"));
  EXPECT_EQ(request.method, "item/tool/call");
  EXPECT_EQ(request.params.value, Json::object());
}

TEST(ClassifyTest, ResponseIdsAreReadAsIntegers) {
  EXPECT_EQ(std::get<RPCResponse>(*classifyRPCMessage(R"({"id":3.0})")).id, 3);
  EXPECT_EQ(std::get<RPCResponse>(*classifyRPCMessage(R"({"id":3.9})")).id, 3);
  // No "result": an empty object.
  EXPECT_EQ(std::get<RPCResponse>(*classifyRPCMessage(R"({"id":4})")).result.value, Json::object());
}

TEST(ClassifyTest, ErrorAnswersFallBackToDefaults) {
  struct ErrorCase {
    const char* error;
    std::int64_t code;
    const char* message;
  };
  for (const auto& c : {ErrorCase{R"({"message":"nope"})", -1, "nope"},
                        ErrorCase{R"({})", -1, "Codex request failed"},
                        ErrorCase{R"({"code":"x","message":7})", -1, "Codex request failed"},
                        ErrorCase{R"({"code":-32601.0,"message":"m"})", -32601, "m"},
                        ErrorCase{R"({"code":1e40,"message":"m"})", -1, "m"}}) {
    const auto message = classifyRPCMessage(std::string(R"({"id":2,"error":)") + c.error + "}");
    const auto& error = *std::get<RPCResponse>(*message).error;
    EXPECT_EQ(error.code, c.code) << c.error;
    EXPECT_EQ(error.message, c.message) << c.error;
  }
}

TEST(EncodeTest, StdioShapesCarryNoJsonrpcMember) {
  const RPCObject params(Json{{"threadId", "t"}});
  EXPECT_EQ(Json::parse(encodeRPCRequest(RPCFraming::stdio, 5, "turn/start", params)),
            Json::parse(R"({"id":5,"method":"turn/start","params":{"threadId":"t"}})"));
  EXPECT_EQ(Json::parse(encodeRPCRequest(RPCFraming::stdio, 6, "x", RPCObject{})),
            Json::parse(R"({"id":6,"method":"x","params":{}})"));
  EXPECT_EQ(encodeRPCNotification(RPCFraming::stdio, "initialized"), R"({"method":"initialized"})");
  EXPECT_EQ(Json::parse(encodeRPCResult(RPCFraming::stdio, RPCValue{"r1"}, RPCObject(Json{{"decision", "accept"}}))),
            Json::parse(R"({"id":"r1","result":{"decision":"accept"}})"));
  EXPECT_EQ(Json::parse(encodeRPCError(RPCFraming::stdio, RPCValue{9}, -32601, "Unsupported")),
            Json::parse(R"({"id":9,"error":{"code":-32601,"message":"Unsupported"}})"));
}

TEST(EncodeTest, WebSocketShapesAddJsonrpc) {
  EXPECT_EQ(Json::parse(encodeRPCRequest(RPCFraming::webSocket, 1, "initialize", RPCObject{})),
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(Json::parse(encodeRPCNotification(RPCFraming::webSocket, "initialized")),
            Json::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
}

TEST(EncodeTest, InvalidUtf8IsAnEncodingError) {
  EXPECT_ANY_THROW(encodeRPCRequest(RPCFraming::stdio, 1, "x", RPCObject(Json{{"text", "\xff"}})));
}

TEST(EncodeTest, InitializeParamsAreTheHostsOwn) {
  EXPECT_EQ(codexInitializeParams().value,
            Json::parse(R"({"clientInfo":{"name":"halvix_host","title":"Orvy Host","version":"2.0"},
              "capabilities":{"experimentalApi":true,"requiredHumanApproval":true,
              "mcpServerOpenaiFormElicitation":true,"extensions":{"openai/form":{}}}})"));
}

}  // namespace
}  // namespace hx
