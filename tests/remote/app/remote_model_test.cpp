#include "remote/app/remote_model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec/base64.h"
#include "core/codec/hex.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRelay = "https://relay.example";

// Answers every lookup with one status, and counts the lookups.
class AnsweringExchange final : public net::HttpsExchange {
 public:
  int status = 404;
  int asked = 0;
  void send(const net::HttpsRequest&, Completion done) override {
    ++asked;
    done({net::HttpsResponse{.status = status}, {}});
  }
};

// The files of a folder tree but the vault's lock (which every read of the
// vault makes), to show that a refusal kept nothing.
std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() != "vault.lock") files.push_back(entry.path());
  }
  return files;
}

class RemoteModelTest : public ::testing::Test {
 protected:
  RemoteModelTest() { loop_.setWallNow(WallTime::now()); }

  // An invitation of a computer on the relay, `lifetime` from now.
  RelayPairing invitation(Seconds lifetime = Seconds(600)) {
    const RelayDevice host = RelayDevice::make("Studio", hostKey_.publicKey());
    return RelayPairing::make(*Url::parse(kRelay), host, "token-token-token-token-token-token-token-t",
                              loop_.wallNow() + lifetime);
  }

  // The model's pairing ended (busy no longer); its refusal.
  std::optional<std::string> pairWith(const std::string& text) {
    model_.pair(text);
    loop_.runUntilIdle();
    EXPECT_FALSE(model_.snapshot().pairing.busy);
    return model_.snapshot().pairing.refusal;
  }

  ManualEventLoop loop_;
  test::TempFolder data_;
  crypto::P256PrivateKey hostKey_ = crypto::P256PrivateKey::generate();
  AnsweringExchange lookups_;
  test::FakeWebSocketConnector sockets_{loop_};
  PairedComputerStore store_{data_.path()};
  DevicePairing pairing_{loop_,
                         {.lookups = lookups_,
                          .officialServices = {*Url::parse(kRelay)},
                          .environment = {.sockets = std::shared_ptr<net::WebSocketConnector>(
                                              &sockets_, [](net::WebSocketConnector*) {})},
                          .deviceName = "This device"}};
  RemoteModel model_{loop_, {.store = store_, .pairing = pairing_, .decoding = &loop_}};
};

TEST_F(RemoteModelTest, RefusalsShowTheirFaultsTextAndKeepNothing) {
  const std::string link = invitation().encoded();
  const std::string body = link.substr(RelayPairing::linkPrefix.size());
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;
  };
  const std::string notACodeOrLink = DevicePairing::kNotACodeOrLink;
  const std::string notAnInvitation =
      std::string(RelayPairing::linkPrefix) + base64UrlEncode(bytesOf(std::string(R"({"version":2})")));
  const std::vector<Case> cases = {
      {"words", "hello there", notACodeOrLink},
      {"seven digits", "1234 567", notACodeOrLink},
      {"short link of letters", "halvix://p/abcdefgh", notACodeOrLink},
      {"wrong-case prefix", "Halvix://v2/" + body, notACodeOrLink},
      {"body not base64url", std::string(RelayPairing::linkPrefix) + "*" + body.substr(1), notACodeOrLink},
      {"body not an invitation", notAnInvitation, notACodeOrLink},
      {"8192 bytes", std::string(RelayPairing::linkPrefix) + std::string(8192 - RelayPairing::linkPrefix.size(), 'A'),
       notACodeOrLink},
      {"expired", invitation(Seconds(-1)).encoded(), "Code expired."},
      {"unknown code", "1234 5678", "Invalid or expired code."},
      {"unknown short link", "halvix://p/12345678", "Invalid or expired code."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairWith(c.text), c.refusal) << c.name;
  }
  EXPECT_EQ(lookups_.asked, 2);
  EXPECT_TRUE(sockets_.connections().empty());
  EXPECT_TRUE(model_.snapshot().computers.empty());
  EXPECT_TRUE(filesUnder(data_.path()).empty());
}

TEST_F(RemoteModelTest, ACodeWithoutAnOfficialServiceIsNeverLookedUp) {
  DevicePairing unofficial(loop_, {.lookups = lookups_, .officialServices = {}, .environment = {}, .deviceName = "D"});
  RemoteModel model(loop_, {.store = store_, .pairing = unofficial});
  model.pair("12345678");
  loop_.runUntilIdle();
  EXPECT_EQ(model.snapshot().pairing.refusal, "Can't connect. Try again.");
  EXPECT_EQ(lookups_.asked, 0);
}

TEST_F(RemoteModelTest, AComputerThatNeverAnswersIsRefusedAfterTwentySeconds) {
  model_.pair(invitation().encoded());
  loop_.runUntilIdle();
  ASSERT_FALSE(sockets_.connections().empty());
  EXPECT_TRUE(model_.snapshot().pairing.busy);
  loop_.advance(Seconds(19.9));
  EXPECT_TRUE(model_.snapshot().pairing.busy);
  loop_.advance(Seconds(0.2));
  EXPECT_EQ(model_.snapshot().pairing, (PairingState{.refusal = "Can't connect. Try again."}));
  EXPECT_TRUE(filesUnder(data_.path()).empty());
  EXPECT_TRUE(sockets_.last().ended);
}

