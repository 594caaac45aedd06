// Output throughput of a remote terminal: a shell printing a 64 MiB file
// through HalvixTerminal in host mode, one output frame in flight at a time,
// beside the same file read straight from a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/terminal/frame_stream.h"

namespace {

namespace fs = std::filesystem;
using hx::terminal::frameByte;
using hx::terminal::FrameRead;
using hx::terminal::FrameType;

constexpr std::size_t fileSize = 64u << 20;
constexpr std::string_view doneMarker = "HXBENCH-done";

// Lines of text, 64 bytes each, written once per run and removed at exit.
class SampleFile {
 public:
  SampleFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/hx-terminal-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    path_ = dir_ / "sample.txt";
    std::ofstream out(path_, std::ios::binary);
    char line[65];
    for (std::size_t n = 0; n < fileSize / 64; ++n) {
      std::snprintf(line, sizeof line,
                    "%010zu the quick brown fox jumps over the lazy dog 01234567\n", n);
      out.write(line, 64);
    }
  }
  ~SampleFile() { fs::remove_all(dir_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

const SampleFile& sample() {
  static const SampleFile file;
  return file;
}

// The helper in host mode behind two pipes.
class HostHelper {
 public:
  HostHelper() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execl(HX_TERMINAL_HELPER, HX_TERMINAL_HELPER, "--host", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HostHelper() {
    close(input_);
    while (hx::terminal::readFrame(output_, type_, payload_, length_) == FrameRead::frame) {
    }
    close(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Types `command` and Enter, then takes output frames, acknowledging each
  // once read, until `doneMarker` appears. Answers the output bytes, or -1.
  long long run(const std::string& command) {
    const std::string keys = command + "; printf 'HXBENCH-%s\\n' done\r";
    if (!hx::terminal::sendFrame(input_, frameByte(FrameType::input), keys.data(),
                                 static_cast<std::uint32_t>(keys.size())))
      return -1;
    long long bytes = 0;
    std::string tail;
    for (;;) {
      if (hx::terminal::readFrame(output_, type_, payload_, length_) != FrameRead::frame) return -1;
      if (type_ != frameByte(FrameType::output)) continue;
      if (!hx::terminal::sendFrame(input_, frameByte(FrameType::outputAcknowledged), nullptr, 0))
        return -1;
      bytes += length_;
      tail.append(reinterpret_cast<const char*>(payload_.data()), length_);
      if (tail.find(doneMarker) != std::string::npos) return bytes;
      if (tail.size() > doneMarker.size()) tail.erase(0, tail.size() - doneMarker.size());
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::uint8_t type_ = 0;
  std::uint32_t length_ = 0;
  std::array<std::uint8_t, hx::terminal::maxFramePayload> payload_{};
};

void BM_HostModeOutput(benchmark::State& state) {
  const std::string cat = "cat '" + sample().path().string() + "'";
  HostHelper helper;
  // The login profile runs first; its time is not measured.
  if (helper.run("true") < 0) {
    state.SkipWithError("the helper's shell did not start");
    return;
  }
  long long bytes = 0;
  for (auto _ : state) {
    const long long printed = helper.run(cat);
    if (printed < 0) {
      state.SkipWithError("the helper ended");
      return;
    }
    bytes += printed;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_HostModeOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same file printed by cat on a pseudo-terminal and read from its master
// side as fast as it comes: the ceiling for the helper.
void BM_PseudoTerminalOutput(benchmark::State& state) {
  const std::string path = sample().path().string();
  std::array<char, hx::terminal::maxFramePayload> buffer;
  long long bytes = 0;
  for (auto _ : state) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
      execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;) {
      const ssize_t count = read(master, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;  // EIO once cat has gone and all is read
      bytes += count;
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PseudoTerminalOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
