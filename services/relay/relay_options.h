#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "platform/net/http_server.h"
#include "services/relay/relay_settings.h"

namespace hx::relay {

// A command line or configuration file the relay cannot act on; what() says
// what to change.
class UsageError : public Error {
 public:
  using Error::Error;
};

// What `HalvixRelay serve` runs with: a configuration file's values, and the
// command line's over them.
struct ServeOptions {
  std::vector<net::ListenAddress> listen;
  std::optional<std::string> publicURL;
  std::filesystem::path state;
  HostAdmission hostAdmission = HostAdmission::approval;
  std::optional<std::filesystem::path> certificate;  // PEM chain, leaf first
  std::optional<std::filesystem::path> key;
  // No TLS: behind a reverse proxy that ends it.
  bool plainHTTP = false;
  // Plain HTTP behind these proxies: a request that comes from one of them
  // names its client in X-Forwarded-For, and that address is the one limits
  // count; from anyone else the field is ignored. Empty without
  // --plain-behind-proxy; with it, the proxy on this computer unless said.
  bool behindProxy = false;
  std::vector<net::AddressRange> trustedProxies;
  std::vector<std::string> trustedProxyTexts;  // as written, for messages
  std::vector<RelayICE> ice;
  RelayLimits limits;
};

// Where the state lives when nothing says: $XDG_STATE_HOME/halvix/relay/
// relay.sqlite (~/.local/state/… without it).
std::filesystem::path defaultStateFile(const std::map<std::string, std::string>& environment);

// The arguments after "serve". Throws UsageError.
ServeOptions readServeOptions(std::span<const std::string> arguments,
                              const std::map<std::string, std::string>& environment);

// The state file of an operator command: --state FILE or the one --config
// FILE names, taken out of `arguments`; else the default. Throws UsageError.
std::filesystem::path takeStateFile(std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& environment);

// Every key of the configuration's "limits" and its value in `limits` (a
// count, or seconds), in the order the relay reads them.
std::vector<std::pair<std::string, double>> limitValues(RelayLimits limits);

// The protocol's settings for these options: the public address given, or
// the one of the first listening address. Throws UsageError.
RelaySettings settingsOf(const ServeOptions& options);

}  // namespace hx::relay