TEST_F(RemoteModelTest, ARelayRefusingTheDeviceForGoodSaysPairAgain) {
  model_.pair(invitation().encoded());
  loop_.runUntilIdle();
  sockets_.last().deliver(Json{{"type", "error"}, {"error", "not_paired"}});
  loop_.runUntilIdle();
  EXPECT_EQ(model_.snapshot().pairing.refusal, "Pair again.");
  EXPECT_TRUE(filesUnder(data_.path()).empty());
}

TEST_F(RemoteModelTest, CancellingEndsTheAttemptWithoutARefusal) {
  model_.pair(invitation().encoded());
  loop_.runUntilIdle();
  model_.cancelPairing();
  loop_.advance(Seconds(30));
  EXPECT_EQ(model_.snapshot().pairing, PairingState{});
  EXPECT_TRUE(sockets_.last().ended);
}

TEST_F(RemoteModelTest, AComputerWhoseRecordDoesNotOpenShowsAsUnreadable) {
  const auto deviceKey = crypto::P256PrivateKey::generate();
  auto credentialsFor = [&](const std::string& hostID) {
    return RelayCredentials{.service = *Url::parse(kRelay),
                            .device = RelayDevice::make("This device", deviceKey.publicKey(), hostID),
                            .privateKey = deviceKey.rawRepresentation(),
                            .hostPublicKey = hostKey_.publicKey()};
  };
  const std::string studio(64, 'a');
  const std::string laptop(64, 'b');
  store_.save(credentialsFor(studio), "Studio");
  store_.save(credentialsFor(laptop), "Laptop");
  const auto sealed = [&](const std::string& id) {
    const std::string account = std::string(PairedComputerStore::kCredentialsPrefix) + id;
    return store_.directory() / (lowerHex(crypto::sha256(bytesOf(account))) + ".sealed");
  };
  fs::copy_file(sealed(studio), sealed(laptop), fs::copy_options::overwrite_existing);
  model_.reload();

  EXPECT_EQ(model_.snapshot().computers,
            (std::vector<ComputerRow>{{studio, "Studio", RemoteModel::kPaired, true},
                                      {laptop, "Laptop", RemoteModel::kUnreadable, false}}));
  std::optional<RemoteModel::ReachResult> reached;
  model_.reach(laptop, [&](RemoteModel::ReachResult result) { reached = result; });
  loop_.runUntilIdle();
  ASSERT_TRUE(reached && *reached);
  EXPECT_TRUE(sockets_.connections().empty());
  EXPECT_TRUE(model_.forget(laptop));
  EXPECT_EQ(model_.snapshot().computers.size(), 1u);
}

TEST_F(RemoteModelTest, AViewerShowsItsLinksStatusUntilItCloses) {
  const auto deviceKey = crypto::P256PrivateKey::generate();
  const std::string studio(64, 'a');
  store_.save(RelayCredentials{.service = *Url::parse(kRelay),
                               .device = RelayDevice::make("This device", deviceKey.publicKey(), studio),
                               .privateKey = deviceKey.rawRepresentation(),
                               .hostPublicKey = hostKey_.publicKey()},
              "Studio");
  model_.reload();

  model_.view(std::string(64, 'c'), [](DesktopFrame) {});
  EXPECT_EQ(model_.snapshot().viewers,
            (std::vector<ViewerState>{{std::string(64, 'c'), "This computer is not paired."}}));
  model_.stopViewing(std::string(64, 'c'));
  EXPECT_TRUE(model_.snapshot().viewers.empty());

  model_.view(studio, [](DesktopFrame) {});
  loop_.runUntilIdle();
  EXPECT_EQ(model_.snapshot().viewers, (std::vector<ViewerState>{{studio, "Connecting…"}}));
  ASSERT_FALSE(sockets_.connections().empty());
  // The relay refuses the credentials for good: no retry.
  sockets_.last().deliver(Json{{"type", "error"}, {"error", "not_paired"}});
  loop_.runUntilIdle();
  EXPECT_EQ(model_.snapshot().viewers, (std::vector<ViewerState>{{studio, "Pair again."}}));
  const std::size_t connections = sockets_.connections().size();
  loop_.advance(Seconds(60));
  EXPECT_EQ(sockets_.connections().size(), connections);
  model_.stopViewing(studio);
  EXPECT_TRUE(model_.snapshot().viewers.empty());

  // Without a decoding thread nothing is viewed.
  RemoteModel headless(loop_, {.store = store_, .pairing = pairing_});
  headless.view(studio, [](DesktopFrame) {});
  EXPECT_EQ(headless.snapshot().viewers, (std::vector<ViewerState>{{studio, "This device cannot show desktops."}}));
}

}  // namespace
}  // namespace hx
