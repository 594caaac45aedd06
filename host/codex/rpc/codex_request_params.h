#pragma once

// The params several app-server requests share: the thread they are about,
// a resume that needs no turns, naming, interrupting, a plain text as a
// turn's input. Built outside
// coroutines (GCC 12 mishandles braced JSON there); callers add their own
// members to the object they get.

#include <string>

#include "host/codex/rpc/rpc_value.h"

namespace hx::CodexRequestParams {

// {"threadId": threadID}
RPCObject thread(const std::string& threadID);
// "thread/resume" of a thread whose past turns the caller does not read:
// the thread with "excludeTurns": true.
RPCObject resumeWithoutTurns(const std::string& threadID);
// "thread/name/set": the thread named `name`.
RPCObject threadName(const std::string& threadID, const std::string& name);
// "turn/interrupt" of the thread's turn `turnID`.
RPCObject turnInterrupt(const std::string& threadID, const std::string& turnID);
// One input item holding `text`.
Json textItem(const std::string& text);
// A turn's input that is only `text`.
Json textInput(const std::string& text);

}  // namespace hx::CodexRequestParams
