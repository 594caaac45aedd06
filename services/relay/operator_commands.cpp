#include "services/relay/operator_commands.h"

#include <ctime>
#include <ostream>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/codec/hex.h"
#include "core/trust/crypto.h"

namespace hx::relay {

const char* const kOperatorCommandsHelp =
    "  hosts list                 every host, approved or waiting for approval\n"
    "  hosts approve ID           lets a waiting host in at its next attempt\n"
    "  hosts remove ID            forgets a host and every device paired with it\n"
    "  devices list [--host ID]   the paired devices, oldest first\n"
    "  devices remove ID          forgets a device: it must pair again\n"
    "  tokens create              a bootstrap token that admits one host once\n"
    "  tokens list                the bootstrap tokens and the hosts they admitted\n"
    "  tokens revoke ID           ends a bootstrap token\n"
    "  backup FILE                a consistent copy of the state, while the relay runs\n";

namespace {

std::string dateOf(WallTime time) {
  const std::time_t seconds = static_cast<std::time_t>(time.unixSeconds());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// A name a device chose, as a terminal may show it: control characters (an
// escape sequence among them) become "?".
std::string printable(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

int usage(std::ostream& err, const std::string& what) {
  err << what << "\nThe commands:\n" << kOperatorCommandsHelp;
  return 2;
}

}  // namespace

int OperatorCommands::run(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) const {
  const auto is = [&](std::initializer_list<const char*> words) {
    if (a.size() != words.size()) return false;
    std::size_t at = 0;
    for (const char* word : words) {
      if (word != nullptr && a[at] != word) return false;
      ++at;
    }
    return true;
  };

  if (is({"hosts", "list"})) {
    const auto hosts = store.hosts();
    if (hosts.empty()) out << "No host has connected yet.\n";
    for (const StoredHost& h : hosts) {
      out << h.record.id << "  " << (h.approved ? "approved" : "waiting ") << "  " << dateOf(h.firstSeen) << "  "
          << printable(h.record.name) << "\n";
    }
    return 0;
  }
  if (is({"hosts", "approve", nullptr})) {
    if (!store.approveHost(a[2])) {
      err << "No host " << a[2] << " has asked to connect. Start the host with this relay's address, "
          << "then approve the id that hosts list shows.\n";
      return 1;
    }
    out << "Host " << a[2] << " is approved: it connects at its next attempt.\n";
    return 0;
  }
  if (is({"hosts", "remove", nullptr})) {
    const auto devices = store.clients(std::string_view(a[2])).size();
    if (!store.removeHost(a[2])) {
      err << "No host " << a[2] << ". See hosts list.\n";
      return 1;
    }
    out << "Host " << a[2] << " is removed with its " << devices << " paired device(s). "
        << "Connections open now end within a minute.\n";
    return 0;
  }
  const bool listDevices = is({"devices", "list"}) || is({"devices", "list", "--host", nullptr});
  if (listDevices) {
    const auto clients = a.size() == 4 ? store.clients(std::string_view(a[3])) : store.clients(std::nullopt);
    if (clients.empty()) out << "No paired device.\n";
    for (const StoredClient& c : clients) {
      out << c.record.id << "  host " << c.record.hostID << "  " << dateOf(c.pairedAt) << "  " << printable(c.record.name) << "\n";
    }
    return 0;
  }
  if (is({"devices", "remove", nullptr})) {
    if (!store.removeClient(a[2])) {
      err << "No paired device " << a[2] << ". See devices list.\n";
      return 1;
    }
    out << "Device " << a[2] << " is removed: it must pair again. Connections open now end within a minute.\n";
    return 0;
  }
  if (is({"tokens", "create"})) {
    const std::string token = base64UrlEncode(randomBytes(32));
    const std::string id = lowerHex(randomBytes(4));
    store.addBootstrapToken(id, crypto::sha256(bytesOf(token)), now());
    out << token << "\n";
    err << "Bootstrap token " << id << ": it admits one host, once. It is shown only now.\n"
        << "Put it alone in a file on the host's computer and start the host with HX_BOOTSTRAP_FILE naming that file.\n";
    return 0;
  }
  if (is({"tokens", "list"})) {
    const auto tokens = store.bootstrapTokens();
    if (tokens.empty()) out << "No bootstrap token. Make one with tokens create.\n";
    for (const BootstrapToken& t : tokens) {
      out << t.id << "  made " << dateOf(t.created) << "  ";
      if (t.used) {
        out << "used " << dateOf(*t.used) << " by host " << t.usedBy.value_or("?") << "\n";
      } else {
        out << "unused\n";
      }
    }
    return 0;
  }
  if (is({"tokens", "revoke", nullptr})) {
    if (!store.revokeBootstrapToken(a[2])) {
      err << "No bootstrap token " << a[2] << ". See tokens list.\n";
      return 1;
    }
    out << "Bootstrap token " << a[2] << " is revoked.\n";
    return 0;
  }
  if (is({"backup", nullptr})) {
    backup(a[1]);
    out << "The relay's state is copied to " << a[1] << ". Start a relay on it with serve --state " << a[1] << ".\n";
    return 0;
  }
  std::string given;
  for (const auto& word : a) given += (given.empty() ? "" : " ") + word;
  return usage(err, "Unknown command \"" + given + "\".");
}

}  // namespace hx::relay
