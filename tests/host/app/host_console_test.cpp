// The host's console as a person types at it: its greeting, help, status and
// the answer to input it does not know, over a model made of fakes.

#include "host/app/host_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <sstream>

#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_model_parts.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

constexpr const char* kAddress = "https://relay.example.com";
constexpr const char* kCertify = "sudo /usr/libexec/halvix/HalvixLockedUseService --certify";

class HostConsoleTest : public ::testing::Test {
 protected:
  HostConsoleTest() : defaults(folder / "user-defaults.json") {
    EXPECT_EQ(::pipe(input), 0);
    HostModel::Parts parts = test::fakeModelParts(folder.path(), defaults);
    parts.makeService = [this](const Url& url,
                               const std::string& token) -> std::unique_ptr<HostService> {
      made.push_back({.address = url.text, .token = token});
      auto fake = std::make_unique<test::FakeHostService>(made.back());
      service = fake.get();
      return fake;
    };
    model = std::make_unique<HostModel>(loop, std::move(parts));
    console = std::make_unique<HostConsole>(
        loop, *model, input[0], output,
        HostConsole::Facts{.unlockCertified = [this] { return certified; },
                           .certifyCommand = kCertify});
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
  EXPECT_EQ(names, (std::vector<std::string>{"address", "start", "stop", "pair", "revoke", "end",
                                             "restore", "status", "help"}));
}

TEST_F(HostConsoleTest, UnknownInputNamesHelp) {
  printed();
  // A known name with a wrong argument is as unknown as a made-up one.
  for (const std::string text : {"frobnicate", "pair now", "address", "  Status  ", "help me"}) {
    console->command(text);
    const auto lines = printed();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].rfind("unknown command: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("type help for the commands"), std::string::npos) << lines[0];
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
              kCertify}));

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

}  // namespace
}  // namespace hx
