// The console's voice-provider commands on real stores in a temporary data
// folder: what they keep where, what they refuse, and that the key typed
// in never reaches a file in the clear, an answer or the log.

#include "host/app/voice_provider_console.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/posix_file.h"
#include "host/keychain/keychain_store.h"
#include "host/voice/voice_provider_settings.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

class VoiceProviderConsoleTest : public ::testing::Test {
 protected:
  // A line typed at the console: a command, or the hidden line asked for.
  void type(const std::string& text) {
    if (auto take = std::exchange(hidden, nullptr)) return take(text);
    const auto space = text.find(' ');
    const std::string name = text.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
    taken.push_back(commands.command(name, argument));
  }

  bool anyFileHolds(const std::string& text) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
      if (entry.is_regular_file() &&
          readWholeFile(entry.path()).value_or("").find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  TempFolder data;
  JsonFileUserDefaults defaults{data.path() / JsonFileUserDefaults::fileName};
  std::vector<std::string> replies;
  std::vector<bool> taken;
  std::function<void(std::string)> hidden;
  VoiceProviderConsole commands{
      {.reply = [this](const std::string& text) { replies.push_back(text); },
       .readHiddenLine = [this](std::function<void(std::string)> take) { hidden = std::move(take); }},
      defaults,
      data.path()};
};

TEST_F(VoiceProviderConsoleTest, SettingsGoToTheDefaultsAndTheKeyOnlyToTheKeychain) {
  const std::string key = "sk-console-8b2f61d0e9";
  LogCapture log;
  type("voice-provider wss://api.openai.com/v1/realtime gpt-realtime marin");
  EXPECT_EQ(replies.back(),
            "voice provider: wss://api.openai.com/v1/realtime model gpt-realtime voice marin, no key "
            "(use voice-provider-key)");
  type("voice-provider-key");
  ASSERT_TRUE(hidden);
  type(key);
  EXPECT_EQ(replies.back(), "voice provider: key saved");
  type("voice-provider");
  EXPECT_EQ(replies.back(),
            "voice provider: wss://api.openai.com/v1/realtime model gpt-realtime voice marin, key saved");

  const auto config = VoiceProviderSettings::read(defaults, KeychainStore(data.path()));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->apiKey, key);
  EXPECT_EQ(config->voice, "marin");
  EXPECT_FALSE(anyFileHolds(key));
  for (const auto& reply : replies) EXPECT_EQ(reply.find(key), std::string::npos);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(key), std::string::npos);

  // Off removes both: calls take Codex's voice again.
  type("voice-provider off");
  EXPECT_EQ(replies.back(), "voice provider: off; calls use Codex's voice");
  EXPECT_FALSE(VoiceProviderSettings::read(defaults, KeychainStore(data.path())));
  EXPECT_EQ(VoiceProviderSettings::shown(defaults, KeychainStore(data.path())),
            VoiceProviderSettings::Shown{});
}

TEST_F(VoiceProviderConsoleTest, BadInputIsRefusedAndChangesNothing) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"voice-provider https://api.openai.com/v1/realtime", "error: The endpoint must be a wss:// address."},
      {"voice-provider ws://127.0.0.1/rt", "error: The endpoint must be a wss:// address."},
      {"voice-provider wss://a.example/rt m v extra", "error: use voice-provider <endpoint> [model] [voice]"},
  };
  for (const Case& c : cases) {
    type(c.line);
    EXPECT_EQ(replies.back(), c.reply) << c.line;
  }
  EXPECT_FALSE(defaults.string(VoiceProviderSettings::kEndpointKey));
  type("voice-provider-key");
  type("   ");
  EXPECT_EQ(replies.back(), "error: The key is empty.");
  type("voice-provider");
  EXPECT_EQ(replies.back(), "voice provider: none; calls use Codex's voice");
  // Other commands are the console's own.
  type("voice-providers x");
  type("pair");
  EXPECT_FALSE(taken[taken.size() - 1]);
  EXPECT_FALSE(taken[taken.size() - 2]);
}

}  // namespace
}  // namespace hx::test
