// HalvixRemote itself, with its window on a private Xvfb and the system's
// game controllers started: SIGTERM still ends it cleanly, as SDL was told
// to leave the program's signals alone.

#include <gtest/gtest.h>

#include "core/base/posix_file.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

std::string logOf(const std::filesystem::path& file) { return readWholeFile(file).value_or(""); }

TEST(HalvixRemoteSignals, EndsOnSIGTERMWithGameControllersUp) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay xvfb;
  test::TempFolder home;
  auto environment = test::privateUserEnvironment(home.path());
  environment["DISPLAY"] = xvfb.name();
  const auto log = home / "remote-stderr.txt";
  test::RemoteProcess program(environment, log, test::RemoteProcess::Program::shipped);
  ASSERT_TRUE(test::eventually([&] { return logOf(log).find("game controllers ready") != std::string::npos; }))
      << logOf(log);
  EXPECT_EQ(program.wait(SIGTERM), 0) << logOf(log);
}

}  // namespace
}  // namespace hx
