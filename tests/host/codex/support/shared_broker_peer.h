#pragma once

// A broker under test on the real Codex app-server with the mock model: on
// the shared server that the real shim starts (the desktop app's side played
// by another client of the shim), or on a private one when the shim fails.
// The broker's calls are recorded; other clients run turns beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/recording_rpc_transport.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

class SharedBrokerPeerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the broker and connects it; its calls then go through `recorder`.
  // False when the connection failed or is not of the kind asked for.
  bool connectBroker(bool shared);
  // Makes the broker and connects it, unrecorded, expecting the kind asked
  // for; gives its transport (null when the connection failed).
  std::shared_ptr<CodexRPCTransport> connectBrokerTransport(bool shared, HostCodexBroker::Options options = {});
  // Starts the shared server and leaves it without a broker: what other
  // clients do until connectBroker no broker hears of (a turn it sees
  // running, it follows on the other client's behalf).
  void startSharedServerWithoutBroker();
  // Another client: the desktop app through the installed shim (the shared
  // server), or an app-server of its own on the same Codex home.
  AppServerSession& openDesktop();
  AppServerSession& openOwnServer();
  // Starts a turn whose first model answer waits for MockModel::release();
  // gives the turn's id once the client heard it start.
  std::string startHeldTurn(AppServerSession& client, const std::string& threadID, Json items);
  // The methods the broker called, in order.
  std::vector<std::string> methodsSent() const;

  // The broker's events of one kind, from the `from`th event on.
  template <class E>
  std::vector<E> eventsOf(std::size_t from = 0) const {
    std::vector<E> out;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (const auto* e = std::get_if<E>(&events[i])) out.push_back(*e);
    }
    return out;
  }
  template <class E>
  bool waitForEvent(const std::function<bool(const E&)>& match, std::size_t from = 0, Seconds limit = Seconds(120)) {
    return loop.runUntil(
        [&] {
          for (const E& e : eventsOf<E>(from)) {
            if (match(e)) return true;
          }
          return false;
        },
        limit);
  }
  // Runs a task of the test to its end on the loop.
  template <class T>
  T run(Task<T> task) {
    return blockOn(loop, std::move(task));
  }
  // Lets the broker's tasks and the servers' answers run for a while.
  void settle(Seconds time = Seconds(1.5));

  TempFolder folder;
  MockModel model;
  std::unique_ptr<CodexHome> home;
  std::string savedPath;
  ManualEventLoop loop;
  std::shared_ptr<HostCodexBroker> broker;
  std::shared_ptr<RecordingRPCTransport> recorder;
  std::vector<std::unique_ptr<AppServerSession>> clients;
  std::vector<HostCodexBroker::Event> events;

 private:
  AppServerSession& openClient(const std::filesystem::path& cli);
  std::shared_ptr<CodexRPCTransport> connect(bool shared, HostCodexBroker::Options options);
};

}  // namespace hx::test
