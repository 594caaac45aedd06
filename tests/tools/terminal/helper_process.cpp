#include "tests/tools/terminal/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace hx::test {

namespace {

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `fd` to become readable; false when the deadline passes first.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

const char* terminalHelper() { return HX_TERMINAL_HELPER; }

PipeEnds makePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const Stdio& stdio) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(terminalHelper()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = stdio.in >= 0 ? stdio.in : null;
    if (stdio.ownSession) {
      setsid();
      ioctl(in, TIOCSCTTY, 0);
    }
    // dup2 clears close-on-exec on the copies.
    dup2(in, STDIN_FILENO);
    dup2(stdio.out >= 0 ? stdio.out : null, STDOUT_FILENO);
    dup2(stdio.err >= 0 ? stdio.err : null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(99);
  }
  close(null);
  pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
}

HelperProcess::~HelperProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::optional<int> HelperProcess::wait(Clock::duration timeout) {
  if (status_) return status_;
  if (!readable(pidfd_.get(), Clock::now() + timeout)) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = status;
  return status_;
}

Finished runHelper(const std::vector<std::string>& args, int stdinFd) {
  PipeEnds out = makePipe();
  PipeEnds err = makePipe();
  HelperProcess helper(args, {.in = stdinFd, .out = out.write.get(), .err = err.write.get()});
  out.write.reset();
  err.write.reset();
  Finished finished;
  finished.out = readToEnd(out.read.get());
  finished.err = readToEnd(err.read.get());
  const auto status = helper.wait();
  EXPECT_TRUE(status.has_value()) << "the helper did not end";
  finished.status = status.value_or(-1);
  return finished;
}

std::string readUntil(int fd, Clock::time_point deadline,
                      bool (*done)(const std::string&, std::string_view),
                      std::string_view expected) {
  std::string text;
  char chunk[4096];
  while (!done(text, expected) && readable(fd, deadline)) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

std::string readUntilContains(int fd, std::string_view expected, Clock::duration timeout) {
  return readUntil(
      fd, Clock::now() + timeout,
      [](const std::string& text, std::string_view want) {
        return text.find(want) != std::string::npos;
      },
      expected);
}

std::string readToEnd(int fd, Clock::duration timeout) {
  return readUntil(fd, Clock::now() + timeout,
                   [](const std::string&, std::string_view) { return false; });
}

bool staysQuiet(int fd, std::chrono::milliseconds quiet) {
  return !readable(fd, Clock::now() + quiet);
}

std::optional<Frame> FrameReader::next(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= terminal::frameHeaderSize) {
      const auto* header = reinterpret_cast<const std::uint8_t*>(buffer_.data());
      const auto length =
          terminal::announcedLength(std::span<const std::uint8_t, terminal::frameHeaderSize>(
              header, terminal::frameHeaderSize));
      if (!length) {
        ADD_FAILURE() << "a frame header announced more than 16384 bytes";
        ended_ = true;
        return std::nullopt;
      }
      const std::size_t total = terminal::frameHeaderSize + *length;
      if (buffer_.size() >= total) {
        Frame frame{header[0], buffer_.substr(terminal::frameHeaderSize, *length)};
        buffer_.erase(0, total);
        return frame;
      }
    }
    if (ended_ || !readable(fd_, deadline)) return std::nullopt;
    char chunk[65536];
    const ssize_t count = read(fd_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ended_ = true;
      EXPECT_TRUE(buffer_.empty()) << "the stream ended inside a frame";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
  }
}

void writeAllOrThrow(int fd, ByteView bytes) {
  if (const std::error_code ec = writeAll(fd, bytes)) {
    throw std::runtime_error("write failed: " + ec.message());
  }
}

void writeAllOrThrow(int fd, std::string_view bytes) { writeAllOrThrow(fd, bytesOf(bytes)); }

void sendFrame(int fd, terminal::FrameType type, std::string_view payload) {
  writeAllOrThrow(fd, terminal::makeFrame(type, payload));
}

std::string markerCommand(std::string_view name) {
  return "printf 'HXMARK-%s\\n' " + std::string(name);
}

std::string marker(std::string_view name) { return "HXMARK-" + std::string(name); }

namespace {

// The test writes frames while the helper may already have gone; that must
// show as a failed write, not end the test program.
struct IgnoreBrokenPipes {
  IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }
} ignoreBrokenPipes;

}  // namespace

HostSession::HostSession(PipeEnds input, PipeEnds output)
    : input_(std::move(input.write)),
      outputFd_(std::move(output.read)),
      process_({"--host"},
               {.in = input.read.get(), .out = output.write.get(), .err = STDERR_FILENO}),
      reader_(outputFd_.get()) {}

bool HostSession::pump(Clock::time_point deadline, bool acknowledge) {
  const auto frame = next(deadline - Clock::now());
  if (!frame) return false;
  switch (static_cast<terminal::FrameType>(frame->type)) {
    case terminal::FrameType::output:
      if (acknowledge) sendFrame(input(), terminal::FrameType::outputAcknowledged);
      return true;
    case terminal::FrameType::inputAcknowledged:
      return true;
    default:
      ADD_FAILURE() << "unexpected frame '" << static_cast<char>(frame->type) << "' "
                    << testing::PrintToString(frame->payload);
      return false;
  }
}

void HostSession::type(std::string_view keys) {
  sendFrame(input(), terminal::FrameType::input, keys);
  const int expected = ++inputFramesSent_;
  const auto deadline = Clock::now() + shellTimeout;
  while (inputAcknowledgements_ < expected)
    if (!pump(deadline, true)) {
      ADD_FAILURE() << "no acknowledgement of input frame " << expected;
      return;
    }
}

std::string HostSession::run(std::string_view command, std::string_view marker,
                             Clock::duration timeout) {
  type(std::string(command) + "\r");
  const auto deadline = Clock::now() + timeout;
  while (output_.find(marker) == std::string::npos)
    if (!pump(deadline, true)) {
      ADD_FAILURE() << "no " << marker
                    << " in the shell's output: " << testing::PrintToString(output_);
      return {};
    }
  return output_;
}

pid_t HostSession::startShell() {
  const std::string text = run("printf 'HXPID=%s\\n' $$; " + markerCommand("pid"), marker("pid"));
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("HXPID=([0-9]+)"))) {
    ADD_FAILURE() << "the shell printed no process ID";
    return -1;
  }
  return static_cast<pid_t>(std::stol(match[1]));
}

std::optional<Frame> HostSession::next(Clock::duration timeout) {
  auto frame = reader_.next(timeout);
  if (frame && frame->type == terminal::frameByte(terminal::FrameType::output))
    output_ += frame->payload;
  if (frame && frame->type == terminal::frameByte(terminal::FrameType::inputAcknowledged))
    ++inputAcknowledgements_;
  return frame;
}

std::vector<Frame> HostSession::framesToEnd() {
  std::vector<Frame> frames;
  const auto deadline = Clock::now() + exitTimeout;
  while (auto frame = reader_.next(deadline - Clock::now())) frames.push_back(std::move(*frame));
  EXPECT_TRUE(reader_.ended()) << "the helper's output did not end";
  return frames;
}

bool processGone(pid_t pid) {
  // A process that ended but waits for its parent counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace hx::test
