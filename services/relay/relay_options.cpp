#include "services/relay/relay_options.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/codec/json_codec.h"

namespace hx::relay {

namespace fs = std::filesystem;

std::string_view toString(HostAdmission admission) {
  return admission == HostAdmission::open ? "open" : "approval";
}

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8443";

std::string environmentValue(const std::map<std::string, std::string>& environment, const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

HostAdmission admissionOf(const std::string& text) {
  if (text == "open") return HostAdmission::open;
  if (text == "approval") return HostAdmission::approval;
  throw UsageError("--host-admission takes \"open\" or \"approval\", not \"" + text + "\"");
}

net::ListenAddress listenOf(const std::string& text) {
  const auto address = net::ListenAddress::parse(text);
  if (!address) throw UsageError("\"" + text + "\" is no address to listen on: write ADDR:PORT, as 127.0.0.1:8443 or [::]:443");
  return *address;
}

void addTrustedProxy(ServeOptions& options, const std::string& text) {
  const auto range = net::AddressRange::parse(text);
  if (!range) {
    throw UsageError("\"" + text + "\" is no proxy address: write an IP address or a block, as 127.0.0.1, ::1 or 10.0.0.0/8");
  }
  options.trustedProxies.push_back(*range);
  options.trustedProxyTexts.push_back(text);
}

Json readConfig(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw UsageError("cannot read the configuration file " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    Json json = parseJson(text.str());
    if (!json.is_object()) throw UsageError(file.string() + " must hold one JSON object");
    return json;
  } catch (const DecodeError& e) {
    throw UsageError(file.string() + " is not valid JSON: " + e.what());
  }
}

// A relative path in a configuration file is relative to that file.
fs::path pathIn(const fs::path& config, const Json& value, const std::string& key) {
  if (!value.is_string()) throw UsageError("\"" + key + "\" in " + config.string() + " must be a text");
  const fs::path path = value.get<std::string>();
  return path.is_absolute() ? path : config.parent_path() / path;
}

// Every key of "limits" with the field it sets: counts, then durations.
struct LimitFields {
  std::vector<std::pair<std::string, std::size_t*>> counts;
  std::vector<std::pair<std::string, Seconds*>> durations;
};
LimitFields limitFields(RelayLimits& limits) {
  return LimitFields{
      .counts =
          {
              {"maxConnections", &limits.maxConnections},
              {"maxConnectionsPerSource", &limits.maxConnectionsPerSource},
              {"newConnectionsPerMinute", &limits.newConnectionsPerMinute},
              {"maxUnauthenticatedPerAddress", &limits.maxUnauthenticatedPerAddress},
              {"maxConnectionsPerDevice", &limits.maxConnectionsPerDevice},
              {"maxClientsPerHost", &limits.maxClientsPerHost},
              {"maxPendingHosts", &limits.maxPendingHosts},
              {"maxMessageBytes", &limits.maxMessageBytes},
              {"inboundBytesPerSecond", &limits.inboundBytesPerSecond},
              {"inboundBurstBytes", &limits.inboundBurstBytes},
              {"inboundMessagesPerSecond", &limits.inboundMessagesPerSecond},
              {"inboundBurstMessages", &limits.inboundBurstMessages},
              {"maxQueuedBytes", &limits.maxQueuedBytes},
              {"resolveMissesPerAddress", &limits.resolveMissesPerAddress},
              {"resolveMissesOverall", &limits.resolveMissesOverall},
          },
      .durations =
          {
              {"authenticationTimeout", &limits.authenticationTimeout},
              {"resolveWindow", &limits.resolveWindow},
          },
  };
}

void applyLimits(RelayLimits& limits, const Json& json, const fs::path& config) {
  if (!json.is_object()) throw UsageError("\"limits\" in " + config.string() + " must be an object");
  const auto count = [&](const std::string& key, std::size_t& into) {
    const auto found = json.find(key);
    if (found == json.end()) return;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() == 0) {
      throw UsageError("\"limits." + key + "\" in " + config.string() + " must be a whole number above 0");
    }
    into = found->get<std::size_t>();
  };
  const auto seconds = [&](const std::string& key, Seconds& into) {
    const auto found = json.find(key);
    if (found == json.end()) return;
    if (!found->is_number() || found->get<double>() <= 0) {
      throw UsageError("\"limits." + key + "\" in " + config.string() + " must be a number of seconds above 0");
    }
    into = Seconds(found->get<double>());
  };
  const LimitFields fields = limitFields(limits);
  const auto& counts = fields.counts;
  const auto& durations = fields.durations;
  for (const auto& item : json.items()) {
    const std::string& key = item.key();
    const bool known = std::ranges::any_of(counts, [&](const auto& c) { return c.first == key; }) ||
                       std::ranges::any_of(durations, [&](const auto& d) { return d.first == key; });
    if (!known) throw UsageError("unknown limit \"" + key + "\" in " + config.string());
  }
  for (const auto& [key, into] : counts) count(key, *into);
  for (const auto& [key, into] : durations) seconds(key, *into);
  // A message the burst cannot hold would wait for good.
  if (limits.inboundBurstBytes < limits.maxMessageBytes) {
    throw UsageError("\"limits.inboundBurstBytes\" in " + config.string() +
                     " must be at least \"limits.maxMessageBytes\" (" + std::to_string(limits.maxMessageBytes) + ")");
  }
  if (limits.maxQueuedBytes < limits.maxMessageBytes) {
    throw UsageError("\"limits.maxQueuedBytes\" in " + config.string() +
                     " must be at least \"limits.maxMessageBytes\" (" + std::to_string(limits.maxMessageBytes) + ")");
  }
}

void applyConfig(ServeOptions& options, const fs::path& file) {
  const Json json = readConfig(file);
  for (auto entry = json.begin(); entry != json.end(); ++entry) {
    const std::string& key = entry.key();
    const Json& value = entry.value();
    const auto text = [&] {
      if (!value.is_string()) throw UsageError("\"" + key + "\" in " + file.string() + " must be a text");
      return value.get<std::string>();
    };
    if (key == "listen") {
      if (!value.is_array()) throw UsageError("\"listen\" in " + file.string() + " must be a list of ADDR:PORT texts");
      options.listen.clear();
      for (const Json& entry : value) {
        if (!entry.is_string()) throw UsageError("\"listen\" in " + file.string() + " must be a list of ADDR:PORT texts");
        options.listen.push_back(listenOf(entry.get<std::string>()));
      }
    } else if (key == "publicURL") {
      options.publicURL = text();
    } else if (key == "state") {
      options.state = pathIn(file, value, key);
    } else if (key == "hostAdmission") {
      options.hostAdmission = admissionOf(text());
    } else if (key == "certificate") {
      options.certificate = pathIn(file, value, key);
    } else if (key == "key") {
      options.key = pathIn(file, value, key);
    } else if (key == "plainHTTP") {
      if (!value.is_boolean()) throw UsageError("\"plainHTTP\" in " + file.string() + " must be true or false");
      options.plainHTTP = value.get<bool>();
    } else if (key == "plainBehindProxy") {
      if (!value.is_boolean()) throw UsageError("\"plainBehindProxy\" in " + file.string() + " must be true or false");
      options.behindProxy = value.get<bool>();
    } else if (key == "trustedProxies") {
      if (!value.is_array()) throw UsageError("\"trustedProxies\" in " + file.string() + " must be a list of addresses");
      options.trustedProxies.clear();
      options.trustedProxyTexts.clear();
      for (const Json& entry : value) {
        if (!entry.is_string()) throw UsageError("\"trustedProxies\" in " + file.string() + " must be a list of addresses");
        addTrustedProxy(options, entry.get<std::string>());
      }
    } else if (key == "ice") {
      try {
        options.ice.clear();
        for (const Json& entry : value) options.ice.push_back(RelayICE::fromJson(entry));
      } catch (const std::exception& e) {
        throw UsageError("\"ice\" in " + file.string() + " must be a list of {\"urls\": [...]} objects: " + e.what());
      }
    } else if (key == "limits") {
      applyLimits(options.limits, value, file);
    } else {
      throw UsageError("unknown setting \"" + key + "\" in " + file.string());
    }
  }
}

// The value after `arguments[at]`, for an option that takes one.
const std::string& valueOf(std::span<const std::string> arguments, std::size_t& at) {
  if (at + 1 >= arguments.size()) throw UsageError(arguments[at] + " needs a value");
  at += 1;
  return arguments[at];
}

}  // namespace

