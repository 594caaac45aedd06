#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/locked_use_service.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "core/trust/crypto.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/service_message.h"
#include "platform/lockeduse/system_profile.h"
#include "tests/support/spoiled_texts.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

using lockeduse::PermitRequest;
using lockeduse::ServiceMessage;
using Operation = LockedUseServiceRequest::Operation;

const std::filesystem::path program = HX_LOCKEDUSE_PROGRAM;

std::filesystem::path selfProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The service trusts only root's files in root's folders: the tests' own
// go into the build folder, which is root's wherever these tests run (they
// check the test program's chain first).
std::filesystem::path rootTestFolders() { return binaryDir() / "test-folders"; }

// A blocking connection to one of the service's sockets, usable in a forked
// child (no test macros).
class Client {
 public:
  explicit Client(const std::filesystem::path& path) : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.reset();
    const timeval limit{30, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // The answer to a request body as it is, bytes and all; nothing when the
  // service hung up.
  std::optional<ServiceMessage> exchangeBody(const std::string& body) {
    const auto answer = exchange(ServiceMessage{nextID_, ServiceMessage::Kind::request, body}.encode());
    const auto message = answer ? ServiceMessage::decode(*answer) : std::nullopt;
    if (!message || message->callID != nextID_++) return std::nullopt;
    return message;
  }

  // The answer's record; nothing when the service hung up (or never let us in).
  std::optional<Bytes> exchange(ByteView record) {
    if (!fd_ || send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) {
      return std::nullopt;
    }
    Bytes answer(ServiceMessage::maxSize);
    const ssize_t n = recv(fd_.get(), answer.data(), answer.size(), 0);
    if (n <= 0) return std::nullopt;
    answer.resize(static_cast<std::size_t>(n));
    return answer;
  }

  // The reply, or the error text after "error: ", or "hung up".
  std::string call(const LockedUseServiceRequest& request, LockedUseServiceReply* reply = nullptr) {
    const auto answer = exchange(ServiceMessage{nextID_, ServiceMessage::Kind::request, encodeJson(request)}.encode());
    const auto message = answer ? ServiceMessage::decode(*answer) : std::nullopt;
    if (!message || message->callID != nextID_++) return "hung up";
    if (message->kind == ServiceMessage::Kind::error) return "error: " + ServiceMessage::errorText(message->json).value_or("?");
    if (reply) *reply = decodeJson<LockedUseServiceReply>(message->json);
    return "ok";
  }

  std::optional<bool> permit(const PermitRequest& request) {
    const auto answer = exchange(request.encode());
    if (!answer) return std::nullopt;
    return PermitRequest::allowed(*answer);
  }

 private:
  UniqueFd fd_;
  std::uint32_t nextID_ = 1;
};

// The service in test mode, stopped with the test.
class RunningService {
 public:
  RunningService(const std::filesystem::path& settings, const std::filesystem::path& folder) {
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), program.c_str(), "--test-mode", settings.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 3000 && !ready(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RunningService() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  static bool ready(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / LockedUseService::serviceName) &&
           std::filesystem::exists(folder / LockedUseService::guardServiceName) &&
           std::filesystem::exists(folder / LockedUseService::authorizationServiceName);
  }

