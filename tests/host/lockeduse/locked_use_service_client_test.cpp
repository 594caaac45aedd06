#include "host/lockeduse/locked_use_service_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/codec/json_codec.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_service_registration.h"
#include "tests/support/lockeduse/fake_locked_use_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Operation = LockedUseServiceRequest::Operation;
using test::FakeLockedUseService;

constexpr const char* unit = "org.halvix.app.locked-use.service";

std::string replyJson(bool enabled, bool permitConsumed = false) {
  return encodeJson(LockedUseServiceReply{.enabled = enabled, .permitConsumed = permitConsumed});
}

Json respond(const std::string& kind, const std::string& json, bool hold = false) {
  Json response = Json::object();
  response["kind"] = kind;
  response["json"] = json;
  if (hold) response["hold"] = true;
  return response;
}

struct Outcome {
  std::optional<LockedUseServiceReply> reply;
  std::optional<std::string> error;
  bool done = false;
};

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's peer must run as root, so the fake service does";
    if (auto fault = lockeduse::installedChainFault(FakeLockedUseService::program(), 0)) GTEST_SKIP() << *fault;
    registration.enabled.insert(unit);
  }

  LockedUseServiceClient::Environment environment() {
    return {.registration = &registration,
            .unit = unit,
            .socketPath = temp / "org.halvix.app.locked-use",
            .serviceRequirement = [] {
              return lockeduse::PeerRequirement{.user = lockeduse::PeerRequirement::User::root,
                                                .programs = {FakeLockedUseService::program()}};
            }};
  }

  std::unique_ptr<FakeLockedUseService> startService(Json script, std::optional<uid_t> runAs = {}) {
    return std::make_unique<FakeLockedUseService>(
        FakeLockedUseService::Options{.socket = temp / "org.halvix.app.locked-use", .script = std::move(script), .runAs = runAs});
  }

  std::shared_ptr<Outcome> start(LockedUseServiceClient& client, LockedUseServiceRequest request) {
    auto out = std::make_shared<Outcome>();
    tasks.push_back(spawn(loop, "locked-use call", [&client, out, request]() -> Task<void> {
      try {
        LockedUseServiceReply reply = co_await client.call(request);
        out->reply = std::move(reply);
      } catch (const std::exception& e) {
        out->error = e.what();
      }
      out->done = true;
    }));
    // The call runs up to its wait for the answer.
    loop.runUntilIdle();
    return out;
  }

  std::shared_ptr<Outcome> finish(LockedUseServiceClient& client, LockedUseServiceRequest request) {
    auto out = start(client, std::move(request));
    EXPECT_TRUE(loop.runUntil([&] { return out->done; }));
    return out;
  }

  ManualEventLoop loop;
  test::TempFolder temp;
  test::FakeServiceRegistration registration;
  std::vector<TaskHandle> tasks;
};

TEST_F(ServiceClient, NotApprovedMeansNoConnectionAndApprovalIsAskedOnlyToConnect) {
  registration.enabled.clear();
  LockedUseServiceClient client(loop, environment());
  auto out = finish(client, {});
  EXPECT_EQ(out->error, "Lock service not approved.");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(registration.asked, std::vector<std::string>{unit});
  EXPECT_FALSE(std::filesystem::exists(temp / "org.halvix.app.locked-use"));

  auto service = startService(Json::object());
  registration.enabled.insert(unit);
  out = finish(client, {});
  ASSERT_TRUE(out->reply) << out->error.value_or("");
  EXPECT_EQ(*out->reply, LockedUseServiceReply{});
  EXPECT_EQ(service->nextLine(), "request status");
  // Once connected, the unit's state is not looked at again.
  registration.enabled.clear();
  out = finish(client, {.operation = Operation::install});
  EXPECT_TRUE(out->reply);
  EXPECT_EQ(registration.asked.size(), 2u);
}

TEST_F(ServiceClient, TheTimeOutEndsACallAndItsLateReplyIsDropped) {
  Json script = Json::object();
  script["status"] = Json::array({respond("reply", replyJson(true), true), respond("reply", replyJson(false))});
  auto service = startService(script);
  LockedUseServiceClient client(loop, environment());
  test::LogCapture logs;

  auto late = start(client, {});
  EXPECT_EQ(service->nextLine(), "request status");
  loop.advance(Seconds(4.9));
  EXPECT_FALSE(late->done);
  loop.advance(Seconds(0.1));
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->error, "Lock service timed out.");

  service->tell("release");
  EXPECT_EQ(service->nextLine(), "released");
  ASSERT_TRUE(loop.runUntil([&] { return logs.contains("no longer waits"); }));
  // The late reply (enabled) answered nothing; the next call gets its own.
  auto next = finish(client, {});
  ASSERT_TRUE(next->reply);
  EXPECT_FALSE(next->reply->enabled);
  EXPECT_TRUE(client.connected());
}

