#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

// The installed program as the host starts it: standard input and output are
// its only channel, and a configuration that is not its user's session ends
// it at once with exactly one line.
TEST(GuardProgram, ABindingOfAnotherUserGivesTheOneFailedLineAndTheGuardExits) {
  ManualEventLoop loop;
  ChildProcessOptions options;
  options.program = HX_PRIVACY_GUARD_PROGRAM;
  options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  options.input = ChildProcessOptions::Stream::pipe;
  options.output = ChildProcessOptions::Stream::pipe;
  ChildProcess guard = ChildProcess::start(loop, options);
  UniqueFd input = guard.takeInput();
  UniqueFd output = guard.takeOutput();

  PrivacyGuardConfiguration configuration;
  configuration.binding.userID = ::getuid() + 1;
  configuration.hostPID = ::getpid();
  configuration.eventMarker = 77;
  ASSERT_FALSE(writeAll(input.get(), bytesOf(encodeJson(configuration) + "\n")));

  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output.get(), buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
  EXPECT_EQ(said, "{\"event\":\"failed\",\"windows\":[],\"reason\":\"The protector's user session is not valid.\"}\n");
  ASSERT_TRUE(loop.runUntil([&] { return guard.exitStatus().has_value(); }));
  EXPECT_TRUE(guard.exitStatus()->succeeded());
}

}  // namespace
}  // namespace hx
