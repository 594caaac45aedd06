// The remote terminal's decisions with a stand-in helper that echoes every
// frame back (the real helper and shell are in remote_terminal_shell_test),
// and its viewer role against sockets of the test's own.
#include "common/terminal/remote_terminal.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/protocol/connection_fault.h"
#include "tests/common/terminal/terminal_peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

using terminal::FrameType;
namespace fs = std::filesystem;

const std::string refusalBytes =
    std::string("\x58\x00\x00\x00\x19", 5) + "\r\nTerminal unavailable.\r\n";

std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void writeExecutable(const fs::path& path, const std::string& content,
                     fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << content;
  fs::permissions(path, perms);
}

// Echoes its input, after noting its arguments and its environment as the
// kernel handed them over.
const char* const echoHelper =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "tr '\\0' '\\n' < /proc/$$/environ > \"$0.env\"\n"
    "exec cat\n";

class ShellHost : public testing::Test {
 protected:
  ShellHost() { writeExecutable(helper_, echoHelper); }

  RemoteTerminal& terminal() {
    if (!terminal_)
      terminal_ =
          std::make_unique<RemoteTerminal>(loop_, RemoteTerminal::Options{.helper = helper_});
    return *terminal_;
  }
  // Opens a terminal and waits until the stand-in echoes.
  void open(DeviceEnd& device) {
    device.send(FrameType::open);
    ASSERT_TRUE(terminal().id());
    device.send(FrameType::resize, "80 24");
    ASSERT_TRUE(loop_.runUntil([&] { return device.count('R') == 1; }, kAnswerLimit));
  }

  TempFolder folder_;
  fs::path helper_ = folder_ / "helper";
  ManualEventLoop loop_;
  std::unique_ptr<RemoteTerminal> terminal_;
};

TEST_F(ShellHost, StartsTheHelperWithExactlyItsArgumentAndEnvironment) {
  DeviceEnd device(loop_, terminal());
  open(device);
  EXPECT_EQ(readFile(helper_.string() + ".args"), "--host\n");
  EXPECT_EQ(
      readFile(helper_.string() + ".env"),
      "LANG=en_US.UTF-8\nPATH=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\n");
}

TEST_F(ShellHost, RelaysFramesBothWaysUnchangedAndInOrder) {
  DeviceEnd device(loop_, terminal());
  open(device);
  // The helper's frames are forwarded whatever their type; what the device
  // sends reaches the helper byte for byte.
  for (int i = 0; i < 50; ++i)
    device.send(FrameType::input, std::string(i * 20, static_cast<char>('a' + i % 26)));
  device.send(FrameType::outputAcknowledged);
  ASSERT_TRUE(loop_.runUntil([&] { return device.count('A') == 1; }, kAnswerLimit));
  std::vector<SeenFrame> expected = {{device.id(), 'R', "80 24"}};
  for (int i = 0; i < 50; ++i)
    expected.push_back({device.id(), 'I', std::string(i * 20, static_cast<char>('a' + i % 26))});
  expected.push_back({device.id(), 'A', ""});
  EXPECT_EQ(device.frames(), expected);
}

