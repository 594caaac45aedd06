// The single-instance lease between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/host_instance_lease.h"
#include "platform/runtime/instance_show_request.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// The lock file the stand-in takes, as the host takes "host-instance.lock".
constexpr const char* kLockFileName = "test-instance.lock";

// One run of the stand-in host: its first line, or its exit status and
// error text when it ends without holding the lease.
class Holder {
 public:
  Holder(EventLoop& loop, const fs::path& folder) : loop_(loop) {
    child_ = ChildProcess::start(loop, {.program = HX_LEASE_HOLDER,
                                        .arguments = {folder.string(), kLockFileName},
                                        .input = ChildProcessOptions::Stream::pipe,
                                        .output = ChildProcessOptions::Stream::pipe,
                                        .error = ChildProcessOptions::Stream::pipe});
    input_ = child_.takeInput();
    output_ = child_.takeOutput();
    error_ = child_.takeError();
  }

  // True once it prints "held"; false when it ends first.
  bool holds() {
    std::string line;
    char c;
    pollfd p{output_.get(), POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(output_.get(), &c, 1) == 1) {
      if (c == '\n') return line == "held";
      line += c;
    }
    return false;
  }
  ExitStatus finish() {
    input_.reset();
    EXPECT_TRUE(loop_.runUntil([&] { return child_.exitStatus().has_value(); }, Seconds(20)));
    return child_.exitStatus().value_or(ExitStatus{-1, 0});
  }
  std::string errors() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(error_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  void kill() { child_.signal(SIGKILL); }

 private:
  EventLoop& loop_;
  ChildProcess child_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

class HostInstanceLeaseTest : public ::testing::Test {
 protected:
  EventLoop loop;
  test::TempFolder temp;
  fs::path folder = temp / "data" / "org.halvix.app";
};

TEST_F(HostInstanceLeaseTest, ASecondCopyLeavesWithStatusZero) {
  Holder first(loop, folder);
  ASSERT_TRUE(first.holds());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / kLockFileName).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  Holder second(loop, folder);
  EXPECT_FALSE(second.holds());
  EXPECT_EQ(second.finish(), (ExitStatus{0, 0}));
  EXPECT_EQ(second.errors(), "");

  EXPECT_EQ(first.finish(), (ExitStatus{0, 0}));
  Holder third(loop, folder);
  EXPECT_TRUE(third.holds());
  third.finish();
}

TEST_F(HostInstanceLeaseTest, AKilledHolderDoesNotBlockTheNextStart) {
  Holder first(loop, folder);
  ASSERT_TRUE(first.holds());
  first.kill();
  EXPECT_EQ(first.finish().signal, SIGKILL);
  ASSERT_TRUE(fs::exists(folder / kLockFileName));
  Holder next(loop, folder);
  EXPECT_TRUE(next.holds());
  next.finish();
}

TEST_F(HostInstanceLeaseTest, AnExistingFolderKeepsItsMode) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  Holder holder(loop, folder);
  EXPECT_TRUE(holder.holds());
  holder.finish();
  EXPECT_EQ(fs::status(folder).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(HostInstanceLeaseTest, AnUnusableLockFileEndsTheStartWithAnError) {
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
    const char* message;
  } cases[] = {
      {"symbolic link",
       [](const fs::path& lock) {
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
         return true;
       },
       "symbolic link"},
      {"named pipe", [](const fs::path& lock) { return mkfifo(lock.c_str(), 0600) == 0; },
       "not a regular file"},
      {"folder",
       [](const fs::path& lock) {
         fs::create_directory(lock);
         return true;
       },
       "Is a directory"},
      {"another user's file",
       [](const fs::path& lock) {
         const int fd = open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         close(fd);
         return getuid() == 0 && chown(lock.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!c.plant(folder / kLockFileName)) {
      std::cout << "skipped: " << c.name << " cannot be made here\n";
      continue;
    }
    Holder holder(loop, folder);
    EXPECT_FALSE(holder.holds());
    EXPECT_EQ(holder.finish(), (ExitStatus{1, 0}));
    EXPECT_NE(holder.errors().find(c.message), std::string::npos);
  }
}

TEST_F(HostInstanceLeaseTest, AFolderOfAnotherUserEndsTheStartWithAnError) {
  fs::create_directories(folder);
  if (getuid() != 0 || chown(folder.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "needs root to give the folder away";
  }
  Holder holder(loop, folder);
  EXPECT_FALSE(holder.holds());
  EXPECT_EQ(holder.finish(), (ExitStatus{1, 0}));
  EXPECT_NE(holder.errors().find("another user"), std::string::npos);
}

// A name that is not a plain file name would put the lock file elsewhere.
TEST_F(HostInstanceLeaseTest, ALockFileNameThatIsNoPlainFileNameIsRefused) {
  for (const std::string name : {"", ".", "..", "../elsewhere.lock", "sub/test.lock"}) {
    EXPECT_THROW(HostInstanceLease::acquire(folder, name), std::invalid_argument) << name;
  }
  EXPECT_FALSE(fs::exists(folder));
}

// In this process: the lease, once held, is held for good.
TEST_F(HostInstanceLeaseTest, ASecondCallInTheSameProcessHoldsAtOnce) {
  ASSERT_TRUE(HostInstanceLease::acquire(folder, kLockFileName));
  fs::remove_all(temp / "data");
  EXPECT_TRUE(HostInstanceLease::acquire(folder, kLockFileName));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace hx

namespace hx {
namespace {

// A later copy's request to the holder, both ends in this process: the
// answer the holder gives, and none when nobody listens.
TEST_F(HostInstanceLeaseTest, ALaterCopyAsksTheHolderToShowItsWindow) {
  fs::create_directories(folder);
  EXPECT_EQ(InstanceShowRequest::ask(folder, kLockFileName, std::chrono::milliseconds(200)),
            InstanceShowRequest::Answer::none);
  {
    // A socket a killed holder left behind is replaced.
    InstanceShowRequest::Listener earlier(folder, kLockFileName);
  }
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / (std::string(kLockFileName) + ".show")).string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);

  InstanceShowRequest::Listener listener(folder, kLockFileName);
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  for (const bool hasWindow : {true, false}) {
    SCOPED_TRACE(hasWindow ? "with a window" : "without one");
    auto asked = std::async(std::launch::async,
                            [&] { return InstanceShowRequest::ask(folder, kLockFileName); });
    int shows = 0;
    int answered = 0;
    pollfd ready{listener.descriptor(), POLLIN, 0};
    for (int i = 0; i < 100 && answered == 0; ++i) {
      if (poll(&ready, 1, 50) > 0)
        answered = listener.answerWaiting([&] {
          ++shows;
          return hasWindow;
        });
    }
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(asked.get(), hasWindow ? InstanceShowRequest::Answer::shown
                                     : InstanceShowRequest::Answer::noWindow);
  }
  // Nothing waiting: nothing shown.
  EXPECT_EQ(listener.answerWaiting([] {
    ADD_FAILURE() << "shown without a request";
    return true;
  }),
            0);
}

TEST(SecondCopyLineTest, SaysWhatBecameOfTheRequest) {
  EXPECT_EQ(HostInstanceLease::secondCopyLine("Halvix Host", InstanceShowRequest::Answer::shown),
            "Halvix Host is already running: its window is now in front.");
  EXPECT_EQ(HostInstanceLease::secondCopyLine("Halvix Host", InstanceShowRequest::Answer::noWindow),
            "Halvix Host is already running without a window: use the console it was started in.");
  EXPECT_EQ(
      HostInstanceLease::secondCopyLine("Halvix Remote", InstanceShowRequest::Answer::none),
      "Halvix Remote is already running but did not answer; if no window appears, end it and start "
      "Halvix Remote again.");
}

}  // namespace
}  // namespace hx
