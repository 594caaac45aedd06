#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace hx::test {

// logind as python3-dbusmock's "logind" template on a private bus of its own
// (a dbus-daemon with the session policy), for code that speaks to logind
// over the system bus: give it address(). Tests inspect and drive the mock
// through gdbus.
class MockLogind {
 public:
  MockLogind();
  ~MockLogind();
  MockLogind(const MockLogind&) = delete;
  MockLogind& operator=(const MockLogind&) = delete;

  // Why the mock cannot run here (a missing program or module), for a skip.
  static std::optional<std::string> unavailable();

  const std::string& address() const { return address_; }

  // `gdbus call` of `method` ("interface.Name") on the mock's object `path`
  // with GVariant-text arguments; its output ("(...,)"). Throws
  // std::runtime_error when the call fails.
  std::string call(const std::string& path, const std::string& method, const std::vector<std::string>& arguments = {});

  // The inhibitors logind holds, as ListInhibitors prints them.
  std::string inhibitors();
  // logind's PrepareForSleep signal.
  void emitPrepareForSleep(bool sleeping);
  // A session (and its seat and user) as logind would list it; its id.
  void addSession(const std::string& id, bool active);
  void setLockedHint(const std::string& id, bool locked);

 private:
  TempFolder folder_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::string address_;
};

}  // namespace hx::test
