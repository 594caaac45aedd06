// The shim's modes with a fake real tool: status, no tool at all,
// pass-through, and starting the shared server.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "tests/support/test_paths.h"
#include "tests/tools/codexshim/shim_fixture.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using test::ShimTest;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(ShimTest, StatusWithNothingRunning) {
  for (const char* flag : {"--status", "--halvix-status"}) {
    const auto run = test::runShim({flag}, bareEnvironment());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    const Json status = Json::parse(run.out);
    EXPECT_EQ(status, (Json{{"alive", false},
                            {"socketPath", socketPath().string()},
                            {"shimPath", fs::canonical(test::shimExecutable()).string()},
                            {"shimVersion", "1"}}));
  }
  EXPECT_FALSE(fs::exists(codexHome()));
}

TEST_F(ShimTest, StatusShowsTheRecordedServer) {
  const CodexSharedServerMetadata metadata{77, "/x/codex", socketPath().string(), false, std::nullopt, 5, "1"};
  CodexSharedServerPaths::writeMetadata(metadata, {{"CODEX_HOME", codexHome().string()}});
  const Json status = Json::parse(test::runShim({"--status"}, bareEnvironment()).out);
  EXPECT_EQ(status["metadata"], metadata.toJson());
  EXPECT_EQ(status["alive"], false);
}

TEST_F(ShimTest, NoRealToolFound) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--ensure-daemon"}, {"exec", "hi"}, {}}) {
    const auto run = test::runShim(arguments, bareEnvironment());
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.err, test::shimLine("The real codex program was not found on this computer"));
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(shared("halvix-shared-app-server.lock")));
}

TEST_F(ShimTest, PassThroughKeepsArgumentsEnvironmentAndStatus) {
  struct Case {
    std::vector<std::string> arguments;
  };
  auto env = environment();
  env["CODEX_APP_RUNTIME_CLI_PATH"] = "/somewhere/else";
  env["HX_MARKER"] = "kept as it was";
  env["HX_FAKE_CLI_STATUS"] = "42";
  for (const auto& c : {Case{{"exec", "--json", "two words"}}, Case{{}}, Case{{"exec", "--status"}},
                        Case{{"app-server", "--listen", "ws://127.0.0.1:1"}}}) {
    fs::remove(folder / "runs.jsonl");
    const auto run = test::runShim(c.arguments, env);
    EXPECT_EQ(run.status, 42);
    const Json runs = this->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(), c.arguments);
    EXPECT_EQ(runs[0]["env"]["CODEX_APP_RUNTIME_CLI_PATH"], test::fakeRealCli().string());
    EXPECT_EQ(runs[0]["env"]["HX_MARKER"], "kept as it was");
    // The process image was replaced: the tool runs under the shim's pid.
    const Json printed{{"fakeCli", c.arguments}};
    EXPECT_EQ(run.out, printed.dump() + "\n");
  }
}

TEST_F(ShimTest, EnsureDaemonStartsADetachedServer) {
  // A descriptor the shim inherits, which the server must not keep.
  const fs::path marker = folder / "marker";
  const int inherited = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  auto env = environment();
  env["CODEX_CLI_PATH"] = "/the/shim";
  const auto run = test::runShim({"--ensure-daemon", "--enable", "feature_x"}, env, "", inherited);
  ::close(inherited);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const Json servers = serverRuns();
  ASSERT_EQ(servers.size(), 1u);
  const Json& server = servers[0];
  EXPECT_EQ(server["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--enable", "feature_x", "app-server", "--listen", "unix://" + socketPath().string()}));
  EXPECT_EQ(server["env"]["CODEX_APP_RUNTIME_CLI_PATH"], test::fakeRealCli().string());
  EXPECT_EQ(server["env"]["CODEX_CLI_PATH"], nullptr);
  EXPECT_EQ(server["sid"], server["pid"]) << "a session of its own";
  for (const auto& [fd, target] : server["fds"].items()) {
    EXPECT_NE(target, marker.string()) << "descriptor " << fd;
    if (fd == "0") {
      EXPECT_EQ(target, "/dev/null");
    }
    if (fd == "1" || fd == "2") {
      EXPECT_EQ(target, shared("halvix-shared-app-server.log").string());
    }
  }

  const Json printed = Json::parse(run.out);
  EXPECT_EQ(printed["pid"], server["pid"]);
  EXPECT_EQ(printed["socketPath"], socketPath().string());
  EXPECT_EQ(printed["hasDesktopPipe"], false);
  EXPECT_EQ(printed["shimVersion"], "1");
  EXPECT_EQ(Json::parse(test::readFile(shared("halvix-shared-app-server.json"))), printed);
  EXPECT_EQ(modeOf(codexHome()), 0700u);
  for (const char* file : {"halvix-shared-app-server.json", "halvix-shared-app-server.lock",
                           "halvix-shared-app-server.log"}) {
    EXPECT_EQ(modeOf(shared(file)), 0600u) << file;
  }
  EXPECT_TRUE(CodexUnixWebSocketClient::probe(socketPath().string()));

  // A second run finds the live server and starts nothing.
  const auto again = test::runShim({"--ensure-daemon"}, environment());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Json::parse(again.out), printed);
  EXPECT_EQ(serverRuns().size(), 1u);
}

