#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "services/relay/operator_commands.h"
#include "services/relay/relay_options.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::relay {
namespace {

const std::map<std::string, std::string> kEnvironment{{"HOME", "/home/someone"}};

ServeOptions serve(std::vector<std::string> arguments) { return readServeOptions(arguments, kEnvironment); }
const std::vector<std::string> kTls{"--certificate", "c.pem", "--key", "k.pem"};
std::vector<std::string> withTls(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), kTls.begin(), kTls.end());
  return arguments;
}

TEST(RelayOptionsTest, ServeDefaultsToALoopbackPortAndTheStateUnderTheUsersStateFolder) {
  const ServeOptions options = serve(kTls);
  ASSERT_EQ(options.listen.size(), 1u);
  EXPECT_EQ(options.listen[0].text(), "127.0.0.1:8443");
  EXPECT_EQ(options.state, "/home/someone/.local/state/halvix/relay/relay.sqlite");
  EXPECT_EQ(options.hostAdmission, HostAdmission::approval);
  EXPECT_EQ(settingsOf(options).publicURL.text, "https://127.0.0.1:8443");
  EXPECT_EQ(defaultStateFile({{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}}), "/s/halvix/relay/relay.sqlite");
}

TEST(RelayOptionsTest, ServeRefusesWhatItCannotRunWithAnAnswerThatSaysWhatToGive) {
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const std::vector<Case> cases{
      {{}, "--certificate FILE --key FILE"},
      {withTls({"--listen", "localhost:80"}), "ADDR:PORT"},
      {{"--certificate", "c.pem", "--key", "k.pem", "--listen"}, "--listen needs a value"},
      {withTls({"--host-admission", "maybe"}), "\"open\" or \"approval\""},
      {withTls({"--verbose"}), "unknown option \"--verbose\""},
      {withTls({"--config", "/nonexistent/relay.json"}), "cannot read the configuration file"},
      {withTls({"--trusted-proxy", "10.0.0.1"}), "add --plain-behind-proxy"},
      {{"--plain-behind-proxy", "--trusted-proxy", "proxy.example"}, "no proxy address"},
  };
  for (const Case& c : cases) {
    try {
      serve(c.arguments);
      ADD_FAILURE() << "accepted " << c.says;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  const ServeOptions anywhere = serve(withTls({"--listen", "0.0.0.0:443"}));
  EXPECT_THROW(settingsOf(anywhere), UsageError);
  ServeOptions badURL = serve(withTls({"--public-url", "https://relay.example/?x=1"}));
  EXPECT_THROW(settingsOf(badURL), UsageError);
}

TEST(RelayOptionsTest, TheCommandLineWinsOverTheConfigurationFile) {
  hx::test::TempFolder folder;
  const auto file = folder / "relay.json";
  std::ofstream(file) << R"({"listen": ["[::]:443", "0.0.0.0:443"], "publicURL": "https://relay.example/r",
    "state": "state/relay.sqlite", "hostAdmission": "open", "certificate": "/etc/c.pem", "key": "k.pem",
    "ice": [{"urls": ["stun:stun.example:3478"]}], "limits": {"maxConnections": 5, "resolveWindow": 30}})";
  const ServeOptions fromFile = serve({"--config", file.string()});
  ASSERT_EQ(fromFile.listen.size(), 2u);
  EXPECT_EQ(fromFile.state, folder / "state/relay.sqlite");
  EXPECT_EQ(fromFile.key, std::optional(folder / "k.pem"));
  EXPECT_EQ(fromFile.certificate, std::optional<std::filesystem::path>("/etc/c.pem"));
  EXPECT_EQ(fromFile.hostAdmission, HostAdmission::open);
  EXPECT_EQ(fromFile.limits.maxConnections, 5u);
  EXPECT_EQ(fromFile.limits.resolveWindow, Seconds(30));
  const RelaySettings settings = settingsOf(fromFile);
  EXPECT_EQ(settings.publicURL.text, "https://relay.example/r");
  ASSERT_EQ(settings.ice.size(), 1u);

  const ServeOptions overridden =
      serve({"--listen", "127.0.0.1:9443", "--config", file.string(), "--host-admission", "approval"});
  ASSERT_EQ(overridden.listen.size(), 1u);
  EXPECT_EQ(overridden.listen[0].port, 9443);
  EXPECT_EQ(overridden.hostAdmission, HostAdmission::approval);

  std::vector<std::string> command{"--config", file.string(), "hosts", "list"};
  EXPECT_EQ(takeStateFile(command, kEnvironment), folder / "state/relay.sqlite");
  EXPECT_EQ(command, (std::vector<std::string>{"hosts", "list"}));
}

