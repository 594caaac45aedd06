#include "tests/host/git/git_service_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {

namespace {

// What git sees of the test process: a private home, no system
// configuration, a fixed identity and date.
class GitTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempFolder>();
    const std::string home = home_->path().string();
    const std::pair<const char*, const char*> variables[] = {
        {"HOME", home.c_str()},
        {"XDG_CONFIG_HOME", home.c_str()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Halvix Test"},
        {"GIT_AUTHOR_EMAIL", "test@halvix.invalid"},
        {"GIT_COMMITTER_NAME", "Halvix Test"},
        {"GIT_COMMITTER_EMAIL", "test@halvix.invalid"},
        {"GIT_AUTHOR_DATE", "2024-01-02T04:00:00Z"},
        {"GIT_COMMITTER_DATE", "2024-01-02T04:00:00Z"},
    };
    for (const auto& [name, value] : variables) ::setenv(name, value, 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempFolder> home_;
};

[[maybe_unused]] ::testing::Environment* const gitEnvironment =
    ::testing::AddGlobalTestEnvironment(new GitTestEnvironment);

}  // namespace

std::filesystem::path terminalHelper() { return binaryDir() / "libexec" / "halvix" / "HalvixTerminal"; }

CommandRecorder::CommandRecorder() : helper_(folder_.path() / "helper") {
  const std::string dir = folder_.path().string();
  writeScript(helper_, "dir='" + dir + "'\n" +
                           "n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/count\"\n"
                           "printf '%s\\0' \"$@\" > \"$dir/call.$n\"\n"
                           "env -0 > \"$dir/env.$n\"\n"
                           "exec '" + terminalHelper().string() + "' \"$@\"\n");
}

int CommandRecorder::count() const {
  return std::filesystem::exists(folder_.path() / "count") ? std::stoi(readFile(folder_.path() / "count")) : 0;
}

std::vector<std::string> CommandRecorder::call(int n) const {
  if (n == 0) n = count();
  return gitRecords(readFile(folder_.path() / ("call." + std::to_string(n))), '\0');
}

std::map<std::string, std::string> CommandRecorder::environment(int n) const {
  if (n == 0) n = count();
  std::map<std::string, std::string> variables;
  for (const auto& entry : gitRecords(readFile(folder_.path() / ("env." + std::to_string(n))), '\0')) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

std::vector<std::string> CommandRecorder::lastGitArguments() const {
  auto arguments = call();
  constexpr std::size_t fixed = 8;  // "--im-exec", git and its global options
  arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(std::min(fixed, arguments.size())));
  return arguments;
}

std::string withoutFinalLineFeeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void writeScript(const std::filesystem::path& path, std::string_view body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace hx::test
