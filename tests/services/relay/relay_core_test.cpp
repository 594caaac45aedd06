#include <gtest/gtest.h>

#include <set>

#include "core/codec/base64.h"
#include "tests/services/relay/relay_core_fixture.h"
#include "tests/support/log_capture.h"

namespace hx::relay::test {
namespace {

// --- Challenge and authentication -------------------------------------------------------

TEST_F(RelayCoreTest, EveryConnectionIsChallengedWithItsOwnNonceOf43Characters) {
  std::set<std::string> nonces;
  for (int i = 0; i < 8; ++i) {
    Link link = open();
    const RelayMessage challenge = link->take();
    ASSERT_EQ(challenge.type, "challenge");
    ASSERT_TRUE(challenge.nonce);
    EXPECT_EQ(challenge.nonce->size(), 43u);
    nonces.insert(*challenge.nonce);
  }
  EXPECT_EQ(nonces.size(), 8u);
}

TEST_F(RelayCoreTest, ReadyCarriesTheRecordAsAuthenticatedAndTheIceList) {
  TestDevice host("Studio");
  host.record().hardwareModel = "Desktop1,1";
  Link link = connect(host);
  const RelayMessage answer = link->take();
  ASSERT_EQ(answer.type, "ready");
  EXPECT_EQ(answer.device, std::optional(host.record()));
  EXPECT_EQ(answer.ice, std::optional(settings().ice));
  EXPECT_FALSE(link->closeCode);
}

// Each answer that does not prove the key, or claims what the key may not,
// is refused for good: "error", then the policy close.
TEST_F(RelayCoreTest, AnAuthenticationThatDoesNotHoldIsRefused) {
  struct Case {
    const char* name;
    std::function<void(RelayMessage&, const RelayMessage& challenge, const TestDevice&)> spoil;
    const char* error;
  };
  const std::vector<Case> cases{
      {"another type first", [](RelayMessage& m, auto&, auto&) { m.type = "devices"; }, "unauthenticated"},
      {"no signature", [](RelayMessage& m, auto&, auto&) { m.signature.reset(); }, "bad_signature"},
      {"no endpoint", [](RelayMessage& m, auto&, auto&) { m.endpoint.reset(); }, "bad_signature"},
      {"signed for another nonce",
       [](RelayMessage& m, auto&, const TestDevice& d) {
         m.signature = d.key().sign(RelayMessage::transcript(std::string(43, 'a'), d.id(), "desktop"));
       },
       "bad_signature"},
      {"signed for another endpoint",
       [](RelayMessage& m, const RelayMessage& c, const TestDevice& d) {
         m.signature = d.key().sign(RelayMessage::transcript(*c.nonce, d.id(), "chat"));
       },
       "bad_signature"},
      {"an id that is not the key's", [](RelayMessage& m, auto&, auto&) { m.device->id = std::string(64, 'a'); },
       "bad_signature"},
      {"a key of 64 bytes", [](RelayMessage& m, auto&, auto&) { m.device->publicKey.pop_back(); }, "bad_signature"},
      {"a host whose hostID is not its id",
       [](RelayMessage& m, const RelayMessage& c, const TestDevice& d) {
         m.device->hostID = std::string(64, 'b');
         m.signature = d.key().sign(RelayMessage::transcript(*c.nonce, d.id(), "desktop"));
       },
       "unauthorized"},
      {"a role of its own", [](RelayMessage& m, auto&, auto&) { m.device->role = "admin"; }, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice host("Studio");
    Link link = open();
    const RelayMessage challenge = link->take();
    RelayMessage m = host.answer(challenge, "desktop");
    c.spoil(m, challenge, host);
    send(link, m);
    expectRefused(link, c.error);
  }
}

TEST_F(RelayCoreTest, AHostAuthenticatesOnlyAsDesktopAndOnlyKnownEndpointsAreServed) {
  TestDevice host("Studio");
  expectRefused(connect(host, "chat"), "unauthorized");
  TestDevice device("Phone", &host);
  expectRefused(connect(device, "printer"), "unauthorized");
}

TEST_F(RelayCoreTest, AMessageThatIsNoRelayMessageIsRefusedBeforeReadyButNotAfter) {
  Link early = open();
  early->take();
  core->receive(early.id, "{not json");
  expectRefused(early, "invalid_message");

  TestDevice host("Studio");
  Link link = ready(host);
  core->receive(link.id, R"({"type": 7})");
  const RelayMessage answer = link->take();
  EXPECT_EQ(answer.error.value_or(""), "invalid_message");
  EXPECT_FALSE(link->closeCode);
}

// --- Hosts ---------------------------------------------------------------------------------

TEST_F(RelayCoreTest, AnOpenRelayAdmitsAndKeepsEveryNewHost) {
  TestDevice host("Studio");
  ready(host);
  const auto stored = store.host(host.id());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->approved);
  EXPECT_EQ(stored->record, host.record());
}

TEST_F(RelayCoreTest, UnderApprovalANewHostWaitsUntilAnOperatorApprovesIt) {
  start(settings(HostAdmission::approval));
  TestDevice host("Studio");
  expectRefused(connect(host), "host_pending_approval");
  expectRefused(connect(host), "host_pending_approval");
  ASSERT_TRUE(store.host(host.id()));
  EXPECT_FALSE(store.host(host.id())->approved);
  EXPECT_EQ(store.pendingHostCount(), 1u);

  ASSERT_TRUE(store.approveHost(host.id()));
  ready(host);
}

TEST_F(RelayCoreTest, AnUnusedBootstrapTokenAdmitsOneHostOnce) {
  start(settings(HostAdmission::approval));
  const std::string token = "bootstrap-token-of-forty-three-characters-x";
  store.addBootstrapToken("t1", crypto::sha256(bytesOf(token)), loop.wallNow());

  TestDevice first("Studio");
  ready(first, "desktop", token);
  EXPECT_TRUE(store.host(first.id())->approved);
  EXPECT_EQ(store.bootstrapTokens().front().usedBy, std::optional(first.id()));
  // Approved for good: later connections need no token.
  ready(first);

  TestDevice second("Other");
  expectRefused(connect(second, "desktop", token), "host_pending_approval");
  expectRefused(connect(second, "desktop", "a-token-nobody-made"), "host_pending_approval");
}

TEST_F(RelayCoreTest, PastThePendingBoundNewHostsAreTurnedAwaySilently) {
  RelaySettings s = settings(HostAdmission::approval);
  s.limits.maxPendingHosts = 2;
  start(s);
  TestDevice a("A"), b("B"), c("C");
  expectRefused(connect(a), "host_pending_approval");
  expectRefused(connect(b), "host_pending_approval");
  expectClosedSilently(connect(c), CloseCode::tryAgainLater);
  EXPECT_FALSE(store.host(c.id()));
  // One already waiting still hears why.
  expectRefused(connect(a), "host_pending_approval");
}

TEST_F(RelayCoreTest, AHostThatRenamedItselfIsKeptUnderItsNewName) {
  TestDevice host("Studio");
  ready(host);
  host.record().name = "Studio 2";
  ready(host);
  EXPECT_EQ(store.host(host.id())->record.name, "Studio 2");
}

// --- Devices ---------------------------------------------------------------------------------

TEST_F(RelayCoreTest, ADeviceWithoutPairingIsRefused) {
  TestDevice host("Studio");
  ready(host);
  TestDevice device("Phone", &host);
  expectRefused(connect(device, "chat"), "not_paired");
  expectRefused(connect(device, "chat", "no-such-enrolment-token"), "not_paired");
}

TEST_F(RelayCoreTest, AnInvitationPairsOneDeviceWhichIsStoredBeforeItHearsReady) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  const std::string token = openInvitation(host, hostLink);