TEST(RelayOptionsTest, AConfigurationFileWithAnUnknownOrMistypedSettingIsRefused) {
  hx::test::TempFolder folder;
  const auto file = folder / "relay.json";
  for (const char* text : {R"({"lisen": []})", R"({"limits": {"maxConnection": 5}})", R"({"limits": {"maxConnections": -1}})",
                           R"({"plainHTTP": "yes"})", R"([1])", "{",
                           R"({"limits": {"inboundBurstBytes": 1000}})", R"({"limits": {"maxQueuedBytes": 1000}})",
                           R"({"trustedProxies": ["10.0.0.0/40"], "plainBehindProxy": true})"}) {
    std::ofstream(file) << text;
    EXPECT_THROW(serve({"--config", file.string()}), UsageError) << text;
  }
}

TEST(RelayOptionsTest, BehindAProxyTheRelayServesPlainHTTPAndBelievesTheProxiesNamed) {
  const ServeOptions local = serve({"--plain-behind-proxy"});
  EXPECT_TRUE(local.plainHTTP);
  EXPECT_EQ(local.trustedProxyTexts, (std::vector<std::string>{"127.0.0.1", "::1"})) << "the proxy on this computer";

  hx::test::TempFolder folder;
  const auto file = folder / "relay.json";
  std::ofstream(file) << R"({"plainBehindProxy": true, "trustedProxies": ["10.0.0.0/8"],
                            "limits": {"maxConnectionsPerSource": 8, "resolveMissesPerAddress": 3}})";
  const ServeOptions fromFile = serve({"--config", file.string()});
  EXPECT_EQ(fromFile.trustedProxyTexts, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(fromFile.limits.maxConnectionsPerSource, 8u);
  EXPECT_EQ(fromFile.limits.resolveMissesPerAddress, 3u);
  // The command line's list replaces the file's.
  EXPECT_EQ(serve({"--config", file.string(), "--trusted-proxy", "192.0.2.1", "--trusted-proxy", "::1"}).trustedProxyTexts,
            (std::vector<std::string>{"192.0.2.1", "::1"}));
}

// The manual page is what an operator reads the limits and commands from: it
// names every key of "limits" with its default, and no key the relay does not
// know, and every operator command.
TEST(RelayOptionsTest, TheManualPageNamesEveryLimitWithItsDefaultAndEveryCommand) {
  const std::string manual = hx::test::readFile(hx::test::sourceRoot() / "services/relay/HalvixRelay.1");
  // `.BR inboundBytesPerSecond ", " inboundBurstBytes " (4194304, 8388608)"`
  // in the section's list of limits.
  const auto start = manual.find("\n.SS Limits\n");
  ASSERT_NE(start, std::string::npos);
  const auto end = manual.find("\n.SH ", start);
  std::istringstream section(manual.substr(start, end - start));
  std::vector<std::pair<std::string, double>> documented;
  const std::regex entry(R"re(^\.BR (.*)" \(([^)]*)\)"$)re");
  const std::regex key(R"(\b[a-z][A-Za-z]+\b)");
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    const std::string keys = m[1].str();
    std::istringstream values(m[2].str());
    for (auto it = std::sregex_iterator(keys.begin(), keys.end(), key); it != std::sregex_iterator(); ++it) {
      double value = 0;
      values >> value;
      values.ignore(2, ' ');
      documented.emplace_back(it->str(), value);
    }
  }
  auto known = limitValues(RelayLimits{});
  std::ranges::sort(documented);
  std::ranges::sort(known);
  EXPECT_EQ(documented, known);

  const std::string flat = std::regex_replace(manual, std::regex(R"re(\\f[BIRP]|\\|")re"), "");
  std::istringstream help(kOperatorCommandsHelp);
  for (std::string line; std::getline(help, line);) {
    // "  devices list [--host ID]   the paired devices" -> "devices list"
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^  ([a-z]+(?: [a-z]+)?))"))) << line;
    EXPECT_NE(flat.find(m[1].str()), std::string::npos) << m[1].str();
  }
}

}  // namespace
}  // namespace hx::relay