// Opens that are refused with the one refusal frame, leaving everything as it
// was (an open terminal keeps running).
TEST_F(ShellHost, RefusesOpensWithTheRefusalFrame) {
  struct Case {
    const char* name;
    bool openFirst;
    Bytes frame;
    bool sameId;
    bool allowed;
    std::optional<std::string> helper;  // replaces the helper's content
    fs::perms perms = fs::perms::owner_all;
  };
  const Case cases[] = {
      {"open with a payload", false, frameOf(FrameType::open, "x"), true, true, {}},
      {"second open, same id", true, frameOf(FrameType::open), true, true, {}},
      {"second open, new id", true, frameOf(FrameType::open), false, true, {}},
      {"not allowed", false, frameOf(FrameType::open), true, false, {}},
      {"helper missing", false, frameOf(FrameType::open), true, true, ""},
      {"helper not executable", false, frameOf(FrameType::open), true, true, echoHelper,
       fs::perms::owner_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_.reset();
    fs::remove(helper_);
    if (!c.helper || !c.helper->empty())
      writeExecutable(helper_, c.helper.value_or(echoHelper), c.perms);
    DeviceEnd device(loop_, terminal());
    if (c.openFirst) open(device);
    const std::optional<Uuid> before = terminal().id();

    std::vector<Bytes> answers;
    const Uuid id = c.sameId ? device.id() : Uuid::random();
    terminal().handle(id, c.frame, c.allowed, [&](const Uuid& to, const Bytes& frame) {
      EXPECT_EQ(to, id);
      answers.push_back(frame);
    });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(bytesText(answers[0]), refusalBytes);
    EXPECT_EQ(terminal().id(), before);
    if (c.openFirst) {
      device.send(FrameType::input, "still open");
      EXPECT_TRUE(loop_.runUntil([&] { return device.frames().back().payload == "still open"; },
                                 kAnswerLimit));
    }
  }
}

TEST_F(ShellHost, IgnoresFramesThatAreNotForIt) {
  DeviceEnd device(loop_, terminal());
  struct Case {
    const char* name;
    Bytes frame;
    bool otherId = false;
  };
  Bytes cutShort = frameOf(FrameType::input, "abc");
  cutShort.pop_back();
  Bytes overlong = frameOf(FrameType::input, "abc");
  overlong.push_back('d');
  const Case cases[] = {
      {"output from a device", frameOf(FrameType::output, "x")},
      {"input acknowledgement from a device", frameOf(FrameType::inputAcknowledged)},
      {"exit from a device", frameOf(FrameType::exit)},
      {"unknown type", {'Z', 0, 0, 0, 0}},
      {"shorter than a header", {'I', 0, 0}},
      {"shorter than announced", cutShort},
      {"longer than announced", overlong},
      {"announcing 16385 bytes", {'I', 0x00, 0x00, 0x40, 0x01}},
      {"input for another terminal", frameOf(FrameType::input, "x"), true},
      {"close for another terminal", frameOf(FrameType::close), true},
  };
  // Closed: nothing is answered, nothing opens.
  for (const auto& c : cases)
    device.send(c.frame, c.otherId ? std::optional(Uuid::random()) : std::nullopt);
  EXPECT_TRUE(device.frames().empty());
  EXPECT_FALSE(terminal().id());

  open(device);
  for (const auto& c : cases)
    device.send(c.frame, c.otherId ? std::optional(Uuid::random()) : std::nullopt);
  device.send(FrameType::input, "after");
  ASSERT_TRUE(
      loop_.runUntil([&] { return device.frames().back().payload == "after"; }, kAnswerLimit));
  EXPECT_EQ(device.frames().size(), 2u) << "only the resize and the last input come back";
}

struct Ending {
  const char* name;
  void (*act)(DeviceEnd&, RemoteTerminal&, pid_t helper);
  std::size_t exitFrames;  // empty X frames the device receives
};

class ShellHostEnding : public ShellHost, public testing::WithParamInterface<Ending> {};

TEST_P(ShellHostEnding, EndsTheHelperAndTellsTheDeviceOnce) {
  DeviceEnd device(loop_, terminal());
  open(device);
  const pid_t helper = terminal().helperProcessId();
  GetParam().act(device, terminal(), helper);
  ASSERT_TRUE(loop_.runUntil([&] { return !terminal().id() && reaped(helper); }, kAnswerLimit));
  EXPECT_EQ(device.frames().back(), (SeenFrame{device.id(), 'X', ""}));
  EXPECT_EQ(device.count('X'), GetParam().exitFrames);

  // A closed terminal ignores the old id and says nothing more.
  device.send(FrameType::close);
  device.send(FrameType::input, "late");
  terminal().close();
  loop_.runUntilIdle();
  EXPECT_EQ(device.count('X'), GetParam().exitFrames);
  // A new open works as usual.
  DeviceEnd next(loop_, terminal());
  open(next);
}

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

INSTANTIATE_TEST_SUITE_P(
    Endings, ShellHostEnding,
    testing::Values(
        Ending{"CloseFrame", [](DeviceEnd& d, RemoteTerminal&, pid_t) { d.send(FrameType::close); },
               1},
        Ending{"InputWhenNoLongerAllowed",
               [](DeviceEnd& d, RemoteTerminal&, pid_t) {
                 d.setAllowed(false);
                 d.send(FrameType::input, "x");
               },
               1},
        Ending{"HostModelCloses", [](DeviceEnd&, RemoteTerminal& t, pid_t) { t.close(); }, 1},
        // The stand-in sends no X frame of its own when it ends.
        Ending{"HelperEndsByItself",
               [](DeviceEnd&, RemoteTerminal&, pid_t h) { ::kill(h, SIGKILL); }, 1}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(ShellHost, HelperThatCannotStartEndsTheTerminalAtOnce) {
  // Executable, yet nothing the kernel can run.
  writeExecutable(helper_, std::string("\x7f"
                                       "ELF garbage",
                                       12));
  DeviceEnd device(loop_, terminal());
  device.send(FrameType::open);
  EXPECT_EQ(device.frames(), (std::vector<SeenFrame>{{device.id(), 'X', ""}}));
  EXPECT_FALSE(terminal().id());
}

TEST(RemoteTerminalHelper, IsFoundBesideTheHost) {
  // The tests run from bin/, where the host runs.
  EXPECT_EQ(RemoteTerminal::helperURL(), fs::weakly_canonical(terminalHelper()));
}

// The viewer role: a private folder with the socket and the command file, the
// one connection from the window, and the window's frames relayed.
class Viewer : public testing::Test {
 protected:
  RemoteTerminal& terminal() {
    if (!terminal_)
      terminal_ = std::make_unique<RemoteTerminal>(
          loop_, RemoteTerminal::Options{
                     .helper = helper_, .temporaryFolder = folder_.path(), .launcher = &launcher_});
    return *terminal_;
  }
  RemoteTerminal::Send recorder() {
    return [this](const Uuid& id, const Bytes& frame) {
      sent_.push_back(
          {id, static_cast<char>(frame.at(0)), std::string(frame.begin() + 5, frame.end())});
    };
  }
  fs::path socketPath() const { return *terminal_->folder() / "channel.sock"; }
  UniqueFd connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath().string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_.path()))
      if (entry.path().filename().string().starts_with("hx-terminal-"))
        found.push_back(entry.path());
    return found;
  }

  TempFolder folder_;
  fs::path helper_ = terminalHelper();
  ManualEventLoop loop_;
  RecordingLauncher launcher_{loop_};
  std::unique_ptr<RemoteTerminal> terminal_;
  std::vector<SeenFrame> sent_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(Viewer, PreparesAPrivateFolderAndOpensTheWindow) {
  terminal().openInTerminal(recorder());
  ASSERT_TRUE(terminal().id());
  const fs::path folder = *terminal().folder();
  EXPECT_EQ(folder.parent_path(), folder_.path());
  EXPECT_TRUE(std::regex_match(
      folder.filename().string(),
      std::regex("hx-terminal-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_NE(folder.filename().string(), "hx-terminal-" + terminal().id()->toString())
      << "the folder's UUID is its own";
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_TRUE(fs::is_socket(folder / "channel.sock"));
  const fs::path command = folder / "Remote Terminal.sh";
  EXPECT_EQ(modeOf(command), 0700u);
  EXPECT_EQ(readFile(command), "#!/bin/sh\nexec '" + helper_.string() + "' --connect '" +
                                   (folder / "channel.sock").string() + "'\n");
  EXPECT_EQ(launcher_.opened, std::vector<fs::path>{command});
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Viewer, CommandFileQuotesSingleQuotes) {
  helper_ = folder_ / "it's here";
  fs::copy_file(terminalHelper(), helper_);
  terminal().openInTerminal(recorder());
  EXPECT_NE(readFile(launcher_.opened.at(0))
                .find("exec '" + (folder_ / "it'\\''s here").string() + "' --connect"),
            std::string::npos);
}

TEST_F(Viewer, RelaysTheWindowsConnection) {
  terminal().openInTerminal(recorder());
  const Uuid id = *terminal().id();
  const fs::path folder = *terminal().folder();
  UniqueFd window = connect();
  ASSERT_TRUE(loop_.runUntil([&] { return !sent_.empty(); }, kAnswerLimit));
  EXPECT_EQ(sent_[0], (SeenFrame{id, 'O', ""})) << "the open goes to the remote host first";

  // The window's frames go to the remote host as they are.
  ASSERT_FALSE(writeAll(window.get(), frameOf(FrameType::resize, "100 30")));
  ASSERT_FALSE(writeAll(window.get(), frameOf(FrameType::input, "ls\r")));
  ASSERT_TRUE(loop_.runUntil([&] { return sent_.size() == 3; }, kAnswerLimit));
  EXPECT_EQ(sent_[1], (SeenFrame{id, 'R', "100 30"}));
  EXPECT_EQ(sent_[2], (SeenFrame{id, 'I', "ls\r"}));

  // Only D, K and X for this terminal reach the window.
  terminal().deliver(id, frameOf(FrameType::input, "not for the window"));
  terminal().deliver(Uuid::random(), frameOf(FrameType::output, "another terminal"));
  Bytes cut = frameOf(FrameType::output, "cut");
  cut.pop_back();
  terminal().deliver(id, cut);
  terminal().deliver(id, frameOf(FrameType::output, "shown"));
  terminal().deliver(id, frameOf(FrameType::inputAcknowledged));
  const Bytes expected =
      concat(frameOf(FrameType::output, "shown"), frameOf(FrameType::inputAcknowledged));
  std::string received;
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        char chunk[256];
        const ssize_t n = ::recv(window.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
        return received.size() >= expected.size();
      },
      kAnswerLimit));
  EXPECT_EQ(received, bytesText(expected));

  // The window goes: the remote host is told with C, the folder goes.
  window.reset();
  ASSERT_TRUE(loop_.runUntil([&] { return !terminal().id(); }, kAnswerLimit));
  EXPECT_EQ(sent_.back(), (SeenFrame{id, 'C', ""}));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Viewer, RefusesWhileOpenOrWithoutHelperOrTerminalProgram) {
  terminal().openInTerminal(recorder());
  const auto id = terminal().id();
  try {
    terminal().openInTerminal(recorder());
    ADD_FAILURE() << "a second open went through";
  } catch (const ConnectionFault& fault) {
    EXPECT_STREQ(fault.what(), "Close the terminal first.");
  }
  EXPECT_EQ(terminal().id(), id);
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(launcher_.opened.size(), 1u);
  EXPECT_TRUE(sent_.empty());
  terminal().close();
  EXPECT_TRUE(folders().empty());

  struct Case {
    const char* name;
    fs::path helper;
    bool launcherPresent;
  };
  const Case cases[] = {{"helper missing", folder_ / "none", true},
                        {"no terminal program", terminalHelper(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper_ = c.helper;
    launcher_.present = c.launcherPresent;
    terminal_.reset();
    sent_.clear();
    try {
      terminal().openInTerminal(recorder());
      ADD_FAILURE() << "opened";
    } catch (const ConnectionFault& fault) {
      EXPECT_STREQ(fault.what(), "Terminal unavailable.");
    }
    EXPECT_FALSE(terminal().id());
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(sent_.empty());
  }
}

TEST_F(Viewer, SocketPathBeyond103BytesIsInvalidAndLeavesNothing) {
  // The socket path is the folder's path and 62 more bytes:
  // "/hx-terminal-" + 36 + "/channel.sock".
  const std::size_t base = folder_.path().string().size() + 1;
  for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
    SCOPED_TRACE(length);
    if (base + 1 + 62 > length)
      GTEST_SKIP() << "the temporary folder's path is too long for this case";
    const fs::path parent = folder_ / std::string(length - 62 - base, 'd');
    fs::create_directory(parent);
    sent_.clear();
    terminal_ = std::make_unique<RemoteTerminal>(
        loop_, RemoteTerminal::Options{
                   .helper = helper_, .temporaryFolder = parent, .launcher = &launcher_});
    try {
      terminal_->openInTerminal(recorder());
      EXPECT_EQ(length, 103u) << "opened";
      EXPECT_EQ(socketPath().string().size(), 103u);
      terminal_->close();
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(length, 104u) << fault.what();
      EXPECT_EQ(fault.kind(), ConnectionFault::Kind::invalidMessage);
    }
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].type, 'C');
    EXPECT_TRUE(fs::is_empty(parent));
    EXPECT_FALSE(terminal_->id());
  }
}

TEST_F(Viewer, WindowThatFailsToOpenClosesTheTerminalAndSaysWhy) {
  launcher_.failWith = "no display";
  std::vector<std::string> reasons;
  terminal().openInTerminal(recorder(), [&](const std::string& reason) {
    EXPECT_FALSE(terminal().id()) << "closed before the caller hears it";
    reasons.push_back(reason);
  });
  const Uuid id = *terminal().id();
  ASSERT_TRUE(loop_.runUntil([&] { return !terminal().id(); }, kAnswerLimit));
  EXPECT_EQ(sent_, (std::vector<SeenFrame>{{id, 'C', ""}}));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(reasons, std::vector<std::string>{"no display"});
}

// Connects to `path` as the user nobody; the test process must be root. The
// kernel notes the peer's effective user at connect time, so the child takes
// on nobody's identity first and keeps only the right to pass the 0700
// folder. Exits 0 once the host has hung up on it.
pid_t connectAsNobody(const fs::path& path) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(10);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(11);
  data[0].effective |= 1u << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(13);
  char byte;
  ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 14);
}

TEST_F(Viewer, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  terminal().openInTerminal(recorder());
  const pid_t child = connectAsNobody(socketPath());
  int status = -1;
  ASSERT_TRUE(
      loop_.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kAnswerLimit));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  loop_.runUntilIdle();
  EXPECT_TRUE(sent_.empty()) << "no open for a stranger";
  EXPECT_TRUE(terminal().id());
  EXPECT_TRUE(fs::exists(socketPath())) << "the folder stays until the terminal closes";

  // No second connection is taken, not even from the user.
  UniqueFd late = connect();
  loop_.runUntilIdle();
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace hx::test
