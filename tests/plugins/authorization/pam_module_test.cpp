// pam_halvix.so in a real PAM stack: pamtester authenticates through
// pam_wrapper's private stacks, "auth sufficient" our module, then
// "auth required pam_deny.so", so only the module's yes can succeed. The
// permit server is a forked child that answers as scripted and passes every
// request it read back to the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/lockeduse/permit_request.h"
#include "platform/runtime/child_output.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using lockeduse::PermitRequest;

constexpr const char* testService = "halvix-unlock-test";
constexpr uid_t nobodyUID = 65534;
const char* const pamWrapperLibrary = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
const char* const pamTester = "/usr/bin/pamtester";

std::string pamDenyModule() {
  for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/security/pam_deny.so", "/lib/x86_64-linux-gnu/security/pam_deny.so",
                                "/lib/security/pam_deny.so"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return {};
}

// A permit server in a child process, listening as `uid`. Its answer comes
// `delay` after the request, or never with `silent`.
class ScriptedPermitServer {
 public:
  enum class Answer { yes, no, silent };

  ScriptedPermitServer(fs::path socket, Answer answer, std::chrono::milliseconds delay = {}, uid_t uid = ::getuid())
      : socket_(std::move(socket)) {
    int ready[2];
    int records[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(records, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(records[0]);
      serve(ready[1], records[1], answer, delay, uid);
    }
    ::close(ready[1]);
    ::close(records[1]);
    records_ = records[0];
    char byte = 0;
    pollfd entry{ready[0], POLLIN, 0};
    const bool started = ::poll(&entry, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the permit server did not start");
  }

  ~ScriptedPermitServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(records_);
  }

  // The requests the server has read so far.
  std::vector<PermitRequest> requests() {
    std::vector<PermitRequest> out;
    std::uint8_t record[PermitRequest::size];
    pollfd entry{records_, POLLIN, 0};
    while (::poll(&entry, 1, 0) == 1 && ::read(records_, record, sizeof(record)) == sizeof(record)) {
      out.push_back(*PermitRequest::decode(ByteView(record, sizeof(record))));
    }
    return out;
  }

 private:
  // The child: only system calls from here on, and never a return.
  [[noreturn]] void serve(int ready, int records, Answer answer, std::chrono::milliseconds delay, uid_t uid) {
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 8) != 0) {
      ::_exit(4);
    }
    ::chmod(socket_.c_str(), 0666);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(5);
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      std::uint8_t record[PermitRequest::size + 1];
      if (::recv(client, record, sizeof(record), 0) == static_cast<ssize_t>(PermitRequest::size)) {
        if (::write(records, record, PermitRequest::size) != static_cast<ssize_t>(PermitRequest::size)) ::_exit(6);
        const timespec wait{static_cast<time_t>(delay.count() / 1000), static_cast<long>(delay.count() % 1000) * 1000000};
        ::nanosleep(&wait, nullptr);
        if (answer != Answer::silent) {
          const std::uint8_t reply = PermitRequest::answerByte(answer == Answer::yes);
          (void)::send(client, &reply, 1, MSG_NOSIGNAL);
        }
      }
      if (answer != Answer::silent) ::close(client);
    }
  }

  fs::path socket_;
  pid_t pid_ = -1;
  int records_ = -1;
};

class PamModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(pamWrapperLibrary) || !fs::exists(pamTester) || pamDenyModule().empty()) {
      GTEST_SKIP() << "pamtester, pam_wrapper or pam_deny.so is not installed";
    }
    // Callers that are not root read the stacks and reach the socket.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(stacks());
    // A server running as another user makes its socket here.
    fs::create_directory(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(stacks(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }

  fs::path stacks() const { return folder_ / "pam.d"; }
  fs::path socket() const { return folder_ / "run" / "permit.sock"; }

  // The stack of `name`: our module for `service`, then pam_deny.
  void writeStack(const std::string& name, const std::string& arguments) {
    std::ofstream(stacks() / name) << "auth sufficient " << HX_PAM_MODULE << " " << arguments << "\n"
                                   << "auth required " << pamDenyModule() << "\n";
    fs::permissions(stacks() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }

  std::string moduleArguments(uid_t serverUID = ::getuid(), const std::string& more = "") const {
    return "service=" + std::string(testService) + " socket=" + socket().string() +
           " server_uid=" + std::to_string(serverUID) + more;
  }

  // pamtester's authentication of `user` for `service`, run as `uid`.
  bool authenticate(const std::string& user, const std::string& service = testService, uid_t uid = ::getuid()) {
    return runPamTester(user, service, uid, {"authenticate"});
  }

  // pamtester's `operations` for `user` and `service`, run as `uid`.
  bool runPamTester(const std::string& user, const std::string& service, uid_t uid,
                    const std::vector<std::string>& operations) {
    ChildProcessOptions options;
    options.environment = {{"LD_PRELOAD", pamWrapperLibrary},
                           {"PAM_WRAPPER", "1"},
                           {"PAM_WRAPPER_SERVICE_DIR", stacks().string()},
                           {"PATH", "/usr/bin:/bin"}};
    if (uid == ::getuid()) {
      options.program = pamTester;
    } else {
      options.program = "/usr/bin/setpriv";
      options.arguments = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                           pamTester};
    }
    options.arguments.push_back(service);
    options.arguments.push_back(user);
    options.arguments.insert(options.arguments.end(), operations.begin(), operations.end());
    options.error = ChildProcessOptions::Stream::sameAsOutput;
    EventLoop loop;
    const ChildOutput result = blockOn(loop, runForOutput(loop, options, Seconds(60)));
    EXPECT_FALSE(result.timedOut);
    return result.status.succeeded();
  }

  static bool isRoot() { return ::getuid() == 0; }

  test::TempFolder folder_;
};

TEST_F(PamModule, AYesFromTheServerAuthenticatesTheUserOnce) {
  writeStack(testService, moduleArguments());
  ScriptedPermitServer server(socket(), ScriptedPermitServer::Answer::yes);
  const std::string user = isRoot() ? "nobody" : ::getpwuid(::getuid())->pw_name;
  const uid_t uid = isRoot() ? nobodyUID : ::getuid();
  if (!isRoot()) {
    // Not root, pamtester is the caller; it may ask only as a listed locker.
    writeStack(testService, moduleArguments(::getuid(), " locker=" + std::string(pamTester)));
  }

  EXPECT_TRUE(authenticate(user));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user, uid);
  EXPECT_NE(requests[0].authorizationSession, 0u);
}

