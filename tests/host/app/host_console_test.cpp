// The host's console as a person types at it: its greeting, help, status,
// the relay address, pairing, removing devices, start at login, its end, and
// the answer to input it does not know, over a model made of fakes.

#include "host/app/host_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <sstream>

#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_model_parts.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

constexpr const char* kAddress = "https://relay.example.com";
constexpr const char* kCertify = "sudo /usr/libexec/halvix/HalvixLockedUseService --certify";
constexpr const char* kProgram = "/home/person/halvix/build/release/bin/HalvixHost";
constexpr const char* kLocalRelay = "https://127.0.0.1:47443";

class HostConsoleTest : public ::testing::Test {
 protected:
  HostConsoleTest() : defaults(folder / "user-defaults.json") {
    EXPECT_EQ(::pipe(input), 0);
    HostModel::Parts parts = test::fakeModelParts(folder.path(), defaults);
    loginItem = static_cast<test::FakeLoginItem*>(parts.loginItem.get());
    parts.makeService = [this](const Url& url,
                               const std::string& token) -> std::unique_ptr<HostService> {
      made.push_back({.address = url.text, .token = token});
      auto fake = std::make_unique<test::FakeHostService>(made.back());
      service = fake.get();
      return fake;
    };
    model = std::make_unique<HostModel>(loop, std::move(parts));
    console = makeConsole(input[0]);
  }

  std::unique_ptr<HostConsole> makeConsole(int fd) {
    auto made = std::make_unique<HostConsole>(
        loop, *model, fd, output,
        HostConsole::Facts{.unlockCertified = [this] { return certified; },
                           .certifyCommand = kCertify,
                           .program = kProgram,
                           .installed = false,
                           .localRelay = [this] { return localRelay; }});
    made->onQuit = [this] { ++quits; };
    return made;
  }

  // The host switched on at `address`, its relay ready.
  void connected(const std::string& address = kAddress) {
    console->command("address " + address);
    ASSERT_NE(service, nullptr);
    service->ready();
    printed();
  }

  ~HostConsoleTest() override {
    console.reset();
    model.reset();
    ::close(input[0]);
    ::close(input[1]);
  }

  // What the console printed since the last call, line by line.
  std::vector<std::string> printed() {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream text(output.str());
    while (std::getline(text, line)) lines.push_back(line);
    output.str("");
    return lines;
  }

  test::TempFolder folder;
  JsonFileUserDefaults defaults;
  ManualEventLoop loop;
  int input[2] = {-1, -1};
  std::ostringstream output;
  std::deque<test::FakeHostService::Record> made;
  test::FakeHostService* service = nullptr;
  bool certified = false;
  std::optional<std::string> localRelay;
  int quits = 0;
  test::FakeLoginItem* loginItem = nullptr;
  std::unique_ptr<HostModel> model;
  std::unique_ptr<HostConsole> console;
};

TEST_F(HostConsoleTest, GreetsNamingHelpThenTheStatus) {
  EXPECT_EQ(printed(), (std::vector<std::string>{HostConsole::kGreeting, "status: Ready"}));
  EXPECT_NE(std::string(HostConsole::kGreeting).find("help"), std::string::npos);
}

TEST_F(HostConsoleTest, HelpListsEveryCommandOnALineOfItsOwn) {
  printed();
  console->command("help");
  const auto lines = printed();
  std::vector<std::string> names;
  for (const auto& line : lines) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
    std::string meaning;
    std::getline(words, meaning);
    EXPECT_FALSE(meaning.empty()) << line;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Ctrl-C"), std::string::npos) << "the last line names the keys that end the host";
  names.pop_back();
  EXPECT_EQ(names, (std::vector<std::string>{"address", "address", "address", "start", "stop", "pair", "revoke",
                                             "end", "restore", "login", "status", "help", "quit"}));
}

TEST_F(HostConsoleTest, UnknownInputNamesHelpAndAKnownCommandMisusedItsForms) {
  printed();
  const struct {
    std::string text;
    std::string answer;
  } cases[] = {
      {"frobnicate", "unknown command: frobnicate; type help for the commands"},
      {"  Status  ", "unknown command: Status; type help for the commands"},
      {"revoke", "usage: revoke <id> (remove a paired device (status lists their ids))"},
      {"pair now", "usage: pair (show a pairing code, its link and when it expires)"},
      {"quit now", "usage: quit (end the host)"},
      {"login maybe", "usage: login [on|off] (show or change whether the host starts when you log in)"},
      {"help me", "usage: help (show these commands)"},
  };
  for (const auto& c : cases) {
    console->command(c.text);
    EXPECT_EQ(printed(), std::vector<std::string>{c.answer}) << c.text;
  }
  console->command("   ");
  EXPECT_TRUE(printed().empty());
}

