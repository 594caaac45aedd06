#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx::test {

// A child process that answers one JSON line on its standard output for every
// JSON line written to its standard input: the shape of the Node test peers.
// A request that gets no answer within the time-out fails with an exception.
// The time-out grows with the machine's load (up to four times), as a Node
// peer started on two busy CPUs takes that much longer to answer.
class JsonLinePeer {
 public:
  explicit JsonLinePeer(std::vector<std::string> argv, int timeoutMs = 20000);
  ~JsonLinePeer();
  JsonLinePeer(const JsonLinePeer&) = delete;
  JsonLinePeer& operator=(const JsonLinePeer&) = delete;

  // The first line the peer prints on its own, before any request.
  Json greeting();
  Json request(const Json& message);

 private:
  Json readLine();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int timeoutMs_;
  std::string buffered_;
};

// argv for running a script of tests/support with Node.
std::vector<std::string> nodeScript(const std::string& name);

}  // namespace hx::test
