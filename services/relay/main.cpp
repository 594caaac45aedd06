// HalvixRelay: the relay service that hosts and their devices meet through,
// and the operator's commands on its state.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "platform/net/local_authority.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/signal_watch.h"
#include "platform/runtime/stop_signal_waiter.h"
#include "services/relay/operator_commands.h"
#include "services/relay/relay_options.h"
#include "services/relay/relay_server.h"
#include "services/relay/sqlite_relay_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace hx;
using namespace hx::relay;

constexpr const char* kHelp =
    "HalvixRelay: the relay service that Halvix Host and Halvix Remote meet through.\n"
    "\n"
    "Usage:\n"
    "  HalvixRelay serve [--config FILE] [--listen ADDR:PORT]... [--public-url URL]\n"
    "                    [--state FILE] [--host-admission open|approval]\n"
    "                    [--certificate FILE --key FILE | --plain-http |\n"
    "                     --plain-behind-proxy [--trusted-proxy ADDR[/BITS]]...]\n"
    "  HalvixRelay local-cert --name NAME --ip IP --out DIR\n"
    "  HalvixRelay [--state FILE | --config FILE] COMMAND\n"
    "  HalvixRelay --help | --version\n"
    "\n"
    "serve runs the relay on one port: the devices' connections at <URL>/v2/ws and\n"
    "the look-up of pairing codes at <URL>/v2/pairing/resolve.\n"
    "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8443); repeat for more\n"
    "  --public-url URL       the address the hosts and devices use (default: https://\n"
    "                         and the first listening address); pairing codes are given\n"
    "                         only to invitations for this address\n"
    "  --state FILE           the relay's state: hosts, paired devices, bootstrap tokens\n"
    "                         (default $XDG_STATE_HOME/halvix/relay/relay.sqlite)\n"
    "  --host-admission MODE  approval (default): a new host waits until an operator\n"
    "                         approves it or it brings a bootstrap token; open: any host\n"
    "                         may use the relay (for a relay only you can reach)\n"
    "  --certificate, --key   the TLS certificate chain and its key (PEM files)\n"
    "  --plain-http           no TLS, behind a reverse proxy that ends it\n"
    "  --plain-behind-proxy   the same, and the client's address is the one the proxy\n"
    "                         names in X-Forwarded-For (limits count by it)\n"
    "  --trusted-proxy ADDR   a proxy whose X-Forwarded-For is believed (an address or\n"
    "                         a block; repeat for more; default 127.0.0.1 and ::1)\n"
    "  --config FILE          a JSON object of these settings (listen, publicURL, state,\n"
    "                         hostAdmission, certificate, key, plainHTTP,\n"
    "                         plainBehindProxy, trustedProxies, ice, limits);\n"
    "                         options on the command line win\n"
    "\n"
    "SIGHUP (systemctl reload) reads the certificate files again: new connections\n"
    "use the new certificate, open ones keep theirs.\n"
    "\n"
    "local-cert makes, for a relay on a local network, a small certificate authority\n"
    "that may sign only for NAME and IP, and the relay's certificate for them:\n"
    "DIR/ca.pem (trust it on every machine), DIR/relay.pem and DIR/relay.key (give\n"
    "them to serve as --certificate and --key). The authority's key is not kept.\n"
    "\n"
    "Commands on the state (a running relay applies them within a minute):\n";

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) out.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return out;
}

int serve(const std::vector<std::string>& arguments) {
  const ServeOptions options = readServeOptions(arguments, environment());
  ensurePrivateFolder(options.state.parent_path());

  // Blocked before any thread starts, so that every thread inherits it and
  // only the waiter takes the signals.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t blocked = stops;
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  EventLoop loop;
  SqliteRelayStore store(options.state);
  RelayServer server(loop, store, options);
  server.listen();
  std::string listening;
  for (const auto& address : server.boundAddresses()) listening += (listening.empty() ? "" : ", ") + address.text();
  // The one line on standard output: scripts read the address from it.
  std::cout << "HalvixRelay serves " << server.publicURL().text << " (listening on " << listening << ")"
            << std::endl;

  // A certificate renewed by an ACME client comes in with a reload.
  SignalWatch reload(loop, {SIGHUP}, [&](int) {
    notifyServiceManager("RELOADING=1");
    server.reloadCertificate();
    notifyServiceManager("READY=1");
  });
  notifyServiceManager("READY=1\nSTATUS=Serving " + server.publicURL().text);

  StopSignalWaiter waiter(stops, [&](int) {
    loop.post([&] {
      notifyServiceManager("STOPPING=1");
      server.stop();
      loop.stop();
    });
  });
  loop.run();
  // The connections' close frames go out before the end.
  loop.runUntil([&] { return server.connectionCount() == 0; }, hx::Seconds(3));
  return 0;
}

