#include "host/app/host_console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <sstream>
#include <string_view>
#include <utility>

#include "core/codec/unicode_text.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger consoleLog("console");

constexpr std::size_t kMaxLine = 16384;

// The commands as `help` lists them, one line each.
constexpr const char* kCommands[][2] = {
    {"address", "show the relay address and its state"},
    {"address <url>", "use this relay address now and switch the host on"},
    {"address local", "go back to the local relay of scripts/run.sh"},
    {"start", "switch the host on"},
    {"stop", "switch the host off"},
    {"pair", "show a pairing code, its link and when it expires"},
    {"revoke <id>", "remove a paired device (status lists their ids)"},
    {"end", "end the desktop session"},
    {"restore", "switch the physical displays back on"},
    {"login [on|off]", "show or change whether the host starts when you log in"},
    {"status", "show the state, the relay address and the paired devices"},
    {"help", "show these commands"},
    {"quit", "end the host"},
};

constexpr const char* kEndKeys = "Ctrl-C ends the host too, and so does Ctrl-D on an empty line.";

// The short code of a pairing text, when it is one ("halvix://p/<digits>").
std::optional<std::string> shortCode(const std::string& pairing) {
  const std::string_view prefix = ShortPairing::linkPrefix;
  if (pairing.rfind(prefix, 0) != 0) return std::nullopt;
  return pairing.substr(prefix.size());
}

// "0.5 s", "2 s": a wait as a person reads it.
std::string secondsText(Seconds wait) {
  const double tenths = std::round(wait.count() * 10) / 10;
  std::ostringstream text;
  text << tenths << " s";
  return text.str();
}

// "15:42, in 10 minutes": a time of today on this computer's clock.
std::string expiryText(WallTime at, WallTime now) {
  const std::time_t when = static_cast<std::time_t>(at.unixSeconds());
  std::tm local{};
  char clock[16] = "";
  if (::localtime_r(&when, &local) != nullptr) std::strftime(clock, sizeof clock, "%H:%M", &local);
  const double left = at.unixSeconds() - now.unixSeconds();
  if (left <= 0) return std::string(clock) + ", now";
  const long minutes = static_cast<long>(std::ceil(left / 60));
  return std::string(clock) + ", in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// The statuses the relay connection passes through while it tries again:
// the retry's own line says it.
bool retryStatus(const std::string& status) { return status == "Connecting…" || status == "Reconnecting…"; }

std::string devicesText(const std::vector<DeviceIdentity>& devices) {
  if (devices.empty()) return "none";
  std::string text;
  for (const auto& d : devices) {
    if (!text.empty()) text += ", ";
    text += d.name + " (" + d.id + ")";
  }
  return text;
}

}  // namespace

HostConsole::HostConsole(EventLoop& loop, HostModel& model, int input, std::ostream& output,
                         Facts facts)
    : loop_(loop),
      model_(model),
      input_(input),
      output_(output),
      facts_(std::move(facts)),
      shown_(model.snapshot()) {
  line(kGreeting);
  line("status: " + shown_.status);
  if (shown_.error) line("error: " + *shown_.error);
  observation_ = model_.observe([this](const HostSnapshot& now) { print(now); });
  watch_ = loop_.watch(input_, FdEvents::readable, [this](FdEvents) { readable(); });
}

HostConsole::~HostConsole() {
  watch_.cancel();
  if (hiddenLine_) echo(true);
}

void HostConsole::line(const std::string& text) { output_ << text << std::endl; }

void HostConsole::help() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [command, meaning] : kCommands) entries.emplace_back(command, meaning);
  entries.insert(entries.end(), moreHelp.begin(), moreHelp.end());
  std::size_t width = 0;
  for (const auto& [command, meaning] : entries) width = std::max(width, command.size());
  for (const auto& [command, meaning] : entries)
    line("  " + command + std::string(width + 2 - command.size(), ' ') + meaning);
  line(kEndKeys);
}

std::string HostConsole::relayText(const HostSnapshot& now) const {
  const std::string& address = now.address.empty() ? now.serviceAddress : now.address;
  if (address.empty()) return "none";
  const auto local = facts_.localRelay ? facts_.localRelay() : std::nullopt;
  return local && *local == address ? address + " (the local relay of scripts/run.sh)" : address;
}

void HostConsole::status() {
  const HostSnapshot& now = model_.snapshot();
  line("status: " + now.status);
  if (now.error) line("error: " + *now.error);
  if (now.retryReason) line("relay: cannot connect (" + *now.retryReason + "); trying again");
  line("relay: " + relayText(now));
  line("devices: " + devicesText(now.pairedDevices));
  if (!facts_.unlockCertified || !facts_.unlockCertified()) {
    std::string text = "remote unlock: not certified on this computer; to certify it, with the locked-use service "
                       "running, run at the computer: " + facts_.certifyCommand;
    if (!facts_.installed && !facts_.program.empty()) {
      text += " (it is the installed Halvix Host that can have remote unlock; this one runs from " +
              facts_.program.string() + ")";
    }
    line(text);
  }
}

