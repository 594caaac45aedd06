#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/model/host_model.h"
#include "host/model/host_snapshot.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// A line console on a descriptor (standard input) for a host without a
// window: a greeting, then one command per line (`help` lists them), the
// model's changes printed as lines. `quit`, and the end of a terminal's input
// (Ctrl-D), end the host through `onQuit`; the end of other input (a pipe, a
// null device) ends only the console and the host goes on.
// Other parts add commands through `moreCommands` (voice_provider_console.h).
class HostConsole {
 public:
  // What the console tells beyond the model's snapshot.
  struct Facts {
    // Whether remote unlock is certified on this computer (read on the
    // loop); unset: it is not.
    std::function<bool()> unlockCertified;
    // What certifies it, named while it is not.
    std::string certifyCommand;
    // The program that runs, and whether it is the installed one (only that
    // one can have remote unlock).
    std::filesystem::path program;
    bool installed = false;
    // The relay scripts/run.sh runs on this computer for this host, when it
    // does.
    std::function<std::optional<std::string>()> localRelay;
  };

  // The first line the console prints.
  static constexpr const char* kGreeting = "Halvix host console. Type help for the commands.";

  // Reads `input` (not owned; it must stay open while the console lives)
  // and prints to `output`. Lives on the model's loop.
  HostConsole(EventLoop& loop, HostModel& model, int input, std::ostream& output, Facts facts);
  ~HostConsole();
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // Runs one command line.
  void command(const std::string& line);

  // Set by the owner: the person ended the host (`quit`, Ctrl-D).
  std::function<void()> onQuit;

  // --- Commands of other parts (voice_provider_console.h) ---------------------
  // Tried before a command is called unknown; true when it took the line.
  std::function<bool(const std::string& name, const std::string& argument)> moreCommands;
  // Their lines of `help` (command, meaning), after the console's own.
  std::vector<std::pair<std::string, std::string>> moreHelp;
  // Prints one line of a command's answer.
  void reply(const std::string& text) { line(text); }
  // The next input line goes to `take` instead of running as a command, and
  // a terminal does not echo it (a secret typed in).
  void readHiddenLine(std::function<void(std::string)> take);

 private:
  void readable();
  void print(const HostSnapshot& now);
  void line(const std::string& text);
  void help();
  void status();
  void address(const std::string& argument);
  void useLocalRelay();
  void useAddress(const std::string& address);
  void usage(const std::string& name, std::string_view text);
  void revoke(const std::string& id);
  void login(const std::string& argument);
  void quit();
  void printPairing(const HostSnapshot& now);
  std::string relayText(const HostSnapshot& now) const;
  std::string loginText(const HostSnapshot& now) const;

  EventLoop& loop_;
  HostModel& model_;
  int input_;
  std::ostream& output_;
  Facts facts_;
  std::string pending_;
  FdWatch watch_;
  HostSnapshot shown_;
  bool errorPrinted_ = false;
  // A retry was printed: the connection's own steps until it connects are
  // not.
  bool retrying_ = false;
  std::shared_ptr<void> observation_;
  std::function<void(std::string)> hiddenLine_;
  void echo(bool on);
};

}  // namespace hx
