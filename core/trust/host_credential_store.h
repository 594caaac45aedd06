#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/protocol/connection_fault.h"

namespace hx {

// One credential record per host, filed under `prefix` + the host's identifier,
// over any store given as two functions. A record kept under the older single
// account is copied to its host's account the first time that host asks.
template <class Record>
struct HostCredentialStore {
  std::function<std::string(const Record&)> hostID;
  std::string prefix;
  std::string legacyAccount;
  std::function<std::optional<Record>(const std::string& account)> read;
  std::function<void(const Record&, const std::string& account)> write;

  // Throws what read or write throw, or ConnectionFault::invalidMessage when
  // the host's account holds another host's record.
  std::optional<Record> credentials(const std::string& host) const {
    if (auto record = read(prefix + host)) {
      if (hostID(*record) != host) throw ConnectionFault::invalidMessage();
      return record;
    }
    auto legacy = read(legacyAccount);
    if (!legacy || hostID(*legacy) != host) return std::nullopt;
    save(*legacy);
    return legacy;
  }

  void save(const Record& record) const { write(record, prefix + hostID(record)); }
};

}  // namespace hx
