#include "tests/support/remote/git_backed_chat_view_client.h"

#include <exception>
#include <optional>
#include <string>

#include "core/base/error_text.h"
#include "tests/support/test_paths.h"

namespace hx::test {

GitBackedChatViewClient::GitBackedChatViewClient(const std::filesystem::path& repository)
    : service_(repository, binaryDir() / "libexec" / "halvix" / "HalvixTerminal") {}

Task<GitOperationResult> GitBackedChatViewClient::requestGit(GitOperationRequest request,
                                                             ChatWorkspaceScope forScope) {
  Completion<GitOperationResult> completion;
  calls.push_back({request, std::move(forScope), completion});
  std::optional<std::string> failure;
  GitOperationResult result;
  try {
    result = co_await service_.perform(std::move(request));
  } catch (...) {
    failure = errorText(std::current_exception(), "Git failed.");
  }
  if (!failure && result.error) failure = result.error;
  if (failure) {
    completion.fail(ProjectChatClient::ModelRequestError(*failure));
    throw ProjectChatClient::ModelRequestError(*failure);
  }
  completion.resolve(result);
  co_return result;
}

}  // namespace hx::test