fs::path defaultStateFile(const std::map<std::string, std::string>& environment) {
  fs::path base = environmentValue(environment, "XDG_STATE_HOME");
  if (base.empty() || base.is_relative()) {
    const std::string home = environmentValue(environment, "HOME");
    if (home.empty()) throw UsageError("no HOME to keep the relay's state in: give --state FILE");
    base = fs::path(home) / ".local/state";
  }
  return base / "halvix/relay/relay.sqlite";
}

ServeOptions readServeOptions(std::span<const std::string> arguments,
                              const std::map<std::string, std::string>& environment) {
  ServeOptions options;
  // The file first, whatever its place, so that every option overrides it.
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    if (arguments[at] == "--config") applyConfig(options, valueOf(arguments, at));
  }
  bool listenGiven = false;
  bool proxiesGiven = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    if (option == "--config") {
      valueOf(arguments, at);
    } else if (option == "--listen") {
      if (!listenGiven) options.listen.clear();
      listenGiven = true;
      options.listen.push_back(listenOf(valueOf(arguments, at)));
    } else if (option == "--public-url") {
      options.publicURL = valueOf(arguments, at);
    } else if (option == "--state") {
      options.state = valueOf(arguments, at);
    } else if (option == "--host-admission") {
      options.hostAdmission = admissionOf(valueOf(arguments, at));
    } else if (option == "--certificate") {
      options.certificate = valueOf(arguments, at);
    } else if (option == "--key") {
      options.key = valueOf(arguments, at);
    } else if (option == "--plain-http") {
      options.plainHTTP = true;
    } else if (option == "--plain-behind-proxy") {
      options.behindProxy = true;
    } else if (option == "--trusted-proxy") {
      if (!proxiesGiven) {
        options.trustedProxies.clear();
        options.trustedProxyTexts.clear();
      }
      proxiesGiven = true;
      addTrustedProxy(options, valueOf(arguments, at));
    } else {
      throw UsageError("unknown option \"" + option + "\" for serve; see HalvixRelay --help");
    }
  }
  if (options.listen.empty()) options.listen.push_back(listenOf(kDefaultListen));
  if (options.state.empty()) options.state = defaultStateFile(environment);
  if (!options.trustedProxies.empty() && !options.behindProxy) {
    throw UsageError("trusted proxies are for a relay behind a reverse proxy: add --plain-behind-proxy");
  }
  if (options.behindProxy) {
    options.plainHTTP = true;
    if (options.trustedProxies.empty()) {
      addTrustedProxy(options, "127.0.0.1");
      addTrustedProxy(options, "::1");
    }
  }
  if (!options.plainHTTP && (!options.certificate || !options.key)) {
    throw UsageError("serve needs the relay's TLS certificate and key: --certificate FILE --key FILE (PEM), "
                     "or --plain-http behind a reverse proxy that ends TLS");
  }
  return options;
}