int localCertificate(const std::vector<std::string>& arguments) {
  std::optional<std::string> name, ip, out;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    std::optional<std::string>* into = option == "--name" ? &name : option == "--ip" ? &ip : option == "--out" ? &out : nullptr;
    if (into == nullptr) throw UsageError("unknown option \"" + option + "\" for local-cert");
    if (at + 1 >= arguments.size()) throw UsageError(option + " needs a value");
    *into = arguments[++at];
  }
  if (!name || !ip || !out) throw UsageError("local-cert needs --name NAME --ip IP --out DIR");
  const fs::path folder = *out;
  for (const char* file : {"ca.pem", "relay.pem", "relay.key"}) {
    if (fs::exists(folder / file)) {
      std::cerr << (folder / file).string() << " is there already; nothing was changed. Remove the old files or "
                << "name another folder with --out.\n";
      return 1;
    }
  }
  net::LocalCertificates made;
  try {
    made = net::makeLocalCertificates(*name, *ip, WallTime::now());
  } catch (const net::LocalAuthorityError& e) {
    throw UsageError(e.what());
  }
  createFolders(folder, 0755);
  const auto write = [&](const char* file, const std::string& text, mode_t mode) {
    replaceFile(folder / file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
  };
  write("relay.key", made.keyPem, 0600);
  write("relay.pem", made.chainPem, 0644);
  write("ca.pem", made.authorityPem, 0644);
  const std::string address = ip->find(':') == std::string::npos ? *ip : "[" + *ip + "]";
  std::cout << "Made " << (folder / "ca.pem").string() << ", " << (folder / "relay.pem").string() << " and "
            << (folder / "relay.key").string() << " for " << *name << " (" << *ip << ").\n"
            << "Serve with: HalvixRelay serve --listen " << address << ":8443 --public-url https://" << address
            << ":8443 (or https://" << *name << ":8443 where that name resolves) --certificate "
            << (folder / "relay.pem").string()
            << " --key " << (folder / "relay.key").string() << "\n"
            << "Trust the authority on each machine: sudo cp " << (folder / "ca.pem").string()
            << " /usr/local/share/ca-certificates/halvix-relay-" << *name << ".crt && sudo update-ca-certificates\n";
  return 0;
}

int command(std::vector<std::string> arguments) {
  const fs::path state = takeStateFile(arguments, environment());
  if (!fs::exists(state)) {
    std::cerr << "No relay state at " << state.string()
              << ". Start the relay once with serve, or name its state with --state FILE.\n";
    return 1;
  }
  SqliteRelayStore store(state);
  OperatorCommands commands{store, [&](const fs::path& target) { store.backup(target); }};
  return commands.run(arguments, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << kHelp << kOperatorCommandsHelp;
    return 2;
  }
  if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
    std::cout << kHelp << kOperatorCommandsHelp;
    return 0;
  }
  if (arguments[0] == "--version") {
    std::cout << "HalvixRelay " << HX_VERSION << "\n";
    return 0;
  }
  try {
    if (arguments[0] == "serve") return serve({arguments.begin() + 1, arguments.end()});
    if (arguments[0] == "local-cert") return localCertificate({arguments.begin() + 1, arguments.end()});
    return command(arguments);
  } catch (const UsageError& e) {
    std::cerr << e.what() << "\nSee HalvixRelay --help.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "HalvixRelay: " << e.what() << "\n";
    return 1;
  }
}
