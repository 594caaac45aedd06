// The git service's status snapshot of a repository with 5,000 changed files
// beside the same git commands run bare (spawned directly, output read to its
// end): what the helper, the bounded capture, the readers and the line counts
// of untracked files add. Goal: at most 1.25 times the bare commands.
//
// Half the files are changed and half untracked: git's status record of a
// changed file takes some 135 bytes, so 5,000 changed files alone would pass
// the 512 KiB a status may print and give "Repository too large.".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/git/studio_git_service.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/git_sandbox.h"

extern char** environ;

namespace {

constexpr int changedFiles = 5000;
constexpr int trackedFiles = changedFiles / 2;

std::string pathOf(int i) { return "src/dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".txt"; }

hx::test::GitSandbox& repository() {
  static hx::test::GitSandbox* sandbox = [] {
    auto* created = new hx::test::GitSandbox();
    for (int i = 0; i < trackedFiles; ++i) created->write(pathOf(i), "one\ntwo\n");
    created->commitAll("files");
    for (int i = 0; i < changedFiles; ++i) created->write(pathOf(i), "one\n2\nthree\n");
    // git's configuration comes from the sandbox's home for both sides.
    ::setenv("HOME", created->folder().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    return created;
  }();
  return *sandbox;
}

// Runs git with `arguments` in `folder` and reads its output to the end.
std::size_t runBare(const std::string& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", folder, "--no-pager", "--literal-pathspecs"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::size_t total = 0;
  char buffer[16384];
  for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(count);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

void BareGitCommands(benchmark::State& state) {
  const std::string folder = repository().repo().string();
  const std::vector<std::vector<std::string>> commands{
      {"rev-parse", "--show-toplevel"},
      {"status", "--porcelain=v2", "-z", "--branch", "--no-renames", "--untracked-files=all", "--", "."},
      {"diff", "--numstat", "-z", "--no-renames", "--relative", "--", "."},
      {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(*objectname)%00%(symref)", "refs/heads",
       "refs/remotes", "refs/tags"},
      {"log", "--topo-order", "--parents", "-n", "28", "-z", "--format=%H%x00%P%x00%an%x00%ct%x00%s", "--branches",
       "--remotes", "--tags", "HEAD", "--"},
  };
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& command : commands) bytes += runBare(folder, command);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BareGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

void ServiceStatusSnapshot(benchmark::State& state) {
  const hx::StudioGitService service(repository().repo(), HX_TERMINAL_HELPER);
  hx::EventLoop loop;
  for (auto _ : state) {
    const auto snapshot = hx::blockOn(loop, service.status());
    if (snapshot.files.size() != changedFiles) state.SkipWithError("not every change was listed");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(ServiceStatusSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
