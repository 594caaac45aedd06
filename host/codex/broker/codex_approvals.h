#pragma once

// Codex's requests for a person (approving a command, a file change or wider
// access, answering questions, filling in a form for an MCP server) while
// they wait for the user's answer. Each request becomes a prompt for the
// devices and a pending record; an answer, a withdrawal or the end of the
// connection closes it, once. Any other server request is refused at once.
//
// Owns only the pending records. The connection, the threads' folders and
// the events it reports come through `Link`. Confined to the broker's loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/insertion_ordered_map.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/rpc/rpc_value.h"

namespace hx {

class CodexApprovals {
 public:
  // A server request waiting for the user's answer.
  struct Record {
    Uuid id;  // = prompt.id, and the record's key
    RPCValue rpcRawID;
    std::string rpcKey;
    std::string threadID;
    std::optional<std::string> itemID;
    std::optional<std::string> turnID;
    std::string method;
    std::map<std::string, RPCValue> decisionMap;
    std::optional<RPCValue> requestedPermissions;
    ChatApproval prompt;
    std::map<std::string, std::string> elicitationFieldKinds;
    bool isElicitation = false;
  };
  using Records = InsertionOrderedMap<Uuid, Record>;

  // The buttons of a command or file-change approval and the value each
  // sends back.
  struct DecisionChoices {
    std::vector<ChatApproval::DecisionOption> options;
    std::map<std::string, RPCValue> decisionMap;
  };

  struct Link {
    // The live transport; null when there is none.
    std::function<std::shared_ptr<CodexRPCTransport>()> connection;
    // The folder known for a thread, for a request that names none.
    std::function<std::optional<std::string>(const std::string& threadID)> threadCwd;
    // A prompt was stored and waits for the user.
    std::function<void(const std::string& threadID, ChatApproval prompt)> requested;
    // A prompt was answered or withdrawn.
    std::function<void(const std::string& threadID, const Uuid& approvalID)> closed;
  };

  explicit CodexApprovals(Link link);

  // A server request: an approval or input request is stored, then
  // reported; any other method is refused on the connection.
  void handleServerRequest(const RPCValue& id, const std::string& method, const RPCObject& params);

  // Answers a pending request with a device's choice: a decision id the
  // prompt offered, or only the accept flag, plus the answers to questions
  // or form fields. A decision that grants something Codex did not offer
  // counts as none (the accept flag decides). Removes the record first, so
  // each request is answered once; without a live connection it is only
  // closed. Gives its thread, or nothing when no such request is pending.
  std::optional<std::string> answer(const Uuid& approvalID, const std::optional<std::string>& decision,
                                    std::optional<bool> accepted,
                                    const std::optional<std::map<std::string, std::string>>& answers);

  // Withdraws the thread's pending requests (of one item; else of one turn
  // and those without a turn; else all), each reported closed.
  void close(const std::string& threadID, const std::optional<std::string>& turnID,
             const std::optional<std::string>& itemID);
  // Another client answered the request with this id text: its prompt is
  // withdrawn here, nothing is sent.
  void resolved(const std::string& rpcKey);
  // The connection ended: every request is forgotten, then each reported
  // closed.
  void closeAll();
  // Forgets every request without a report.
  void clear() { records_.clear(); }

  // The pending request answering the server request with this id text.
  Record* find(const std::string& rpcKey);
  std::vector<ChatApproval> prompts(const std::string& threadID) const;
  Records& records() { return records_; }

  // The buttons for an approval's "availableDecisions" (the three defaults
  // when there is no non-empty list).
  static DecisionChoices decisionChoices(const Json* availableDecisions);
  // A form field's "enum" values with their "enumNames".
  static std::vector<ChatApproval::ChoiceOption> enumChoices(const std::vector<std::string>& values,
                                                             const std::vector<std::string>& names);

 private:
  Link link_;
  Records records_;
};

}  // namespace hx