TEST_F(HostConsoleTest, StatusNamesTheRelayTheDevicesAndHowToCertifyUntilCertified) {
  printed();
  console->command("status");
  EXPECT_EQ(
      printed(),
      (std::vector<std::string>{
          "status: Ready", "relay: none", "devices: none",
          std::string("remote unlock: not certified on this computer; to certify it, with the "
                      "locked-use service running, run at the computer: ") +
              kCertify + " (it is the installed Halvix Host that can have remote unlock; this one runs from " +
              kProgram + ")"}));

  console->command(std::string("address ") + kAddress);
  ASSERT_NE(service, nullptr);
  service->ready();
  service->onDevices({DeviceIdentity{
      .id = "d1", .name = "Phone", .hardwareModel = std::nullopt, .publicKey = {}}});
  printed();
  certified = true;
  console->command("status");
  const auto lines = printed();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[1], std::string("relay: ") + kAddress);
  EXPECT_EQ(lines[2], "devices: Phone (d1)");
}

// What the console printed matches `patterns`, line by line.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << " against " << patterns[i];
}

TEST_F(HostConsoleTest, QuitAndCtrlDAtATerminalEndTheHostTheEndOfAPipeOnlyTheConsole) {
  printed();
  console->command("quit");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(printed(), std::vector<std::string>{"ending the host"});

  // A pipe (or a null device) that ends leaves the host running.
  ::close(input[1]);
  input[1] = -1;
  loop.runUntilIdle();
  EXPECT_EQ(quits, 1);

  // Ctrl-D on an empty line of a terminal is the person's end.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  {
    auto typed = makeConsole(terminal);
    printed();
    ASSERT_EQ(::write(master, "\x04", 1), 1);
    EXPECT_TRUE(loop.runUntil([&] { return quits == 2; }));
    EXPECT_EQ(printed(), std::vector<std::string>{"ending the host"});
  }
  ::close(terminal);
  ::close(master);
}

TEST_F(HostConsoleTest, RevokeSaysInWordsWhenNoPairedDeviceHasTheId) {
  printed();
  console->command("revoke d1");
  expectLines(printed(), {"error: the host is off; use start first, then status lists the paired devices"});

  connected();
  service->onDevices({DeviceIdentity{.id = "d1", .name = "Phone", .hardwareModel = std::nullopt, .publicKey = {}}});
  printed();
  console->command("revoke d2");
  expectLines(printed(), {"error: no paired device has the id d2; status lists the paired devices with their ids"});
  EXPECT_EQ(service->record().count("revoke d2"), 0);
  console->command("revoke d1");
  expectLines(printed(), {"removing Phone \\(d1\\)"});
  EXPECT_EQ(service->record().count("revoke d1"), 1);
}

TEST_F(HostConsoleTest, AClearedErrorSaysSoAndLeavesStatus) {
  connected();
  service->lost();
  service->onError("The relay refused this host's credentials.");
  printed();
  console->command("status");
  EXPECT_EQ(printed().at(1), "error: The relay refused this host's credentials.");

  service->ready();
  const auto lines = printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error cleared"), lines.end()) << testing::PrintToString(lines);
  console->command("status");
  for (const auto& line : printed()) EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
}

TEST_F(HostConsoleTest, EachRetryIsOneLineWithItsReason) {
  console->command(std::string("address ") + kAddress);
  ASSERT_NE(service, nullptr);
  service->onState("Connecting…");
  printed();
  // What the relay connection reports on each failed attempt.
  for (const char* reason : {"connect: Connection refused", "connect: Connection refused", "TLS handshake failed"}) {
    service->onState("Reconnecting…");
    service->onRetry(reason, Seconds(2));
    service->onState("Connecting…");
    expectLines(printed(), {std::string("relay: cannot connect \\(") + reason + "\\); trying again in 2 s"});
  }
  service->onRetry("connect: Connection refused", Seconds(0.5));
  expectLines(printed(), {"relay: cannot connect \\(connect: Connection refused\\); trying again in 0.5 s"});
  service->onState("Connected");
  service->ready();
  expectLines(printed(), {"status: Connected", "status: Waiting for device"});
}