  TestDevice device("Phone", &host);
  Link link = connect(device, "chat", token);
  ASSERT_EQ(link->take().type, "ready");
  const auto stored = store.client(device.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record, device.record());
  // Paired: it comes back without a token, on any endpoint.
  ready(device, "files");

  TestDevice late("Tablet", &host);
  expectRefused(connect(late, "chat", token), "not_paired");
}

TEST_F(RelayCoreTest, AnInvitationEndsAfter600SecondsAndBelongsToItsHostOnly) {
  TestDevice host("Studio"), other("Other");
  Link hostLink = ready(host);
  ready(other);
  const std::string token = openInvitation(host, hostLink);

  TestDevice stranger("Stranger", &other);
  expectRefused(connect(stranger, "chat", token), "not_paired");

  loop.advance(Seconds(600));
  TestDevice device("Phone", &host);
  expectRefused(connect(device, "chat", token), "not_paired");
}

TEST_F(RelayCoreTest, AnIdBoundToOneHostIsRefusedUnderAnother) {
  TestDevice host("Studio"), other("Other");
  Link hostLink = ready(host);
  Link otherLink = ready(other);
  TestDevice device("Phone", &host);
  pair(host, hostLink, device);

  // The same key now claims the other host, even with that host's invitation.
  device.record().hostID = other.id();
  expectRefused(connect(device, "chat", openInvitation(other, otherLink)), "unauthorized");
}

TEST_F(RelayCoreTest, AHostKeyCannotPassForADeviceNorADeviceKeyForAHost) {
  TestDevice host("Studio"), other("Other");
  ready(host);
  Link otherLink = ready(other);
  // The host's own key, as a device of the other host.
  TestDevice impostor = host;
  impostor.record() = RelayDevice::make("Studio", host.key().publicKey(), other.id());
  expectRefused(connect(impostor, "chat", openInvitation(other, otherLink)), "unauthorized");

  TestDevice device("Phone", &other);
  pair(other, otherLink, device);
  TestDevice asHost = device;
  asHost.record() = RelayDevice::make("Phone", device.key().publicKey());
  expectRefused(connect(asHost), "unauthorized");
}

// --- Transient refusals close without an error ---------------------------------------------

TEST_F(RelayCoreTest, AStorageFaultClosesWithoutARefusalAndLosesNoInvitation) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  const std::string token = openInvitation(host, hostLink);

