// The helper in connect mode inside a pseudo-terminal the test opens, against
// a socket server of the test's own, as a Terminal window runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/temp_folder.h"
#include "tests/tools/terminal/helper_process.h"

namespace hx::test {
namespace {

using terminal::FrameType;
using namespace std::chrono_literals;

const std::string endBanner = "\r\n[Halvix remote terminal ended]\r\n";

// A listening socket at `path`.
UniqueFd listenAt(const std::string& path, bool listening = true) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd.get(), 1), 0);
  }
  return fd;
}

// A path of exactly `length` bytes inside `dir`.
std::string pathOfLength(const TempFolder& dir, std::size_t length) {
  const std::string base = dir.path().string() + "/";
  return base + std::string(length - base.size(), 's');
}

bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

class TerminalConnectMode : public testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    master_ = UniqueFd(master);
    slave_ = UniqueFd(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    ASSERT_EQ(tcgetattr(slave, &original_), 0);
  }

  // The helper in its own session on the terminal, connected to the test's
  // server at a path of the longest accepted length.
  void connect() {
    const std::string path = pathOfLength(dir_, 103);
    UniqueFd listener = listenAt(path);
    const int terminal = slave_.get();
    helper_ =
        std::make_unique<HelperProcess>(std::vector<std::string>{"--connect", path},
                                        HelperProcess::Stdio{terminal, terminal, terminal, true});
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10'000), 1) << "the helper did not connect";
    connection_ = UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection_.get(), 0);
    reader_ = std::make_unique<FrameReader>(connection_.get());
  }

  void expectFrame(char type, const std::string& payload) {
    const auto frame = reader_->next();
    ASSERT_TRUE(frame) << "no frame '" << type << "'";
    EXPECT_EQ(frame->type, type);
    EXPECT_EQ(frame->payload, payload);
  }

  termios attributes() const {
    termios now{};
    tcgetattr(slave_.get(), &now);
    return now;
  }

  // The terminal is back as it was, the banner shown last, and the helper
  // exited 0 after closing the connection.
  void expectOrderlyEnd(const std::string& shown) {
    EXPECT_EQ(readUntilContains(master_.get(), endBanner), shown + endBanner);
    const auto status = helper_->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(sameAttributes(attributes(), original_));
    EXPECT_FALSE(reader_->next());
    EXPECT_TRUE(reader_->ended());
  }

  TempFolder dir_;
  UniqueFd master_;
  UniqueFd slave_;
  termios original_{};
  std::unique_ptr<HelperProcess> helper_;
  UniqueFd connection_;
  std::unique_ptr<FrameReader> reader_;
};

TEST_F(TerminalConnectMode, RelaysInRawModeAndRestoresTheTerminal) {
  connect();
  // The size comes first.
  expectFrame('R', "100 30");
  const termios raw = attributes();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);

  // Output is shown untranslated, then acknowledged.
  sendFrame(connection_.get(), FrameType::output, "hello\n");
  EXPECT_EQ(readUntilContains(master_.get(), "hello\n"), "hello\n");
  expectFrame('A', "");

  // Keys go out as typed; the next read waits for the acknowledgement.
  writeAllOrThrow(master_.get(), "ab\x03");
  expectFrame('I', "ab\x03");
  writeAllOrThrow(master_.get(), "cd");
  EXPECT_FALSE(reader_->next(300ms)) << "input went on without an acknowledgement";
  sendFrame(connection_.get(), FrameType::inputAcknowledged);
  expectFrame('I', "cd");

  // A window change goes out at once, even while input waits.
  winsize bigger{};
  bigger.ws_col = 132;
  bigger.ws_row = 50;
  ASSERT_EQ(ioctl(master_.get(), TIOCSWINSZ, &bigger), 0);
  expectFrame('R', "132 50");

  sendFrame(connection_.get(), FrameType::exit, "bye");
  expectOrderlyEnd("bye");
}

struct ConnectEnding {
  const char* name;
  void (*act)(int connection, pid_t helper);
};

void PrintTo(const ConnectEnding& ending, std::ostream* out) { *out << ending.name; }

class TerminalConnectModeEnding : public TerminalConnectMode,
                                  public testing::WithParamInterface<ConnectEnding> {};

TEST_P(TerminalConnectModeEnding, RestoresTheTerminal) {
  connect();
  expectFrame('R', "100 30");
  GetParam().act(connection_.get(), helper_->pid());
  expectOrderlyEnd("");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TerminalConnectModeEnding,
    testing::Values(
        ConnectEnding{"EmptyExitFrame", [](int c, pid_t) { sendFrame(c, FrameType::exit); }},
        ConnectEnding{"HostHangsUp", [](int c, pid_t) { shutdown(c, SHUT_RDWR); }},
        ConnectEnding{"FrameOfAViewerEnd",
                      [](int c, pid_t) { sendFrame(c, FrameType::outputAcknowledged); }},
        ConnectEnding{"HeaderAnnouncing16385Bytes",
                      [](int c, pid_t) { writeAllOrThrow(c, std::string("D\0\0\x40\x01", 5)); }},
        ConnectEnding{"StopSignal", [](int, pid_t helper) { kill(helper, SIGTERM); }}),
    [](const testing::TestParamInfo<ConnectEnding>& info) { return std::string(info.param.name); });

// Refusals before the terminal is touched: status 2, and a message only for a
// failed connection.
TEST_F(TerminalConnectMode, RefusalsExit2) {
  const std::string noServer = dir_.path().string() + "/none.sock";
  const std::string notListening = dir_.path().string() + "/closed.sock";
  listenAt(notListening, false);
  const std::string notTerminal = (dir_ / "input").string();
  std::ofstream(notTerminal) << "ls\n";
  const UniqueFd file(open(notTerminal.c_str(), O_RDONLY | O_CLOEXEC));

  struct Case {
    const char* name;
    std::string path;
    int input;
    std::string message;
  };
  const Case cases[] = {
      {"path of 104 bytes", pathOfLength(dir_, 104), slave_.get(), ""},
      {"input from a file", pathOfLength(dir_, 103), file.get(), ""},
      {"no socket", noServer, slave_.get(), "Halvix terminal: No such file or directory\n"},
      {"nobody listening", notListening, slave_.get(), "Halvix terminal: Connection refused\n"},
  };
  UniqueFd server = listenAt(pathOfLength(dir_, 103));
  for (const auto& c : cases) {
    const Finished run = runHelper({"--connect", c.path}, c.input);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.message) << c.name;
    EXPECT_TRUE(sameAttributes(attributes(), original_)) << c.name;
  }
}

}  // namespace
}  // namespace hx::test
