#include "core/trust/host_credential_store.h"

#include <gtest/gtest.h>

#include <map>

namespace hx {
namespace {

struct Credential {
  std::string host;
  std::string secret;
  friend bool operator==(const Credential&, const Credential&) = default;
};

// A store over a map of account names, counting writes.
struct Fixture {
  std::map<std::string, Credential> accounts;
  int writes = 0;

  HostCredentialStore<Credential> store() {
    return {
        .hostID = [](const Credential& c) { return c.host; },
        .prefix = "relay.v2.",
        .legacyAccount = "relay.v1",
        .read = [this](const std::string& account) -> std::optional<Credential> {
          auto it = accounts.find(account);
          if (it == accounts.end()) return std::nullopt;
          return it->second;
        },
        .write =
            [this](const Credential& c, const std::string& account) {
              ++writes;
              accounts[account] = c;
            },
    };
  }
};

TEST(HostCredentialStore, SavesUnderPrefixAndHostAndReadsItBack) {
  Fixture f;
  f.store().save({"h1", "s1"});
  EXPECT_EQ(f.accounts.count("relay.v2.h1"), 1u);
  EXPECT_EQ(f.store().credentials("h1"), (Credential{"h1", "s1"}));
  EXPECT_EQ(f.store().credentials("h2"), std::nullopt);
}

TEST(HostCredentialStore, RefusesAnotherHostsRecordUnderTheHostsAccount) {
  Fixture f;
  f.accounts["relay.v2.h1"] = {"h2", "s"};
  EXPECT_THROW(f.store().credentials("h1"), ConnectionFault);
}

TEST(HostCredentialStore, CopiesOnlyTheRequestedHostsLegacyRecord) {
  Fixture f;
  f.accounts["relay.v1"] = {"h1", "old"};

  EXPECT_EQ(f.store().credentials("h2"), std::nullopt);
  EXPECT_EQ(f.writes, 0);
  EXPECT_EQ(f.accounts.count("relay.v2.h2"), 0u);

  EXPECT_EQ(f.store().credentials("h1"), (Credential{"h1", "old"}));
  EXPECT_EQ(f.writes, 1);
  EXPECT_EQ(f.accounts.at("relay.v2.h1"), (Credential{"h1", "old"}));
  EXPECT_EQ(f.accounts.count("relay.v1"), 1u);

  // The per-host record wins from now on.
  f.accounts["relay.v2.h1"].secret = "new";
  EXPECT_EQ(f.store().credentials("h1"), (Credential{"h1", "new"}));
  EXPECT_EQ(f.writes, 1);
}

}  // namespace
}  // namespace hx