  TestDevice device("Phone", &host);
  store.failing = true;
  expectClosedSilently(connect(device, "chat", token), CloseCode::internalError);
  expectClosedSilently(connect(host), CloseCode::internalError);
  send(hostLink, "devices");
  expectClosedSilently(hostLink, CloseCode::internalError);

  store.failing = false;
  ready(device, "chat", token);
}

TEST_F(RelayCoreTest, ConnectionLimitsCloseWithoutARefusal) {
  RelaySettings s = settings();
  s.limits.maxConnections = 3;
  s.limits.maxUnauthenticatedPerAddress = 2;
  start(s);
  open("192.0.2.1");
  open("192.0.2.1");
  expectClosedSilently(open("192.0.2.1"), CloseCode::tryAgainLater);
  open("192.0.2.2");
  expectClosedSilently(open("192.0.2.3"), CloseCode::tryAgainLater);
  EXPECT_EQ(core->counters().connections, 3u);
}

TEST_F(RelayCoreTest, AnIPv6SourceIsCountedByItsSlash64) {
  RelaySettings s = settings();
  s.limits.maxUnauthenticatedPerAddress = 2;
  start(s);
  open("2001:db8:1:2::10");
  open("2001:db8:1:2:ffff::1");
  expectClosedSilently(open("2001:db8:1:2::99"), CloseCode::tryAgainLater);
  EXPECT_FALSE(open("2001:db8:1:3::1")->closeCode) << "the next /64 is another source";
}

TEST_F(RelayCoreTest, APairingPastTheHostsDeviceBoundIsTurnedAwayAndItsInvitationKept) {
  RelaySettings s = settings();
  s.limits.maxClientsPerHost = 1;
  start(s);
  TestDevice host("Studio");
  Link hostLink = ready(host);
  TestDevice phone("Phone", &host);
  pair(host, hostLink, phone);
  const std::string token = openInvitation(host, hostLink);
  TestDevice tablet("Tablet", &host);
  expectClosedSilently(connect(tablet, "chat", token), CloseCode::tryAgainLater);
  EXPECT_FALSE(store.client(tablet.id()));
  // Once the host removes a device, the same invitation pairs the new one.
  RelayMessage revoke("revoke");
  revoke.to = phone.id();
  send(hostLink, revoke);
  ready(tablet, "chat", token);
}