 private:
  pid_t pid_ = -1;
};

// The test-mode file "test-mode.json" in `temp`, with this program as host
// and guard, installed, and this build certified by a compatibility list.
void writeTestMode(const TempFolder& temp, std::uint32_t consoleUser, const Json& lockers, const Json& lockCommand,
                   std::optional<std::uint32_t> session = std::nullopt) {
  const Json list = Json::array({Json{{"osBuild", lockeduse::osBuild()},
                                      {"displayProfile", "unknown"},
                                      {"componentVersion", 1},
                                      {"evidence", "service test"}}});
  std::ofstream(temp / "list.json") << dumpJson(list);
  Json settings{{"folder", temp.path().string()},
                {"host", selfProgram().string()},
                {"guard", selfProgram().string()},
                {"lockers", lockers},
                {"consoleUser", consoleUser},
                {"lockCommand", lockCommand},
                {"compatibilityList", (temp / "list.json").string()},
                {"installed", true}};
  if (session) settings["session"] = *session;
  std::ofstream(temp / "test-mode.json") << dumpJson(settings);
}

// The user's side up to an armed permit: the device registered, approved
// and proven, a guard heartbeat, then arm. Each step's outcome goes to `step`.
template <class Step>
UnlockBinding armAsUser(Client& host, Client& guard, const crypto::P256PrivateKey& device, std::uint32_t user,
                        std::uint32_t session, const Step& step) {
  LockedUseServiceRequest request;
  request.operation = Operation::registerKey;
  request.deviceID = "phone";
  request.key = device.publicKey();
  step("registerKey", host.call(request));
  request.operation = Operation::approve;
  step("approve", host.call(request));
  const UnlockBinding binding{"host", "phone", user, session, Uuid::random(), Uuid::random()};
  LockedUseServiceRequest challenge;
  challenge.operation = Operation::challenge;
  challenge.binding = binding;
  LockedUseServiceReply reply;
  step("challenge", host.call(challenge, &reply));
  if (reply.challenge) {
    LockedUseServiceRequest verify;
    verify.operation = Operation::verify;
    verify.binding = binding;
    verify.proof = UnlockProof{*reply.challenge, device.sign(reply.challenge->signingData())};
    step("verify", host.call(verify));
  }
  LockedUseServiceRequest heartbeat;
  heartbeat.operation = Operation::heartbeat;
  heartbeat.binding = binding;
  heartbeat.windowIDs = std::vector<std::uint32_t>{1};
  step("guard heartbeat", guard.call(heartbeat));
  LockedUseServiceRequest arm;
  arm.operation = Operation::arm;
  arm.guardPID = getpid();
  step("arm", host.call(arm));
  return binding;
}

int exitStatusOf(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockedUseServiceProgram, ExitsWithOneUnlessRoot) {
  if (geteuid() == 0) {
    if (auto why = test::unreachableByOtherUsers(program)) GTEST_SKIP() << *why;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  EXPECT_EQ(exitStatusOf(child), 1);
}

TEST(LockedUseServiceProgram, ItsSystemdUnitVerifies) {
  const std::filesystem::path analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::filesystem::path unit = HX_LOCKEDUSE_UNIT;
  const auto text = readWholeFile(unit).value_or("");
  const std::string lines[] = {"RuntimeDirectory=halvix\n", "RuntimeDirectoryMode=0755\n", "StateDirectoryMode=0700\n",
                               "User=root\n", "ExecStart=" + program.string() + "\n"};
  for (const auto& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("--test-mode"), std::string::npos);
  const std::string command = analyze.string() + " verify " + unit.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (const auto n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(LockedUseServiceProgram, TestModeServesTheHostGuardAndModuleFromChallengeToPermit) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  if (auto fault = lockeduse::installedChainFault(selfProgram(), 0)) GTEST_SKIP() << fault->c_str();
  TempFolder temp(rootTestFolders());
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));
  constexpr std::uint32_t user = 65534;
  constexpr std::uint32_t session = 100001;

  writeTestMode(temp, user, Json::array({"/bin/true"}),
                Json::array({"/bin/sh", "-c", "echo locked >> " + (temp / "locks").string()}));
  RunningService service(temp / "test-mode.json", temp.path());
  ASSERT_TRUE(RunningService::ready(temp.path()));

  // Root may not act as the host or the guard.
  EXPECT_EQ(Client(temp / LockedUseService::serviceName).call({}), "hung up");
  EXPECT_EQ(Client(temp / LockedUseService::guardServiceName).call({}), "hung up");

  const auto device = crypto::P256PrivateKey::generate();
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The user's side: the host and the guard in one process of the console user.
    close(toParent[0]);
    close(toChild[1]);
    std::string report;
    const auto step = [&](const std::string& what, const std::string& outcome, const std::string& expected = "ok") {
      if (outcome != expected) report += what + ": " + outcome + "\n";
    };
    if (setgid(user) != 0 || setuid(user) != 0) _exit(3);
    Client host(temp / LockedUseService::serviceName);
    Client guard(temp / LockedUseService::guardServiceName);
    LockedUseServiceReply reply;
    const UnlockBinding binding = armAsUser(host, guard, device, user, session, step);
    // This program is no supported screen locker.
    step("module as a user", Client(temp / LockedUseService::authorizationServiceName).permit({user, session, 9})
                                     .has_value()
                                 ? "answered"
                                 : "hung up",
         "hung up");
    static_cast<void>(write(toParent[1], "armed\n", 6));
    char go = 0;
    static_cast<void>(read(toChild[0], &go, 1));
    LockedUseServiceRequest localInput;
    localInput.operation = Operation::localInput;
    localInput.binding = binding;
    step("guard localInput", guard.call(localInput, &reply));
    if (!reply.requiresLocalUnlock) report += "no local unlock required\n";
    report += "done\n";
    static_cast<void>(write(toParent[1], report.data(), report.size()));
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  const auto readLine = [&] {
    std::string line;
    char c = 0;
    while (read(toParent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  const std::string first = readLine();
  EXPECT_EQ(first, "armed");
  // A greeter (root) asks for the permit of the bound user and session.
  Client module(temp / LockedUseService::authorizationServiceName);
  EXPECT_EQ(module.permit({user, session + 1, 10}), false);
  EXPECT_EQ(module.permit({user, session, 11}), true);
  EXPECT_EQ(module.permit({user, session, 12}), false);
  static_cast<void>(write(toChild[1], "g", 1));
  std::string report;
  for (std::string line = first; line != "done" && !(line = readLine()).empty();) report += line + "\n";
  EXPECT_EQ(report, "done\n");
  EXPECT_EQ(exitStatusOf(child), 0);
  close(toParent[0]);
  close(toChild[1]);

  const auto policy = parseJson(readWholeFile(temp / "locked-use" / "devices.json").value_or("null"));
  EXPECT_EQ(policy.value("blocked", false), true);
  EXPECT_EQ(policy.value("owner", 0u), user);
  for (int i = 0; i < 3000 && !std::filesystem::exists(temp / "locks"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readWholeFile(temp / "locks"), "locked\n");
}

}  // namespace
}  // namespace hx::test

namespace hx::test {
namespace {

// pamtester's authentication of `user` for `service` under pam_wrapper's
// stacks in `stacks`, run as `uid`; true when it succeeded.
bool pamtesterAs(std::uint32_t uid, const std::filesystem::path& stacks, const std::string& service,
                 const std::string& user) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string reuid = "--reuid=" + std::to_string(uid);
    const std::string regid = "--regid=" + std::to_string(uid);
    const std::string serviceDir = "PAM_WRAPPER_SERVICE_DIR=" + stacks.string();
    const char* const environment[] = {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libpam_wrapper.so", "PAM_WRAPPER=1",
                                       serviceDir.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const char* const arguments[] = {"/usr/bin/setpriv", reuid.c_str(), regid.c_str(), "--clear-groups",
                                     "/usr/bin/pamtester", service.c_str(), user.c_str(), "authenticate", nullptr};
    execve(arguments[0], const_cast<char* const*>(arguments), const_cast<char* const*>(environment));
    _exit(127);
  }
  return exitStatusOf(child) == 0;
}

// The real unlock module in a locker's stack, run by the console user's
// locker (pamtester stands in for it), takes the armed permit of the real
// service exactly once; the stack's own rule (pam_deny) decides otherwise.
TEST(LockedUseServiceProgram, TheUnlockModuleInTheLockersStackTakesTheArmedPermitOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  if (auto fault = lockeduse::installedChainFault(selfProgram(), 0)) GTEST_SKIP() << fault->c_str();
  const std::filesystem::path pamDeny = "/usr/lib/x86_64-linux-gnu/security/pam_deny.so";
  if (!std::filesystem::exists("/usr/bin/pamtester") || !std::filesystem::exists(pamDeny) ||
      !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libpam_wrapper.so")) {
    GTEST_SKIP() << "pamtester, pam_wrapper or pam_deny.so is not installed";
  }
  TempFolder temp(rootTestFolders());
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));
  constexpr std::uint32_t user = 65534;
  constexpr std::uint32_t session = 4242;

  writeTestMode(temp, user, Json::array({"/usr/bin/pamtester"}), Json::array({"/bin/true"}), session);
  const std::filesystem::path stacks = temp / "pam.d";
  std::filesystem::create_directory(stacks);
  std::filesystem::permissions(stacks, std::filesystem::perms(0755));
  std::ofstream(stacks / "locker") << "auth sufficient " << HX_PAM_MODULE << " service=locker socket="
                                   << (temp / LockedUseService::authorizationServiceName).string()
                                   << " server_uid=0 locker=/usr/bin/pamtester\n"
                                   << "auth required " << pamDeny.string() << "\n";
  std::filesystem::permissions(stacks / "locker", std::filesystem::perms(0644));
  RunningService service(temp / "test-mode.json", temp.path());
  ASSERT_TRUE(RunningService::ready(temp.path()));

  const auto device = crypto::P256PrivateKey::generate();
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::string report;
    const auto step = [&](const std::string& what, const std::string& outcome) {
      if (outcome != "ok") report += what + ": " + outcome + "\n";
    };
    if (setgid(user) != 0 || setuid(user) != 0) _exit(3);
    Client host(temp / LockedUseService::serviceName);
    Client guard(temp / LockedUseService::guardServiceName);
    armAsUser(host, guard, device, user, session, step);
    report += "armed\n";
    static_cast<void>(write(toParent[1], report.data(), report.size()));
    char go = 0;
    static_cast<void>(read(toChild[0], &go, 1));
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::string report;
  char c = 0;
  while (report.find("armed\n") == std::string::npos && read(toParent[0], &c, 1) == 1) report.push_back(c);
  EXPECT_EQ(report, "armed\n");

  EXPECT_FALSE(pamtesterAs(user, stacks, "locker", "root"));
  EXPECT_TRUE(pamtesterAs(user, stacks, "locker", "nobody"));
  EXPECT_FALSE(pamtesterAs(user, stacks, "locker", "nobody"));

  static_cast<void>(write(toChild[1], "g", 1));
  EXPECT_EQ(exitStatusOf(child), 0);
  close(toParent[0]);
  close(toChild[1]);
}

}  // namespace
}  // namespace hx::test

