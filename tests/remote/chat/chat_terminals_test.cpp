// Shell windows: opening and re-using them, the commands and history they
// keep, interrupts and closes with their pending confirmations, and the
// host's reports of their shells. The windows on their own first, with the
// connection played by hand; then through the client, which routes the
// host's reports to them and closes a forgotten computer's windows.

#include "remote/chat/chat_terminals.h"

#include <gmock/gmock.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatTerminalsTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";

  std::shared_ptr<TerminalSessionState> open(std::optional<std::string> command = std::nullopt) {
    auto window = terminals.open("Studio", command);
    EXPECT_NE(window, nullptr);
    return window;
  }
  std::vector<std::string> sentKinds() const {
    std::vector<std::string> out;
    for (const auto& p : sent) out.push_back(p.kind);
    return out;
  }
  static ChatPacket packet(std::string kind) { return ChatPacket{.kind = std::move(kind)}; }

  ManualEventLoop loop;
  std::function<void()> onChange = [this] { ++changes; };
  Published<ChatTerminals::Windows> windows{onChange, {}};
  bool ready = true;
  std::optional<std::string> host = kHost;
  std::vector<ChatPacket> sent;
  int changes = 0;
  int offlineShown = 0;
  ChatTerminals terminals{loop,
                          windows,
                          {.ready = [this] { return ready; },
                           .hostID = [this] { return host; },
                           .project = [] { return std::optional<std::string>(); },
                           .send =
                               [this](const ChatPacket& p) {
                                 if (!ready) return false;
                                 sent.push_back(p);
                                 return true;
                               },
                           .acknowledge =
                               [this](const Uuid& request) {
                                 sent.push_back(ChatPacket{.kind = "lineAck", .request = request});
                               },
                           .showOffline = [this] { ++offlineShown; }}};
};

TEST_F(ChatTerminalsTest, OpeningNeedsAReadyChannelAndAComputer) {
  ready = false;
  EXPECT_EQ(terminals.open("Studio", std::nullopt), nullptr);
  EXPECT_EQ(offlineShown, 1);
  ready = true;
  host.reset();
  EXPECT_EQ(terminals.open("Studio", std::nullopt), nullptr);
  EXPECT_EQ(offlineShown, 2);
  EXPECT_THAT(windows.get(), IsEmpty());
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ChatTerminalsTest, AHostWithOneShellReusesItsWindow) {
  const auto first = open();
  const auto second = open("ls");
  EXPECT_EQ(first, second);
  EXPECT_THAT(sentKinds(), ElementsAre("shellOpen", "shellExec"));
  EXPECT_EQ(sent[0].terminalID, first->id());
  EXPECT_EQ(sent[1].text, "ls");
  terminals.setSupportsWindows(true);
  EXPECT_NE(open(), first);
}

TEST_F(ChatTerminalsTest, WindowNumbersCountAcrossComputersAndStartAgainAtOne) {
  terminals.setSupportsWindows(true);
  const auto one = open();
  open();
  open();
  const auto four = open();
  terminals.close(*windows->at(1));
  terminals.close(*windows->at(1));
  EXPECT_EQ(open()->number(), 5);
  for (const auto& window : std::vector(windows.get())) terminals.close(*window);
  EXPECT_EQ(open()->number(), 1);
  EXPECT_EQ(one->number(), 1);
  EXPECT_EQ(four->number(), 4);
}

TEST_F(ChatTerminalsTest, ClosesWaitForTheirConfirmationOnAHostWithWindows) {
  struct Case {
    const char* name;
    bool windows;
    bool online;
    bool sentClose;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"offline", false, false, false, true},
      {"one shell, online", false, true, true, false},
      {"windows, online", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatTerminals fresh{loop,
                        windows,
                        {.ready = [this] { return ready; },
                         .hostID = [this] { return host; },
                         .project = [] { return std::optional<std::string>(); },
                         .send =
                             [this](const ChatPacket& p) {
                               sent.push_back(p);
                               return true;
                             },
                         .acknowledge = [](const Uuid&) {},
                         .showOffline = [] {}}};
    fresh.setSupportsWindows(c.windows);
    ready = true;
    const auto window = fresh.open("Studio", std::nullopt);
    ASSERT_NE(window, nullptr);
    if (!c.online) ready = false;
    sent.clear();
    fresh.close(*window);
    EXPECT_THAT(windows.get(), IsEmpty());
    EXPECT_EQ(!sent.empty(), c.sentClose);
    if (c.sentClose) {
      EXPECT_EQ(sent[0].kind, "shellClose");
      EXPECT_EQ(sent[0].project, std::nullopt);
    }
    const auto pendingHere = [&] {
      const auto found = fresh.pendingCloses().find(kHost);
      return found == fresh.pendingCloses().end() ? std::set<Uuid>{} : found->second;
    };
    EXPECT_EQ(pendingHere().contains(window->id()), c.pending);
    if (c.pending && c.online) {
      ChatPacket closed = packet("shellClosed");
      closed.terminalID = window->id();
      fresh.onShellClosed(closed);
      EXPECT_THAT(pendingHere(), IsEmpty());
    }
  }
}

