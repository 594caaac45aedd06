// The relay's systemd unit as systemd itself reads it: valid, and as shut
// in as a network daemon can be.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

namespace hx::relay {
namespace {

const std::filesystem::path kAnalyze = "/usr/bin/systemd-analyze";

// What the command wrote (both streams) and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"cannot run " + command, -1};
  std::string output;
  char chunk[512];
  while (const auto n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  return {output, pclose(pipe)};
}

TEST(RelayUnit, VerifiesAndItsExposureIsAtMostTwo) {
  if (!std::filesystem::exists(kAnalyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = HX_RELAY_UNIT;
  const auto [verify, verifyStatus] = run(kAnalyze.string() + " verify " + unit);
  EXPECT_EQ(verifyStatus, 0) << verify;
  EXPECT_EQ(verify, "");

  const auto [security, securityStatus] = run(kAnalyze.string() + " security --offline=yes " + unit);
  EXPECT_EQ(securityStatus, 0) << security;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(security, found, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << security;
  const double exposure = std::stod(found[1].str());
  RecordProperty("exposure", found[1].str());
  EXPECT_LE(exposure, 2.0) << security;
  // The user of its own, no capability but the low port, a read-only system.
  for (const char* line : {"User=/DynamicUser=", "CapabilityBoundingSet=~CAP_SYS_ADMIN", "ProtectSystem=",
                           "NoNewPrivileges=", "ProtectHome="}) {
    EXPECT_EQ(security.find(std::string("✗ ") + line), std::string::npos) << line << " in\n" << security;
  }
}

}  // namespace
}  // namespace hx::relay
