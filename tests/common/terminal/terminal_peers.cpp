#include "tests/common/terminal/terminal_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/codec/shell_quote.h"
#include "tests/support/test_paths.h"

namespace hx::test {

using terminal::FrameType;

std::filesystem::path terminalHelper() {
  return binaryDir() / "libexec" / "halvix" / "HalvixTerminal";
}

void PrintTo(const SeenFrame& frame, std::ostream* out) {
  *out << "'" << frame.type << "' " << testing::PrintToString(frame.payload);
}

Bytes frameOf(FrameType type, std::string_view payload) {
  return terminal::makeFrame(type, payload);
}

RemoteTerminal::Send DeviceEnd::sender() {
  return [this](const Uuid& id, const Bytes& frame) {
    EXPECT_GE(frame.size(), terminal::frameHeaderSize);
    if (frame.size() < terminal::frameHeaderSize) return;
    frames_.push_back({id, static_cast<char>(frame[0]),
                       std::string(frame.begin() + terminal::frameHeaderSize, frame.end())});
    // The viewer acknowledges output once it has shown it.
    if (frame[0] == terminal::frameByte(FrameType::output) && id == id_) {
      loop_.post(lifetime_.guard([this] { send(FrameType::outputAcknowledged); }));
    }
  };
}

void DeviceEnd::send(ByteView frame, std::optional<Uuid> other) {
  terminal_.handle(other.value_or(id_), frame, allowed_, sender());
}

void DeviceEnd::send(FrameType type, std::string_view payload) { send(frameOf(type, payload)); }

std::string DeviceEnd::output() const {
  std::string text;
  for (const auto& frame : frames_)
    if (frame.type == 'D' && frame.id == id_) text += frame.payload;
  return text;
}

std::size_t DeviceEnd::count(char type) const {
  return static_cast<std::size_t>(std::count_if(
      frames_.begin(), frames_.end(), [&](const SeenFrame& f) { return f.type == type; }));
}

void DeviceEnd::type(std::string_view keys) {
  const std::size_t acknowledged = count('K');
  send(FrameType::input, keys);
  EXPECT_TRUE(
      loop_.runUntil([&] { return count('K') > acknowledged || count('X') > 0; }, kShellLimit))
      << "no acknowledgement of " << testing::PrintToString(std::string(keys));
}

bool DeviceEnd::run(std::string_view command, std::string_view marker, Seconds limit) {
  type(std::string(command) + "\r");
  const bool shown = loop_.runUntil(
      [&] { return output().find(marker) != std::string::npos || count('X') > 0; }, limit);
  const bool found = shown && output().find(marker) != std::string::npos;
  EXPECT_TRUE(found) << "no " << marker << " in " << testing::PrintToString(output());
  return found;
}

pid_t DeviceEnd::shellProcessId() {
  if (!run("printf 'HXPID=%s\\n' $$; " + markerCommand("pid"), marker("pid"))) return -1;
  std::smatch match;
  const std::string text = output();
  if (!std::regex_search(text, match, std::regex("HXPID=([0-9]+)"))) return -1;
  return static_cast<pid_t>(std::stol(match[1]));
}

std::string markerCommand(std::string_view name) {
  return "printf 'HXMARK-%s\\n' " + std::string(name);
}
std::string marker(std::string_view name) { return "HXMARK-" + std::string(name); }

bool reaped(pid_t pid) {
  std::error_code ec;
  return pid > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

void RecordingLauncher::open(const std::filesystem::path& command, Failed failed) {
  opened.push_back(command);
  if (failWith) loop_.post([failed, reason = *failWith] { failed(reason); });
}

TmuxLauncher::TmuxLauncher(const std::filesystem::path& folder) : socket_(folder / "tmux.sock") {}

TmuxLauncher::~TmuxLauncher() {
  if (opened_) tmux("kill-server");
}

std::string TmuxLauncher::tmux(const std::string& arguments, int* status) {
  // -f /dev/null: no user configuration; the private socket keeps the
  // user's own tmux server out of it.
  return runCommand(
      "tmux -f /dev/null -S " + shellQuoted(socket_.string()) + " " + arguments + " 2>/dev/null",
      status);
}

void TmuxLauncher::open(const std::filesystem::path& command, Failed failed) {
  int status = 0;
  // The command is one word for the server's shell; a session that stays
  // after the pane's program ends would hide that end from the test.
  tmux("new-session -d -s halvix -x 100 -y 30 " + shellQuoted(shellQuoted(command.string())),
       &status);
  opened_ = status == 0;
  EXPECT_TRUE(opened_) << "tmux did not start";
  (void)failed;
}

void TmuxLauncher::sendKeys(const std::vector<std::string>& keys) {
  std::string arguments = "send-keys -t halvix";
  for (const auto& key : keys) arguments += " " + shellQuoted(key);
  tmux(arguments);
}

void TmuxLauncher::typeText(const std::string& text) {
  tmux("send-keys -t halvix -l " + shellQuoted(text));
}

std::string TmuxLauncher::pane() { return tmux("capture-pane -p -t halvix"); }

}  // namespace hx::test
