#include "host/simulator/simulator_tool_runner.h"

#include "core/codec/json_codec.h"
#include "platform/runtime/child_output.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger simulatorToolLog("simulator");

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
  options.error = ChildProcessOptions::Stream::null;
  // A tool runs others (xcrun its tool): stopping it reaches them too.
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildOutput run;
  try {
    run = co_await runForOutput(loop_, std::move(options), kTimeLimit);
  } catch (const ChildProcessError& error) {
    simulatorToolLog.warning(error.what());
    co_return std::nullopt;
  }
  // A tool stopped at the limit gives nothing, whatever it printed or
  // however it ended.
  if (run.timedOut) simulatorToolLog.warning(program + " ran too long and was stopped");
  if (run.timedOut || !run.status.succeeded()) co_return std::nullopt;
  co_return std::move(run.output);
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