namespace hx::test {
namespace {

// What the program wrote to standard error and its exit status, when it
// ends by itself within 30 s.
struct Ended {
  int status = -1;
  std::string errors;
};

Ended runToTheEnd(const std::vector<std::string>& arguments) {
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(errors[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(errors[1]);
  Ended ended;
  char chunk[512];
  for (ssize_t n; (n = read(errors[0], chunk, sizeof chunk)) > 0;) ended.errors.append(chunk, static_cast<std::size_t>(n));
  close(errors[0]);
  ended.status = exitStatusOf(child);
  return ended;
}

// The test mode file is the one place that names a command the service runs
// as root: a file or folder someone else could change is refused before
// anything starts.
TEST(LockedUseServiceProgram, RefusesATestModeFileThatIsNotRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  if (auto fault = lockeduse::installedChainFault(selfProgram(), 0)) GTEST_SKIP() << fault->c_str();
  struct Case {
    const char* name;
    // Applied to the folder holding the file and to the file.
    std::filesystem::perms folderMode;
    std::filesystem::perms fileMode;
    uid_t fileOwner;
    const char* reason;
  };
  const Case cases[] = {
      {"owned by another user", std::filesystem::perms(0755), std::filesystem::perms(0644), 65534,
       "is owned by uid 65534"},
      {"writable by everybody", std::filesystem::perms(0755), std::filesystem::perms(0666), 0, "is writable by others"},
      {"writable by its group", std::filesystem::perms(0755), std::filesystem::perms(0664), 0, "is writable by others"},
      {"in a folder everybody may write", std::filesystem::perms(0777), std::filesystem::perms(0644), 0,
       "is writable by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp(rootTestFolders());
    std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));
    writeTestMode(temp, 65534, Json::array({"/bin/true"}), Json::array({"/bin/true"}));
    const auto folder = temp / "settings";
    std::filesystem::create_directory(folder);
    const auto file = folder / "test-mode.json";
    std::filesystem::rename(temp / "test-mode.json", file);
    std::filesystem::permissions(folder, c.folderMode);
    std::filesystem::permissions(file, c.fileMode);
    ASSERT_EQ(chown(file.c_str(), c.fileOwner, c.fileOwner), 0);

    const Ended ended = runToTheEnd({program.string(), "--test-mode", file.string()});
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.errors.find("refusing the test mode file " + file.string()), std::string::npos) << ended.errors;
    EXPECT_NE(ended.errors.find(c.reason), std::string::npos) << ended.errors;
    EXPECT_FALSE(std::filesystem::exists(temp / LockedUseService::serviceName)) << "a socket was made";
  }
}

// A peer the service lets in may send any bytes: each request that is not
// UTF-8 gets an error answer that is, the connection goes on, and the
// service stays up for everyone.
TEST(LockedUseServiceProgram, RequestsThatAreNotUtf8GetAnErrorAndTheServiceGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  if (auto fault = lockeduse::installedChainFault(selfProgram(), 0)) GTEST_SKIP() << fault->c_str();
  TempFolder temp(rootTestFolders());
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));
  constexpr std::uint32_t user = 65534;
  constexpr std::uint32_t session = 4343;
  writeTestMode(temp, user, Json::array({"/bin/true"}), Json::array({"/bin/true"}), session);
  RunningService service(temp / "test-mode.json", temp.path());
  ASSERT_TRUE(RunningService::ready(temp.path()));

