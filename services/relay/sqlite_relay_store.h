#pragma once

#include <filesystem>
#include <memory>

#include "services/relay/relay_store.h"

namespace hx::relay {

// The relay's state in one SQLite file: write-ahead log, every commit synced
// (synchronous=FULL), so that a relay killed at any moment keeps every
// pairing it confirmed. The schema's version is the file's user_version; an
// older file is brought up to date when opened, a newer one refused.
class SqliteRelayStore : public RelayStore {
 public:
  static constexpr int kSchemaVersion = 1;

  // Opens or creates the file (private to the user). Throws StoreFault when
  // it cannot be opened, is no relay state, or is newer than this program.
  explicit SqliteRelayStore(const std::filesystem::path& file);
  ~SqliteRelayStore() override;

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

  // A consistent copy of the whole state in `target`, written beside it
  // first and moved in place, while the relay keeps running.
  void backup(const std::filesystem::path& target);

 private:
  struct Database;
  std::unique_ptr<Database> db_;
};

}  // namespace hx::relay
