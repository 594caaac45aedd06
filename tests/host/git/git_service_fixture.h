#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/git/studio_git_service.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

// The terminal helper built beside the tests.
std::filesystem::path terminalHelper();

// The text without the line feeds at its end.
std::string withoutFinalLineFeeds(std::string text);

// Writes an executable script.
void writeScript(const std::filesystem::path& path, std::string_view body);

// A stand-in helper that writes down each command line and environment it is
// given, then hands over to the real helper.
class CommandRecorder {
 public:
  CommandRecorder();
  const std::filesystem::path& helper() const { return helper_; }
  int count() const;
  // Arguments of the n-th call (from 1), the last when n is 0.
  std::vector<std::string> call(int n = 0) const;
  std::map<std::string, std::string> environment(int n = 0) const;
  // The git part of the last call: what follows the fixed options.
  std::vector<std::string> lastGitArguments() const;

 private:
  TempFolder folder_;
  std::filesystem::path helper_;
};

// A sandbox repository and the service of its top level. The process's own
// environment, which the service passes on to git, is kept away from the
// user's configuration for the whole test program (fixed names and dates).
class GitServiceTest : public ::testing::Test {
 protected:
  StudioGitService service() const { return StudioGitService(sandbox.repo(), terminalHelper()); }
  StudioGitService serviceIn(const std::filesystem::path& folder) const {
    return StudioGitService(folder, terminalHelper());
  }

  // Runs the task to its end with real I/O; virtual time stands still.
  template <class T>
  T await(Task<T> task) {
    return blockOn(loop, std::move(task));
  }
  // The text of what the task threw, or "(no failure)".
  template <class T>
  std::string failureOf(Task<T> task) {
    try {
      blockOn(loop, std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no failure)";
  }

  GitRepoStatusSnapshot snapshot() { return await(service().status()); }
  GitOperationResult perform(GitOperationRequest request) { return await(service().perform(std::move(request))); }
  // A request for a changing action with the current version.
  GitOperationRequest current(GitOperationRequest::Action action) {
    GitOperationRequest request;
    request.action = action;
    request.expectedVersion = snapshot().version;
    return request;
  }

  ManualEventLoop loop;
  GitSandbox sandbox;
};

}  // namespace hx::test
