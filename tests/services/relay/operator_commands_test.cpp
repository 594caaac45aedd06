#include <gtest/gtest.h>

#include <sstream>

#include "core/trust/crypto.h"
#include "services/relay/memory_relay_store.h"
#include "services/relay/operator_commands.h"

namespace hx::relay {
namespace {

class OperatorCommandsTest : public ::testing::Test {
 protected:
  int run(std::vector<std::string> arguments) {
    out.str("");
    err.str("");
    return commands.run(arguments, out, err);
  }

  MemoryRelayStore store;
  std::vector<std::filesystem::path> backups;
  OperatorCommands commands{store, [this](const std::filesystem::path& p) { backups.push_back(p); },
                            [] { return WallTime::fromUnixSeconds(1.8e9); }};
  std::ostringstream out, err;
  RelayDevice host = RelayDevice::make("Studio", crypto::P256PrivateKey::generate().publicKey());
};

TEST_F(OperatorCommandsTest, AWaitingHostIsListedApprovedAndRemovedWithItsDevices) {
  store.putHost(host, false, WallTime::fromUnixSeconds(1.8e9));
  store.putClient(RelayDevice::make("Phone", crypto::P256PrivateKey::generate().publicKey(), host.id),
                  WallTime::fromUnixSeconds(1.8e9));
  EXPECT_EQ(run({"hosts", "list"}), 0);
  EXPECT_NE(out.str().find(host.id + "  waiting   2027-01-15 08:00:00 UTC  Studio"), std::string::npos) << out.str();

  EXPECT_EQ(run({"hosts", "approve", host.id}), 0);
  EXPECT_TRUE(store.host(host.id)->approved);
  EXPECT_EQ(run({"hosts", "approve", std::string(64, 'e')}), 1);
  EXPECT_NE(err.str().find("hosts list"), std::string::npos);

  EXPECT_EQ(run({"devices", "list", "--host", host.id}), 0);
  EXPECT_NE(out.str().find("Phone"), std::string::npos);
  // A name cannot drive the operator's terminal.
  store.putClient(RelayDevice::make("Tab\x1b[2Jlet\n", crypto::P256PrivateKey::generate().publicKey(), host.id),
                  WallTime::fromUnixSeconds(1.8e9));
  EXPECT_EQ(run({"devices", "list"}), 0);
  EXPECT_NE(out.str().find("Tab?[2Jlet?\n"), std::string::npos) << out.str();
  EXPECT_EQ(run({"hosts", "remove", host.id}), 0);
  EXPECT_NE(out.str().find("2 paired device"), std::string::npos) << out.str();
  EXPECT_TRUE(store.clients(std::nullopt).empty());
  EXPECT_EQ(run({"devices", "list"}), 0);
  EXPECT_EQ(out.str(), "No paired device.\n");
}

TEST_F(OperatorCommandsTest, ABootstrapTokenIsShownOnceAndKeptOnlyAsItsDigest) {
  EXPECT_EQ(run({"tokens", "create"}), 0);
  std::string token = out.str();
  token.pop_back();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(err.str().find("HX_BOOTSTRAP_FILE"), std::string::npos);
  EXPECT_TRUE(store.admitWithBootstrapToken(crypto::sha256(bytesOf(token)), host, WallTime::fromUnixSeconds(1.8e9)));

  EXPECT_EQ(run({"tokens", "list"}), 0);
  EXPECT_EQ(out.str().find(token), std::string::npos) << "the token is never shown again";
  EXPECT_NE(out.str().find("by host " + host.id), std::string::npos);
  const std::string id = store.bootstrapTokens().front().id;
  EXPECT_EQ(run({"tokens", "revoke", id}), 0);
  EXPECT_EQ(run({"tokens", "revoke", id}), 1);
}

TEST_F(OperatorCommandsTest, BackupGoesToTheFileNamedAndAnUnknownCommandListsTheCommands) {
  EXPECT_EQ(run({"backup", "/var/backups/relay.sqlite"}), 0);
  EXPECT_EQ(backups, std::vector<std::filesystem::path>{"/var/backups/relay.sqlite"});
  for (const std::vector<std::string>& unknown : {std::vector<std::string>{"hosts"}, {"hosts", "purge"}, {"tokens", "create", "x"}}) {
    EXPECT_EQ(run(unknown), 2);
    EXPECT_NE(err.str().find("tokens create"), std::string::npos);
  }
}

}  // namespace
}  // namespace hx::relay
