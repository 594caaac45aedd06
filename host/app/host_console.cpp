#include "host/app/host_console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/codec/unicode_text.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger consoleLog("console");

constexpr std::size_t kMaxLine = 16384;

// The commands as `help` lists them, one line each.
constexpr const char* kCommands[][2] = {
    {"address <url>", "use this relay address and switch the host on"},
    {"start", "switch the host on"},
    {"stop", "switch the host off"},
    {"pair", "show a pairing code and link for a new device"},
    {"revoke <id>", "remove a paired device"},
    {"end", "end the desktop session"},
    {"restore", "switch the physical displays back on"},
    {"status", "show the state, the relay address and the paired devices"},
    {"help", "show these commands"},
};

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

HostConsole::~HostConsole() { watch_.cancel(); }

void HostConsole::line(const std::string& text) { output_ << text << std::endl; }

void HostConsole::help() {
  std::size_t width = 0;
  for (const auto& [command, meaning] : kCommands)
    width = std::max(width, std::string_view(command).size());
  for (const auto& [command, meaning] : kCommands) {
    line("  " + std::string(command) +
         std::string(width + 2 - std::string_view(command).size(), ' ') + meaning);
  }
}

void HostConsole::status() {
  const HostSnapshot& now = model_.snapshot();
  line("status: " + now.status);
  if (now.error) line("error: " + *now.error);
  const std::string& address = now.address.empty() ? now.serviceAddress : now.address;
  line("relay: " + (address.empty() ? std::string("none") : address));
  line("devices: " + devicesText(now.pairedDevices));
  if (!facts_.unlockCertified || !facts_.unlockCertified()) {
    line(
        "remote unlock: not certified on this computer; to certify it, with the locked-use service "
        "running, run "
        "at the computer: " +
        facts_.certifyCommand);
  }
}

void HostConsole::print(const HostSnapshot& now) {
  // Never the bootstrap token: it is not in the snapshot at all.
  if (now.status != shown_.status) line("status: " + now.status);
  if (now.error != shown_.error && now.error) {
    line("error: " + *now.error);
    errorPrinted_ = true;
  }
  if (now.pairingCode != shown_.pairingCode) {
    line(now.pairingCode.empty() ? "pairing: none" : "pairing: " + now.pairingCode);
  }
  if (now.pairedDevices != shown_.pairedDevices) line("devices: " + devicesText(now.pairedDevices));
  if (now.activeDevice != shown_.activeDevice)
    line("active device: " + now.activeDevice.value_or("none"));
  if (now.launchOnLogin != shown_.launchOnLogin)
    line(std::string("launch at login: ") + (now.launchOnLogin ? "on" : "off"));
  shown_ = now;
}

void HostConsole::readable() {
  // One read per readiness: the watch is level-triggered and calls again
  // while more waits, and the descriptor may be a blocking one.
  char buffer[4096];
  const ssize_t got = ::read(input_, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) {
    // End of input (or a broken one): the console ends, the host goes on.
    if (got < 0) consoleLog.warning("console input failed; the console ends");
    watch_.cancel();
    return;
  }
  pending_.append(buffer, std::size_t(got));
  std::size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 1);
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
  if ((name == "address" && !argument.empty()) || (name == "start" && argument.empty())) {
    if (name == "address") model_.setServiceAddress(argument);
    model_.start();
    // The same refusal twice changes nothing the observer would see.
    if (!errorPrinted_ && !model_.serviceURL() && model_.snapshot().error)
      line("error: " + *model_.snapshot().error);
  } else if (name == "stop" && argument.empty()) {
    model_.stop();
  } else if (name == "pair" && argument.empty()) {
    if (!model_.hasService()) line("error: the host is off; use start first");
    model_.renewInvitation();
  } else if (name == "revoke" && !argument.empty()) {
    model_.revokeDevice(argument);
  } else if (name == "end" && argument.empty()) {
    model_.endSession();
  } else if (name == "restore" && argument.empty()) {
    model_.restoreDisplay();
  } else if (name == "status" && argument.empty()) {
    status();
  } else if (name == "help" && argument.empty()) {
    help();
  } else {
    line("unknown command: " + std::string(trimmed) + "; type help for the commands");
  }
}

}  // namespace hx
