#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "services/relay/relay_store.h"

namespace hx::relay {

// The relay's state in memory only: for tests, fuzzing and benchmarks. It can
// be told to fail, as a full or broken disk would.
class MemoryRelayStore : public RelayStore {
 public:
  // While set, every operation throws StoreFault.
  bool failing = false;

  std::optional<StoredHost> host(std::string_view id) override;
  std::vector<StoredHost> hosts() override;
  std::size_t pendingHostCount() override;
  void putHost(const RelayDevice& record, bool approved, WallTime now) override;
  bool approveHost(std::string_view id) override;
  bool removeHost(std::string_view id) override;

  std::optional<StoredClient> client(std::string_view id) override;
  std::vector<StoredClient> clients(std::optional<std::string_view> hostID) override;
  void putClient(const RelayDevice& record, WallTime now) override;
  bool removeClient(std::string_view id) override;

  void addBootstrapToken(std::string_view id, ByteView digest, WallTime now) override;
  bool admitWithBootstrapToken(ByteView digest, const RelayDevice& host, WallTime now) override;
  std::vector<BootstrapToken> bootstrapTokens() override;
  bool revokeBootstrapToken(std::string_view id) override;

 private:
  void check() const;

  // Insertion order stands for age, as the row order does in SQLite.
  struct Host {
    StoredHost stored;
    std::size_t order;
  };
  struct Client {
    StoredClient stored;
    std::size_t order;
  };
  struct Token {
    BootstrapToken token;
    Bytes digest;
  };
  std::map<std::string, Host, std::less<>> hosts_;
  std::map<std::string, Client, std::less<>> clients_;
  std::vector<Token> tokens_;
  std::size_t nextOrder_ = 0;
};

}  // namespace hx::relay
