// The update-readiness files in a temporary data folder.
#include "host/model/host_update_readiness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/codec/json_codec.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// Public: the table of cases below reaches into it.
class HostUpdateReadinessTest : public ::testing::Test {
 public:
  void writeRequest(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / HostUpdateReadiness::kRequestFile, std::ios::trunc) << text;
  }
  std::string request(const std::string& nonce = "\"n-1\"") {
    return R"({"target":")" + bundle + R"(","nonce":)" + nonce + "}";
  }
  Json readiness() {
    return parseJson(test::readFile(folder / HostUpdateReadiness::kReadinessFile));
  }
  fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions(); }

  test::TempFolder temp;
  fs::path folder = temp / "data" / "org.halvix.app";
  std::string bundle = "/opt/halvix/bin/halvix-host";
  HostUpdateReadiness files{folder, bundle, "1.2.3", 4242};
  WallTime now = WallTime::fromUnixSeconds(1.7e9);
};

TEST_F(HostUpdateReadinessTest, WritesTheTenKeysPrivately) {
  files.writeReadiness(true, false, true, false, now);
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / HostUpdateReadiness::kReadinessFile),
            fs::perms::owner_read | fs::perms::owner_write);
  const Json first = readiness();
  EXPECT_EQ(first, parseJson(R"({"time":1700000000.0,"launchTime":1700000000.0,"pid":4242,)"
                             R"("version":"1.2.3","bundlePath":"/opt/halvix/bin/halvix-host",)"
                             R"("nonce":"","screen":true,"accessibility":false,)"
                             R"("signaling":true,"clientDecodedFrame":false})"));
  // The launch time stays that of the first write.
  files.writeReadiness(false, true, false, true, now + Seconds(1));
  EXPECT_EQ(readiness().at("time"), 1700000001.0);
  EXPECT_EQ(readiness().at("launchTime"), 1700000000.0);
  EXPECT_EQ(readiness().size(), 10u);
}

TEST_F(HostUpdateReadinessTest, AnswersAValidRequest) {
  writeRequest(request());
  ASSERT_TRUE(files.pendingRequest());
  files.writeReadiness(true, true, true, true, now);
  EXPECT_EQ(readiness().at("nonce"), "n-1");
  files.writeCancel();
  EXPECT_EQ(test::readFile(folder / HostUpdateReadiness::kCancelFile), R"({"nonce":"n-1"})");
  EXPECT_EQ(mode(folder / HostUpdateReadiness::kCancelFile),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostUpdateReadinessTest, IgnoresRequestsItCannotTrust) {
  const struct {
    const char* name;
    std::function<bool(HostUpdateReadinessTest&)> plant;  // false: cannot be set up here
  } cases[] = {
      {"a symbolic link",
       [](auto& t) {
         std::ofstream(t.temp / "elsewhere.json") << t.request();
         fs::create_directories(t.folder);
         fs::create_symlink(t.temp / "elsewhere.json", t.folder / HostUpdateReadiness::kRequestFile);
         return true;
       }},
      {"a folder",
       [](auto& t) {
         fs::create_directories(t.folder / HostUpdateReadiness::kRequestFile);
         return true;
       }},
      {"another user's file",
       [](auto& t) {
         t.writeRequest(t.request());
         return getuid() == 0 &&
                chown((t.folder / HostUpdateReadiness::kRequestFile).c_str(), 65534, 65534) == 0;
       }},
      {"16384 bytes long",
       [](auto& t) {
         std::string text = t.request();
         text += std::string(HostUpdateReadiness::kMaxRequestBytes - text.size(), ' ');
         t.writeRequest(text);
         return true;
       }},
      {"another target",
       [](auto& t) {
         t.bundle = "/opt/halvix/bin/other";
         t.writeRequest(t.request());
         t.bundle = "/opt/halvix/bin/halvix-host";
         return true;
       }},
      {"a target through a link",
       [](auto& t) {
         t.bundle = "/opt/halvix/current/../bin/halvix-host";
         t.writeRequest(t.request());
         t.bundle = "/opt/halvix/bin/halvix-host";
         return true;
       }},
      {"not an object", [](auto& t) { t.writeRequest("[1,2]"); return true; }},
      {"not JSON", [](auto& t) { t.writeRequest("{target"); return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp / "data");
    fs::remove(temp / "elsewhere.json");
    if (!c.plant(*this)) {
      std::cout << "skipped: " << c.name << " cannot be made here\n";
      continue;
    }
    EXPECT_FALSE(files.pendingRequest());
    files.writeReadiness(true, true, true, true, now);
    EXPECT_EQ(readiness().at("nonce"), "");
    files.writeCancel();
    EXPECT_FALSE(fs::exists(folder / HostUpdateReadiness::kCancelFile));
  }
}

TEST_F(HostUpdateReadinessTest, TakesARequestJustUnderTheLimit) {
  std::string text = request();
  text += std::string(HostUpdateReadiness::kMaxRequestBytes - 1 - text.size(), ' ');
  writeRequest(text);
  EXPECT_TRUE(files.pendingRequest());
}

TEST_F(HostUpdateReadinessTest, ANonceThatIsNoTextIsNotAnswered) {
  for (const char* nonce : {"42", "null"}) {
    SCOPED_TRACE(nonce);
    writeRequest(request(nonce));
    ASSERT_TRUE(files.pendingRequest());
    files.writeReadiness(true, true, true, true, now);
    EXPECT_EQ(readiness().at("nonce"), "");
    files.writeCancel();
    EXPECT_FALSE(fs::exists(folder / HostUpdateReadiness::kCancelFile));
  }
  // No folder: the cancel file does not make one.
  fs::remove_all(temp / "data");
  files.writeCancel();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace hx
