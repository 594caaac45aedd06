#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "services/relay/relay_store.h"

namespace hx::relay {

// The operator's commands on the relay's state, which a running relay sees
// at a device's next connection:
//   hosts list | hosts approve ID | hosts remove ID
//   devices list [--host ID] | devices remove ID
//   tokens create | tokens list | tokens revoke ID
//   backup FILE
// Writes what it did, or what to do instead, and returns the exit status
// (0 done, 1 nothing to act on, 2 a command it does not know). Throws
// StoreFault when the state cannot be read or written.
struct OperatorCommands {
  RelayStore& store;
  std::function<void(const std::filesystem::path&)> backup;
  std::function<WallTime()> now = [] { return WallTime::now(); };

  int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) const;
};

// The commands' lines of HalvixRelay --help.
extern const char* const kOperatorCommandsHelp;

}  // namespace hx::relay