void HostConsole::print(const HostSnapshot& now) {
  // Never the bootstrap token: it is not in the snapshot at all.
  if (now.status != shown_.status) {
    if (!retryStatus(now.status)) retrying_ = false;
    if (!(retrying_ || now.status == "Reconnecting…")) line("status: " + now.status);
  }
  if (now.error != shown_.error) {
    if (now.error) {
      line("error: " + *now.error);
      errorPrinted_ = true;
    } else {
      line("error cleared");
    }
  }
  if (now.retries != shown_.retries && now.retryReason) {
    line("relay: cannot connect (" + *now.retryReason + "); trying again in " + secondsText(now.retryDelay));
    retrying_ = true;
  }
  if (now.address != shown_.address && !now.address.empty()) line("relay: " + relayText(now));
  if (now.pairingCode != shown_.pairingCode) printPairing(now);
  if (now.pairedDevices != shown_.pairedDevices) line("devices: " + devicesText(now.pairedDevices));
  if (now.activeDevice != shown_.activeDevice)
    line("active device: " + now.activeDevice.value_or("none"));
  if (now.launchOnLogin != shown_.launchOnLogin) line(loginText(now));
  shown_ = now;
}

void HostConsole::printPairing(const HostSnapshot& now) {
  if (now.pairingCode.empty()) {
    line("pairing: none");
    return;
  }
  if (const auto code = shortCode(now.pairingCode)) line("pairing code: " + *code);
  line("pairing: " + now.pairingCode);
  if (now.pairingExpiry) line("pairing expires: " + expiryText(*now.pairingExpiry, loop_.wallNow()));
}

void HostConsole::readable() {
  // One read per readiness: the watch is level-triggered and calls again
  // while more waits, and the descriptor may be a blocking one.
  char buffer[4096];
  const ssize_t got = ::read(input_, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) {
    if (got < 0) consoleLog.warning("console input failed; the console ends");
    watch_.cancel();
    // Ctrl-D at a terminal is a person ending the host; the end of a pipe
    // or a null device ends only the console, and the host goes on.
    if (got == 0 && ::isatty(input_) == 1) quit();
    return;
  }
  pending_.append(buffer, std::size_t(got));
  std::size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (auto take = std::exchange(hiddenLine_, nullptr)) {
      echo(true);
      take(std::move(text));
      continue;
    }
    command(text);
  }
  if (pending_.size() > kMaxLine) {
    pending_.clear();
    line("error: line too long");
  }
}

void HostConsole::command(const std::string& text) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  const auto space = trimmed.find(' ');
  const std::string name(trimmed.substr(0, space));
  const std::string argument(space == std::string_view::npos
                                 ? std::string_view()
                                 : Unicode::trimWhitespaceAndNewlines(trimmed.substr(space + 1)));
  if (name.empty()) return;
  errorPrinted_ = false;
  if (name == "address") {
    address(argument);
  } else if (name == "start" && argument.empty()) {
    if (Unicode::trimWhitespaceAndNewlines(model_.snapshot().serviceAddress).empty()) {
      line("error: no relay address is set; type address <url>, or address local for the local relay of "
           "scripts/run.sh");
      return;
    }
    model_.start();
    // The same refusal twice changes nothing the observer would see.
    if (!errorPrinted_ && !model_.serviceURL() && model_.snapshot().error)
      line("error: " + *model_.snapshot().error);
  } else if (name == "stop" && argument.empty()) {
    model_.stop();
  } else if (name == "pair" && argument.empty()) {
    if (!model_.hasService()) {
      line("error: the host is off; use start first");
    } else if (!model_.snapshot().running) {
      line("pairing: waiting for the relay; the code follows once the host is connected");
    }
    model_.renewInvitation();
  } else if (name == "revoke" && !argument.empty()) {
    revoke(argument);
  } else if (name == "end" && argument.empty()) {
    model_.endSession();
  } else if (name == "restore" && argument.empty()) {
    model_.restoreDisplay();
  } else if (name == "login" && (argument.empty() || argument == "on" || argument == "off")) {
    login(argument);
  } else if (name == "status" && argument.empty()) {
    status();
  } else if (name == "help" && argument.empty()) {
    help();
  } else if (name == "quit" && argument.empty()) {
    quit();
  } else if (!(moreCommands && moreCommands(name, argument))) {
    usage(name, trimmed);
  }
}