TEST_F(RelayCoreTest, AConnectionThatDoesNotAuthenticateInTimeIsClosedWithoutARefusal) {
  Link link = open();
  link->take();
  loop.advance(Seconds(9.9));
  EXPECT_FALSE(link->closeCode);
  loop.advance(Seconds(0.1));
  expectClosedSilently(link, CloseCode::goingAway);

  TestDevice host("Studio");
  Link answered = ready(host);
  loop.advance(Seconds(60));
  EXPECT_FALSE(answered->closeCode);
}

TEST_F(RelayCoreTest, ADeviceOverItsConnectionBoundEndsItsOldestConnection) {
  TestDevice host("Studio");
  std::vector<Link> links;
  for (int i = 0; i < 5; ++i) links.push_back(ready(host));
  EXPECT_EQ(links[0]->closeCode, std::optional<std::uint16_t>(CloseCode::goingAway));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(links[static_cast<std::size_t>(i)]->closeCode);
}

TEST_F(RelayCoreTest, ShutdownClosesEveryConnectionWithoutARefusal) {
  TestDevice host("Studio");
  Link ready1 = ready(host);
  Link waiting = open();
  waiting->take();
  core->shutdown();
  expectClosedSilently(ready1, CloseCode::goingAway);
  expectClosedSilently(waiting, CloseCode::goingAway);
}

// --- Ready connections --------------------------------------------------------------------------

TEST_F(RelayCoreTest, ReadyConnectionsAskForIceAndUnknownTypesAreUnsupported) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  send(hostLink, "ice");
  EXPECT_EQ(hostLink->take().ice, std::optional(settings().ice));
  send(hostLink, "subscribe");
  EXPECT_EQ(hostLink->take().error, std::optional<std::string>("unsupported"));
  EXPECT_FALSE(hostLink->closeCode);

  // What only a host may ask.
  TestDevice device("Phone", &host);
  Link deviceLink = pair(host, hostLink, device);
  for (const char* type : {"devices", "invite", "revoke"}) {
    send(deviceLink, type);
    EXPECT_EQ(deviceLink->take().error, std::optional<std::string>("unsupported")) << type;
  }
}

TEST_F(RelayCoreTest, AHostListsItsOwnDevicesOldestFirst) {
  TestDevice host("Studio"), other("Other");
  Link hostLink = ready(host);
  Link otherLink = ready(other);
  TestDevice first("Phone", &host), second("Tablet", &host), foreign("Laptop", &other);
  pair(host, hostLink, first);
  loop.advance(Seconds(1));
  pair(host, hostLink, second);
  pair(other, otherLink, foreign);

  send(hostLink, "devices");
  const RelayMessage answer = hostLink->take();
  ASSERT_TRUE(answer.devices);
  ASSERT_EQ(answer.devices->size(), 2u);
  EXPECT_EQ((*answer.devices)[0], first.record());
  EXPECT_EQ((*answer.devices)[1], second.record());
}

// --- Invitations and codes ----------------------------------------------------------------------