  const auto device = crypto::P256PrivateKey::generate();
  const UnlockBinding binding{"host", "phone", user, session, Uuid::random(), Uuid::random()};
  LockedUseServiceRequest full;
  full.operation = Operation::registerKey;
  full.deviceID = "phone";
  full.key = device.publicKey();
  full.binding = binding;
  full.proof = UnlockProof{UnlockChallenge{binding, Bytes(32, 7), WallTime::fromReferenceSeconds(1)}, Bytes(70, 1)};
  full.guardPID = 1;
  full.windowIDs = std::vector<std::uint32_t>{1};
  const auto hostBodies = spoiledTexts(toJson(full));
  Json guardRequest = toJson(full);
  guardRequest["operation"] = "heartbeat";
  const auto guardBodies = spoiledTexts(guardRequest);

  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(reports[0]);
    std::string report;
    const auto answeredInUtf8 = [&](const std::string& where, const std::optional<ServiceMessage>& answer) {
      if (!answer) {
        report += where + ": hung up\n";
      } else if (answer->kind != ServiceMessage::Kind::error || !Unicode::isValidUtf8(answer->json) ||
                 !ServiceMessage::errorText(answer->json)) {
        report += where + ": no error answer in UTF-8\n";
      }
    };
    const auto step = [&](const std::string& what, const std::string& outcome) {
      if (outcome != "ok") report += what + ": " + outcome + "\n";
    };
    if (setgid(user) != 0 || setuid(user) != 0) _exit(3);
    Client host(temp / LockedUseService::serviceName);
    for (const auto& [where, body] : hostBodies) {
      answeredInUtf8("host " + where, host.exchangeBody(body));
      step("host after " + where, host.call({}));
      step("new host connection after " + where, Client(temp / LockedUseService::serviceName).call({}));
    }
    // The guard's requests are read only while an unlock is authorized.
    Client guard(temp / LockedUseService::guardServiceName);
    LockedUseServiceRequest heartbeat;
    heartbeat.operation = Operation::heartbeat;
    heartbeat.binding = armAsUser(host, guard, device, user, session, step);
    heartbeat.windowIDs = std::vector<std::uint32_t>{1};
    for (const auto& [where, body] : guardBodies) {
      answeredInUtf8("guard " + where, guard.exchangeBody(body));
      step("guard after " + where, guard.call(heartbeat));
    }
    // Last: a second guard connection of this process ends the unlock when
    // it closes.
    step("new guard connection", Client(temp / LockedUseService::guardServiceName).call(heartbeat));
    report += "done\n";
    static_cast<void>(write(reports[1], report.data(), report.size()));
    _exit(0);
  }
  close(reports[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = read(reports[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  close(reports[0]);
  EXPECT_EQ(report, "done\n");
  EXPECT_EQ(exitStatusOf(child), 0);
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace hx::test
