#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/lockeduse/helper_signing.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/lockeduse/service_message.h"
#include "platform/lockeduse/service_socket_folder.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx::lockeduse {
namespace {

std::filesystem::path selfProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The peer checks need this test program to sit where only root can change
// it, as an installed one would.
#define SKIP_UNLESS_ROOT_INSTALLED()                                                        \
  do {                                                                                      \
    if (geteuid() != 0) GTEST_SKIP() << "peer checks of installed programs need root";     \
    if (auto fault = installedChainFault(selfProgram(), 0)) GTEST_SKIP() << *fault;         \
  } while (false)

struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

PeerRequirement thisProgram(PeerRequirement::User user) {
  return PeerRequirement{.user = user, .programs = {selfProgram()}, .owner = 0};
}

TEST(ServiceMessage, FramingOfCallsAndPermits) {
  const ServiceMessage message{0x01020304, ServiceMessage::Kind::error, R"({"error":"No."})"};
  const Bytes encoded = message.encode();
  ASSERT_EQ(encoded.size(), 5 + message.json.size());
  EXPECT_EQ((Bytes{encoded.begin(), encoded.begin() + 5}), (Bytes{1, 2, 3, 4, 3}));
  EXPECT_EQ(ServiceMessage::decode(encoded), message);
  EXPECT_EQ(ServiceMessage::errorText(message.json), "No.");
  EXPECT_EQ(ServiceMessage::errorText(R"({"error":"No.","enabled":true})"), "No.");
  EXPECT_FALSE(ServiceMessage::errorText(R"("No.")"));
  EXPECT_FALSE(ServiceMessage::decode(Bytes{0, 0, 0, 1}));
  EXPECT_FALSE(ServiceMessage::decode(Bytes{0, 0, 0, 1, 4}));
  EXPECT_FALSE(ServiceMessage::decode(Bytes(ServiceMessage::maxSize + 1, 1)));

  const PermitRequest permit{501, 100007, 0x0102030405060708ull};
  const Bytes bytes = permit.encode();
  EXPECT_EQ(bytes, (Bytes{0, 0, 1, 0xf5, 0, 1, 0x86, 0xa7, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(PermitRequest::decode(bytes), permit);
  EXPECT_FALSE(PermitRequest::decode(Bytes(15, 0)));
  EXPECT_TRUE(PermitRequest::allowed(Bytes{1}));
  EXPECT_FALSE(PermitRequest::allowed(Bytes{2}));
  EXPECT_FALSE(PermitRequest::allowed(Bytes{1, 1}));
}

TEST(PeerRequirement, InstalledChainMustBeOwnedAndClosed) {
  test::TempFolder temp;
  const auto file = temp / "program";
  std::ofstream(file) << "x";
  // The temporary folder is writable by every user.
  EXPECT_NE(installedChainFault(file, geteuid()).value_or("").find("writable by others"), std::string::npos);
  EXPECT_NE(installedChainFault("relative/program", 0).value_or("").find("absolute"), std::string::npos);
  EXPECT_TRUE(installedChainFault(temp / "missing", 0).has_value());
  if (geteuid() != 0) return;

  // A root-owned place of our own, below /run as the service's is.
  char pattern[] = "/run/halvix-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path place = pattern;
  chmod(place.c_str(), 0755);
  const auto program = place / "program";
  std::ofstream(program) << "x";
  chmod(program.c_str(), 0755);
  EXPECT_EQ(installedChainFault(program, 0), std::nullopt);
  EXPECT_NE(installedChainFault(program, 65534).value_or("").find("owned by uid 0"), std::string::npos);
  chmod(program.c_str(), 0775);
  EXPECT_NE(installedChainFault(program, 0).value_or("").find("writable by others"), std::string::npos);
  chmod(program.c_str(), 0755);
  ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);
  EXPECT_NE(installedChainFault(program, 0).value_or("").find("owned by uid 65534"), std::string::npos);
  std::filesystem::create_symlink(program, place / "link");
  EXPECT_NE(installedChainFault(place / "link", 0).value_or("").find("is a link"), std::string::npos);
  std::filesystem::remove_all(place);
}

TEST(PeerRequirement, ChecksWhoThePeerIsAndWhatItRuns) {
  SKIP_UNLESS_ROOT_INSTALLED();
  SocketPair pair;
  const auto now = bootTimeNow();
  const auto peer = checkPeer(pair.a.get(), thisProgram(PeerRequirement::User::root), now);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.program, selfProgram());
  EXPECT_NO_THROW(checkPeer(pair.a.get(), thisProgram(PeerRequirement::User::any), now));
  // Any program of root's, as the service takes a greeter.
  EXPECT_EQ(checkPeer(pair.a.get(), PeerRequirement{.user = PeerRequirement::User::root, .anyProgram = true}, now).pid,
            getpid());

  struct Case {
    const char* name;
    PeerRequirement requirement;
    const char* reason;
  };
  const Case refusals[] = {
      {"user", thisProgram(PeerRequirement::User::notRoot), "must run as not root"},
      {"program", PeerRequirement{.user = PeerRequirement::User::root, .programs = {"/usr/bin/env"}},
       "not an allowed program"},
      {"nothing allowed", PeerRequirement{.user = PeerRequirement::User::any}, "not an allowed program"},
      {"any program of another user", PeerRequirement{.user = PeerRequirement::User::notRoot, .anyProgram = true},
       "must run as not root"},
      {"owner", PeerRequirement{.user = PeerRequirement::User::any, .programs = {selfProgram()}, .owner = 65534},
       "not installed"},
  };
  for (const auto& c : refusals) {
    try {
      checkPeer(pair.a.get(), c.requirement, now);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const PeerRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(PeerRequirement, APeerThatExitedIsRefusedAndAnotherUserIsSeen) {
  SKIP_UNLESS_ROOT_INSTALLED();
  test::TempFolder temp;
  const auto path = temp / "s";
  ManualEventLoop loop;
  std::vector<std::pair<std::unique_ptr<SeqPacketChannel>, PeerCredentials>> accepted;
  // The listener lets in this program run by anyone; the test checks the
  // living peer again with other requirements.
  SeqPacketListener listener(loop, path, thisProgram(PeerRequirement::User::any),
                             [&](std::unique_ptr<SeqPacketChannel> c, PeerCredentials p) {
                               accepted.emplace_back(std::move(c), std::move(p));
                             });
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));

  // A child that connects as another user and waits for the word to go.
  const auto connectAs = [&](uid_t uid, bool waitToExit) {
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
      char c = 0;
      if (waitToExit) static_cast<void>(read(go[0], &c, 1));
      _exit(0);
    }
    close(go[0]);
    return std::pair{child, go[1]};
  };

  test::LogCapture logs;
  const auto [exited, exitedGo] = connectAs(65534, false);
  int status = 0;
  waitpid(exited, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(exitedGo);

  // The child that is gone is refused: its pid is held, so whatever runs
  // under that number later cannot pass for it.
  const auto [living, livingGo] = connectAs(65534, true);
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 1; }));
  bool refusedExited = false;
  for (const auto& line : logs.lines()) {
    if (line.message.find("pid " + std::to_string(exited)) != std::string::npos &&
        line.message.find("exited") != std::string::npos) {
      refusedExited = true;
    }
  }
  EXPECT_TRUE(refusedExited);
  EXPECT_EQ(accepted[0].second.uid, 65534u);
  EXPECT_THROW(accepted[0].first->checkPeer(thisProgram(PeerRequirement::User::root)), PeerRefused);
  // A forked copy of this program passes for it.
  EXPECT_EQ(accepted[0].first->checkPeer(thisProgram(PeerRequirement::User::notRoot)).pid, living);
  close(livingGo);
  waitpid(living, &status, 0);
}