// A command of the list with the wrong arguments gets its own forms; any
// other text is unknown.
void HostConsole::usage(const std::string& name, std::string_view text) {
  std::string forms;
  for (const auto& [form, meaning] : kCommands) {
    const std::string_view spelled(form);
    if (spelled.substr(0, spelled.find(' ')) != name) continue;
    forms += (forms.empty() ? "usage: " : "; ") + std::string(form) + " (" + meaning + ")";
  }
  line(forms.empty() ? "unknown command: " + std::string(text) + "; type help for the commands" : forms);
}

void HostConsole::address(const std::string& argument) {
  if (argument.empty()) {
    const HostSnapshot& now = model_.snapshot();
    if (relayText(now) == "none") {
      line("relay: none; type address <url>, or address local for the local relay of scripts/run.sh");
      return;
    }
    line("relay: " + relayText(now) + "; " + now.status);
    if (now.retryReason) line("relay: cannot connect (" + *now.retryReason + "); trying again");
    return;
  }
  if (argument == "local") {
    useLocalRelay();
    return;
  }
  const auto url = HostModel::serviceURL(argument);
  if (!url) {
    // Nothing changes: the host keeps the relay it has.
    line("error: " + argument + " is not a relay address the host can use: give an https:// address with a host "
         "name and no user, query or fragment; the relay stays " + relayText(model_.snapshot()));
    return;
  }
  useAddress(url->text);
}

// Every change is confirmed: a new address by the observer's line, the one
// in use already here.
void HostConsole::useAddress(const std::string& address) {
  const std::string before = model_.snapshot().address;
  const bool inUse = before == address && model_.hasService();
  model_.setServiceAddress(address);
  model_.start();
  if (model_.snapshot().address == before && !errorPrinted_)
    line("relay: " + relayText(model_.snapshot()) + (inUse ? " (already in use)" : ""));
}

void HostConsole::useLocalRelay() {
  const auto local = facts_.localRelay ? facts_.localRelay() : std::nullopt;
  if (local) {
    useAddress(*local);
    return;
  }
  // The address the person chose is forgotten, so the next scripts/run.sh
  // starts its relay; meanwhile the host falls back to the built-in one, or
  // goes off without one.
  model_.resetServiceAddress();
  if (HostModel::serviceURL(model_.snapshot().serviceAddress)) {
    line("no local relay runs for this host now; the host uses the built-in relay meanwhile, and scripts/run.sh "
         "starts its local relay the next time it starts the host");
    useAddress(model_.snapshot().serviceAddress);
  } else {
    model_.stop();
    line("no local relay runs for this host now; the relay address is cleared and the host is off; scripts/run.sh "
         "starts its local relay the next time it starts the host");
  }
}

void HostConsole::revoke(const std::string& id) {
  if (!model_.hasService()) {
    line("error: the host is off; use start first, then status lists the paired devices");
    return;
  }
  const auto& devices = model_.snapshot().pairedDevices;
  const auto found =
      std::find_if(devices.begin(), devices.end(), [&](const DeviceIdentity& d) { return d.id == id; });
  if (found == devices.end()) {
    line("error: no paired device has the id " + id + "; status lists the paired devices with their ids");
    return;
  }
  line("removing " + found->name + " (" + id + ")");
  model_.revokeDevice(id);
}

void HostConsole::login(const std::string& argument) {
  const bool before = model_.snapshot().launchOnLogin;
  if (!argument.empty()) model_.setLaunchOnLogin(argument == "on");
  // A change or its refusal was printed by the observer.
  if (model_.snapshot().launchOnLogin != before || errorPrinted_) return;
  line(loginText(model_.snapshot()) + (before ? "; login off removes the entry" : "; login on switches it on"));
}

std::string HostConsole::loginText(const HostSnapshot& now) const {
  if (!now.launchOnLogin) return "launch at login: off";
  const auto program = model_.launchProgram();
  return "launch at login: on" + (program.empty() ? std::string() : ", starting " + program.string());
}

void HostConsole::quit() {
  line("ending the host");
  if (onQuit) onQuit();
}

// --- Lines for other parts ------------------------------------------------------

void HostConsole::readHiddenLine(std::function<void(std::string)> take) {
  hiddenLine_ = std::move(take);
  echo(false);
}

// Switches a terminal's echo; input that is no terminal has none.
void HostConsole::echo(bool on) {
  if (::isatty(input_) == 0) return;
  termios settings{};
  if (::tcgetattr(input_, &settings) != 0) return;
  if (on) {
    settings.c_lflag |= ECHO;
  } else {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  ::tcsetattr(input_, TCSANOW, &settings);
}

}  // namespace hx
