#include "host/app/closing_peer_hosts.h"

#include "common/relay/relay_session.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger closingLog("app");

void drop(const std::shared_ptr<RelaySession>& session, const std::string& what, const std::string& deviceID) {
  closingLog.info(what + " session of device " + deviceID + " closed: not served by this build");
  session->onData = nullptr;
  session->reset();
}

}  // namespace

void ClosingFileTransferHost::attach(const std::string& deviceID, std::shared_ptr<RelaySession> session) {
  drop(session, "file-transfer", deviceID);
}

void ClosingProjectChatHost::adoptSession(std::shared_ptr<RelaySession> session, const std::string& deviceID) {
  drop(session, "project-chat", deviceID);
}

}  // namespace hx