TEST(PeerRequirement, AUserCannotSeeARootPeersProgramSoItsUnitMustVouchForIt) {
  SKIP_UNLESS_ROOT_INSTALLED();
  test::TempFolder temp;
  ManualEventLoop loop;
  SeqPacketListener listener(loop, temp / "s", thisProgram(PeerRequirement::User::any),
                             [](std::unique_ptr<SeqPacketChannel>, PeerCredentials) {});
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0711));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string reasons;
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto channel = SeqPacketChannel::connect(loop, temp / "s");
      auto requirement = thisProgram(PeerRequirement::User::root);
      for (const bool withUnit : {false, true}) {
        if (withUnit) requirement.systemdUnit = "org.halvix.app.locked-use.service";
        try {
          channel->checkPeer(requirement);
          reasons += "accepted\n";
        } catch (const PeerRefused& e) {
          reasons += std::string(e.what()) + "\n";
        }
      }
    }
    static_cast<void>(write(report[1], reasons.data(), reasons.size()));
    _exit(0);
  }
  close(report[1]);
  std::string reasons;
  char chunk[512];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) reasons.append(chunk, static_cast<std::size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  const auto feed = reasons.find('\n');
  ASSERT_NE(feed, std::string::npos) << reasons;
  EXPECT_NE(reasons.substr(0, feed).find("cannot read its program"), std::string::npos) << reasons;
  EXPECT_NE(reasons.substr(feed).find("does not run in org.halvix.app.locked-use.service"), std::string::npos)
      << reasons;
}

