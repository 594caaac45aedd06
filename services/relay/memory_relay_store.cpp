#include "services/relay/memory_relay_store.h"

#include <algorithm>

namespace hx::relay {

void MemoryRelayStore::check() const {
  if (failing) throw StoreFault("the relay's state cannot be reached");
}

std::optional<StoredHost> MemoryRelayStore::host(std::string_view id) {
  check();
  const auto found = hosts_.find(id);
  if (found == hosts_.end()) return std::nullopt;
  return found->second.stored;
}

template <class Row, class Stored>
static std::vector<Stored> oldestFirst(std::vector<const Row*> rows) {
  std::ranges::sort(rows, [](const Row* a, const Row* b) { return a->order < b->order; });
  std::vector<Stored> out;
  out.reserve(rows.size());
  for (const Row* row : rows) out.push_back(row->stored);
  return out;
}

std::vector<StoredHost> MemoryRelayStore::hosts() {
  check();
  std::vector<const Host*> rows;
  for (const auto& [id, row] : hosts_) rows.push_back(&row);
  return oldestFirst<Host, StoredHost>(std::move(rows));
}

std::size_t MemoryRelayStore::pendingHostCount() {
  check();
  return static_cast<std::size_t>(
      std::ranges::count_if(hosts_, [](const auto& entry) { return !entry.second.stored.approved; }));
}

void MemoryRelayStore::putHost(const RelayDevice& record, bool approved, WallTime now) {
  check();
  const auto found = hosts_.find(record.id);
  if (found == hosts_.end()) {
    hosts_.emplace(record.id, Host{StoredHost{record, approved, now}, nextOrder_++});
    return;
  }
  found->second.stored.record = record;
  found->second.stored.approved = found->second.stored.approved || approved;
}

bool MemoryRelayStore::approveHost(std::string_view id) {
  check();
  const auto found = hosts_.find(id);
  if (found == hosts_.end()) return false;
  found->second.stored.approved = true;
  return true;
}

bool MemoryRelayStore::removeHost(std::string_view id) {
  check();
  const auto found = hosts_.find(id);
  if (found == hosts_.end()) return false;
  hosts_.erase(found);
  std::erase_if(clients_, [&](const auto& entry) { return entry.second.stored.record.hostID == id; });
  return true;
}

std::optional<StoredClient> MemoryRelayStore::client(std::string_view id) {
  check();
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  return found->second.stored;
}

std::vector<StoredClient> MemoryRelayStore::clients(std::optional<std::string_view> hostID) {
  check();
  std::vector<const Client*> rows;
  for (const auto& [id, row] : clients_) {
    if (!hostID || row.stored.record.hostID == *hostID) rows.push_back(&row);
  }
  return oldestFirst<Client, StoredClient>(std::move(rows));
}

void MemoryRelayStore::putClient(const RelayDevice& record, WallTime now) {
  check();
  const auto found = clients_.find(record.id);
  if (found == clients_.end()) {
    clients_.emplace(record.id, Client{StoredClient{record, now}, nextOrder_++});
    return;
  }
  found->second.stored.record = record;
}

bool MemoryRelayStore::removeClient(std::string_view id) {
  check();
  const auto found = clients_.find(id);
  if (found == clients_.end()) return false;
  clients_.erase(found);
  return true;
}

void MemoryRelayStore::addBootstrapToken(std::string_view id, ByteView digest, WallTime now) {
  check();
  tokens_.push_back(Token{BootstrapToken{std::string(id), now, std::nullopt, std::nullopt},
                          Bytes(digest.begin(), digest.end())});
}

bool MemoryRelayStore::admitWithBootstrapToken(ByteView digest, const RelayDevice& host, WallTime now) {
  check();
  const auto found = std::ranges::find_if(tokens_, [&](const Token& t) {
    return !t.token.used && std::ranges::equal(t.digest, digest);
  });
  if (found == tokens_.end()) return false;
  found->token.used = now;
  found->token.usedBy = host.id;
  putHost(host, true, now);
  return true;
}

std::vector<BootstrapToken> MemoryRelayStore::bootstrapTokens() {
  check();
  std::vector<BootstrapToken> out;
  for (const Token& t : tokens_) out.push_back(t.token);
  return out;
}

bool MemoryRelayStore::revokeBootstrapToken(std::string_view id) {
  check();
  return std::erase_if(tokens_, [&](const Token& t) { return t.token.id == id; }) > 0;
}

}  // namespace hx::relay
