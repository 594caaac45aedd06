// Log lines: levels, one line per event, whatever the message holds.

#include "platform/runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

TEST(Log, EntriesBelowTheLevelAreDropped) {
  test::LogCapture capture(LogLevel::warning);
  const Logger log("relay");
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::warning);
  EXPECT_EQ(lines[0].category, "relay");
  EXPECT_EQ(lines[1].message, "e");
}

// The default sink writes standard error; this points it at a file for the
// length of one call.
std::string writtenToStderr(const Logger& log, const std::string& message) {
  test::TempFolder folder;
  const auto path = folder / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), STDERR_FILENO);
  log.warning(message);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Log, DefaultSinkWritesOneEscapedLinePerEvent) {
  const std::string line = writtenToStderr(Logger("codex"), "bad line \"a\nb\r\x01\" from peer");
  // 2024-05-01T12:00:00.123Z warning codex: ...
  ASSERT_GT(line.size(), 25u);
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[23], 'Z');
  EXPECT_EQ(line.substr(24), " warning codex: bad line \"a\\nb\\r\\x01\" from peer\n");
}

}  // namespace
}  // namespace hx