TEST_F(ShimTest, LiveServerWithoutRecordGivesAFreshUnwrittenRecord) {
  ASSERT_EQ(test::runShim({"--ensure-daemon"}, environment()).status, 0);
  fs::remove(shared("halvix-shared-app-server.json"));
  const auto run = test::runShim({"--ensure-daemon"}, environment());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Json::parse(run.out)["pid"], 0);
  EXPECT_FALSE(fs::exists(shared("halvix-shared-app-server.json")));
}

TEST_F(ShimTest, ServerThatExitsAtOnce) {
  auto env = environment();
  env["HX_FAKE_CLI_MODE"] = "exit";
  const auto run = test::runShim({"--ensure-daemon"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, test::shimLine("Couldn't start the shared app-server: The shared codex app-server exited early after it started (status 768)"));
  EXPECT_FALSE(fs::exists(shared("halvix-shared-app-server.json")));
}

// Whatever else lies at the socket path is someone else's: the shim refuses
// before starting anything and leaves it exactly as it was.
TEST_F(ShimTest, OnlyASocketIsRemovedFromTheSocketPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"regular file",
       [](const fs::path& path) {
         std::ofstream(path) << "not a socket";
         ::chmod(path.c_str(), 0644);
       }},
      {"folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(codexHome());
    c.make(socketPath());
    struct stat before {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &before), 0);

    const auto run = test::runShim({"--ensure-daemon"}, environment());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, test::shimLine("Couldn't start the shared app-server: Another file, not a socket, is at the shared app-server's socket path: " +
                                      socketPath().string()));
    EXPECT_EQ(serverRuns().size(), 0u);

    struct stat after {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(test::readFile(socketPath()), "not a socket");
    }
    fs::remove_all(socketPath());
  }
}

// A socket left by a server that is gone is replaced, and one server starts.
TEST_F(ShimTest, AStaleSocketIsReplaced) {
  fs::create_directories(codexHome());
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stale, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath().string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // bound, never listening: nobody answers there

  const auto run = test::runShim({"--ensure-daemon"}, environment());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(serverRuns().size(), 1u);
  EXPECT_EQ(modeOf(socketPath()) & 0777, 0600u);
}

TEST_F(ShimTest, TwoShimsTogetherStartOneServer) {
  test::ShimProcess first({"--ensure-daemon"}, environment());
  test::ShimProcess second({"--ensure-daemon"}, environment());
  first.closeInput();
  second.closeInput();
  EXPECT_EQ(first.wait(), 0) << first.errors();
  EXPECT_EQ(second.wait(), 0) << second.errors();
  EXPECT_EQ(serverRuns().size(), 1u);
  EXPECT_EQ(Json::parse(first.output())["pid"], Json::parse(second.output())["pid"]);
}

// A desktop invocation whose tools pipe differs finds the server idle: the
// server on the socket is replaced, but a recorded pid that is not that
// server (a number reused by another process) is never signalled.
TEST_F(ShimTest, ReplacesAnIdleServerWithoutSignallingAStrangerPid) {
  ASSERT_EQ(test::runShim({"--ensure-daemon"}, environment()).status, 0);
  const pid_t oldServer = serverRuns()[0]["pid"];
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  auto record = *CodexSharedServerPaths::readMetadata({{"CODEX_HOME", codexHome().string()}});
  record.pid = stranger;
  CodexSharedServerPaths::writeMetadata(record, {{"CODEX_HOME", codexHome().string()}});

  auto env = environment();
  env["CODEX_APP_TOOLS_PIPE_PATH"] = "  /tmp/tools.pipe \n";
  const auto run = test::runShim({"--ensure-daemon"}, env);
  // ensure-daemon is not a desktop invocation: the live server is kept.
  EXPECT_EQ(Json::parse(run.out)["pid"], stranger);

  test::ShimProcess bridge({"app-server", "--listen", "stdio://"}, env);
  bridge.write(R"({"id":1,"method":"initialize","params":{}})" "\n");
  const auto answer = bridge.readLine();
  ASSERT_TRUE(answer) << bridge.errors();
  EXPECT_EQ(Json::parse(*answer)["result"]["userAgent"], "fake-real-cli/1");
  bridge.closeInput();
  EXPECT_EQ(bridge.wait(), 0);

  EXPECT_TRUE(CodexSharedServerPaths::isProcessAlive(stranger));
  EXPECT_FALSE(CodexSharedServerPaths::isProcessAlive(oldServer));
  const auto now = *CodexSharedServerPaths::readMetadata({{"CODEX_HOME", codexHome().string()}});
  EXPECT_EQ(now.desktopPipePath, "/tmp/tools.pipe");
  EXPECT_TRUE(now.hasDesktopPipe);
  EXPECT_EQ(serverRuns().size(), 2u);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace hx