TEST(SeqPacketChannel, RecordsBothWaysAndOneHangUp) {
  SKIP_UNLESS_ROOT_INSTALLED();
  test::TempFolder temp;
  ManualEventLoop loop;
  std::unique_ptr<SeqPacketChannel> server;
  std::vector<Bytes> atServer;
  int serverHangUps = 0;
  SeqPacketListener listener(loop, temp / "s", thisProgram(PeerRequirement::User::root),
                             [&](std::unique_ptr<SeqPacketChannel> c, PeerCredentials) {
                               server = std::move(c);
                               server->start([&](ByteView r) { atServer.emplace_back(r.begin(), r.end()); },
                                             [&] { ++serverHangUps; }, 16);
                             });
  struct stat st{};
  ASSERT_EQ(stat((temp / "s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto client = SeqPacketChannel::connect(loop, temp / "s");
  std::vector<Bytes> atClient;
  int clientHangUps = 0;
  client->start([&](ByteView r) { atClient.emplace_back(r.begin(), r.end()); }, [&] { ++clientHangUps; }, 16);
  EXPECT_EQ(client->checkPeer(thisProgram(PeerRequirement::User::root)).pid, getpid());
  ASSERT_TRUE(client->send(Bytes{1, 2, 3}));
  ASSERT_TRUE(client->send(Bytes{4}));
  ASSERT_TRUE(loop.runUntil([&] { return atServer.size() == 2; }));
  EXPECT_EQ(atServer[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(atServer[1], (Bytes{4}));
  ASSERT_TRUE(server->send(Bytes{9, 9}));
  ASSERT_TRUE(loop.runUntil([&] { return atClient.size() == 1; }));

  // A record over the reader's bound ends the connection.
  ASSERT_TRUE(client->send(Bytes(17, 0)));
  ASSERT_TRUE(loop.runUntil([&] { return serverHangUps == 1 && clientHangUps == 1; }));
  EXPECT_FALSE(client->send(Bytes{1}));
  loop.runUntilIdle();
  EXPECT_EQ(clientHangUps, 1);
  EXPECT_EQ(serverHangUps, 1);
}

TEST(SeqPacketListener, ARefusedPeerIsNeverHeard) {
  SKIP_UNLESS_ROOT_INSTALLED();
  test::TempFolder temp;
  ManualEventLoop loop;
  int connections = 0;
  SeqPacketListener listener(loop, temp / "s", thisProgram(PeerRequirement::User::notRoot),
                             [&](std::unique_ptr<SeqPacketChannel>, PeerCredentials) { ++connections; });
  auto client = SeqPacketChannel::connect(loop, temp / "s");
  bool hungUp = false;
  client->start([](ByteView) {}, [&] { hungUp = true; }, 16);
  ASSERT_TRUE(loop.runUntil([&] { return hungUp; }));
  EXPECT_EQ(connections, 0);
}

TEST(ServiceSocketFolder, MadeForRootAloneOrRefused) {
  EXPECT_EQ(serviceSocketPath("org.halvix.app.locked-use.guard"), "/run/halvix/org.halvix.app.locked-use.guard");
  if (geteuid() != 0) GTEST_SKIP() << "the socket folder belongs to root";
  char pattern[] = "/run/halvix-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path place = pattern;
  chmod(place.c_str(), 0755);
  const auto folder = place / "halvix";
  const mode_t mask = umask(077);
  prepareServiceSocketFolder(folder);
  umask(mask);
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NO_THROW(prepareServiceSocketFolder(folder)) << "an existing folder of root's";

  chmod(folder.c_str(), 0775);
  EXPECT_THROW(prepareServiceSocketFolder(folder), UnsafeSocketFolder);
  chmod(folder.c_str(), 0755);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_THROW(prepareServiceSocketFolder(folder), UnsafeSocketFolder);
  std::filesystem::remove(folder);
  std::filesystem::create_directory_symlink(place, folder);
  EXPECT_THROW(prepareServiceSocketFolder(folder), UnsafeSocketFolder) << "a link in its place";
  std::filesystem::remove_all(place);
}

TEST(HelperSigning, AProgramThatIsNotInstalledVouchesForNobody) {
  for (const auto identifier : {std::string_view("org.halvix.app.locked-use"), std::string_view("org.example")}) {
    try {
      HelperSigning::requirement(identifier);
      ADD_FAILURE() << "the test program passed for an installed one";
    } catch (const HelperSigningError& e) {
      EXPECT_STREQ(e.what(), "Host and helper must both be installed Halvix programs.");
    }
  }
  EXPECT_EQ(HelperSigning::installedProgram("org.halvix.app.privacy-guard").filename(), "HalvixPrivacyGuard");
  EXPECT_EQ(HelperSigning::installedProgram("org.halvix.app.host").parent_path().filename(), "bin");
  EXPECT_TRUE(HelperSigning::installedProgram("org.example").empty());
}

}  // namespace
}  // namespace hx::lockeduse