TEST_F(ChatTerminalsTest, BringingTheFrontWindowForwardPublishesNothing) {
  terminals.setSupportsWindows(true);
  const auto first = open();
  const auto second = open();
  const int before = changes;
  terminals.bringToFront(*second);
  EXPECT_EQ(changes, before);
  terminals.bringToFront(*first);
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(windows->back(), first);
}

class ChatClientTerminalsTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    goOnline();
  }

  std::shared_ptr<TerminalSessionState> open(std::optional<std::string> command = std::nullopt) {
    auto window = client->terminals().open("Studio", command);
    EXPECT_NE(window, nullptr);
    return window;
  }

  ChatPacket output(const TerminalSessionState& window, const Uuid& request, std::string text,
                    bool named = true) const {
    ChatPacket p = packet("shellOutput");
    p.request = request;
    if (named) p.terminalID = window.id();
    p.text = std::move(text);
    p.exitCode = 0;
    p.cwd = "/src";
    return p;
  }
};

TEST_F(ChatClientTerminalsTest, CommandsAreTrimmedAndKeptWithinTheirLimits) {
  const auto window = open();
  struct Case {
    std::string command;
    std::optional<std::string> sentText;
  };
  const std::vector<Case> cases = {
      {"  ls -la\n", "ls -la"},
      {" \t\n", std::nullopt},
      {std::string(16000, 'x'), std::string(16000, 'x')},
      {std::string(16001, 'x'), std::nullopt},
      {"clear", std::nullopt},
      {"Clear", "Clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 10));
    sent.clear();
    client->terminals().run(c.command, *window);
    if (c.sentText) {
      ASSERT_THAT(sentKinds(), ElementsAre("shellExec"));
      EXPECT_EQ(sent[0].text, c.sentText);
      EXPECT_EQ(sent[0].request, window->entries().back().id);
    } else {
      EXPECT_THAT(sent, IsEmpty());
    }
  }
  EXPECT_EQ(window->history(),
            (std::vector<std::string>{"ls -la", std::string(16000, 'x'), "clear", "Clear"}));
  EXPECT_EQ(window->entries().size(), 1u);
}

TEST_F(ChatClientTerminalsTest, HistoryAndEntriesDropTheirOldest) {
  const auto window = open();
  client->terminals().run("pwd", *window);
  client->terminals().run("pwd", *window);
  EXPECT_EQ(window->history().size(), 1u);
  for (int i = 0; i < 200; ++i) client->terminals().run("echo " + std::to_string(i), *window);
  EXPECT_EQ(window->history().size(), 100u);
  EXPECT_EQ(window->history().front(), "echo 100");
  EXPECT_EQ(window->entries().size(), 200u);
  EXPECT_EQ(window->entries().front().command, "echo 0");
}

TEST_F(ChatClientTerminalsTest, AnInterruptEndsEveryRunningEntryAndResetsTheShell) {
  const auto window = open();
  client->terminals().run("make", *window);
  client->terminals().run("sleep 30", *window);
  const Uuid first = window->entries()[0].id;
  sent.clear();
  client->terminals().interrupt(*window);
  EXPECT_THAT(sentKinds(), ElementsAre("shellReset"));
  for (const TerminalEntry& entry : window->entries()) {
    EXPECT_FALSE(entry.running);
    EXPECT_EQ(entry.exitCode, 130);
    EXPECT_EQ(entry.output, "^C");
  }
  // The host's output for an interrupted entry is late.
  client->handlePacket(output(*window, first, "done"));
  EXPECT_EQ(window->entries()[0].output, "^C");
  EXPECT_EQ(window->cwd(), "~");
}

TEST_F(ChatClientTerminalsTest, ShellReportsUpdateTheirWindow) {
  const auto window = open();
  ChatPacket state = packet("shellState");
  state.terminalID = window->id();
  state.cwd = "/src";
  state.text = "studio.local";
  state.exitCode = 0;
  client->handlePacket(state);
  EXPECT_EQ(window->cwd(), "/src");
  EXPECT_EQ(window->hostLabel(), "studio.local");
  EXPECT_THAT(window->entries(), IsEmpty());
  state.exitCode = 127;
  client->handlePacket(state);
  ASSERT_EQ(window->entries().size(), 1u);
  EXPECT_EQ(window->entries()[0].output, "Terminal unavailable.");

  // Without a terminal id the one-shell host's window takes it, unacknowledged.
  client->terminals().run("echo hi", *window);
  const Uuid entry = window->entries().back().id;
  sent.clear();
  client->handlePacket(output(*window, entry, "\x1b[1mhi\x1b[0m\r\n", false));
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_EQ(window->entries().back().output, "hi\n");
  EXPECT_EQ(window->entries().back().exitCode, 0);
  // A second report of the finished command is dropped, but acknowledged.
  client->handlePacket(output(*window, entry, "again"));
  loop.runUntilIdle();
  EXPECT_THAT(sentKinds(), ElementsAre("lineAck"));
  EXPECT_EQ(window->entries().back().output, "hi\n");
}

TEST_F(ChatClientTerminalsTest, ForgettingAComputerClosesItsWindows) {
  const auto window = open();
  sent.clear();
  client->forgetHost(kHost);
  EXPECT_THAT(client->terminalWindows.get(), IsEmpty());
  EXPECT_THAT(sentKinds(), ElementsAre("shellClose"));
}

}  // namespace
}  // namespace hx::test