// A short code hands out the link, so only a link the relay would give out
// itself gets one.
TEST_F(RelayCoreTest, AnInvitationGetsACodeOnlyForALinkOfThisRelayAndThisHost) {
  TestDevice host("Studio"), other("Other");
  Link hostLink = ready(host);
  const auto bytesOfLink = [](const RelayPairing& p) {
    const std::string text = p.encoded();
    return std::optional(Bytes(text.begin(), text.end()));
  };
  const auto tokenOf = [](const RelayPairing& p) { return RelayPairing::enrollmentToken(p.token); };
  RelayPairing expired = host.invitation(loop.wallNow());
  expired.expiresAt = loop.wallNow() - Seconds(1);
  const RelayPairing own = host.invitation(loop.wallNow());
  const RelayPairing slashed = host.invitation(loop.wallNow(), kPublicURL + "/");
  const RelayPairing elsewhere = host.invitation(loop.wallNow(), "https://elsewhere.test/base");
  const RelayPairing foreign = other.invitation(loop.wallNow());
  struct Case {
    const char* name;
    std::string token;
    std::optional<Bytes> payload;
    bool coded;
  };
  const std::vector<Case> cases{
      {"its own link", tokenOf(own), bytesOfLink(own), true},
      {"the same address with a trailing slash", tokenOf(slashed), bytesOfLink(slashed), true},
      {"no link", tokenOf(own), std::nullopt, false},
      {"not a link", tokenOf(own), Bytes{'h', 'i'}, false},
      {"a link naming another relay", tokenOf(elsewhere), bytesOfLink(elsewhere), false},
      {"a link of another host", tokenOf(foreign), bytesOfLink(foreign), false},
      {"a link whose token is not the one registered", tokenOf(own), bytesOfLink(slashed), false},
      {"an expired link", tokenOf(expired), bytesOfLink(expired), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMessage m("invite");
    m.token = c.token;
    m.payload = c.payload;
    send(hostLink, m);
    const RelayMessage answer = hostLink->take();
    ASSERT_EQ(answer.type, "invited");
    EXPECT_EQ(answer.pairingCode.has_value(), c.coded);
    if (answer.pairingCode) {
      EXPECT_EQ(answer.pairingCode->size(), 8u);
      EXPECT_TRUE(std::ranges::all_of(*answer.pairingCode, [](char d) { return d >= '0' && d <= '9'; }));
    }
  }
}

TEST_F(RelayCoreTest, AMalformedInviteIsAnErrorThatKeepsTheConnection) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  RelayMessage m("invite");
  send(hostLink, m);
  EXPECT_EQ(hostLink->take().error, std::optional<std::string>("invalid_invite"));
  m.token = "short";
  send(hostLink, m);
  EXPECT_EQ(hostLink->take().error, std::optional<std::string>("invalid_invite"));
  EXPECT_FALSE(hostLink->closeCode);
}

TEST_F(RelayCoreTest, AHostHoldsOneInvitationAtATime) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  const RelayPairing first = host.invitation(loop.wallNow());
  const auto firstCode = invite(hostLink, first);
  const RelayPairing second = host.invitation(loop.wallNow());
  const auto secondCode = invite(hostLink, second);
  ASSERT_TRUE(firstCode && secondCode);

  EXPECT_EQ(resolve(*firstCode).status, 404);
  EXPECT_EQ(resolve(*secondCode).status, 200);
  TestDevice device("Phone", &host);
  expectRefused(connect(device, "chat", RelayPairing::enrollmentToken(first.token)), "not_paired");
  ready(device, "chat", RelayPairing::enrollmentToken(second.token));
}

TEST_F(RelayCoreTest, ResolveGivesTheLinkOfALiveCodeAndNothingForAUsedOrExpiredOne) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  const RelayPairing pairing = host.invitation(loop.wallNow());
  const auto code = invite(hostLink, pairing);
  ASSERT_TRUE(code);

  const auto found = resolve(*code);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(parseJson(found.body), (Json{{"pairing", pairing.encoded()}}));
  const auto header = [&](const net::HttpServerResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(header(found, "Cache-Control"), "no-store");
  EXPECT_EQ(header(found, "Content-Type"), "application/json");
  EXPECT_EQ(resolve(*code).status, 200) << "a look-up does not use the code up";

  EXPECT_EQ(resolve(*code == "00000000" ? "00000001" : "00000000").status, 404);
  TestDevice device("Phone", &host);
  ready(device, "chat", RelayPairing::enrollmentToken(pairing.token));
  EXPECT_EQ(resolve(*code).status, 404) << "used";

  const auto later = invite(hostLink, host.invitation(loop.wallNow()));
  loop.advance(Seconds(600));
  EXPECT_EQ(resolve(*later).status, 404) << "expired";
}

