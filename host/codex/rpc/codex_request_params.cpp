#include "host/codex/rpc/codex_request_params.h"

#include <utility>

namespace hx::CodexRequestParams {

RPCObject thread(const std::string& threadID) {
  RPCObject params;
  params.value["threadId"] = threadID;
  return params;
}

RPCObject resumeWithoutTurns(const std::string& threadID) {
  RPCObject params = thread(threadID);
  params.value["excludeTurns"] = true;
  return params;
}

RPCObject threadName(const std::string& threadID, const std::string& name) {
  RPCObject params = thread(threadID);
  params.value["name"] = name;
  return params;
}

RPCObject turnInterrupt(const std::string& threadID, const std::string& turnID) {
  RPCObject params = thread(threadID);
  params.value["turnId"] = turnID;
  return params;
}

Json textItem(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  item["text_elements"] = Json::array();
  return item;
}

Json textInput(const std::string& text) { return Json::array({textItem(text)}); }

}  // namespace hx::CodexRequestParams