TEST_F(ServiceClient, ErrorsAndRepliesThatDoNotRead) {
  struct Case {
    Operation operation;
    Json response;
    std::optional<std::string> error;
  };
  Json withoutPermit = parseJson(replyJson(true));
  withoutPermit.erase("permitConsumed");
  Json errorWithBody = parseJson(replyJson(true));
  errorWithBody["error"] = "Device is not approved.";
  const Case cases[] = {
      {Operation::challenge, respond("error", dumpJson(errorWithBody)), "Device is not approved."},
      {Operation::verify, respond("error", R"({"reason":"x"})"), "Invalid message."},
      {Operation::heartbeat, respond("reply", dumpJson(withoutPermit)), "Invalid message."},
      {Operation::arm, respond("reply", "not json"), "Invalid message."},
      {Operation::cancel, respond("reply", replyJson(true, true)), std::nullopt},
  };
  Json script = Json::object();
  for (const auto& c : cases) script[std::string(rawValue(c.operation))] = Json::array({c.response});
  auto service = startService(script);
  LockedUseServiceClient client(loop, environment());
  for (const auto& c : cases) {
    auto out = finish(client, {.operation = c.operation});
    EXPECT_EQ(out->error, c.error) << rawValue(c.operation);
    if (!c.error) {
      ASSERT_TRUE(out->reply);
      EXPECT_TRUE(out->reply->permitConsumed);
    }
  }
  EXPECT_TRUE(client.connected()) << "a failed call keeps the connection";
}

TEST_F(ServiceClient, AHangUpFailsWaitingCallsIsReportedOnceAndTheNextCallReconnects) {
  Json script = Json::object();
  script["status"] = Json::array({respond("reply", replyJson(true), true)});
  script["heartbeat"] = Json::array({respond("reply", replyJson(true), true), respond("reply", replyJson(true))});
  auto service = startService(script);
  LockedUseServiceClient client(loop, environment());
  int invalidations = 0;
  client.onInvalidated = [&] { ++invalidations; };

  auto first = start(client, {});
  auto second = start(client, {.operation = Operation::heartbeat});
  EXPECT_EQ(service->nextLine(), "request status");
  EXPECT_EQ(service->nextLine(), "request heartbeat");
  service->tell("hangup");
  EXPECT_EQ(service->nextLine(), "hung up");
  ASSERT_TRUE(loop.runUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(first->error, "Couldn't communicate with a helper application.");
  EXPECT_EQ(second->error, "Couldn't communicate with a helper application.");
  EXPECT_EQ(invalidations, 1);
  EXPECT_FALSE(client.connected());
  // The dropped call's time-out finds nothing to end.
  loop.advance(Seconds(6));
  EXPECT_EQ(invalidations, 1);

  auto again = finish(client, {.operation = Operation::heartbeat});
  ASSERT_TRUE(again->reply) << again->error.value_or("");
  EXPECT_EQ(service->nextLine(), "request heartbeat");
  EXPECT_EQ(registration.asked.size(), 2u) << "a new connection asks for approval again";
}

TEST_F(ServiceClient, AServiceThatDoesNotRunAsRootIsRefused) {
  // The fake drops to nobody before it listens; its socket folder must let
  // it in.
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0777));
  auto service = startService(Json::object(), 65534);
  LockedUseServiceClient client(loop, environment());
  test::LogCapture logs;
  auto out = finish(client, {});
  EXPECT_EQ(out->error, "Couldn't communicate with a helper application.");
  EXPECT_TRUE(logs.contains("must run as root"));
  EXPECT_FALSE(client.connected());
}

TEST_F(ServiceClient, AProgramThatIsNotTheInstalledServiceIsRefused) {
  auto service = startService(Json::object());
  auto env = environment();
  env.serviceRequirement = [] {
    return lockeduse::PeerRequirement{.user = lockeduse::PeerRequirement::User::root, .programs = {"/usr/bin/env"}};
  };
  LockedUseServiceClient client(loop, env);
  auto out = finish(client, {});
  EXPECT_EQ(out->error, "Couldn't communicate with a helper application.");

  env.serviceRequirement = [] () -> lockeduse::PeerRequirement { throw lockeduse::HelperSigningError(); };
  LockedUseServiceClient unsigned_(loop, env);
  out = finish(unsigned_, {});
  EXPECT_EQ(out->error, "Host and helper must both be installed Halvix programs.");
}

}  // namespace
}  // namespace hx