TEST_F(RelayCoreTest, ResolveRefusesABodyWithoutACode) {
  for (const char* body : {"", "[]", "{}", R"({"code": 12345678})", "{\"code\""}) {
    EXPECT_EQ(core->resolve(body, "198.51.100.9").status, 400) << body;
  }
}

TEST_F(RelayCoreTest, PastTheMissLimitsResolveAnswers429WithRetryAfter) {
  RelaySettings s = settings();
  s.limits.resolveMissesPerAddress = 3;
  s.limits.resolveMissesOverall = 5;
  s.limits.resolveWindow = Seconds(60);
  start(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve("12345678", "198.51.100.1").status, 404);
  loop.advance(Seconds(20));
  const auto refused = resolve("12345678", "198.51.100.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(parseJson(refused.body).value("error", ""), "Too many attempts. Try again later.");
  const auto retry = std::ranges::find_if(refused.headers, [](const auto& h) { return h.first == "Retry-After"; });
  ASSERT_NE(retry, refused.headers.end());
  EXPECT_EQ(retry->second, "40");

  // Another address has its own count, until all misses together reach theirs.
  EXPECT_EQ(resolve("12345678", "198.51.100.2").status, 404);
  EXPECT_EQ(resolve("12345678", "198.51.100.2").status, 404);
  EXPECT_EQ(resolve("12345678", "198.51.100.3").status, 429);

  loop.advance(Seconds(40));
  EXPECT_EQ(resolve("12345678", "198.51.100.1").status, 404);
}

TEST_F(RelayCoreTest, LiveCodesDiffer) {
  std::set<std::string> codes;
  std::vector<TestDevice> hosts;
  for (int i = 0; i < 30; ++i) hosts.emplace_back("Host " + std::to_string(i));
  for (const TestDevice& host : hosts) {
    Link link = ready(host);
    const auto code = invite(link, host.invitation(loop.wallNow()));
    ASSERT_TRUE(code);
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), hosts.size());
}

// --- Revocation ----------------------------------------------------------------------------------

TEST_F(RelayCoreTest, RevokeForgetsTheDeviceAndEndsItsConnections) {
  TestDevice host("Studio");
  Link hostLink = ready(host);
  TestDevice device("Phone", &host);
  Link chat = pair(host, hostLink, device);
  Link files = ready(device, "files");

  RelayMessage m("revoke");
  m.to = device.id();
  send(hostLink, m);
  EXPECT_EQ(chat->closeCode, std::optional<std::uint16_t>(CloseCode::policy));
  EXPECT_EQ(files->closeCode, std::optional<std::uint16_t>(CloseCode::policy));
  // Its last chat and files connections are gone.
  EXPECT_EQ(hostLink->take().type, "chatPeerOffline");
  EXPECT_EQ(hostLink->take().type, "filePeerOffline");
  const RelayMessage answer = hostLink->take();
  EXPECT_EQ(answer.type, "revoked");
  EXPECT_EQ(answer.to, std::optional(device.id()));
  EXPECT_FALSE(store.client(device.id()));
  expectRefused(connect(device, "chat"), "not_paired");
}

TEST_F(RelayCoreTest, RevokeOfAnUnknownOrForeignDeviceAnswersTheSameAndChangesNothing) {
  TestDevice host("Studio"), other("Other");
  Link hostLink = ready(host);
  Link otherLink = ready(other);
  TestDevice foreign("Laptop", &other);
  Link foreignLink = pair(other, otherLink, foreign);

  for (const std::string& to : {std::string(64, 'c'), foreign.id()}) {
    RelayMessage m("revoke");
    m.to = to;
    send(hostLink, m);
    EXPECT_EQ(hostLink->take().type, "revoked");
  }
  EXPECT_TRUE(store.client(foreign.id()));
  EXPECT_FALSE(foreignLink->closeCode);
  send(hostLink, "revoke");
  EXPECT_EQ(hostLink->take().error, std::optional<std::string>("invalid_revoke"));
}

