#pragma once

#include <filesystem>

#include "host/git/studio_git_service.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx::test {

// The views' client with a real repository behind it: each git request is
// recorded and answered by the host's git service on `repository` (through
// the terminal helper built beside the tests), failing as the client fails,
// with the host's text.
class GitBackedChatViewClient : public FakeChatViewClient {
 public:
  explicit GitBackedChatViewClient(const std::filesystem::path& repository);

  Task<GitOperationResult> requestGit(GitOperationRequest request,
                                      ChatWorkspaceScope forScope) override;

 private:
  StudioGitService service_;
};

}  // namespace hx::test