fs::path takeStateFile(std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
  std::optional<fs::path> state;
  for (std::size_t at = 0; at < arguments.size();) {
    if (arguments[at] != "--state" && arguments[at] != "--config") {
      ++at;
      continue;
    }
    if (at + 1 >= arguments.size()) throw UsageError(arguments[at] + " needs a value");
    if (arguments[at] == "--state") {
      state = arguments[at + 1];
    } else if (!state) {
      ServeOptions fromFile;
      applyConfig(fromFile, arguments[at + 1]);
      if (!fromFile.state.empty()) state = fromFile.state;
    }
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at), arguments.begin() + static_cast<std::ptrdiff_t>(at) + 2);
  }
  return state ? *state : defaultStateFile(environment);
}

std::vector<std::pair<std::string, double>> limitValues(RelayLimits limits) {
  std::vector<std::pair<std::string, double>> values;
  const LimitFields fields = limitFields(limits);
  const auto& counts = fields.counts;
  const auto& durations = fields.durations;
  for (const auto& [key, field] : counts) values.emplace_back(key, static_cast<double>(*field));
  for (const auto& [key, field] : durations) values.emplace_back(key, field->count());
  return values;
}

RelaySettings settingsOf(const ServeOptions& options) {
  RelaySettings settings;
  std::string url;
  if (options.publicURL) {
    url = *options.publicURL;
  } else {
    const net::ListenAddress& first = options.listen.front();
    if (first.host == "0.0.0.0" || first.host == "::") {
      throw UsageError("give --public-url: the address devices use cannot be told from " + first.text());
    }
    url = std::string(options.plainHTTP ? "http://" : "https://") + first.text();
  }
  const auto parsed = Url::parse(url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host || parsed->query ||
      parsed->fragment || parsed->user) {
    throw UsageError("\"" + url + "\" is no public address for the relay: write https://HOST[:PORT][/PATH]");
  }
  settings.publicURL = *parsed;
  settings.hostAdmission = options.hostAdmission;
  settings.ice = options.ice;
  settings.limits = options.limits;
  return settings;
}

}  // namespace hx::relay
