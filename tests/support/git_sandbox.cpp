#include "tests/support/git_sandbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace hx::test {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

std::string commandText(const std::vector<std::string>& args) {
  std::string text = "git";
  for (const auto& arg : args) text += " " + arg;
  return text;
}

}  // namespace

GitSandbox::GitSandbox() : repo_(folder_.path() / "repo") {
  std::filesystem::create_directory(repo_);
  git({"init", "--quiet", "--initial-branch=main"});
}

GitSandbox::Outcome GitSandbox::run(const std::vector<std::string>& args) {
  // The date moves on with each commit so that history reads in order.
  const std::string date = "2024-01-02T03:" + std::to_string(10 + commits_ % 50) + ":00Z";
  std::map<std::string, std::string> overrides{
      {"HOME", folder_.path().string()},
      {"XDG_CONFIG_HOME", folder_.path().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Halvix Test"},
      {"GIT_AUTHOR_EMAIL", "test@halvix.invalid"},
      {"GIT_COMMITTER_NAME", "Halvix Test"},
      {"GIT_COMMITTER_EMAIL", "test@halvix.invalid"},
      {"GIT_AUTHOR_DATE", date},
      {"GIT_COMMITTER_DATE", date},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"LC_ALL", "C"},
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name) && !name.starts_with("GIT_")) environment.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);

  std::vector<char*> argv{const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // git's messages go to a file: reading two pipes one after the other could
  // stall on a full one.
  const std::filesystem::path errPath = folder_.path() / "git-stderr";
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::chdir(repo_.c_str()) != 0 || errFd < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(errFd, 2) < 0) {
      ::_exit(127);
    }
    ::execvpe("git", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  Outcome outcome;
  outcome.out = readAll(outPipe[0]);
  ::close(outPipe[0]);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream err(errPath, std::ios::binary);
  outcome.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return outcome;
}

std::string GitSandbox::git(const std::vector<std::string>& args) {
  Outcome outcome = run(args);
  if (outcome.status != 0) {
    throw std::runtime_error(commandText(args) + " exited with " + std::to_string(outcome.status) +
                             ": " + outcome.err);
  }
  return std::move(outcome.out);
}

void GitSandbox::write(const std::filesystem::path& relative, std::string_view content) {
  const std::filesystem::path path = repo_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string GitSandbox::commitAll(const std::string& message) {
  git({"add", "--all"});
  git({"commit", "--quiet", "--allow-empty", "-m", message});
  ++commits_;
  std::string hash = git({"rev-parse", "HEAD"});
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

std::vector<std::string> gitRecords(std::string_view output, char separator) {
  std::vector<std::string> records;
  while (!output.empty()) {
    const auto end = output.find(separator);
    records.emplace_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return records;
}

}  // namespace hx::test