// --- Routes ----------------------------------------------------------------------------------------

class RelayRouteTest : public RelayCoreTest {
 protected:
  void SetUp() override {
    RelayCoreTest::SetUp();
    hostLink = ready(host);
    otherLink = ready(other);
    phoneChat = pair(host, hostLink, phone, "chat");
    phoneChat2 = ready(phone, "chat");
    phoneFiles = ready(phone, "files");
    tabletChat = pair(host, hostLink, tablet, "chat");
    foreignChat = pair(other, otherLink, foreign, "chat");
  }
  RelayMessage routeTo(const TestDevice& to, const std::string& endpoint, const std::string& text = "{}") {
    RelayMessage m("route");
    m.to = to.id();
    m.toEndpoint = endpoint;
    m.payload = Bytes(text.begin(), text.end());
    return m;
  }

  TestDevice host{"Studio"}, other{"Other"};
  TestDevice phone{"Phone", &host}, tablet{"Tablet", &host}, foreign{"Laptop", &other};
  Link hostLink, otherLink, phoneChat, phoneChat2, phoneFiles, tabletChat, foreignChat;
};

TEST_F(RelayRouteTest, AHostReachesEveryReadyConnectionOfTheDeviceAndEndpoint) {
  send(hostLink, routeTo(phone, "chat", R"({"type":"hello"})"));
  for (const Link* link : {&phoneChat, &phoneChat2}) {
    const RelayMessage m = (*link)->take();
    EXPECT_EQ(m.type, "route");
    EXPECT_EQ(m.from, std::optional(host.id()));
    EXPECT_EQ(m.fromEndpoint, std::optional<std::string>("desktop"));
    EXPECT_EQ(m.payload, std::optional(Bytes(bytesOf(R"({"type":"hello"})").begin(), bytesOf(R"({"type":"hello"})").end())));
  }
  EXPECT_TRUE(phoneFiles->received.empty());
  EXPECT_TRUE(tabletChat->received.empty());
}

TEST_F(RelayRouteTest, ADeviceReachesItsHost) {
  send(phoneFiles, routeTo(host, "desktop"));
  const RelayMessage m = hostLink->take();
  EXPECT_EQ(m.from, std::optional(phone.id()));
  EXPECT_EQ(m.fromEndpoint, std::optional<std::string>("files"));
}

TEST_F(RelayRouteTest, RoutesOutsideOneHostAndItsDevicesAreDropped) {
  send(phoneChat, routeTo(tablet, "chat"));
  send(hostLink, routeTo(foreign, "chat"));
  send(phoneChat, routeTo(other, "desktop"));
  send(foreignChat, routeTo(host, "desktop"));
  send(hostLink, routeTo(other, "desktop"));
  EXPECT_TRUE(tabletChat->received.empty());
  EXPECT_TRUE(foreignChat->received.empty());
  EXPECT_TRUE(otherLink->received.empty());
  EXPECT_TRUE(hostLink->received.empty());
  EXPECT_TRUE(phoneChat->received.empty());
}

TEST_F(RelayRouteTest, ADeviceWhoseHostIsAbsentHearsOffline) {
  core->closed(hostLink.id);
  send(phoneChat, routeTo(host, "desktop"));
  EXPECT_EQ(phoneChat->take().type, "offline");
  // An absent device is no news to the host.
  core->closed(tabletChat.id);
  hostLink->received.clear();
  send(otherLink, routeTo(foreign, "files"));
  EXPECT_TRUE(otherLink->received.empty());
}

