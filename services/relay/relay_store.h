#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/trust/relay_device.h"

namespace hx::relay {

// The relay's lasting state could not be read or written. Connections that
// meet one are closed without a refusal: the device tries again later.
class StoreFault : public Error {
 public:
  using Error::Error;
};

// A host the relay has seen: approved ones may connect; the others wait for
// an operator or a bootstrap token.
struct StoredHost {
  RelayDevice record;
  bool approved = false;
  WallTime firstSeen;
};

// A paired device, under the host whose invitation it used (record.hostID).
struct StoredClient {
  RelayDevice record;
  WallTime pairedAt;
};

// A one-time token that admits a host without an operator. Only its digest is
// kept: the token itself is shown once, when it is made.
struct BootstrapToken {
  std::string id;  // short public name, for listing and revoking
  WallTime created;
  std::optional<WallTime> used;
  std::optional<std::string> usedBy;  // the host id it admitted
};

// Hosts, their paired devices and bootstrap tokens: everything that must
// outlive the relay's process. Every operation is one transaction; a failure
// throws StoreFault and changes nothing.
class RelayStore {
 public:
  virtual ~RelayStore() = default;

  virtual std::optional<StoredHost> host(std::string_view id) = 0;
  // Oldest first.
  virtual std::vector<StoredHost> hosts() = 0;
  virtual std::size_t pendingHostCount() = 0;
  // Adds the host, or updates the record of a known one (its name and model
  // may change). `approved` only ever turns approval on.
  virtual void putHost(const RelayDevice& record, bool approved, WallTime now) = 0;
  // False when no such host is known.
  virtual bool approveHost(std::string_view id) = 0;
  // Removes the host and every device paired with it; false when unknown.
  virtual bool removeHost(std::string_view id) = 0;

  virtual std::optional<StoredClient> client(std::string_view id) = 0;
  // The devices of one host (every host's without one), oldest first.
  virtual std::vector<StoredClient> clients(std::optional<std::string_view> hostID) = 0;
  // Adds the device, or updates the name and model of a known one.
  virtual void putClient(const RelayDevice& record, WallTime now) = 0;
  virtual bool removeClient(std::string_view id) = 0;

  virtual void addBootstrapToken(std::string_view id, ByteView digest, WallTime now) = 0;
  // Uses up the unused token with this digest and approves `host` with it, at
  // once; false (and nothing changed) when no unused token has the digest.
  virtual bool admitWithBootstrapToken(ByteView digest, const RelayDevice& host, WallTime now) = 0;
  virtual std::vector<BootstrapToken> bootstrapTokens() = 0;
  virtual bool revokeBootstrapToken(std::string_view id) = 0;
};

}  // namespace hx::relay