// Every way the permit is not given falls to pam_deny.
TEST_F(PamModule, EveryAnswerButAPromptYesFallsToTheStacksOwnRule) {
  if (!isRoot()) GTEST_SKIP() << "needs root: the caller must be root or the user's screen locker";
  struct Case {
    const char* name;
    ScriptedPermitServer::Answer answer;
    std::chrono::milliseconds delay;
    uid_t serverUID;  // the uid the server runs as; the module asks for 0
    bool serverRuns;
    std::size_t requestsRead;
  };
  const Case cases[] = {
      {"no", ScriptedPermitServer::Answer::no, {}, 0, true, 1},
      {"no server", ScriptedPermitServer::Answer::yes, {}, 0, false, 0},
      {"a server that is not root", ScriptedPermitServer::Answer::yes, {}, nobodyUID, true, 0},
      {"a yes after 800 ms", ScriptedPermitServer::Answer::yes, std::chrono::milliseconds(800), 0, true, 1},
      {"no answer", ScriptedPermitServer::Answer::silent, {}, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket());
    writeStack(testService, moduleArguments(0));
    std::optional<ScriptedPermitServer> server;
    if (c.serverRuns) server.emplace(socket(), c.answer, c.delay, c.serverUID);
    EXPECT_FALSE(authenticate("nobody"));
    if (server) {
      EXPECT_EQ(server->requests().size(), c.requestsRead);
    }
  }
}

// The module asks nothing for another PAM service, for a caller that is not
// root unlocking someone else, or for a program that is no listed locker.
TEST_F(PamModule, OtherServicesUsersAndProgramsAskNothing) {
  if (!isRoot()) GTEST_SKIP() << "needs root: runs pamtester as another user";
  if (auto why = test::unreachableByOtherUsers(HX_PAM_MODULE)) GTEST_SKIP() << *why;
  ScriptedPermitServer server(socket(), ScriptedPermitServer::Answer::yes);
  writeStack("other-service", moduleArguments());
  EXPECT_FALSE(authenticate("nobody", "other-service"));

  writeStack(testService, moduleArguments(0, " locker=" + std::string(pamTester)));
  EXPECT_FALSE(authenticate("root", testService, nobodyUID));
  writeStack(testService, moduleArguments(0, " locker=/usr/bin/i3lock"));
  EXPECT_FALSE(authenticate("nobody", testService, nobodyUID));
  EXPECT_TRUE(server.requests().empty());

  // The user's own listed locker does ask.
  writeStack(testService, moduleArguments(0, " locker=" + std::string(pamTester)));
  EXPECT_TRUE(authenticate("nobody", testService, nobodyUID));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The module vouches for credentials only after it granted the
// authentication itself; otherwise the stack's own rules decide.
TEST_F(PamModule, CredentialsOnlyAfterItsOwnGrant) {
  if (!isRoot()) GTEST_SKIP() << "needs root: the caller must be root or the user's screen locker";
  writeStack(testService, moduleArguments());
  ScriptedPermitServer server(socket(), ScriptedPermitServer::Answer::yes);
  EXPECT_FALSE(runPamTester("nobody", testService, ::getuid(), {"setcred"}));
  EXPECT_TRUE(runPamTester("nobody", testService, ::getuid(), {"authenticate", "setcred"}));
}

TEST_F(PamModule, AuthenticationNumbersNeverRepeat) {
  if (!isRoot()) GTEST_SKIP() << "needs root: the caller must be root or the user's screen locker";
  writeStack(testService, moduleArguments());
  ScriptedPermitServer server(socket(), ScriptedPermitServer::Answer::no);
  for (int i = 0; i < 5; ++i) authenticate("nobody");
  std::set<std::uint64_t> numbers;
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.authorizationSession, 0u);
    numbers.insert(request.authorizationSession);
  }
  EXPECT_EQ(numbers.size(), 5u);
}

TEST_F(PamModule, ALineItDoesNotUnderstandGrantsNothing) {
  ScriptedPermitServer server(socket(), ScriptedPermitServer::Answer::yes);
  for (const std::string& arguments : {moduleArguments() + " unknown=1", "socket=" + socket().string(),
                                      moduleArguments() + " server_uid=root"}) {
    SCOPED_TRACE(arguments);
    writeStack(testService, arguments + " locker=" + pamTester);
    EXPECT_FALSE(authenticate(isRoot() ? "nobody" : ::getpwuid(::getuid())->pw_name));
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace hx
