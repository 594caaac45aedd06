#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/model/host_model.h"
#include "host/model/host_snapshot.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// A line console on a descriptor (standard input) for a host without a
// window: a greeting, then one command per line (`help` lists them), the
// model's changes printed as lines. The end of its input ends only the
// console; the host goes on.
class HostConsole {
 public:
  // What the console tells beyond the model's snapshot.
  struct Facts {
    // Whether remote unlock is certified on this computer (read on the
    // loop); unset: it is not.
    std::function<bool()> unlockCertified;
    // What certifies it, named while it is not.
    std::string certifyCommand;
  };

  // The first line the console prints.
  static constexpr const char* kGreeting = "Halvix host console. Type help for the commands.";

  // Reads `input` (not owned; it must stay open while the console lives)
  // and prints to `output`. Lives on the model's loop.
  HostConsole(EventLoop& loop, HostModel& model, int input, std::ostream& output, Facts facts = {});
  ~HostConsole();
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // Runs one command line.
  void command(const std::string& line);

 private:
  void readable();
  void print(const HostSnapshot& now);
  void line(const std::string& text);
  void help();
  void status();

  EventLoop& loop_;
  HostModel& model_;
  int input_;
  std::ostream& output_;
  Facts facts_;
  std::string pending_;
  FdWatch watch_;
  HostSnapshot shown_;
  bool errorPrinted_ = false;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