TEST_F(RelayRouteTest, ARouteWithoutItsFieldsIsAnError) {
  RelayMessage m = routeTo(host, "desktop");
  m.payload.reset();
  send(phoneChat, m);
  EXPECT_EQ(phoneChat->take().error, std::optional<std::string>("invalid_route"));
  EXPECT_FALSE(phoneChat->closeCode);

  // A payload the host could not decode would end its connection: only
  // canonical base64 is passed on.
  const auto raw = [&](const std::string& payload) {
    core->receive(phoneChat.id, R"({"type":"route","to":")" + host.id() +
                                    R"(","toEndpoint":"desktop","payload":")" + payload + R"("})");
  };
  for (const char* bad : {"QR==", "QQ=", "Q===", "QQ==QQ==", "Q Q=", "QUJD ", "QUJ-", "===="}) {
    raw(bad);
    EXPECT_EQ(phoneChat->take().error, std::optional<std::string>("invalid_route")) << bad;
  }
  EXPECT_TRUE(hostLink->received.empty());
  for (const char* good : {"QQ==", "QUI=", "QUJD", ""}) {
    raw(good);
    const RelayMessage passed = hostLink->take();
    EXPECT_EQ(passed.payload, base64Decode(good)) << good;
  }
}

TEST_F(RelayRouteTest, TheHostHearsWhenADevicesLastChatOrFilesConnectionEnds) {
  core->closed(phoneChat.id);
  EXPECT_TRUE(hostLink->received.empty()) << "another chat connection remains";
  core->closed(phoneChat2.id);
  RelayMessage m = hostLink->take();
  EXPECT_EQ(m.type, "chatPeerOffline");
  EXPECT_EQ(m.from, std::optional(phone.id()));
  core->closed(phoneFiles.id);
  m = hostLink->take();
  EXPECT_EQ(m.type, "filePeerOffline");
  EXPECT_EQ(m.from, std::optional(phone.id()));
  EXPECT_TRUE(otherLink->received.empty());

  // A connection that never became ready leaves no notice.
  Link waiting = open();
  core->closed(waiting.id);
  EXPECT_TRUE(hostLink->received.empty());
}

}  // namespace
}  // namespace hx::relay::test

namespace hx::relay::test {
namespace {

// --- The log ------------------------------------------------------------------------------------

// An operator reads the log and may ship it elsewhere: it names what
// happened, whose connection (the start of its id), the endpoint and the
// source, and never a secret or a message's content.
TEST_F(RelayRouteTest, TheLogNamesEventsAndNeverASecretOrAPayload) {
  hx::test::LogCapture log;
  TestDevice laptop("Laptop", &host);
  const RelayPairing pairing = host.invitation(loop.wallNow());
  const auto code = invite(hostLink, pairing);
  ASSERT_TRUE(code);
  const std::string link = parseJson(resolve(*code, "2001:db8:7:8::5").body).value("pairing", "");
  ASSERT_FALSE(link.empty());
  resolve("00000000", "2001:db8:7:8::5");
  Link laptopLink = open("203.0.113.5");
  const RelayMessage challenge = laptopLink->take();
  const RelayMessage answer = laptop.answer(challenge, "chat", RelayPairing::enrollmentToken(pairing.token));
  send(laptopLink, answer);
  ASSERT_EQ(laptopLink->take().type, "ready");
  const std::string secretPayload = "the-routed-words-nobody-logs";
  send(laptopLink, routeTo(host, "desktop", secretPayload));
  expectRefused(connect(TestDevice("Stranger", &host), "chat", "a-token-nobody-made"), "not_paired");

  std::vector<std::string> secrets{*code, link, pairing.token, RelayPairing::enrollmentToken(pairing.token),
                                   *challenge.nonce, base64Encode(*answer.signature),
                                   base64Encode(Bytes(secretPayload.begin(), secretPayload.end())), secretPayload,
                                   host.id(), laptop.id()};
  std::string all;
  for (const auto& line : log.lines()) all += line.message + "\n";
  for (const std::string& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  EXPECT_NE(all.find("ready device " + laptop.id().substr(0, 8) + " chat from 203.0.113.5"), std::string::npos) << all;
  EXPECT_NE(all.find("paired with host " + host.id().substr(0, 8)), std::string::npos) << all;
  EXPECT_NE(all.find("code look-up from 2001:db8:7:8::/64 found nothing"), std::string::npos) << all;
  EXPECT_NE(all.find("refused device"), std::string::npos) << all;
}

}  // namespace
}  // namespace hx::relay::test
