#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/model/host_model.h"
#include "host/model/host_snapshot.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// A line console on a descriptor (standard input) until the program has its
// window: one command per line, the model's changes printed as lines. The
// end of its input ends only the console; the host goes on.
//
//   address <url>   use this relay address and switch the host on
//   start | stop    switch the host on or off
//   pair            show a pairing code
//   revoke <id>     remove a paired device
//   end             end the desktop session
//   restore         switch the physical displays back on
// and what `moreCommands` takes (voice_provider_console.h).
class HostConsole {
 public:
  // Reads `input` (not owned; it must stay open while the console lives)
  // and prints to `output`. Lives on the model's loop.
  HostConsole(EventLoop& loop, HostModel& model, int input, std::ostream& output);
  ~HostConsole();
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // Runs one command line.
  void command(const std::string& line);

  // --- Commands of other parts (voice_provider_console.h) ---------------------
  // Tried before a command is called unknown; true when it took the line.
  std::function<bool(const std::string& name, const std::string& argument)> moreCommands;
  // Prints one line of a command's answer.
  void reply(const std::string& text) { line(text); }
  // The next input line goes to `take` instead of running as a command, and
  // a terminal does not echo it (a secret typed in).
  void readHiddenLine(std::function<void(std::string)> take);

 private:
  void readable();
  void print(const HostSnapshot& now);
  void line(const std::string& text);

  EventLoop& loop_;
  HostModel& model_;
  int input_;
  std::ostream& output_;
  std::string pending_;
  FdWatch watch_;
  HostSnapshot shown_;
  bool errorPrinted_ = false;
  std::shared_ptr<void> observation_;
  std::function<void(std::string)> hiddenLine_;
  void echo(bool on);
};

}  // namespace hx