TEST_F(HostConsoleTest, PairPrintsTheCodeTheLinkAndTheExpiry) {
  printed();
  console->command("pair");
  expectLines(printed(), {"error: the host is off; use start first"});
  console->command(std::string("address ") + kAddress);
  printed();
  console->command("pair");
  expectLines(printed(), {"pairing: waiting for the relay; the code follows once the host is connected"});
  service->ready();
  printed();

  made.back().invitationExpiry = loop.wallNow() + Seconds(600);
  console->command("pair");
  service->onPairing("halvix://p/12345678");
  expectLines(printed(), {"pairing code: 12345678", "pairing: halvix://p/12345678",
                          "pairing expires: [0-2][0-9]:[0-5][0-9], in 10 minutes"});
  // A relay without short codes gives the link alone.
  service->onPairing("halvix://v2/link-with-its-secret");
  expectLines(printed(), {"pairing: halvix://v2/link-with-its-secret",
                          "pairing expires: [0-2][0-9]:[0-5][0-9], in 10 minutes"});
  service->onPairing("");
  expectLines(printed(), {"pairing: none"});
}

TEST_F(HostConsoleTest, AddressShowsTheRelayChangesItAtOnceAndGoesBackToTheLocalOne) {
  printed();
  console->command("address");
  expectLines(printed(), {"relay: none; type address <url>, or address local for the local relay of scripts/run.sh"});
  console->command("start");
  expectLines(printed(), {"error: no relay address is set; type address <url>, or address local for the local "
                          "relay of scripts/run.sh"});
  console->command("address ftp://relay.example.com");
  expectLines(printed(), {"error: ftp://relay.example.com is not a relay address the host can use: give an https:// "
                          "address with a host name and no user, query or fragment; the relay stays none"});
  EXPECT_TRUE(made.empty()) << "a refused address changes nothing";

  connected();
  console->command("address");
  expectLines(printed(), {std::string("relay: ") + kAddress + "; Waiting for device"});
  console->command(std::string("address ") + kAddress);
  expectLines(printed(), {std::string("relay: ") + kAddress + " \\(already in use\\)"});
  ASSERT_EQ(made.size(), 1u);

  // Another address is used at once: the host leaves the relay it had.
  console->command("address https://other.example.com");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.front().count("stop"), 1);
  EXPECT_EQ(made.back().address, "https://other.example.com");
  auto lines = printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "relay: https://other.example.com"), lines.end())
      << testing::PrintToString(lines);

  // scripts/run.sh runs its relay for this host: `address local` goes back.
  localRelay = kLocalRelay;
  console->command("address local");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made.back().address, kLocalRelay);
  lines = printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string("relay: ") + kLocalRelay + " (the local relay of scripts/run.sh)"),
            lines.end())
      << testing::PrintToString(lines);

  // Without it the person's address is forgotten, so that the next run of
  // the script starts its relay; with no built-in one the host goes off.
  localRelay.reset();
  console->command("address https://other.example.com");
  printed();
  console->command("address local");
  lines = printed();
  EXPECT_EQ(lines.back(),
            "no local relay runs for this host now; the relay address is cleared and the host is off; scripts/run.sh "
            "starts its local relay the next time it starts the host");
  EXPECT_FALSE(model->hasService());
  EXPECT_EQ(defaults.string(HostModel::kAddressKey), std::nullopt);
}

TEST_F(HostConsoleTest, StartAtLoginChangesOnlyOnThePersonsWord) {
  connected();
  EXPECT_EQ(loginItem->registrations, 0) << "switching the host on asks nothing of start at login";
  console->command("login");
  expectLines(printed(), {"launch at login: off; login on switches it on"});
  console->command("login on");
  expectLines(printed(), {"launch at login: on"});
  EXPECT_EQ(loginItem->registrations, 1);
  console->command("login");
  expectLines(printed(), {"launch at login: on; login off removes the entry"});
  loginItem->failure = "read-only configuration";
  console->command("login off");
  expectLines(printed(), {"error: read-only configuration"});
  loginItem->failure.reset();
  console->command("login off");
  expectLines(printed(), {"launch at login: off"});
  EXPECT_EQ(loginItem->removals, 2);
}

}  // namespace
}  // namespace hx
