#include "host/simulator/simulator_tool_runner.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/codec/json_codec.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger simulatorToolLog("simulator");

// Collects a child's output on the loop while it runs, so that a tool that
// prints more than a pipe holds does not stall.
struct ToolOutput {
  UniqueFd fd;
  std::string text;
  FdWatch watch;

  void drain() {
    char chunk[8192];
    for (;;) {
      const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
      if (count > 0) {
        text.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      watch.cancel();
      return;
    }
  }
};

std::string trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

SimulatorToolRunner::SimulatorToolRunner(EventLoop& loop, SimulatorToolPrograms programs)
    : loop_(loop), programs_(std::move(programs)) {}

Task<std::optional<std::string>> SimulatorToolRunner::runTool(
    std::string program, std::vector<std::string> arguments,
    std::optional<Environment> environment) {
  ChildProcessOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.environment = environment ? std::move(*environment) : currentEnvironment();
  options.output = ChildProcessOptions::Stream::pipe;
  options.error = ChildProcessOptions::Stream::null;
  // A tool runs others (xcrun its tool): stopping it reaches them too.
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildProcess child;
  try {
    child = ChildProcess::start(loop_, std::move(options));
  } catch (const ChildProcessError& error) {
    simulatorToolLog.warning(error.what());
    co_return std::nullopt;
  }
  auto output = std::make_shared<ToolOutput>();
  output->fd = child.takeOutput();
  setNonBlocking(output->fd.get());
  output->watch =
      loop_.watch(output->fd.get(), FdEvents::readable, [output](FdEvents) { output->drain(); });
  // SIGTERM at the limit, SIGKILL a little later for a tool that ignores it.
  bool stopped = false;
  const Timer limit = loop_.runAfter(kTimeLimit, [&child, &stopped] {
    stopped = true;
    child.stop();
  });
  const ExitStatus status = co_await child.wait();
  // What is left in the pipe is read now; output that a descendant still
  // holds open is not waited for.
  output->drain();
  output->watch.cancel();
  if (stopped) simulatorToolLog.warning(program + " ran too long and was stopped");
  if (stopped || !status.succeeded()) co_return std::nullopt;
  co_return std::move(output->text);
}

Task<std::string> SimulatorToolRunner::developerDirectory() {
  // Named, not braced in the call: GCC 12 cannot keep an initializer list's
  // array across a suspension.
  std::vector<std::string> arguments = {"--print-path"};
  const auto output = co_await runTool(programs_.xcodeSelect, std::move(arguments));
  co_return output ? trimmed(*output) : std::string();
}

Task<std::optional<Json>> SimulatorToolRunner::runJSON(std::string tool,
                                                       std::vector<std::string> arguments,
                                                       std::string developerDirectory) {
  Environment environment = currentEnvironment();
  environment["DEVELOPER_DIR"] = std::move(developerDirectory);
  arguments.insert(arguments.begin(), std::move(tool));
  const auto output =
      co_await runTool(programs_.xcrun, std::move(arguments), std::move(environment));
  if (!output) co_return std::nullopt;
  Json json = Json::parse(*output, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) co_return std::nullopt;
  co_return json;
}

}  // namespace hx
