#pragma once

// The chat host serving its own workspace requests (no recording stand-in)
// with the real terminal helper, so chat shells and git run for real; git
// gets a fixed identity and no system or global configuration.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/chat/chat_host_fixture.h"
#include "tests/support/test_paths.h"

namespace hx::test {

class ChatToolsTest : public ChatHostTest {
 protected:
  ChatToolsTest() { workspace = nullptr; }

  void SetUp() override {
    const std::pair<const char*, const char*> variables[] = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_AUTHOR_NAME", "Halvix Test"},
        {"GIT_AUTHOR_EMAIL", "test@halvix.invalid"},
        {"GIT_COMMITTER_NAME", "Halvix Test"},
        {"GIT_COMMITTER_EMAIL", "test@halvix.invalid"},
    };
    for (const auto& [name, value] : variables) ::setenv(name, value, 1);
    ChatHostTest::SetUp();
    host = ProjectChatHost::create(loop, {.factory = factory,
                                          .shellHelper = helper(),
                                          .broker = broker,
                                          .voice = voice,
                                          .codexHome = codexHome(),
                                          .codexCLIPath = [this] { return codexCLI; }});
  }

  static std::filesystem::path helper() { return binaryDir() / "libexec" / "halvix" / "HalvixTerminal"; }
  std::filesystem::path codexHome() const { return temp.path() / "codex"; }

  // Runs the loop, real I/O included, until the device has been sent a
  // packet of `kind`; gives everything sent to it meanwhile.
  std::vector<ChatPacket> packetsUntil(Device& d, const std::string& kind, std::vector<ChatPacket> seen = {}) {
    const auto holds = [&] {
      for (const ChatPacket& p : seen) {
        if (p.kind == kind) return true;
      }
      return false;
    };
    loop.runUntil([&] {
      for (ChatPacket& p : packetsTo(d)) seen.push_back(std::move(p));
      return holds();
    }, Seconds(60));
    EXPECT_TRUE(holds()) << "no " << kind;
    return seen;
  }
  static std::vector<ChatPacket> ofKind(const std::vector<ChatPacket>& packets, const std::string& kind) {
    std::vector<ChatPacket> out;
    for (const ChatPacket& p : packets) {
      if (p.kind == kind) out.push_back(p);
    }
    return out;
  }
};

}  // namespace hx::test
